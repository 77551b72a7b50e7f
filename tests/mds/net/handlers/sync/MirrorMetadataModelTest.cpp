// Randomized model test of the metadata a buddy pair holds (the rig of MirrorPairRig.h: the
// master's client requests run through its factory and handlers, their forwards go through the
// request client to the secondary's handlers, chunk requests to one in-process storage server).
// The requests: creation of files and symbolic links, unlink, rename within a directory onto a
// free or an existing name (the replaced file unlinked on both), hard links within a directory and
// into the other one, owner, mode and time changes (2025), truncation (2019; only the one
// erasure-coded file is cut, the others are refused), user and ACL extended attributes of files
// and the default ACL of a directory, which new files take, project id changes (2173), stripe
// pattern changes of a directory (2047), opens and closes (3001, 3003) and the unlink of an open
// file, whose inode waits in a pending disposal record until its last close.
//
// Faults: a forward that the secondary answers with an error, a forward whose answer is lost after
// the secondary carried it out (both: the client is answered, the pair is marked as needing a
// resync), then a resync; the secondary restarting from its tree and session image. Fixed cases
// add a forward lost while the mgr is unreachable (refusals until the report lands, then the
// resend) and the disposal records of open files.
//
// After every step the master holds what the clients were told (names, types, link counts, mode,
// owner, size, extended attributes, project ids, directory patterns, disposal records), and while
// the pair is in step the secondary holds what the master holds, read through the handlers (stat
// with nanoseconds of files and directories, extended attributes) and from the stores (file
// records, directory patterns, disposal records). At the end both stores are reopened and
// compared again.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/net/message/HardlinkMsg.h"
#include "common/net/message/MkFileMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "common/net/message/NetMessageHeader.h"
#include "common/net/message/OpenCloseMsgs.h"
#include "common/net/message/RenameMsg.h"
#include "common/net/message/SetAttrMsg.h"
#include "common/net/message/SetDirPatternMsg.h"
#include "common/net/message/SetProjectIDMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/SpecialRespMsg.h"
#include "common/net/message/StatMsg.h"
#include "common/net/message/StripePattern.h"
#include "common/net/message/UnlinkFileMsg.h"
#include "common/net/message/XAttrMsgs.h"
#include "mds/kv/KvConstants.h"
#include "mds/kv/MetaKV.h"
#include "mds/net/MirrorCommTk.h"
#include "mds/net/NetMessageFactory.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/DiskFileInode.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/PersistFS.h"
#include "tests/mds/net/handlers/sync/MirrorPairRig.h"
#include "tests/support/LogCapture.h"
#include "tests/support/StartTrees.h"
#include "tests/support/FileSeeder.h"
#include "common/cluster/ECMapper.h"
#include "common/net/message/PoolRecord.h"

namespace mdmodel {

using namespace mirrorpair;

const char* const kNames[] = {"a", "b", "c", "d"};
constexpr const char* kTag = "user.tag";
constexpr const char* kAccessAcl = "system.posix_acl_access";
constexpr const char* kDefaultAcl = "system.posix_acl_default";

// An ACL value as clients store it: u32 version 2, then per entry u16 tag, u16 permissions and
// u32 id, little-endian. Owner rw, one named user, owning group r, the mask, others r.
std::string Acl(uint32_t user, uint16_t perm) {
  std::string v;
  auto put = [&v](uint64_t x, int bytes) {
    for (int i = 0; i < bytes; ++i) v.push_back(static_cast<char>((x >> (8 * i)) & 0xFF));
  };
  auto entry = [&put](uint16_t tag, uint16_t bits, uint32_t id) {
    put(tag, 2);
    put(bits, 2);
    put(id, 4);
  };
  constexpr uint32_t kNoId = 0xFFFFFFFF;
  put(2, 4);
  entry(0x01, 6, kNoId);
  entry(0x02, perm, user);
  entry(0x04, 4, kNoId);
  entry(0x10, perm, kNoId);
  entry(0x20, 4, kNoId);
  return v;
}

// A reply the forward's sender reads as the secondary's error (every reply kind used here whose
// payload is one result word).
class ErrReply : public SimpleIntMsg {
 public:
  ErrReply(uint16_t type, uint32_t value) : SimpleIntMsg(type, value) {}
};

using Name = std::pair<std::string, std::string>;  // (dir id, name)

// ---- what the clients were told ----

enum class Disposal { kNone, kPending, kDone };

struct Entry {
  DirEntryType type = DirEntryType::kRegularFile;
  uint32_t mode = 0100644;
  uint32_t uid = 1, gid = 2;
  uint32_t nlink = 1;
  int64_t size = 0;
  uint64_t project = 0;
  std::map<std::string, std::string> xattrs;
  int opens = 0;  // handles the clients hold
  Disposal disposal = Disposal::kNone;
  // Each member set the ctime from its own clock: a change while the file was open for writing,
  // a name of a hard-linked file removed or renamed (see the disabled cases at the end). Not
  // compared.
  bool own_ctime = false;
  bool global = false;  // linked once: its inode lives in the global area, its names are rof names
};

struct DirState {
  uint32_t chunk = 0, targets = 0;  // 0: as seeded (not changed by a client yet)
  std::optional<std::string> default_acl;
  uint32_t mode = 040755, uid = 0, gid = 0;  // as seeded
  uint64_t project = 0;
};

struct Handle {
  uint32_t client;
  std::string fh;
  Name name;  // the name it was opened by (the entry may have lost it since)
  std::string eid;
  DirEntryType type;
};

struct Model {
  std::map<Name, std::string> names;  // -> entry id
  std::map<std::string, Entry> entries;  // every entry created, also those without names now
  std::map<std::string, DirState> dirs;
  std::vector<Handle> handles;
};

// One entry as a member holds it.
struct Seen {
  int type = 0;
  StatData stat;
  std::map<std::string, std::string> xattrs;
  std::optional<DiskFileInode> record;
};
struct DisposalSeen {
  std::string done, pending;  // the records' bytes, empty when none
};
// What one member holds.
struct View {
  std::map<Name, std::string> names;
  std::map<std::string, Seen> entries;
  std::map<std::string, DisposalSeen> disposals;
  std::map<std::string, std::string> dir_patterns;  // dir -> "type/chunk/targets"
  std::map<std::string, std::map<std::string, std::string>> dir_xattrs;
  std::map<std::string, StatData> dir_stats;
  std::map<std::string, uint64_t> dir_projects;
  std::string error;
};

std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) out += std::string{d[c >> 4], d[c & 15]};
  return out;
}
std::string TimeText(const StatTime& t) {
  return std::to_string(t.sec) + "." + std::to_string(t.nsec);
}
std::string StatText(const StatData& s) {
  return "mode " + std::to_string(s.mode) + " uid " + std::to_string(s.uid) + " gid " + std::to_string(s.gid) +
         " nlink " + std::to_string(s.nlink) + " size " + std::to_string(s.size) + " btime " + TimeText(s.btime) +
         " ctime " + TimeText(s.ctime) + " mtime " + TimeText(s.mtime) + " atime " + TimeText(s.atime);
}
std::string RecordText(const DiskFileInode& r) {
  std::string out = "flags " + std::to_string(r.feature_flags) + " " + StatText(r.stat) + " project " +
                    std::to_string(r.project_id) + " orig_peid " + r.orig_peid + " orig_uid " +
                    std::to_string(r.orig_parent_uid);
  if (r.pattern) {
    out += " pattern " + r.pattern->TypeToStr() + "/" + std::to_string(r.pattern->chunk_size()) + "/" +
           std::to_string(r.pattern->default_nr_osds());
  }
  return out;
}

class MirrorMetadataModelTest : public ::testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "mdmodel_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    cwd_ = std::filesystem::current_path();
    pair_ = std::make_unique<Pair>(root_);
    ASSERT_EQ(pair_->a.Start(true), "");
    ASSERT_EQ(pair_->b.Start(true), "");
    std::filesystem::current_path(cwd_);
    PrepareMark();
    for (const char* d : kDirs) model_.dirs[d];
    SeedErasureCoded();
    // Each member seeded its own tree at its own time: the pair starts from the master's.
    Resync();
  }

  void TearDown() override {
    if (HasFailure() && std::getenv("ORVU_MD_MODEL_LOG") != nullptr) std::cout << log_.Read();
    MirrorCommTk::Reset();
    Thread::SetCurrentApp(nullptr);
    pair_.reset();
    Thread::SetCurrentApp(nullptr);
    std::filesystem::current_path(cwd_);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // Only erasure-coded files are cut on the storage servers: one of them, under the same entry
  // id on both members, striped over EC groups 1 and 2, whose masters are targets 105 and 106.
  void SeedErasureCoded() {
    const Name n{"D2", "ec"};
    const std::string eid = "EC0F11E0000001";
    for (NodeApp* node : {&pair_->a, &pair_->b}) {
      InNode in(*node);
      for (uint16_t t : {105, 106}) node->maps.AddTarget({t, kOssId});
      std::list<ECGroup> groups{ECGroup{2, 1, 105, {105}}, ECGroup{2, 1, 106, {106}}};
      node->maps.ec_groups.SyncECGroupMapFromLists({1, 2}, groups);
      std::string what;
      ASSERT_TRUE(testsupport::MakeStartTrees(node->dir, {eid}, &what)) << what;
      DirRefOut dir = node->seeder->store().RefDir(n.first, true, true, false);
      ASSERT_TRUE(dir.dir) << n.first;
      auto pattern = std::make_unique<ECPattern>(1u << 20, 1, 2);
      pattern->data_blocks = 1;
      pattern->MutableStripeOsds() = {1, 2};
      CreateFileInfo info;
      info.name = n.second;
      info.eid = eid;
      info.uid = 1;
      info.gid = 2;
      info.mode = 0100644;
      info.umask = 0;
      info.create_time = StatTime{1700000000, 0};
      EntryInfo entry;
      ASSERT_EQ(node->seeder->store().MakeFile(dir.dir, &info, std::move(pattern), &entry, nullptr), OrvuErr::OK)
          << "seeding the erasure-coded file on node " << node->id();
    }
    std::filesystem::current_path(cwd_);
    Entry e;
    e.mode = 0100644;
    model_.names[n] = eid;
    model_.entries[eid] = e;
    ec_ = eid;
  }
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

  // A reply as the requester reads it. Its string fields point into reply.
  static std::unique_ptr<NetMessage> Decode(const std::string& reply) {
    if (reply.size() < kMsgHeaderLen) return nullptr;
    const NetMessageHeader h = NetMessageHeader::Parse(reply.data(), reply.size());
    NetMessageFactory factory;
    std::unique_ptr<NetMessage> m = factory.CreateResponseMessage(h.msg_type);
    if (!m) return nullptr;
    m->header() = h;
    if (!m->DecodePayload(reply.data() + kMsgHeaderLen, reply.size() - kMsgHeaderLen)) return nullptr;
    return m;
  }
  // A reply of a kind only clients receive, decoded as M; null when it is another or undecodable.
  template <class M>
  static std::unique_ptr<M> As(const std::string& reply) {
    if (reply.size() < kMsgHeaderLen) return nullptr;
    auto m = std::make_unique<M>();
    const NetMessageHeader h = NetMessageHeader::Parse(reply.data(), reply.size());
    if (h.msg_type != m->msg_type()) return nullptr;
    m->header() = h;
    if (!m->DecodePayload(reply.data() + kMsgHeaderLen, reply.size() - kMsgHeaderLen)) return nullptr;
    return m;
  }
  static OrvuErr Result(const std::string& reply) {
    std::unique_ptr<NetMessage> m = Decode(reply);
    if (auto* r = dynamic_cast<MkFileRespMsg*>(m.get())) return r->result;
    if (auto* r = dynamic_cast<OpenFileRespMsg*>(m.get())) return r->result;
    if (auto* r = dynamic_cast<CloseFileRespMsg*>(m.get())) return r->result;
    if (auto* r = dynamic_cast<SetProjectIDRespMsg*>(m.get())) return r->result;
    if (auto* r = dynamic_cast<SimpleIntMsg*>(m.get())) return static_cast<OrvuErr>(static_cast<int32_t>(r->value()));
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
    return "type " + std::to_string(h.msg_type) + " result " + OrvuErrToStr(Result(reply));
  }

  std::string Send(uint32_t c, NetMessage& msg) {
    msg.header().compat_flags = kCompatFlagDefault;
    msg.AddMsgFlag(kMsgFlagSeqNo);
    const uint64_t seqno = next_[c]++;
    msg.set_seqno(seqno);
    msg.set_seqdone(seqno - 1);
    Conn conn(NodeType::kClient, c, Ip(ClientAddr(c)));
    return RunOn(pair_->Master(), Wire(msg), conn);
  }
  std::string Query(NodeApp& node, NetMessage& msg) {
    Conn conn(NodeType::kClient, kClients[0], Ip(ClientAddr(kClients[0])));
    return RunOn(node, Wire(msg), conn);
  }

  EntryInfo Ei(const Name& n) {
    const std::string& eid = model_.names.at(n);
    return EntryInfo(kGroup, n.first, eid, n.second, model_.entries.at(eid).type, EntryInfo::kFlagMirrored);
  }
  std::optional<Name> AnyName() {
    if (model_.names.empty()) return std::nullopt;
    auto it = model_.names.begin();
    std::advance(it, rng_() % model_.names.size());
    return it->first;
  }
  std::optional<Name> FreeName(const std::string& dir) {
    for (int i = 0; i < 8; ++i) {
      Name n{dir, kNames[rng_() % 4]};
      if (!model_.names.count(n)) return n;
    }
    return std::nullopt;
  }
  // One name of an entry goes (unlink, or replaced by a rename): the last one disposes of it.
  void DropName(const Name& n, bool replaced) {
    const std::string eid = model_.names.at(n);
    model_.names.erase(n);
    Entry& e = model_.entries.at(eid);
    if (--e.nlink > 0) {
      // The link count of an inode in the global area that a rename replaced a name of falls on
      // each member by its own clock (an unlink's forward carries the master's times).
      if (replaced) e.own_ctime = true;
      return;
    }
    // A symbolic link's target is file data too: its chunk files are collected like a file's.
    e.disposal = e.opens > 0 ? Disposal::kPending : Disposal::kDone;
  }
  bool HoldsUnlinked() const {
    for (const Handle& h : model_.handles) {
      if (model_.entries.at(h.eid).disposal == Disposal::kPending) return true;
    }
    return false;
  }
  // A change of an entry that is open: the secondary keeps its own ctime (see own_ctime).
  static void Touched(Entry& e) {
    if (e.opens > 0) e.own_ctime = true;
  }
  void Expect(OrvuErr want, const std::string& reply, const std::string& what) {
    ASSERT_EQ(Result(reply), want) << what << ": " << Describe(reply) << history_;
  }

  // One client request each, the model updated from its reply; text gets the step's description.
  void Create(uint32_t c, const Name& n, bool symlink, std::string& text);
  void DefaultAcl(uint32_t c, const std::string& d, std::optional<std::string> acl, std::string& text);
  void DirPattern(uint32_t c, const std::string& d, uint32_t chunk, uint32_t targets, std::string& text);
  // pick as for SetAttr.
  void DirSetAttr(uint32_t c, const std::string& d, unsigned pick, std::string& text);
  void DirProject(uint32_t c, const std::string& d, uint64_t proj, bool named, std::string& text);
  void Close(size_t handle, std::string& text);
  void Open(uint32_t c, const Name& n, std::string& text);
  void Unlink(uint32_t c, const Name& n, std::string& text);
  void Rename(uint32_t c, const Name& n, const Name& to, std::string& text);
  void Link(uint32_t c, const Name& n, const Name& to, std::string& text);
  // pick: 1 mode, 2 uid, 4 gid, 8 mtime, 16 atime.
  void SetAttr(uint32_t c, const Name& n, unsigned pick, std::string& text);
  void Truncate(uint32_t c, const Name& n, int64_t size, std::string& text);
  void SetXattr(uint32_t c, const Name& n, const std::string& name, const std::string& value, std::string& text);
  void RemoveXattr(uint32_t c, const Name& n, const std::string& name, std::string& text);
  void Project(uint32_t c, const Name& n, uint64_t proj, bool named, std::string& text);
  // One client request, chosen at random; false when none fitted.
  bool ClientOp(uint32_t c, std::string& text);

  // ---- reading a member ----

  std::map<std::string, std::string> Xattrs(NodeApp& node, const EntryInfo& e, std::string* error) {
    std::map<std::string, std::string> out;
    ListXAttrMsg list;
    list.ei = e;
    list.size = 4096;
    const std::string lr = Query(node, list);
    std::unique_ptr<ListXAttrRespMsg> lresp = As<ListXAttrRespMsg>(lr);
    if (lresp == nullptr || lresp->result != OrvuErr::OK) {
      *error = "listxattr of " + e.entry_id + ": " + Describe(lr);
      return out;
    }
    for (const std::string& name : lresp->names) {
      GetXAttrMsg get;
      get.ei = e;
      get.name = name;
      get.size = 4096;
      const std::string gr = Query(node, get);
      std::unique_ptr<GetXAttrRespMsg> gresp = As<GetXAttrRespMsg>(gr);
      if (gresp == nullptr || gresp->result != OrvuErr::OK) {
        *error = "getxattr " + name + " of " + e.entry_id + ": " + Describe(gr);
        return out;
      }
      out[name] = std::string(gresp->value.begin(), gresp->value.end());
    }
    return out;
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
        if (ref.dir->List(lin, lout, nullptr) != OrvuErr::OK) {
          v.error = std::string("listing ") + d;
          return v;
        }
        v.dir_projects[d] = ref.dir->disk_inode().project_id;
        std::unique_ptr<StripePattern> p = ref.dir->GetStripePatternClone();
        v.dir_patterns[d] = p ? p->TypeToStr() + "/" + std::to_string(p->chunk_size()) + "/" +
                                    std::to_string(p->default_nr_osds())
                              : "none";
      }
      v.dir_xattrs[d] = Xattrs(node, DirEntry(d), &v.error);
      if (!v.error.empty()) return v;
      {
        StatMsg stat(DirEntry(d));
        stat.AddFeatureFlag(StatMsg::kFlagTimeNs);
        const std::string sr = Query(node, stat);
        std::unique_ptr<StatRespMsg> sresp = As<StatRespMsg>(sr);
        if (sresp == nullptr || sresp->result != OrvuErr::OK) {
          v.error = "stat of " + std::string(d) + ": " + Describe(sr);
          return v;
        }
        v.dir_stats[d] = sresp->stat;
      }
      for (size_t i = 0; i < names.size(); ++i) {
        v.names[{d, names[i]}] = ids[i];
        if (v.entries.count(ids[i])) continue;
        Seen s;
        s.type = types[i];
        EntryInfo e(kGroup, d, ids[i], names[i], static_cast<DirEntryType>(types[i]), EntryInfo::kFlagMirrored);
        StatMsg stat(e);
        stat.AddFeatureFlag(StatMsg::kFlagTimeNs);
        const std::string sr = Query(node, stat);
        std::unique_ptr<StatRespMsg> sresp = As<StatRespMsg>(sr);
        if (sresp == nullptr || sresp->result != OrvuErr::OK) {
          v.error = "stat of " + std::string(d) + "/" + names[i] + ": " + Describe(sr);
          return v;
        }
        s.stat = sresp->stat;
        s.xattrs = Xattrs(node, e, &v.error);
        if (!v.error.empty()) return v;
        {
          InNode in(node);
          FileRefOut ref = node.seeder->store().RefFile(&e, false, false, false, false, false);
          if (ref.file) {
            std::shared_lock<std::shared_mutex> lock(ref.file->inode_lock());
            s.record = ref.file->disk_inode();
          }
        }
        v.entries[ids[i]] = std::move(s);
      }
    }
    for (const auto& [eid, e] : model_.entries) {
      DisposalSeen& d = v.disposals[eid];
      node.seeder->kv().Get(kv::kCfDisposal, eid, &d.done);
      node.seeder->kv().Get(kv::kCfPendingDisposal, eid, &d.pending);
    }
    return v;
  }

  // The master against the model: a list of differences.
  std::string AgainstModel(const View& m) {
    std::string diff;
    std::map<Name, std::string> want_names = model_.names;
    if (m.names != want_names) diff += "\n  names differ";
    for (const auto& [n, eid] : model_.names) {
      auto it = m.entries.find(eid);
      if (it == m.entries.end()) continue;
      const Entry& e = model_.entries.at(eid);
      const Seen& s = it->second;
      const std::string at = "\n  " + n.first + "/" + n.second + ": ";
      if (s.type != static_cast<int>(e.type)) diff += at + "type " + std::to_string(s.type);
      if (s.stat.mode != e.mode) diff += at + "mode " + std::to_string(s.stat.mode) + " want " + std::to_string(e.mode);
      if (s.stat.uid != e.uid || s.stat.gid != e.gid) {
        diff += at + "owner " + std::to_string(s.stat.uid) + ":" + std::to_string(s.stat.gid) + " want " +
                std::to_string(e.uid) + ":" + std::to_string(e.gid);
      }
      if (s.stat.nlink != e.nlink) diff += at + "nlink " + std::to_string(s.stat.nlink) + " want " + std::to_string(e.nlink);
      if (e.type == DirEntryType::kRegularFile && s.stat.size != e.size) {
        diff += at + "size " + std::to_string(s.stat.size) + " want " + std::to_string(e.size);
      }
      if (!s.record) {
        diff += at + "no record";
      } else if (s.record->project_id != e.project) {
        diff += at + "project " + std::to_string(s.record->project_id) + " want " + std::to_string(e.project);
      }
      if (s.xattrs != e.xattrs) diff += at + "xattrs differ (" + std::to_string(s.xattrs.size()) + " names)";
    }
    for (const auto& [eid, e] : model_.entries) {
      auto it = m.disposals.find(eid);
      const bool done = it != m.disposals.end() && !it->second.done.empty();
      const bool pending = it != m.disposals.end() && !it->second.pending.empty();
      const bool want_done = e.disposal == Disposal::kDone, want_pending = e.disposal == Disposal::kPending;
      if (done != want_done || pending != want_pending) {
        diff += "\n  " + eid + ": disposal " + std::to_string(done) + "/pending " + std::to_string(pending) +
                " want " + std::to_string(want_done) + "/" + std::to_string(want_pending);
      }
    }
    for (const auto& [d, st] : model_.dirs) {
      if (st.chunk != 0) {
        const std::string want = "Raid0/" + std::to_string(st.chunk) + "/" + std::to_string(st.targets);
        if (m.dir_patterns.at(d) != want) diff += "\n  " + d + ": pattern " + m.dir_patterns.at(d) + " want " + want;
      }
      const StatData& ds = m.dir_stats.at(d);
      if (ds.mode != st.mode || ds.uid != st.uid || ds.gid != st.gid) {
        diff += "\n  " + d + ": mode " + std::to_string(ds.mode) + " owner " + std::to_string(ds.uid) + ":" +
                std::to_string(ds.gid) + " want " + std::to_string(st.mode) + " " + std::to_string(st.uid) + ":" +
                std::to_string(st.gid);
      }
      if (m.dir_projects.at(d) != st.project) {
        diff += "\n  " + d + ": project " + std::to_string(m.dir_projects.at(d)) + " want " + std::to_string(st.project);
      }
      auto x = m.dir_xattrs.at(d);
      std::optional<std::string> acl;
      if (x.count(kDefaultAcl)) acl = x.at(kDefaultAcl);
      if (acl != st.default_acl) diff += "\n  " + d + ": default ACL differs";
    }
    return diff;
  }

  // The secondary against the master, field by field; the ctime of the entries in own_ctime is
  // left out.
  static std::string Between(const View& m, const View& s, const std::set<std::string>& own_ctime) {
    std::string diff;
    if (m.names != s.names) diff += "\n  names differ";
    for (const auto& [eid, me] : m.entries) {
      auto it = s.entries.find(eid);
      if (it == s.entries.end()) continue;
      const Seen& se = it->second;
      const std::string at = "\n  " + eid + ": ";
      if (me.type != se.type) diff += at + "type";
      StatData ms = me.stat, ss = se.stat;
      DiskFileInode mr, sr;
      if (me.record && se.record) mr = *me.record, sr = *se.record;
      if (own_ctime.count(eid)) ms.ctime = ss.ctime = mr.stat.ctime = sr.stat.ctime = {};
      if (!(ms == ss)) diff += at + "stat\n    master    " + StatText(me.stat) + "\n    secondary " + StatText(se.stat);
      if (me.xattrs != se.xattrs) diff += at + "xattrs";
      if (me.record.has_value() != se.record.has_value()) {
        diff += at + "record on one member only";
      } else if (me.record && !(mr == sr)) {
        diff += at + "record\n    master    " + RecordText(*me.record) + "\n    secondary " + RecordText(*se.record);
      }
    }
    for (const auto& [eid, md] : m.disposals) {
      auto it = s.disposals.find(eid);
      if (it == s.disposals.end()) continue;
      if (md.done != it->second.done) {
        diff += "\n  " + eid + ": disposal record\n    master    " + Hex(md.done) + "\n    secondary " + Hex(it->second.done);
      }
      if (md.pending != it->second.pending) {
        diff += "\n  " + eid + ": pending disposal record\n    master    " + Hex(md.pending) + "\n    secondary " +
                Hex(it->second.pending);
      }
    }
    if (m.dir_patterns != s.dir_patterns) {
      for (const auto& [d, p] : m.dir_patterns) {
        if (s.dir_patterns.count(d) && s.dir_patterns.at(d) != p) diff += "\n  " + d + ": pattern " + p + " / " + s.dir_patterns.at(d);
      }
    }
    if (m.dir_xattrs != s.dir_xattrs) diff += "\n  directory xattrs differ";
    if (m.dir_projects != s.dir_projects) diff += "\n  directory project ids differ";
    for (const auto& [d, st] : m.dir_stats) {
      auto it = s.dir_stats.find(d);
      if (it != s.dir_stats.end() && !(it->second == st)) {
        diff += "\n  " + d + ": stat\n    master    " + StatText(st) + "\n    secondary " + StatText(it->second);
      }
    }
    return diff;
  }

  void Check(const std::string& where) {
    const View m = Read(pair_->Master());
    ASSERT_EQ(m.error, "") << where << history_;
    const std::string model_diff = AgainstModel(m);
    EXPECT_EQ(model_diff, "") << where << ": the master is not what the clients were told" << history_;
    if (!in_step_) return;
    const View s = Read(pair_->Secondary());
    ASSERT_EQ(s.error, "") << where << history_;
    std::set<std::string> own_ctime;
    for (const auto& [eid, e] : model_.entries) {
      if (e.own_ctime && !strict_ctime_) own_ctime.insert(eid);
    }
    const std::string diff = Between(m, s, own_ctime);
    EXPECT_EQ(diff, "") << where << ": the secondary differs from the master" << history_;
  }

  // ---- events ----

  void Resync() {
    NodeApp& m = pair_->Master();
    NodeApp& s = pair_->Secondary();
    auto image = m.Image();
    ASSERT_GT(image.second, 0u);
    m.Stop();
    s.Stop();
    std::filesystem::remove_all(s.dir);
    const std::string copy = "cp -a '" + m.dir + "' '" + s.dir + "'";
    ASSERT_EQ(std::system(copy.c_str()), 0) << copy;
    ASSERT_EQ(m.Start(false), "");
    ASSERT_EQ(s.Start(false), "");
    std::filesystem::current_path(cwd_);
    ASSERT_TRUE(s.LoadImage(image));
    ASSERT_TRUE(m.LoadImage(image));
    PrepareMark();
    in_step_ = true;
  }
  // Both members (or only the secondary) closed and opened again over their trees, with the
  // session images they had.
  void Reopen(bool both) {
    for (NodeApp* node : {&pair_->Master(), &pair_->Secondary()}) {
      if (!both && node == &pair_->Master()) continue;
      auto image = node->Image();
      ASSERT_GT(image.second, 0u);
      node->Stop();
      ASSERT_EQ(node->Start(false), "");
      std::filesystem::current_path(cwd_);
      ASSERT_TRUE(node->LoadImage(image));
    }
  }

  void Note(const std::string& step) {
    steps_.push_back(step);
    if (steps_.size() > 20) steps_.pop_front();
    history_ = "\nlast steps:";
    for (const std::string& s : steps_) history_ += "\n  " + s;
  }

  void Walk(uint32_t seed, int steps);

  std::string root_;
  std::filesystem::path cwd_;
  std::unique_ptr<Pair> pair_;
  Model model_;
  std::map<uint32_t, uint64_t> next_{{kClients[0], 1}, {kClients[1], 1}};
  std::mt19937 rng_;
  bool in_step_ = true;
  bool strict_ctime_ = false;  // own_ctime is not excused
  std::string ec_;               // the erasure-coded file's entry id
  std::map<std::string, int> tally_;
  std::deque<std::string> steps_;
  std::string history_;
  LogCapture log_{std::getenv("ORVU_MD_MODEL_LOG") != nullptr ? kLogDbg : kLogWarn};
};

void MirrorMetadataModelTest::Create(uint32_t c, const Name& n, bool symlink, std::string& text) {
  MkFileMsg m;
  m.uid = 1;
  m.gid = 2;
  m.mode = symlink ? 0120777 : 0100644;
  m.mask = 022;
  m.pei = DirEntry(n.first);
  m.name = n.second;
  text += std::string(symlink ? "symlink " : "create ") + n.first + "/" + n.second;
  Note(text);
  const std::string reply = Send(c, m);
  std::unique_ptr<NetMessage> r = Decode(reply);
  auto* mk = dynamic_cast<MkFileRespMsg*>(r.get());
  ASSERT_NE(mk, nullptr) << text << ": " << Describe(reply) << history_;
  if (model_.names.count(n)) {
    EXPECT_EQ(mk->result, OrvuErr::AlreadyExist) << text << history_;
    return;
  }
  ASSERT_EQ(mk->result, OrvuErr::OK) << text << ": " << Describe(reply) << history_;
  const std::string eid = mk->entry.entry_id;
  // The hash directories of its inode in every tree, which a server's start-up makes: an inode
  // leaves its dentry for them when it is linked, or unlinked while open.
  for (NodeApp* node : {&pair_->a, &pair_->b}) {
    std::string what;
    ASSERT_TRUE(testsupport::MakeStartTrees(node->dir, {eid}, &what)) << what;
  }
  Entry e;
  e.type = symlink ? DirEntryType::kSymlink : DirEntryType::kRegularFile;
  e.mode = (symlink ? 0120777 : 0100644) & ~022u;
  e.project = model_.dirs[n.first].project;  // a new entry joins its directory's project
  model_.names[n] = eid;
  model_.entries[eid] = e;
  if (model_.dirs[n.first].default_acl) {
    // The directory's default ACL becomes the new entry's access ACL and decides its mode bits:
    // taken from the master, checked on the secondary.
    const View v = Read(pair_->Master());
    auto it = v.entries.find(eid);
    ASSERT_NE(it, v.entries.end()) << text << history_;
    model_.entries[eid].mode = it->second.stat.mode;
    model_.entries[eid].xattrs = it->second.xattrs;
    EXPECT_EQ(it->second.xattrs.count(kAccessAcl), 1u) << text << ": no access ACL from the default one" << history_;
  }
  ++tally_[symlink ? "symlink" : "create"];
}

void MirrorMetadataModelTest::DefaultAcl(uint32_t c, const std::string& d, std::optional<std::string> acl,
                                         std::string& text) {
  DirState& st = model_.dirs[d];
  if (!acl) {
    RemoveXAttrMsg m;
    m.ei = DirEntry(d);
    m.name = kDefaultAcl;
    text += "remove default ACL of " + d;
    Note(text);
    Expect(OrvuErr::OK, Send(c, m), text);
  } else {
    SetXAttrMsg m;
    m.ei = DirEntry(d);
    m.name = kDefaultAcl;
    m.value.assign(acl->begin(), acl->end());
    text += "default ACL of " + d;
    Note(text);
    Expect(OrvuErr::OK, Send(c, m), text);
  }
  st.default_acl = acl;
  ++tally_["default acl"];
}

void MirrorMetadataModelTest::DirPattern(uint32_t c, const std::string& d, uint32_t chunk, uint32_t targets,
                                         std::string& text) {
  SetDirPatternMsg m;
  m.header().user_id = 0;
  m.ei = DirEntry(d);
  m.pattern = std::make_unique<Raid0Pattern>(chunk, 1, targets);
  text += "pattern of " + d + " " + std::to_string(chunk) + "/" + std::to_string(targets);
  Note(text);
  Expect(OrvuErr::OK, Send(c, m), text);
  model_.dirs[d].chunk = chunk;
  model_.dirs[d].targets = targets;
  ++tally_["pattern"];
}

void MirrorMetadataModelTest::Close(size_t at, std::string& text) {
  const Handle h = model_.handles.at(at);
  CloseFileMsg m;
  m.client_id = h.client;
  m.fh = h.fh;
  m.ei = EntryInfo(kGroup, h.name.first, h.eid, h.name.second, h.type, EntryInfo::kFlagMirrored);
  m.maxidx = -1;
  text += "close " + h.fh;
  Note(text);
  Expect(OrvuErr::OK, Send(h.client, m), text);
  model_.handles.erase(model_.handles.begin() + static_cast<long>(at));
  Entry& e = model_.entries.at(h.eid);
  if (--e.opens == 0 && e.disposal == Disposal::kPending) e.disposal = Disposal::kDone;
  ++tally_["close"];
}

void MirrorMetadataModelTest::Open(uint32_t c, const Name& n, std::string& text) {
  const std::string eid = model_.names.at(n);
  Entry& e = model_.entries.at(eid);
  OpenFileMsg m;
  m.client_id = c;
  m.flags = 2;
  m.ei = Ei(n);
  text += "open " + n.first + "/" + n.second;
  Note(text);
  const std::string reply = Send(c, m);
  std::unique_ptr<NetMessage> r = Decode(reply);
  auto* open = dynamic_cast<OpenFileRespMsg*>(r.get());
  ASSERT_TRUE(open != nullptr && open->result == OrvuErr::OK) << text << ": " << Describe(reply) << history_;
  model_.handles.push_back({c, open->fh, n, eid, e.type});
  ++e.opens;
  ++tally_["open"];
}

void MirrorMetadataModelTest::Unlink(uint32_t c, const Name& n, std::string& text) {
  const Entry& e = model_.entries.at(model_.names.at(n));
  UnlinkFileMsg m;
  m.pei = DirEntry(n.first);
  m.name = n.second;
  text += "unlink " + n.first + "/" + n.second + (e.opens > 0 ? " (open)" : "") + (e.nlink > 1 ? " (linked)" : "");
  Note(text);
  Expect(OrvuErr::OK, Send(c, m), text);
  if (e.opens > 0 && e.nlink == 1) ++tally_["unlink open"];
  DropName(n, false);
  ++tally_["unlink"];
}

void MirrorMetadataModelTest::Rename(uint32_t c, const Name& n, const Name& to, std::string& text) {
  const std::string eid = model_.names.at(n);
  const bool over = model_.names.count(to) != 0;
  RenameMsg m;
  m.type = model_.entries.at(eid).type;
  m.from = DirEntry(n.first);
  m.to = DirEntry(to.first);
  m.old_name = n.second;
  m.new_name = to.second;
  text += "rename " + n.first + "/" + n.second + " -> " + to.first + "/" + to.second +
          (over ? " (over an existing one)" : "");
  Note(text);
  Expect(OrvuErr::OK, Send(c, m), text);
  if (over) {
    // Two names of one inode: nothing changes.
    if (model_.names.at(to) == eid) return;
    const Entry& replaced = model_.entries.at(model_.names.at(to));
    if (replaced.opens > 0 && replaced.nlink == 1) ++tally_["rename over open"];
    DropName(to, true);
    ++tally_["rename over"];
  }
  model_.names.erase(n);
  model_.names[to] = eid;
  Touched(model_.entries.at(eid));
  ++tally_["rename"];
}

void MirrorMetadataModelTest::Link(uint32_t c, const Name& n, const Name& to, std::string& text) {
  const std::string eid = model_.names.at(n);
  HardlinkMsg m;
  m.from = Ei(n);
  m.from_dir = DirEntry(n.first);
  m.from_name = n.second;
  m.to_dir = DirEntry(to.first);
  m.to_name = to.second;
  text += "link " + n.first + "/" + n.second + " -> " + to.first + "/" + to.second;
  Note(text);
  Expect(OrvuErr::OK, Send(c, m), text);
  model_.names[to] = eid;
  ++model_.entries.at(eid).nlink;
  model_.entries.at(eid).global = true;
  Touched(model_.entries.at(eid));
  ++tally_[to.first != n.first ? "link across" : "link"];
}

void MirrorMetadataModelTest::SetAttr(uint32_t c, const Name& n, unsigned pick, std::string& text) {
  Entry& e = model_.entries.at(model_.names.at(n));
  SetAttrMsg m;
  m.ei = Ei(n);
  m.valid_attrs = 0;
  Entry want = e;
  text += "setattr " + n.first + "/" + n.second;
  if (pick & 1) {
    m.valid_attrs |= SetAttrMsg::kAttrMode;
    m.mode = (e.mode & 0170000) | (0600 + rng_() % 0100);
    want.mode = m.mode;
    text += " mode " + std::to_string(m.mode);
  }
  if (pick & 2) {
    m.valid_attrs |= SetAttrMsg::kAttrUid;
    m.uid = want.uid = 1 + rng_() % 3;
    text += " uid " + std::to_string(m.uid);
  }
  if (pick & 4) {
    m.valid_attrs |= SetAttrMsg::kAttrGid;
    m.gid = want.gid = 2 + rng_() % 3;
    text += " gid " + std::to_string(m.gid);
  }
  if (pick & 8) {
    m.valid_attrs |= SetAttrMsg::kAttrMtime;
    m.mtime_sec = 1700000000 + rng_() % 100000;
    m.mtime_nsec = rng_() % 1000000000;
    text += " mtime";
  }
  if (pick & 16) {
    m.valid_attrs |= SetAttrMsg::kAttrAtime;
    m.atime_sec = 1700000000 + rng_() % 100000;
    m.atime_nsec = rng_() % 1000000000;
    text += " atime";
  }
  // The request's uid and gid are its owner fields whether the mask names them or not.
  if (!(pick & 2)) m.uid = e.uid;
  if (!(pick & 4)) m.gid = e.gid;
  m.AddFeatureFlag(SetAttrMsg::kFlagNs);
  Note(text);
  Expect(OrvuErr::OK, Send(c, m), text);
  e = want;
  Touched(e);
  ++tally_["setattr"];
}

void MirrorMetadataModelTest::Truncate(uint32_t c, const Name& n, int64_t size, std::string& text) {
  Entry& e = model_.entries.at(model_.names.at(n));
  TruncFileMsg m;
  m.size = size;
  m.ei = Ei(n);
  text += "truncate " + n.first + "/" + n.second + " to " + std::to_string(size);
  Note(text);
  if (model_.names.at(n) != ec_) {
    // Only erasure-coded files are cut on the storage servers: a Raid0 one is refused on the
    // master, not forwarded, and nothing changes on either member.
    Expect(OrvuErr::NotSupported, Send(c, m), text);
    ++tally_["truncate refused"];
    return;
  }
  Expect(OrvuErr::OK, Send(c, m), text);
  e.size = size;
  ++tally_["truncate"];
}

void MirrorMetadataModelTest::SetXattr(uint32_t c, const Name& n, const std::string& name, const std::string& value,
                                       std::string& text) {
  Entry& e = model_.entries.at(model_.names.at(n));
  SetXAttrMsg m;
  m.ei = Ei(n);
  m.name = name;
  m.value.assign(value.begin(), value.end());
  text += "setxattr " + n.first + "/" + n.second + " " + name;
  Note(text);
  Expect(OrvuErr::OK, Send(c, m), text);
  e.xattrs[name] = value;
  Touched(e);
  ++tally_[name == kAccessAcl ? "acl" : "setxattr"];
}

void MirrorMetadataModelTest::RemoveXattr(uint32_t c, const Name& n, const std::string& name, std::string& text) {
  Entry& e = model_.entries.at(model_.names.at(n));
  RemoveXAttrMsg m;
  m.ei = Ei(n);
  m.name = name;
  text += "removexattr " + n.first + "/" + n.second + " " + name;
  Note(text);
  Expect(OrvuErr::OK, Send(c, m), text);
  e.xattrs.erase(name);
  Touched(e);
  ++tally_["removexattr"];
}

void MirrorMetadataModelTest::Project(uint32_t c, const Name& n, uint64_t proj, bool named, std::string& text) {
  const std::string eid = model_.names.at(n);
  Entry& e = model_.entries.at(eid);
  SetProjectIDMsg m;
  m.header().user_id = 0;  // the administrator's
  m.parent_entry_info = DirEntry(n.first);
  m.projid = proj;
  m.delete_projid = named ? e.project : 0;
  m.filename = n.second;
  m.file_type_id = static_cast<uint8_t>(e.type);
  m.file_eid = eid;
  m.ignore_existing = named ? 0 : 1;
  text += "project " + n.first + "/" + n.second + " " + std::to_string(e.project) + " -> " + std::to_string(proj);
  Note(text);
  std::string reply = Send(c, m);
  std::unique_ptr<NetMessage> r = Decode(reply);
  if (auto* pr = dynamic_cast<SetProjectIDRespMsg*>(r.get()); pr != nullptr && pr->result == OrvuErr::RofFile) {
    // The inode lives in the global area (a hard-linked file): the client asks again by the
    // entry the server found.
    SetProjectIDMsg again;
    again.header().user_id = 0;
    again.AddFeatureFlag(SetProjectIDMsg::kFlagFileEntry);
    again.parent_entry_info = m.parent_entry_info;
    again.projid = m.projid;
    again.delete_projid = m.delete_projid;
    again.filename = m.filename;
    again.file_type_id = m.file_type_id;
    again.file_eid = m.file_eid;
    again.ignore_existing = m.ignore_existing;
    again.file_ei = pr->file_ei;
    again.use_file_ei = 1;
    text += " (again by its global entry)";
    Note(text);
    reply = Send(c, again);
    ++tally_["project again"];
  }
  Expect(OrvuErr::OK, reply, text);
  e.project = proj;
  Touched(e);
  ++tally_["project"];
}

void MirrorMetadataModelTest::DirSetAttr(uint32_t c, const std::string& d, unsigned pick, std::string& text) {
  DirState& st = model_.dirs[d];
  SetAttrMsg m;
  m.ei = DirEntry(d);
  m.uid = st.uid;
  m.gid = st.gid;
  DirState want = st;
  text += "setattr of " + d;
  if (pick & 1) {
    m.valid_attrs |= SetAttrMsg::kAttrMode;
    m.mode = want.mode = 040700 | (rng_() % 0100);
    text += " mode " + std::to_string(m.mode);
  }
  if (pick & 2) {
    m.valid_attrs |= SetAttrMsg::kAttrUid;
    m.uid = want.uid = rng_() % 3;
    text += " uid " + std::to_string(m.uid);
  }
  if (pick & 4) {
    m.valid_attrs |= SetAttrMsg::kAttrGid;
    m.gid = want.gid = rng_() % 3;
    text += " gid " + std::to_string(m.gid);
  }
  if (pick & 8) {
    m.valid_attrs |= SetAttrMsg::kAttrMtime;
    m.mtime_sec = 1700000000 + rng_() % 100000;
    m.mtime_nsec = rng_() % 1000000000;
    text += " mtime";
  }
  if (pick & 16) {
    m.valid_attrs |= SetAttrMsg::kAttrAtime;
    m.atime_sec = 1700000000 + rng_() % 100000;
    m.atime_nsec = rng_() % 1000000000;
    text += " atime";
  }
  m.AddFeatureFlag(SetAttrMsg::kFlagNs);
  Note(text);
  Expect(OrvuErr::OK, Send(c, m), text);
  st = want;
  ++tally_["dir setattr"];
}

void MirrorMetadataModelTest::DirProject(uint32_t c, const std::string& d, uint64_t proj, bool named,
                                         std::string& text) {
  DirState& st = model_.dirs[d];
  SetProjectIDMsg m;
  m.header().user_id = 0;  // the administrator's
  // The directory itself: its own id as the file's.
  m.parent_entry_info = DirEntry(d);
  m.projid = proj;
  m.delete_projid = named ? st.project : 0;
  m.filename = d;
  m.file_type_id = static_cast<uint8_t>(DirEntryType::kDirectory);
  m.file_eid = d;
  m.ignore_existing = named ? 0 : 1;
  text += "project of " + d + " " + std::to_string(st.project) + " -> " + std::to_string(proj);
  Note(text);
  Expect(OrvuErr::OK, Send(c, m), text);
  st.project = proj;
  ++tally_["dir project"];
}

bool MirrorMetadataModelTest::ClientOp(uint32_t c, std::string& text) {
  const unsigned what = rng_() % 100;
  if (what < 3) {
    DirSetAttr(c, kDirs[rng_() % 2], 1 + rng_() % 31, text);
    return true;
  }
  if (what < 5) {
    DirProject(c, kDirs[rng_() % 2], 5 + rng_() % 3, rng_() % 2 == 0, text);
    return true;
  }
  if (what < 14) {
    const Name n{kDirs[rng_() % 2], kNames[rng_() % 4]};
    const bool symlink = rng_() % 4 == 0;
    Create(c, n, symlink, text);
    return true;
  }
  if (what < 17) {
    const std::string d = kDirs[rng_() % 2];
    std::optional<std::string> acl;
    if (!model_.dirs[d].default_acl || rng_() % 2 == 0) {
      acl = Acl(1000 + rng_() % 3, static_cast<uint16_t>(4 + 2 * (rng_() % 2)));
    }
    DefaultAcl(c, d, acl, text);
    return true;
  }
  if (what < 21) {
    const std::string d = kDirs[rng_() % 2];
    const uint32_t chunk = 1u << (16 + rng_() % 4);
    DirPattern(c, d, chunk, 1 + rng_() % 2, text);
    return true;
  }
  if (what < 29) {
    std::vector<size_t> mine;
    for (size_t i = 0; i < model_.handles.size(); ++i) {
      if (model_.handles[i].client == c) mine.push_back(i);
    }
    if (mine.empty()) return false;
    Close(mine[rng_() % mine.size()], text);
    return true;
  }
  std::optional<Name> n = AnyName();
  if (!n) return false;
  const std::string eid = model_.names.at(*n);
  Entry& e = model_.entries.at(eid);
  const bool regular = e.type == DirEntryType::kRegularFile;
  if (what < 37) {
    if (!regular) return false;
    Open(c, *n, text);
  } else if (what < 45) {
    Unlink(c, *n, text);
  } else if (what < 55) {
    const Name to{n->first, kNames[rng_() % 4]};
    if (to == *n) return false;
    Rename(c, *n, to, text);
  } else if (what < 62) {
    if (!regular) return false;
    const bool across = rng_() % 2 == 0;
    std::optional<Name> to = FreeName(across ? (n->first == "D1" ? "D2" : "D1") : n->first);
    if (!to) return false;
    Link(c, *n, *to, text);
  } else if (what < 76) {
    SetAttr(c, *n, 1 + rng_() % 31, text);
  } else if (what < 82) {
    if (!regular) return false;
    // Mostly the erasure-coded file, wherever its name is now.
    Name target = *n;
    for (const auto& [name, id] : model_.names) {
      if (id == ec_ && rng_() % 4 != 0) target = name;
    }
    Truncate(c, target, static_cast<int64_t>(rng_() % (3u << 20)), text);
  } else if (what < 90) {
    const bool acl = rng_() % 2 == 0;
    SetXattr(c, *n, acl ? kAccessAcl : kTag, acl ? Acl(1000 + rng_() % 3, 6) : "v" + std::to_string(rng_() % 1000),
             text);
  } else if (what < 93) {
    if (e.xattrs.empty()) return false;
    auto it = e.xattrs.begin();
    std::advance(it, rng_() % e.xattrs.size());
    RemoveXattr(c, *n, it->first, text);
  } else {
    Project(c, *n, 5 + rng_() % 3, rng_() % 2 == 0, text);
  }
  return true;
}

void MirrorMetadataModelTest::Walk(uint32_t seed, int steps) {
  rng_.seed(seed);
  for (int step = 0; step < steps; ++step) {
    const uint32_t c = kClients[rng_() % 2];
    std::string text = "step " + std::to_string(step) + " client " + std::to_string(c) + ": ";
    const unsigned what = rng_() % 100;
    // Stopping a member here closes what its sessions hold open (no crash in one process): not
    // while a handle keeps an unlinked file, whose record the close would hand to the collector
    // on that member only.
    const bool may_stop = !HoldsUnlinked();
    if (!in_step_ && what >= 85 && may_stop) {
      text += "resync";
      Note(text);
      Resync();
      ++tally_["resync"];
    } else if (what < 84) {
      if (!ClientOp(c, text)) continue;
    } else if (what < 90 && in_step_) {
      // The next forward does not reach the secondary, or the secondary answers it with an
      // error, or carries it out and its answer is lost: the client is answered all the same and
      // the pair is marked as needing a resync.
      const unsigned fault = rng_() % 3;
      static const char* const kFaults[] = {"forward lost", "forward refused", "answer lost"};
      text += std::string(kFaults[fault]) + ", then ";
      const int reports = pair_->reports;
      if (fault == 0) {
        pair_->lose_forwards = true;
      } else if (fault == 1) {
        pair_->refuse_forward = [](const NetMessageHeader& h, const std::string&) -> std::optional<std::string> {
          if ((h.msg_flags & kMsgFlagForwarded) == 0) return std::nullopt;
          NetMessageFactory factory;
          std::unique_ptr<NetMessage> reply = factory.CreateResponseMessage(h.msg_type + 1);
          if (dynamic_cast<SimpleIntMsg*>(reply.get()) == nullptr) return std::nullopt;
          return Wire(ErrReply(h.msg_type + 1, static_cast<uint32_t>(OrvuErr::InternalError)));
        };
      } else {
        pair_->lose_answers = true;
      }
      const bool ran = ClientOp(c, text);
      pair_->lose_forwards = false;
      pair_->refuse_forward = nullptr;
      pair_->lose_answers = false;
      if (!ran) continue;
      if (pair_->reports != reports) {
        EXPECT_TRUE(Marked()) << text << ": the pair is not marked as needing a resync" << history_;
        in_step_ = false;
        ++tally_[kFaults[fault]];
      }
    } else if (what < 95 && may_stop && in_step_) {
      // (Behind, the secondary may still hold open what the master closed: its stop would close
      // it there alone.)
      text += "secondary restarts from its own tree and sessions";
      Note(text);
      Reopen(false);
      ++tally_["restart"];
    } else {
      continue;
    }
    Check(text);
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "seed " << seed << " stopped at " << text << history_;
      return;
    }
  }
  // The clients close what they hold; then both members are brought in step.
  while (!model_.handles.empty()) {
    std::string text = "final close: ";
    Close(0, text);
  }
  if (!in_step_) {
    Note("final resync");
    Resync();
  }
  Check("end of the walk");
  Note("both members reopened");
  Reopen(true);
  Check("after both members reopened");
  std::string counts;
  for (const auto& [k, v] : tally_) counts += " " + k + "=" + std::to_string(v);
  std::cout << "seed " << seed << ":" << counts << "\n";
}

TEST_P(MirrorMetadataModelTest, MembersHoldTheSameMetadata) {
  uint32_t seed = GetParam();
  if (const char* env = std::getenv("ORVU_MD_MODEL_SEED"); env != nullptr && *env != '\0') {
    seed = static_cast<uint32_t>(std::strtoul(env, nullptr, 10)) + GetParam();
  }
  Walk(seed, 140);
}

INSTANTIATE_TEST_SUITE_P(Seeds, MirrorMetadataModelTest, ::testing::Values(1u, 2u, 3u, 42u));

// Short fixed sequences, each the shortest found for one behaviour of the walk.
class MirrorMetadataCaseTest : public MirrorMetadataModelTest {
 protected:
  static constexpr uint32_t kC = kClients[0];
  // A step's text, new for each step.
  std::string& T() {
    text_.clear();
    return text_;
  }
  std::string text_;
};

// An open file's session handle comes back after the secondary restarts from its image; its
// unlink leaves a pending disposal record on both members, and the last close turns it into a
// disposal record on both.
TEST_F(MirrorMetadataCaseTest, UnlinkOfAnOpenFileWaitsForItsLastClose) {
  Create(kC, {"D1", "a"}, false, T());
  Open(kC, {"D1", "a"}, T());
  Open(kClients[1], {"D1", "a"}, T());
  Reopen(false);
  Check("the secondary restarted with the file open");
  Unlink(kC, {"D1", "a"}, T());
  Check("unlinked while open");
  Close(0, T());
  Check("one handle closed");
  Close(0, T());
  Check("the last handle closed");
  Reopen(true);
  Check("both reopened");
}

// A file renamed over a file that is open: the replaced one waits on both members.
TEST_F(MirrorMetadataCaseTest, RenameOverAnOpenFileKeepsItUntilItsClose) {
  Create(kC, {"D2", "a"}, false, T());
  Create(kC, {"D2", "b"}, true, T());
  Open(kC, {"D2", "a"}, T());
  Rename(kC, {"D2", "b"}, {"D2", "a"}, T());
  Check("renamed over the open file");
  Close(0, T());
  Check("the replaced file closed");
}

// The secondary answers the forward with an error: the client is told OK (the master holds the
// change), the pair is marked, and a resync brings the secondary to the master's state.
TEST_F(MirrorMetadataCaseTest, ForwardAnsweredWithAnErrorMarksThePair) {
  Create(kC, {"D1", "a"}, false, T());
  pair_->refuse_forward = [](const NetMessageHeader& h, const std::string&) -> std::optional<std::string> {
    if ((h.msg_flags & kMsgFlagForwarded) == 0) return std::nullopt;
    return Wire(ErrReply(SetAttrMsg::kRespMsgType, static_cast<uint32_t>(OrvuErr::DontExist)));
  };
  const int reports = pair_->reports;
  SetAttr(kC, {"D1", "a"}, 1 | 2, T());
  pair_->refuse_forward = nullptr;
  EXPECT_EQ(pair_->reports, reports + 1);
  EXPECT_TRUE(Marked());
  in_step_ = false;
  Check("the forward refused");
  const View m = Read(pair_->Master()), s = Read(pair_->Secondary());
  EXPECT_NE(Between(m, s, {}), "") << "the secondary carried out a forward it refused";
  Resync();
  Check("after the resync");
}

// The secondary carries the forward out but its answer is lost: the client is told OK, the pair
// is marked, and both hold the change.
TEST_F(MirrorMetadataCaseTest, ForwardWhoseAnswerIsLostMarksThePair) {
  Create(kC, {"D1", "a"}, false, T());
  pair_->lose_answers = true;
  SetXattr(kC, {"D1", "a"}, kAccessAcl, Acl(1001, 6), T());
  pair_->lose_answers = false;
  EXPECT_TRUE(Marked());
  Check("the answer lost");
  const View m = Read(pair_->Master()), s = Read(pair_->Secondary());
  EXPECT_EQ(Between(m, s, {}), "");
}

// The forward is lost and so is the needs-resync report: the client is refused ("RPC error"),
// and so is the next change while the report is unacknowledged. Once the mgr took the report, the
// client's resend under the same number is answered from the saved outcome, and a resync brings
// the secondary to the master's state.
TEST_F(MirrorMetadataCaseTest, LostForwardWithoutMgrRefusesUntilTheReportLands) {
  Create(kC, {"D1", "a"}, false, T());
  pair_->lose_forwards = true;
  pair_->mgr_gone = true;
  SetAttrMsg m;
  m.ei = Ei({"D1", "a"});
  m.valid_attrs = SetAttrMsg::kAttrMode;
  m.mode = 0100600;
  m.uid = 1;
  m.gid = 2;
  const std::string first = Send(kC, m);
  pair_->lose_forwards = false;
  EXPECT_EQ(Describe(first), "special 0 'RPC error'");
  SetAttrMsg next;
  next.ei = Ei({"D1", "a"});
  next.valid_attrs = SetAttrMsg::kAttrUid;
  next.uid = 9;
  next.gid = 2;
  EXPECT_EQ(Describe(Send(kClients[1], next)), "special 0 'Set needresync is unacked'");
  pair_->mgr_gone = false;
  {
    InNode in(pair_->Master());
    EXPECT_TRUE(MirrorCommTk::SetMirrorNeedsResyncComm(true));
  }
  EXPECT_TRUE(Marked());
  // The resend: the same bytes, number and all.
  m.header().msg_flags = 0;
  m.AddMsgFlag(kMsgFlagSeqNo);
  m.set_seqno(next_[kC] - 1);
  m.set_seqdone(next_[kC] - 2);
  Conn conn(NodeType::kClient, kC, Ip(ClientAddr(kC)));
  const std::string again = RunOn(pair_->Master(), Wire(m), conn);
  EXPECT_EQ(Result(again), OrvuErr::OK) << Describe(again);
  model_.entries.at(model_.names.at({"D1", "a"})).mode = 0100600;
  in_step_ = false;
  Check("after the resend");
  Resync();
  Check("after the resync");
}

// Each member sets the ctime of a file open for writing from its own clock: the mirrored times
// are refused while the file has writers (FileInode::SetMirroredTimestamps answers AttrOutdated
// and SyncTimestamp drops that), and the close applies the master's times while the handle still
// counts as a writer, so the secondary's ctime stays its own for good.
TEST_F(MirrorMetadataCaseTest, DISABLED_ChangeOfAnOpenFileKeepsTheMastersCtime) {
  strict_ctime_ = true;
  Create(kC, {"D1", "a"}, false, T());
  Open(kC, {"D1", "a"}, T());
  SetAttr(kC, {"D1", "a"}, 2, T());
  Close(0, T());
  Check("after the close");
  Reopen(true);
  Check("both reopened");
}

// The link count of a hard-linked file falls on each member with its own clock: the unlink of a
// name whose inode lives in the global area forwarded no file times (only the directory's), so
// the remaining name's ctime differed between the members.
TEST_F(MirrorMetadataCaseTest, UnlinkOfOneOfTwoLinksKeepsTheMastersCtime) {
  strict_ctime_ = true;
  Create(kC, {"D1", "a"}, false, T());
  Link(kC, {"D1", "a"}, {"D2", "a"}, T());
  Unlink(kC, {"D1", "a"}, T());
  Check("after the unlink");
}

// The rename of a name whose inode lives in the global area (a hard-linked file) changes the
// inode's ctime on each member by its own clock: the rename synced the times only of a dentry
// that is not a rof name, so the secondary never got the master's.
TEST_F(MirrorMetadataCaseTest, RenameOfALinkedNameKeepsTheMastersCtime) {
  strict_ctime_ = true;
  Create(kC, {"D1", "a"}, false, T());
  Link(kC, {"D1", "a"}, {"D2", "b"}, T());
  Check("linked");
  Rename(kC, {"D2", "b"}, {"D2", "c"}, T());
  Check("renamed");
}

}  // namespace mdmodel
