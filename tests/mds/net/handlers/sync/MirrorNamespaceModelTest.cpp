// Randomized model test of the namespace requests of a buddy pair: nodes 3 and 4 of mirror group
// 1 in one process, each with its own metadata store (the same seeded mirrored directories),
// mirrored session store, registry, mirror map and state store. Client requests (create 2005,
// unlink 2007, rename 2023 within a directory, hard link 2071 within a directory and into the
// other one, mode change 2025, set and remove of an extended attribute 2107/2105) are decoded
// by the master's factory and run through the real handlers. (A rename into another directory
// streams the file behind its insert request, which these in-process connections do not carry.) Their
// forwards are not built by the test: the handlers' own SendToSlave sends them through the request client
// (MsgLib) to the buddy's registry entry, whose connection pool hands the bytes to the buddy's factory and
// handlers in this process, under the buddy's application and with the master's address as the sender; the
// same pool carries the acknowledge notifications of replayed requests. The needs-resync report goes the same
// way to a management node that acknowledges it (or is unreachable).
//
// Faults and events: a lost reply and the client's resend under the same number (answered from
// the saved outcome, not run again, on the master or on the member that took over); a forward
// lost (the pair marked as needing a resync; the secondary then hears nothing until a resync);
// the secondary restarting from its own tree and session image; a resync (the master's tree,
// database and session image copied to the secondary, which is what a full resync leaves
// there); once per run the master going away after a change whose forward and needs-resync
// report both got lost (the client is refused), the secondary taking over, and the old master
// returning as secondary, resynced from the new master, so its unforwarded change is gone.
//
// The model keeps what the clients were told. After every step the master's namespace (names,
// the entry each holds, types, link counts, modes, the attribute) is the model's; while the pair
// is in step the secondary's is the master's; after a resync both are the model's.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/cluster/MirrorMapper.h"
#include "common/cluster/OsdCapacityPools.h"
#include "common/cluster/Pool.h"
#include "common/config/MetaConfig.h"
#include "common/net/message/HardlinkMsg.h"
#include "common/net/message/MkFileMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "common/net/message/NetMessageHeader.h"
#include "common/net/message/RenameMsg.h"
#include "common/net/message/SetAttrMsg.h"
#include "common/net/message/SetOsdConsistencyStatesMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/SpecialRespMsg.h"
#include "common/net/message/StatMsg.h"
#include "common/net/message/UnlinkFileMsg.h"
#include "common/net/message/XAttrMsgs.h"
#include "common/net/sock/NetApp.h"
#include "common/net/sock/SocketException.h"
#include "common/net/sock/StandardSocket.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeConnPool.h"
#include "common/nodes/NodeStoreClients.h"
#include "common/threading/AbstractApp.h"
#include "common/toolkit/RequestOrigin.h"
#include "common/toolkit/SocketTk.h"
#include "mds/net/MirrorCommTk.h"
#include "mds/net/NetMessageFactory.h"
#include "mds/session/SessionStore.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/MetaStoreFileOps.h"
#include "mds/storage/PersistFS.h"
#include "tests/mds/net/InProcessPeers.h"
#include "tests/mds/net/handlers/sync/MirrorPairRig.h"
#include "tests/support/ChunkAppDefaults.h"
#include "tests/support/ClusterMapFixture.h"
#include "tests/support/CreateAppDefaults.h"
#include "tests/support/FileSeeder.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MirrorCommEnvDefaults.h"
#include "tests/support/RenameAppDefaults.h"
#include "tests/support/StoreAppDefaults.h"
#include "tests/support/SyncAppDefaults.h"

namespace nsmodel {

using namespace mirrorpair;

const char* const kNames[] = {"a", "b", "c", "d", "e"};
constexpr const char* kTag = "user.tag";

// ---- what the clients were told ----

struct File {
  uint32_t nlink = 1;
  uint32_t mode = 0100644;
  std::optional<std::string> tag;
};
using Name = std::pair<std::string, std::string>;  // (dir id, name)

struct Model {
  std::map<Name, std::string> names;  // -> entry id
  std::map<std::string, File> files;  // by entry id
};

// A namespace as read from one node's store and its handlers.
struct View {
  std::map<Name, std::pair<int, std::string>> names;  // -> (type, entry id)
  std::map<std::string, File> files;
  std::string error;
};

std::string Dump(const View& v) {
  std::string out;
  for (const auto& [n, e] : v.names) {
    out += "\n  " + n.first + "/" + n.second + " -> " + e.second + " type " + std::to_string(e.first);
    auto it = v.files.find(e.second);
    if (it == v.files.end()) continue;
    out += " nlink " + std::to_string(it->second.nlink) + " mode " + std::to_string(it->second.mode) +
           " tag " + (it->second.tag ? *it->second.tag : "-");
  }
  return out.empty() ? " (empty)" : out;
}

// A client request in flight: its bytes (number included) and the reply that was lost.
struct Sent {
  std::string wire;
  std::string what;
  std::function<void(const std::string& reply)> apply;  // the model's update from its reply
  std::string first_reply;
};

struct Client {
  uint64_t next = 1;
  uint64_t done = 0;            // every number up to here was answered and will not be sent again
  std::optional<Sent> pending;  // a request whose reply the client did not get
};

class MirrorNamespaceModelTest : public ::testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "nsmodel_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    cwd_ = std::filesystem::current_path();
    pair_ = std::make_unique<Pair>(root_);
    ASSERT_EQ(pair_->a.Start(true), "");
    ASSERT_EQ(pair_->b.Start(true), "");
    std::filesystem::current_path(cwd_);
    PrepareMark();
  }
  void TearDown() override {
    MirrorCommTk::Reset();
    Thread::SetCurrentApp(nullptr);
    pair_.reset();
    Thread::SetCurrentApp(nullptr);
    std::filesystem::current_path(cwd_);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // The master's needs-resync verdict starts clean (the verdict lives in the process).
  void PrepareMark() {
    MirrorCommTk::Reset();
    InNode in(pair_->Master());
    std::error_code ec;
    std::filesystem::remove(pair_->Master().state_dir + "/" + MirrorCommTk::kMirrorStateFileName, ec);
    MirrorCommTk::PrepareMirrorNeedsResyncState();
  }
  bool Marked() {
    InNode in(pair_->Master());
    return MirrorCommTk::NeedsResync();
  }

  // ---- requests ----

  static OrvuErr IntResult(const std::string& reply) {
    if (reply.size() < kMsgHeaderLen) return OrvuErr::InternalError;
    NetMessageFactory factory;
    std::unique_ptr<NetMessage> m = factory.CreateMessage(reply.data(), reply.size());
    if (auto* mk = dynamic_cast<MkFileRespMsg*>(m.get())) return mk->result;
    if (auto* simple = dynamic_cast<SimpleIntMsg*>(m.get()))
      return static_cast<OrvuErr>(static_cast<int32_t>(simple->value()));
    return OrvuErr::InternalError;
  }
  static std::string Describe(const std::string& reply) {
    if (reply.size() < kMsgHeaderLen) return "no reply";
    const NetMessageHeader h = NetMessageHeader::Parse(reply.data(), reply.size());
    if (h.msg_type == SpecialRespMsg::kMsgType) {
      SpecialRespMsg m;
      m.header() = h;
      if (m.DecodePayload(reply.data() + kMsgHeaderLen, reply.size() - kMsgHeaderLen)) {
        return "special " + std::to_string(m.int_value()) + " '" + std::string(m.str_value()) + "'";
      }
      return "special (undecodable)";
    }
    return "type " + std::to_string(h.msg_type) + " result " + OrvuErrToStr(IntResult(reply));
  }

  // Numbers a client's request and sends it to the master; the reply's bytes.
  std::string Numbered(uint32_t c, NetMessage& msg) {
    Client& cl = clients_[c];
    msg.AddMsgFlag(kMsgFlagSeqNo);
    msg.set_seqno(cl.next++);
    msg.set_seqdone(cl.done);
    return Wire(msg);
  }
  std::string SendWire(uint32_t c, const std::string& wire) {
    Conn conn(NodeType::kClient, c, Ip(ClientAddr(c)));
    return RunOn(pair_->Master(), wire, conn);
  }
  // Sends a new request; the reply may be lost, and the client then keeps it for its resend.
  void Issue(uint32_t c, NetMessage& msg, const std::string& what,
             std::function<void(const std::string&)> apply) {
    Sent s{Numbered(c, msg), what, std::move(apply), {}};
    const std::string reply = SendWire(c, s.wire);
    const bool lost = rng_() % 8 == 0;
    if (lost) {
      s.first_reply = reply;
      clients_[c].pending = std::move(s);
      Note("  reply lost: " + Describe(reply));
      // What the client was not told is in the namespace all the same: the model follows the
      // reply it will get on its resend, which must be this one.
      clients_[c].pending->apply(reply);
      clients_[c].pending->apply = nullptr;
      return;
    }
    s.apply(reply);
    clients_[c].done = clients_[c].next - 1;
  }
  // The client's resend of its request under the same number.
  void Resend(uint32_t c) {
    Client& cl = clients_[c];
    Sent s = std::move(*cl.pending);
    cl.pending.reset();
    const std::string reply = SendWire(c, s.wire);
    if (s.apply) {
      // The first copy was refused before the change was known to the group (see TakeOver):
      // whatever runs now is the first run the group sees.
      s.apply(reply);
    } else {
      EXPECT_EQ(Describe(reply), Describe(s.first_reply))
          << "resend of " << s.what << " answered differently" << history_;
      EXPECT_EQ(reply.substr(std::min<size_t>(reply.size(), kMsgHeaderLen)),
                s.first_reply.substr(std::min<size_t>(s.first_reply.size(), kMsgHeaderLen)))
          << "resend of " << s.what << ": the reply's payload differs" << history_;
    }
    cl.done = NetMessageHeader::Parse(s.wire.data(), s.wire.size()).seqno;
  }

  std::optional<Name> AnyName() {
    if (model_.names.empty()) return std::nullopt;
    auto it = model_.names.begin();
    std::advance(it, rng_() % model_.names.size());
    return it->first;
  }
  Name RandomName() { return {kDirs[rng_() % 2], kNames[rng_() % 5]}; }
  std::optional<Name> FreeName(const std::string& dir) {
    for (int i = 0; i < 8; ++i) {
      Name n{dir, kNames[rng_() % 5]};
      if (!model_.names.count(n)) return n;
    }
    return std::nullopt;
  }
  EntryInfo FileEntry(const Name& n) {
    return EntryInfo(kGroup, n.first, model_.names.at(n), n.second, DirEntryType::kRegularFile,
                     EntryInfo::kFlagMirrored);
  }
  void Drop(const Name& n) {
    const std::string eid = model_.names.at(n);
    model_.names.erase(n);
    if (--model_.files[eid].nlink == 0) model_.files.erase(eid);
  }

  // One client operation, chosen at random; false when none fitted.
  bool ClientOp(uint32_t c, std::string& text) {
    const unsigned what = rng_() % 100;
    if (what < 25) {
      const Name n = RandomName();
      MkFileMsg m;
      m.header().compat_flags = kCompatFlagDefault;
      m.uid = 1;
      m.gid = 2;
      m.mode = 0100644;
      m.mask = 022;
      m.pei = DirEntry(n.first);
      m.name = n.second;
      text += "create " + n.first + "/" + n.second;
      Note(text);
      const bool exists = model_.names.count(n) != 0;
      Issue(c, m, text, [this, n, exists, text](const std::string& reply) {
        NetMessageFactory factory;
        std::unique_ptr<NetMessage> r = factory.CreateMessage(reply.data(), reply.size());
        auto* mk = dynamic_cast<MkFileRespMsg*>(r.get());
        ASSERT_NE(mk, nullptr) << text << ": " << Describe(reply) << history_;
        if (exists) {
          EXPECT_EQ(mk->result, OrvuErr::AlreadyExist) << text << history_;
          return;
        }
        ASSERT_EQ(mk->result, OrvuErr::OK) << text << history_;
        model_.names[n] = mk->entry.entry_id;
        model_.files[mk->entry.entry_id] = File{1, 0100644 & ~022u, std::nullopt};
      });
      return true;
    }
    std::optional<Name> n = AnyName();
    if (!n) return false;
    const std::string eid = model_.names.at(*n);
    const std::string path = n->first + "/" + n->second;
    if (what < 38) {
      UnlinkFileMsg m;
      m.header().compat_flags = kCompatFlagDefault;
      m.pei = DirEntry(n->first);
      m.name = n->second;
      text += "unlink " + path;
      Note(text);
      const Name name = *n;
      Issue(c, m, text, [this, name, text](const std::string& reply) {
        ASSERT_EQ(IntResult(reply), OrvuErr::OK) << text << ": " << Describe(reply) << history_;
        Drop(name);
      });
    } else if (what < 56) {
      // Within the directory, onto a free name (see the top for moves into the other one).
      const std::string to_dir = n->first;
      std::optional<Name> to = FreeName(to_dir);
      if (!to) return false;
      RenameMsg m;
      m.header().compat_flags = kCompatFlagDefault;
      m.type = DirEntryType::kRegularFile;
      m.from = DirEntry(n->first);
      m.to = DirEntry(to_dir);
      m.old_name = n->second;
      m.new_name = to->second;
      text += "rename " + path + " -> " + to->first + "/" + to->second;
      Note(text);
      const Name from = *n, dest = *to;
      Issue(c, m, text, [this, from, dest, eid, text](const std::string& reply) {
        ASSERT_EQ(IntResult(reply), OrvuErr::OK) << text << ": " << Describe(reply) << history_;
        model_.names.erase(from);
        model_.names[dest] = eid;
      });
    } else if (what < 70) {
      const bool across = rng_() % 2 == 0;
      const std::string to_dir = across ? (n->first == "D1" ? "D2" : "D1") : n->first;
      std::optional<Name> to = FreeName(to_dir);
      if (!to) return false;
      // The rof area's hash directories, which a server's start-up makes.
      for (NodeApp* node : {&pair_->a, &pair_->b}) {
        std::filesystem::create_directories(
            std::filesystem::path(node->dir) /
            std::filesystem::path(PersistFS::CalcRofInodePath(eid)).parent_path());
      }
      HardlinkMsg m;
      m.header().compat_flags = kCompatFlagDefault;
      m.from = FileEntry(*n);
      m.from_dir = DirEntry(n->first);
      m.from_name = n->second;
      m.to_dir = DirEntry(to_dir);
      m.to_name = to->second;
      text += "link " + path + " -> " + to->first + "/" + to->second;
      Note(text);
      const Name dest = *to;
      Issue(c, m, text, [this, dest, eid, text](const std::string& reply) {
        ASSERT_EQ(IntResult(reply), OrvuErr::OK) << text << ": " << Describe(reply) << history_;
        model_.names[dest] = eid;
        ++model_.files[eid].nlink;
      });
    } else if (what < 80) {
      const uint32_t mode = 0100000 | (0600 + (rng_() % 0100));
      SetAttrMsg m;
      m.header().compat_flags = kCompatFlagDefault;
      m.ei = FileEntry(*n);
      m.valid_attrs = SetAttrMsg::kAttrMode;
      m.mode = mode;
      text += "chmod " + path + " " + std::to_string(mode);
      Note(text);
      Issue(c, m, text, [this, eid, mode, text](const std::string& reply) {
        ASSERT_EQ(IntResult(reply), OrvuErr::OK) << text << ": " << Describe(reply) << history_;
        model_.files[eid].mode = mode;
      });
    } else if (what < 92) {
      const std::string value = "v" + std::to_string(rng_() % 1000);
      SetXAttrMsg m;
      m.header().compat_flags = kCompatFlagDefault;
      m.ei = FileEntry(*n);
      m.name = kTag;
      m.value.assign(value.begin(), value.end());
      text += "setxattr " + path + " " + value;
      Note(text);
      Issue(c, m, text, [this, eid, value, text](const std::string& reply) {
        ASSERT_EQ(IntResult(reply), OrvuErr::OK) << text << ": " << Describe(reply) << history_;
        model_.files[eid].tag = value;
      });
    } else {
      if (!model_.files[eid].tag) return false;
      RemoveXAttrMsg m;
      m.header().compat_flags = kCompatFlagDefault;
      m.ei = FileEntry(*n);
      m.name = kTag;
      text += "removexattr " + path;
      Note(text);
      Issue(c, m, text, [this, eid, text](const std::string& reply) {
        ASSERT_EQ(IntResult(reply), OrvuErr::OK) << text << ": " << Describe(reply) << history_;
        model_.files[eid].tag.reset();
      });
    }
    return true;
  }

  // ---- reading a node's namespace ----

  std::string Query(NodeApp& node, NetMessage& msg) {
    Conn conn(NodeType::kClient, kClients[0], Ip(ClientAddr(kClients[0])));
    return RunOn(node, Wire(msg), conn);
  }
  View Read(NodeApp& node) {
    View v;
    for (const char* d : kDirs) {
      std::vector<std::string> names, ids;
      std::vector<uint8_t> types;
      {
        InNode in(node);
        DirRefOut ref = node.seeder->store().RefDir(d, true, true, false);
        if (!ref.dir) {
          v.error = std::string("no directory ") + d;
          return v;
        }
        ListInArgs lin;
        lin.filter_dots = true;
        lin.max_entries = 1000;
        ListOutArgs lout;
        lout.names = &names;
        lout.entry_types = &types;
        lout.entry_ids = &ids;
        const OrvuErr err = ref.dir->List(lin, lout, nullptr);
        if (err != OrvuErr::OK) {
          v.error = std::string("listing ") + d + ": " + OrvuErrToStr(err);
          return v;
        }
      }
      for (size_t i = 0; i < names.size(); ++i) {
        v.names[{d, names[i]}] = {types[i], ids[i]};
        if (v.files.count(ids[i])) continue;
        const EntryInfo e(kGroup, d, ids[i], names[i], DirEntryType::kRegularFile, EntryInfo::kFlagMirrored);
        StatMsg stat(e);
        const std::string sr = Query(node, stat);
        StatRespMsg sresp;
        if (sr.size() < kMsgHeaderLen ||
            !sresp.DecodePayload(sr.data() + kMsgHeaderLen, sr.size() - kMsgHeaderLen) ||
            sresp.result != OrvuErr::OK) {
          v.error = "stat of " + std::string(d) + "/" + names[i] + ": " + Describe(sr);
          return v;
        }
        File f;
        f.nlink = sresp.stat.nlink;
        f.mode = sresp.stat.mode;
        GetXAttrMsg get;
        get.ei = e;
        get.name = kTag;
        get.size = 256;
        const std::string gr = Query(node, get);
        GetXAttrRespMsg gresp;
        if (gr.size() < kMsgHeaderLen ||
            !gresp.DecodePayload(gr.data() + kMsgHeaderLen, gr.size() - kMsgHeaderLen)) {
          v.error = "getxattr of " + std::string(d) + "/" + names[i] + ": " + Describe(gr);
          return v;
        }
        if (gresp.result == OrvuErr::OK) f.tag = std::string(gresp.value.begin(), gresp.value.end());
        v.files[ids[i]] = f;
      }
    }
    return v;
  }
  View ModelView() {
    View v;
    for (const auto& [n, eid] : model_.names)
      v.names[n] = {static_cast<int>(DirEntryType::kRegularFile), eid};
    v.files = model_.files;
    return v;
  }
  static bool Same(const View& x, const View& y) {
    if (x.names != y.names || x.files.size() != y.files.size()) return false;
    for (const auto& [eid, f] : x.files) {
      auto it = y.files.find(eid);
      if (it == y.files.end() || it->second.nlink != f.nlink || it->second.mode != f.mode ||
          it->second.tag != f.tag) {
        return false;
      }
    }
    return true;
  }

  // Every step ends here.
  void Check(const std::string& where) {
    const View m = Read(pair_->Master());
    ASSERT_EQ(m.error, "") << where << history_;
    const View want = ModelView();
    EXPECT_TRUE(Same(m, want)) << where
                               << ": the master's namespace is not what the clients were told\nmaster:"
                               << Dump(m) << "\nmodel:" << Dump(want) << history_;
    if (in_step_) {
      const View s = Read(pair_->Secondary());
      ASSERT_EQ(s.error, "") << where << history_;
      EXPECT_TRUE(Same(s, m)) << where << ": the secondary differs from the master\nmaster:" << Dump(m)
                              << "\nsecondary:" << Dump(s) << history_;
    }
  }

  // ---- events ----

  // The master's tree, database and session image onto the secondary, then the verdict cleared.
  void Resync() {
    NodeApp& m = pair_->Master();
    NodeApp& s = pair_->Secondary();
    auto image = m.Image();
    ASSERT_GT(image.second, 0u);
    m.Stop();
    s.Stop();
    std::filesystem::remove_all(s.dir);
    // Names are hard links and inodes live in extended attributes: both are kept.
    const std::string copy = "cp -a '" + m.dir + "' '" + s.dir + "'";
    ASSERT_EQ(std::system(copy.c_str()), 0) << copy;
    ASSERT_EQ(m.Start(false), "");
    ASSERT_EQ(s.Start(false), "");
    std::filesystem::current_path(cwd_);
    ASSERT_TRUE(s.LoadImage(image));
    ASSERT_TRUE(m.LoadImage(image));
    PrepareMark();
    in_step_ = true;
    const View mv = Read(m), sv = Read(s), want = ModelView();
    EXPECT_TRUE(Same(mv, want)) << "after the resync the master differs from the model\nmaster:" << Dump(mv)
                                << "\nmodel:" << Dump(want) << history_;
    EXPECT_TRUE(Same(sv, want)) << "after the resync the secondary differs from the model\nsecondary:"
                                << Dump(sv) << "\nmodel:" << Dump(want) << history_;
  }
  void RestartSecondary() {
    NodeApp& s = pair_->Secondary();
    auto image = s.Image();
    ASSERT_GT(image.second, 0u);
    s.Stop();
    ASSERT_EQ(s.Start(false), "");
    std::filesystem::current_path(cwd_);
    ASSERT_TRUE(s.LoadImage(image));
  }
  // A change on the master whose forward and needs-resync report are both lost (the master dies
  // before either lands): the client is refused, and its retry goes to the new master.
  void TakeOver(uint32_t c) {
    // A secondary marked as behind may not take over: the pair is resynced first.
    if (!in_step_) {
      Resync();
      ++resyncs_;
    }
    NodeApp& old_master = pair_->Master();
    NodeApp& successor = pair_->Secondary();
    if (!clients_[c].pending) {
      std::optional<Name> n = AnyName();
      if (n) {
        const std::string eid = model_.names.at(*n);
        const std::string value = "lost" + std::to_string(rng_() % 1000);
        SetXAttrMsg m;
        m.header().compat_flags = kCompatFlagDefault;
        m.ei = FileEntry(*n);
        m.name = kTag;
        m.value.assign(value.begin(), value.end());
        const std::string what = "setxattr " + n->first + "/" + n->second + " " + value + " (unforwarded)";
        Note("  " + what);
        Sent s{Numbered(c, m), what, nullptr, {}};
        pair_->lose_forwards = true;
        pair_->mgr_gone = true;
        const std::string reply = SendWire(c, s.wire);
        pair_->lose_forwards = false;
        pair_->mgr_gone = false;
        EXPECT_NE(IntResult(reply), OrvuErr::OK)
            << what << ": told done though the group never held it: " << Describe(reply) << history_;
        // The retry runs on the new master as a request it never saw.
        s.apply = [this, eid, value, what](const std::string& r) {
          if (!model_.files.count(eid)) {
            // Its file went meanwhile, through another client.
            EXPECT_EQ(IntResult(r), OrvuErr::DontExist) << what << " retried: " << Describe(r) << history_;
            return;
          }
          ASSERT_EQ(IntResult(r), OrvuErr::OK) << what << " retried: " << Describe(r) << history_;
          model_.files[eid].tag = value;
        };
        clients_[c].pending = std::move(s);
        unforwarded_ = true;
      }
    }
    old_master.Stop();
    pair_->SetMaster(successor);
    PrepareMark();
    {
      const View v = Read(successor), want = ModelView();
      EXPECT_TRUE(Same(v, want)) << "the new master lost or gained something\nnew master:" << Dump(v)
                                 << "\nmodel:" << Dump(want) << history_;
    }
    // Back as secondary with its own tree (and whatever it never forwarded), then resynced.
    ASSERT_EQ(old_master.Start(false), "");
    std::filesystem::current_path(cwd_);
    in_step_ = false;
    Resync();
  }

  void Note(const std::string& step) {
    steps_.push_back(step);
    if (steps_.size() > 16) steps_.pop_front();
    history_ = "\nlast steps:";
    for (const std::string& s : steps_) history_ += "\n  " + s;
  }

  void Walk(uint32_t seed, int steps);

  std::string root_;
  std::filesystem::path cwd_;
  std::unique_ptr<Pair> pair_;
  Model model_;
  std::map<uint32_t, Client> clients_;
  std::mt19937 rng_;
  bool in_step_ = true;
  bool unforwarded_ = false;
  int lost_forwards_ = 0, resends_ = 0, resyncs_ = 0, restarts_ = 0;
  std::deque<std::string> steps_;
  std::string history_;
  LogCapture log_{std::getenv("ORVU_NS_MODEL_LOG") != nullptr ? kLogDbg : kLogWarn};
};

void MirrorNamespaceModelTest::Walk(uint32_t seed, int steps) {
  rng_.seed(seed);
  const int takeover_at = steps / 4 + static_cast<int>(rng_() % static_cast<uint32_t>(steps / 2));
  bool taken_over = false;
  for (int step = 0; step < steps; ++step) {
    const uint32_t c = kClients[rng_() % 2];
    std::string text = "step " + std::to_string(step) + " client " + std::to_string(c) + ": ";
    const unsigned what = rng_() % 100;
    if (step == takeover_at) {
      text += "take-over";
      Note(text);
      TakeOver(c);
      taken_over = true;
    } else if (clients_[c].pending) {
      text += "resend of " + clients_[c].pending->what;
      Note(text);
      Resend(c);
      ++resends_;
    } else if (!in_step_ && what >= 88) {
      text += "resync";
      Note(text);
      Resync();
      ++resyncs_;
    } else if (what < 80) {
      if (!ClientOp(c, text)) continue;
    } else if (what < 85 && in_step_) {
      // The next request's forward does not reach the secondary: a change must then mark the
      // pair as needing a resync (its client is answered once the mgr took the mark).
      text += "forward lost, then ";
      pair_->lose_forwards = true;
      const int reports = pair_->reports;
      const bool ran = ClientOp(c, text);
      pair_->lose_forwards = false;
      if (!ran) continue;
      if (pair_->reports != reports) {
        EXPECT_TRUE(Marked()) << text << ": the pair is not marked as needing a resync" << history_;
        in_step_ = false;
        ++lost_forwards_;
      }
    } else if (what < 94) {
      text += "secondary restarts from its own tree and sessions";
      Note(text);
      RestartSecondary();
      ++restarts_;
    } else if (what < 97) {
      // A resync of a pair in step changes nothing.
      text += "resync";
      Note(text);
      Resync();
      ++resyncs_;
    } else {
      continue;
    }
    Check(text);
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "seed " << seed << " stopped at " << text;
      if (std::getenv("ORVU_NS_MODEL_LOG") != nullptr) std::cout << log_.Read();
      return;
    }
  }
  EXPECT_TRUE(taken_over);
  int forwarded = 0;
  for (const auto& [type, n] : pair_->forwards) forwarded += n;
  EXPECT_GT(forwarded, steps / 5) << "seed " << seed;
  // The walk did what it is about: every kind of change reached the secondary as a forward.
  for (uint16_t type :
       {MkFileMsg::kMsgType, UnlinkFileMsg::kMsgType, RenameMsg::kMsgType, HardlinkMsg::kMsgType,
        SetAttrMsg::kMsgType, SetXAttrMsg::kMsgType, RemoveXAttrMsg::kMsgType}) {
    EXPECT_GT(pair_->forwards[type], 0) << "seed " << seed << ": no forward of type " << type;
  }
  std::cout << "seed " << seed << ": forwards " << forwarded << ", lost forwards " << lost_forwards_
            << ", resends " << resends_ << ", resyncs " << resyncs_ << ", restarts " << restarts_
            << ", reports " << pair_->reports << ", names at the end " << model_.names.size()
            << (unforwarded_ ? ", one change never forwarded" : "") << "\n";
}

TEST_P(MirrorNamespaceModelTest, PairHoldsWhatClientsWereTold) {
  uint32_t seed = GetParam();
  if (const char* env = std::getenv("ORVU_NS_MODEL_SEED"); env != nullptr && *env != '\0') {
    seed = static_cast<uint32_t>(std::strtoul(env, nullptr, 10)) + GetParam();
  }
  Walk(seed, 160);
}

INSTANTIATE_TEST_SUITE_P(Seeds, MirrorNamespaceModelTest, ::testing::Values(1u, 2u, 3u, 42u, 1234u));

}  // namespace nsmodel
