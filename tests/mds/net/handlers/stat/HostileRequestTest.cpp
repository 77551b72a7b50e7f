// Hostile client requests through the server's own factory and handlers over a real metadata
// store (SeededStoreRig.h's helpers), over random steps with fixed seeds. Each step takes a valid
// request of one of the namespace-changing or reading types (create 2005, mkdir 2001, unlink
// 2007, rmdir 2003, rename 2023, set attributes 2025, hard link 2071, set/remove/get xattr
// 2107/2105/2103, list directory 2029, stat 2015, batch stat 2171, look-up intent 2059, open/close
// 3001/3003, truncate 2019), spoils a field (ids and names that are empty, too long, hold "/",
// "..", NUL or control characters; counts and sizes at 0, limits and past them; wrong entry
// types, unknown owners, unknown flag bits) or the encoded frame (cut, a lying length or count,
// unknown feature or header bits, a flipped byte), and runs it. A new directory's inode is asked
// of this server over its own request (2037, and 2039 to undo it), which a scripted peer hands
// back to the server's handler.
//
// What must hold after every request: the handler answers one well-formed reply of its type (or
// refuses the frame unrun), bounded in size; a request whose input is wrong answers an error and
// changes nothing: the files below the test's directory (names, modes, link counts, sizes,
// times but the access time, extended attributes), every database record and what stat and
// listing answer through the handlers are as they were; a read changes nothing whatever it
// carries; no file appears outside the store's directory, nor beside the test's directory, and
// the working directory stays the store's. Valid requests mixed in (creates of names up to 255
// bytes and with control characters, unlinks, mkdir and rmdir, xattrs, stats) keep working.
//
// ORVU_HOSTILE_REQUEST_SEED adds an offset to every seed to explore others.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/net/message/EntryReadMsgs.h"
#include "common/net/message/HardlinkMsg.h"
#include "common/net/message/ListDirFromOffsetMsg.h"
#include "common/net/message/MkDirMsg.h"
#include "common/net/message/MkFileMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "common/net/message/OpenCloseMsgs.h"
#include "common/net/message/RenameMsg.h"
#include "common/net/message/SetAttrMsg.h"
#include "common/net/message/SimpleMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/StatMsg.h"
#include "common/net/message/UnlinkFileMsg.h"
#include "common/net/message/XAttrMsgs.h"
#include "common/net/message/NetMessageHeader.h"
#include "common/cluster/CapacityPoolType.h"
#include "common/cluster/NodeCapacityPools.h"
#include "common/toolkit/Path.h"
#include "common/toolkit/StorageTk.h"
#include "mds/kv/KvConstants.h"
#include "mds/kv/MetaKV.h"
#include "mds/net/NetMessageFactory.h"
#include "mds/storage/PersistFS.h"
#include "tests/mds/net/handlers/migrate/CreateMigrateRig.h"
#include "tests/peers/ScriptedPeer.h"
#include "tests/support/QuotaHandlerAppDefaults.h"

namespace hostilereq {

using testpeers::ClientReply;
using testpeers::PeerAction;
using testpeers::PeerMsg;
using testsupport::FileSeeder;

constexpr int kSteps = 120;
// Replies past this are not bounded; a listing may fill its reply buffer, the rest are small.
constexpr size_t kReplyCap = 64 * 1024;
constexpr uint32_t kListBuf = 1 << 20;
constexpr uint32_t kUnknownOwner = 77;  // no server of the cluster

class HostileApp : public migraterig::RigApp, public testsupport::QuotaHandlerAppDefaults {
 public:
  NodeCapacityPools* mds_layers() override { return maps ? &maps->mds_layers : nullptr; }
  NodeStoreServers* mds_nodes() override { return maps ? &maps->mds_nodes : nullptr; }
};

// What a request's input is, as far as the test knows it.
enum class Kind {
  kWrong,      // must answer an error and change nothing
  kRead,       // changes nothing whatever it carries
  kUncertain,  // may be taken; it must only answer well and stay inside the store
};

struct Req {
  std::unique_ptr<NetMessage> msg;
  uint16_t features = 0;
  uint8_t msg_flags = 0;
  Kind kind = Kind::kWrong;
  std::string what;
};

// The on-disk tree, the database and the handlers' answers at one moment.
struct Snapshot {
  std::map<std::string, std::string> files;
  std::map<std::string, std::string> records;
  std::map<std::string, std::string> answers;
};

std::string Printable(const std::string& s, size_t max = 64) {
  std::string out;
  for (unsigned char c : s.substr(0, max)) {
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      snprintf(buf, sizeof(buf), "\\x%02x", c);
      out += buf;
    }
  }
  if (s.size() > max) out += "...(" + std::to_string(s.size()) + " bytes)";
  return out;
}

// "/meta/<area>/H1" or "/meta/<area>/H1/H2" of a dentries or inodes area.
bool IsHashDir(const std::string& rel) {
  for (const char* area : {"dentries", "inodes", "replica/dentries", "replica/inodes", "replica/rof"}) {
    const std::string head = std::string("/meta/") + area + "/";
    if (rel.rfind(head, 0) != 0) continue;
    const std::string rest = rel.substr(head.size());
    const size_t slash = rest.find('/');
    const std::string first = rest.substr(0, slash);
    const std::string second = slash == std::string::npos ? std::string("00") : rest.substr(slash + 1);
    auto hex2 = [](const std::string& t) { return t.size() == 2 && std::isxdigit(static_cast<unsigned char>(t[0])) && std::isxdigit(static_cast<unsigned char>(t[1])); };
    return hex2(first) && hex2(second);
  }
  return false;
}

std::string Xattrs(const std::string& path) {
  std::string out;
  ssize_t n = llistxattr(path.c_str(), nullptr, 0);
  if (n <= 0) return out;
  std::vector<char> names(static_cast<size_t>(n));
  n = llistxattr(path.c_str(), names.data(), names.size());
  if (n <= 0) return out;
  std::set<std::string> sorted;
  for (size_t i = 0; i < static_cast<size_t>(n);) {
    std::string name(names.data() + i);
    i += name.size() + 1;
    sorted.insert(name);
  }
  for (const std::string& name : sorted) {
    ssize_t len = lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
    std::string value(len > 0 ? static_cast<size_t>(len) : 0, '\0');
    if (len > 0) len = lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
    out += " " + name + "=" + Printable(value) + "#" + std::to_string(len);
  }
  return out;
}

class HostileRequestTest : public ::testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override {
    uint32_t offset = 0;
    if (const char* env = std::getenv("ORVU_HOSTILE_REQUEST_SEED")) offset = static_cast<uint32_t>(std::strtoul(env, nullptr, 10));
    seed_ = GetParam() + offset;
    rng_.seed(seed_);
    app_.maps = &maps_;
    maps_.AddNode({NodeType::kOss, migraterig::kOssNode, migraterig::kOssIp, oss_.port(), 0});
    std::map<uint16_t, uint32_t> nodes;
    std::list<uint16_t> normal;
    for (uint16_t id = 101; id <= 104; ++id) {
      maps_.AddTarget({id, migraterig::kOssNode});
      normal.push_back(id);
      nodes[id] = migraterig::kOssNode;
    }
    maps_.pools.GetPool(1)->osd_layers->SyncLayersFromLists({normal, {}, {}, {}}, nodes);
    // A new directory's inode: this server (node 1), asked over its own request (2037), which
    // the peer hands to the server's handler in this process.
    inode_peer_ = std::make_unique<testpeers::ScriptedPeer>([this](const PeerMsg& m) { return MakeLocalDir(m); },
                                                            "127.0.0.1");
    maps_.AddNode({NodeType::kMds, 1, "127.0.0.1", inode_peer_->port(), 0});
    maps_.mds_layers.AddIfNotExists(1, CapacityPoolType::kNormal);
    // The store one level down, so that a path that climbs out of it lands where the test looks.
    std::string tmpl = ::testing::TempDir() + "hostilereq_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    outer_ = tmpl;
    dir_ = outer_ + "/meta";
    marker_ = "escaped" + std::to_string(getpid()) + "_" + std::to_string(seed_);
    ASSERT_TRUE(std::filesystem::create_directory(dir_));
    ASSERT_EQ(FileSeeder::MakeTrees(dir_), "");
    {
      std::unique_ptr<FileSeeder> seeder = Open();
      ASSERT_NE(seeder, nullptr);
      ASSERT_EQ(seeder->MakeDir({"root", "", ""}), OrvuErr::OK);
      ASSERT_EQ(seeder->MakeDir({"D1", "root", "d1"}), OrvuErr::OK);
      ASSERT_EQ(seeder->MakeDir({"D2", "D1", "d2"}), OrvuErr::OK);
      auto [e1, f1] = seeder->MakeFile({"D1", false, "f1", StripePatternType::kRaid0, 65536, {101}});
      ASSERT_EQ(e1, OrvuErr::OK);
      f1_ = f1;
      auto [e2, f2] = seeder->MakeFile({"D1", false, "f2", StripePatternType::kRaid0, 65536, {102}});
      ASSERT_EQ(e2, OrvuErr::OK);
      f2_ = f2;
      auto [e3, f3] = seeder->MakeFile({"D2", false, "f3", StripePatternType::kRaid0, 65536, {103}});
      ASSERT_EQ(e3, OrvuErr::OK);
      f3_ = f3;
    }
    seeder_ = Open();
    ASSERT_NE(seeder_, nullptr);
    app_.kv = &seeder_->kv();
    app_.store = &seeder_->store();
    Thread::SetCurrentApp(&app_);
    cwd_ = std::filesystem::current_path().string();
    ASSERT_TRUE(beside_.empty());
    for (const auto& e : std::filesystem::directory_iterator(::testing::TempDir())) {
      if (e.path().filename().string().find(marker_) != std::string::npos) beside_.insert(e.path().string());
    }
    // An xattr and a second name to spoil requests against.
    ASSERT_EQ(ValidSetXattr(f1_, "user.k", "v", 0), OrvuErr::OK);
    ASSERT_EQ(ValidLink(f1_, "f1link"), OrvuErr::OK);
    names_ = {"f1", "f2", "f1link", "d2"};
  }
  void TearDown() override {
    inode_peer_.reset();
    seeder_.reset();
    app_.store = nullptr;
    app_.kv = nullptr;
    std::error_code ec;
    std::filesystem::remove_all(outer_, ec);
  }
  std::unique_ptr<FileSeeder> Open() {
    std::string error;
    std::unique_ptr<FileSeeder> seeder = FileSeeder::Open(dir_, 1, 1, &error);
    EXPECT_NE(seeder, nullptr) << error;
    return seeder;
  }

  // The inode requests of a mkdir (and of its undoing), run by the server's factory and handler
  // as the owner would run them, on the peer's thread while the mkdir waits for the answer.
  PeerAction MakeLocalDir(const PeerMsg& m) {
    Thread::SetCurrentApp(&app_);
    NetMessageFactory factory;
    std::unique_ptr<NetMessage> msg = factory.CreateMessage(m.bytes.data(), m.bytes.size());
    if (!msg || msg->msg_type() == 0) return PeerAction::Close();
    // The hash directories of the new id, which start-up would have made.
    if (auto* req = dynamic_cast<MkLocalDirMsg*>(msg.get())) {
      const std::string& id = req->ei.entry_id;
      for (const std::string& path : {PersistFS::CalcDirDentriesPath(id, false), PersistFS::CalcInodePath(id, false)}) {
        (void)StorageTk::CreatePathOnDisk(Path(path), true);
      }
    }
    statrig::Sink sink;
    std::vector<char> buf(1 << 16);
    NetMessage::RespCtx ctx(&sink, nullptr, buf.data(), static_cast<uint32_t>(buf.size()), nullptr, 0, nullptr, true);
    msg->Process(ctx);
    return PeerAction::Raw(sink.sent);
  }

  static EntryInfo Dir(const std::string& id, const std::string& parent, const std::string& name) {
    return EntryInfo(1, parent, id, name, DirEntryType::kDirectory, 0);
  }
  static EntryInfo D1() { return Dir("D1", "root", "d1"); }
  static EntryInfo D2() { return Dir("D2", "D1", "d2"); }

  // ---- running a frame as the server's worker does ----

  struct Outcome {
    bool refused = false;  // the factory refused the frame: nothing ran
    bool processed = false;
    std::vector<char> sent;
  };
  Outcome RunWire(const std::vector<char>& wire, uint32_t out_len) {
    Outcome o;
    NetMessageFactory factory;
    std::unique_ptr<NetMessage> msg = factory.CreateMessage(wire.data(), wire.size());
    if (!msg || msg->msg_type() == 0) {
      o.refused = true;
      return o;
    }
    statrig::Sink sink;
    std::vector<char> buf(out_len);
    NetMessage::RespCtx ctx(&sink, nullptr, buf.data(), static_cast<uint32_t>(buf.size()), nullptr, 0, nullptr, true);
    o.processed = msg->Process(ctx);
    o.sent = std::move(sink.sent);
    return o;
  }
  static std::vector<char> Encode(NetMessage& msg, uint16_t features, uint8_t msg_flags = 0) {
    testpeers::SendOpts opts;
    opts.feature_flags = features;
    opts.extra_msg_flags = msg_flags;
    msg.header().compat_flags = kCompatFlagDefault;
    return testpeers::TestClient::Encode(msg, opts);
  }

  // The reply as a client decodes it; the xattr read's reply, which the test client's table
  // lacks, by its own decoder.
  static ClientReply Decode(const std::vector<char>& sent) {
    ClientReply r = testpeers::TestClient::Decode(sent);
    if (r.status != ClientReply::kBadReply || r.type() != GetXAttrRespMsg::kMsgType || r.header.msg_len != sent.size()) {
      return r;
    }
    auto resp = std::make_shared<GetXAttrRespMsg>();
    resp->header() = r.header;
    if (!resp->DecodePayload(sent.data() + kMsgHeaderLen, sent.size() - kMsgHeaderLen)) return r;
    r.status = ClientReply::kReply;
    r.msg = resp;
    return r;
  }

  // The result a reply carries; -1 when it carries none the test knows.
  static int Code(const ClientReply& r) {
    if (r.status == ClientReply::kSpecial) return static_cast<int>(r.special_code);
    if (r.status != ClientReply::kReply) return -1;
    if (const auto* m = dynamic_cast<const SimpleIntMsg*>(r.msg.get())) return static_cast<int>(m->value());
    if (const auto* m = r.As<MkFileRespMsg>()) return static_cast<int>(m->result);
    if (const auto* m = r.As<MkDirRespMsg>()) return static_cast<int>(m->result);
    if (const auto* m = r.As<StatRespMsg>()) return static_cast<int>(m->result);
    if (const auto* m = r.As<GetXAttrRespMsg>()) return static_cast<int>(m->result);
    if (const auto* m = r.As<ListDirFromOffsetRespMsg>()) return static_cast<int>(m->result);
    if (const auto* m = r.As<OpenFileRespMsg>()) return static_cast<int>(m->result);
    if (const auto* m = r.As<CloseFileRespMsg>()) return static_cast<int>(m->result);
    if (const auto* m = r.As<LookupIntentRespMsg>()) return static_cast<int>(m->lookup_result);
    if (r.As<BatchStatRespMsg>()) return 0;  // per entry
    return -1;
  }

  // Runs a valid request; its result.
  OrvuErr RunValid(NetMessage& msg, uint16_t features = 0) {
    Outcome o = RunWire(Encode(msg, features), kListBuf);
    EXPECT_FALSE(o.refused) << msg.ToStr();
    ClientReply r = Decode(o.sent);
    const int code = Code(r);
    EXPECT_GE(code, 0) << "no result in " << r.ToStr();
    return static_cast<OrvuErr>(code);
  }
  OrvuErr ValidSetXattr(const EntryInfo& ei, const std::string& name, const std::string& value, uint32_t flags) {
    SetXAttrMsg req;
    req.ei = ei;
    req.name = name;
    req.value.assign(value.begin(), value.end());
    req.flags = flags;
    return RunValid(req);
  }
  OrvuErr ValidLink(const EntryInfo& file, const std::string& to) {
    HardlinkMsg req;
    req.from = file;
    req.from_dir = D1();
    req.from_name = file.file_name;
    req.to_dir = D1();
    req.to_name = to;
    return RunValid(req);
  }
  OrvuErr ValidCreate(const std::string& name) {
    MkFileMsg req;
    req.uid = 1000;
    req.gid = 1000;
    req.mode = 0100644;
    req.mask = 022;
    req.target_count = 1;
    req.pei = D1();
    req.name = name;
    return RunValid(req, MkFileMsg::kFlagStripeHints);
  }
  OrvuErr ValidUnlink(const std::string& name) {
    UnlinkFileMsg req;
    req.pei = D1();
    req.name = name;
    return RunValid(req);
  }
  EntryInfo Lookup(const std::string& dir, const std::string& name) {
    DirRefOut ref = seeder_->RefDir(dir, false);
    if (!ref.dir) return EntryInfo();
    auto [err, entry] = ref.dir->GetEntryInfo(name);
    return err == OrvuErr::OK ? entry : EntryInfo();
  }

  // ---- the snapshot ----

  Snapshot Take() {
    Snapshot s;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(outer_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      const std::string path = it->path().string();
      const std::string rel = path.substr(outer_.size());
      // The database's own files change as it pleases; its records are compared below. The
      // disk probe comes and goes in the store's top directory whenever a call fails.
      if (rel.rfind("/meta/meta.db", 0) == 0 || rel == std::string("/meta/") + StorageTk::kDiskCheckFileName) continue;
      struct stat st {};
      if (lstat(path.c_str(), &st) != 0) continue;
      // The hash directories start-up makes all of; the rig makes those of a new id only.
      if (S_ISDIR(st.st_mode) && IsHashDir(rel)) continue;
      if (rel == "/meta") {
        s.files[rel] = "mode=" + std::to_string(st.st_mode) + " nlink=" + std::to_string(st.st_nlink);
        continue;
      }
      s.files[rel] = "mode=" + std::to_string(st.st_mode) + " nlink=" + std::to_string(st.st_nlink) +
                     " size=" + std::to_string(st.st_size) + " uid=" + std::to_string(st.st_uid) +
                     " mtime=" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) +
                     " ctime=" + std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec) +
                     Xattrs(path);
    }
    // A finished change's intent goes with the next write; it is gone already.
    EXPECT_EQ(seeder_->kv().FlushDeferredDeletes(), OrvuErr::OK);
    for (int cf = 0; cf < kv::kMdsCfCount; ++cf) {
      std::string start;
      bool more = true;
      for (int page = 0; more && page < 64; ++page) {
        LocalKV::KeyValueList out;
        if (seeder_->kv().GetBatch(static_cast<kv::MdsCf>(cf), 1000, start, more, out, "") != OrvuErr::OK) break;
        for (const auto& [k, v] : out) s.records[kv::kMetaCfNames[cf] + ":" + Printable(k)] = Printable(v) + "#" + std::to_string(v.size());
      }
    }
    // What the handlers answer: the cached inodes too, not only what reached the disk.
    std::vector<EntryInfo> entries = {D1(), D2(), f1_, f2_, f3_};
    for (const EntryInfo& ei : entries) {
      StatMsg req(ei);
      Outcome o = RunWire(Encode(req, StatMsg::kFlagTimeNs), kListBuf);
      ClientReply r = testpeers::TestClient::Decode(o.sent);
      std::string a = r.ToStr();
      if (const auto* m = r.As<StatRespMsg>()) {
        a = "result=" + std::to_string(static_cast<int>(m->result)) + " size=" + std::to_string(m->stat.size) +
            " nlink=" + std::to_string(m->stat.nlink) + " mode=" + std::to_string(m->stat.mode) + " uid=" +
            std::to_string(m->stat.uid) + " gid=" + std::to_string(m->stat.gid) + " mtime=" +
            std::to_string(m->stat.mtime.sec) + "." + std::to_string(m->stat.mtime.nsec) + " ctime=" +
            std::to_string(m->stat.ctime.sec) + "." + std::to_string(m->stat.ctime.nsec);
      }
      s.answers["stat " + ei.entry_id] = a;
    }
    for (const EntryInfo& dir : {D1(), D2()}) {
      ListDirFromOffsetMsg req;
      req.ei = dir;
      req.max = 1000;
      Outcome o = RunWire(Encode(req, 0), kListBuf);
      ClientReply r = testpeers::TestClient::Decode(o.sent);
      std::string a = r.ToStr();
      if (const auto* m = r.As<ListDirFromOffsetRespMsg>()) {
        std::set<std::string> names;
        for (size_t i = 0; i < m->names.get().size(); ++i) {
          names.insert(Printable(m->names.get()[i]) + "=" + (i < m->eids.get().size() ? m->eids.get()[i] : "?"));
        }
        a = "result=" + std::to_string(static_cast<int>(m->result));
        for (const std::string& n : names) a += " " + n;
      }
      s.answers["list " + dir.entry_id] = a;
    }
    GetXAttrMsg gx;
    gx.ei = f1_;
    gx.name = "user.k";
    gx.size = 100;
    ClientReply r = Decode(RunWire(Encode(gx, 0), kListBuf).sent);
    const auto* m = r.As<GetXAttrRespMsg>();
    EXPECT_NE(m, nullptr) << r.ToStr();
    if (m) s.answers["xattr f1"] = std::to_string(static_cast<int>(m->result)) + " " + std::string(m->value.begin(), m->value.end());
    return s;
  }

  // Whether they are the same; each difference a failure.
  static bool ExpectSame(const std::map<std::string, std::string>& before, const std::map<std::string, std::string>& after,
                         const char* what) {
    bool same = true;
    for (const auto& [k, v] : before) {
      auto it = after.find(k);
      if (it == after.end()) {
        ADD_FAILURE() << what << " lost " << Printable(k) << " (" << v << ")";
        same = false;
      } else if (it->second != v) {
        ADD_FAILURE() << what << " changed " << Printable(k) << ": " << v << " -> " << it->second;
        same = false;
      }
    }
    for (const auto& [k, v] : after) {
      if (!before.count(k)) {
        ADD_FAILURE() << what << " gained " << Printable(k) << " (" << v << ")";
        same = false;
      }
    }
    return same;
  }

  // Nothing beside the test's directory carries the marker; the working directory stays.
  void ExpectInside() {
    std::set<std::string> found;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(::testing::TempDir(), ec)) {
      if (e.path().filename().string().find(marker_) != std::string::npos) found.insert(e.path().string());
    }
    EXPECT_EQ(found, beside_) << "a file appeared beside the test's directory";
    std::set<std::string> top;
    for (const auto& e : std::filesystem::directory_iterator(outer_, ec)) top.insert(e.path().filename().string());
    EXPECT_EQ(top, std::set<std::string>{"meta"}) << "a file appeared beside the store";
    EXPECT_EQ(std::filesystem::current_path().string(), cwd_);
  }

  // ---- spoiled fields ----

  template <class T>
  const T& Pick(const std::vector<T>& v) {
    return v[rng_() % v.size()];
  }
  std::string BadId() {
    const std::vector<std::string> ids = {"",
                                          "..",
                                          ".",
                                          "../" + marker_,
                                          "../../../../" + marker_,
                                          "../../../../../../" + marker_,
                                          "D1/../" + marker_,
                                          "D1/",
                                          "/D1",
                                          outer_ + "/" + marker_,
                                          std::string("D1\0x", 4),
                                          std::string("\0", 1),
                                          "#fSiDs#",
                                          "#FSIDS#D1",
                                          std::string(256, 'A'),
                                          std::string(4096, 'A'),
                                          "D1\n",
                                          "\x01\x02"};
    return Pick(ids);
  }
  std::string BadName() {
    const std::vector<std::string> names = {"",
                                            ".",
                                            "..",
                                            "a/b",
                                            "/" + marker_,
                                            "../" + marker_,
                                            "../../../../../" + marker_,
                                            std::string("x\0y", 3),
                                            std::string("\0", 1),
                                            std::string(256, 'n'),
                                            std::string(4096, 'n'),
                                            "#fSiDs#",
                                            "#FsIdS#"};
    return Pick(names);
  }
  // A valid name of up to 255 bytes that is not yet taken.
  std::string FreeName() {
    const int k = static_cast<int>(rng_() % 4);
    std::string n;
    if (k == 0) n = std::string(255 - 4, 'L') + std::to_string(1000 + rng_() % 9000);
    if (k == 1) n = "c\x01t\x1f" + std::to_string(rng_() % 1000);
    if (k == 2) n = "sp ace" + std::to_string(rng_() % 1000);
    if (k == 3) n = "n" + std::to_string(rng_() % 1000);
    return n;
  }
  EntryInfo SpoilEntry(EntryInfo ei, bool* wrong) {
    switch (rng_() % 5) {
      case 0:
      case 1:
        ei.entry_id = BadId();
        *wrong = true;
        break;
      case 2:
        ei.owner_node_id = rng_() % 2 ? kUnknownOwner : 0xFFFFFFFFu;
        break;
      case 3:
        ei.entry_type = static_cast<DirEntryType>(Pick(std::vector<uint32_t>{0, 3, 7, 8, 99, 0xFFFFFFFFu}));
        break;
      default:
        ei.flags = Pick(std::vector<uint32_t>{0x2, 0x4, 0xFFFFFFF8u, 0xFFFFFFFFu});
        break;
    }
    return ei;
  }
  EntryInfo AnyFile() { return Pick(std::vector<EntryInfo>{f1_, f2_, f3_}); }

  // One request of a random type, spoiled in one of its fields.
  Req Make() {
    Req q;
    bool wrong = false;
    switch (rng_() % 17) {
      case 0: {
        auto m = std::make_unique<MkFileMsg>();
        m->uid = 1000;
        m->gid = 1000;
        m->mode = 0100644;
        m->target_count = 1;
        m->pei = D1();
        m->name = FreeName();
        q.features = MkFileMsg::kFlagStripeHints;
        const int k = static_cast<int>(rng_() % 4);
        if (k == 0) {
          m->name = BadName();
          wrong = true;
        } else if (k == 1) {
          m->pei = SpoilEntry(m->pei, &wrong);
        } else if (k == 2) {
          m->target_count = Pick(std::vector<uint32_t>{0, 1u << 31, 0xFFFFFFFFu, 0x7FFFFFFF});
          m->chunk_size = Pick(std::vector<uint32_t>{0, 1, 1u << 31, 0xFFFFFFFFu, 4097});
        } else {
          m->mode = Pick(std::vector<uint32_t>{0, 0xFFFFFFFFu, 040755, 0140777, 0777});
          for (int i = 0; i < 300; ++i) m->preferred_targets.push_back(static_cast<uint16_t>(rng_()));
        }
        q.what = "mkfile " + m->ToStr();
        q.msg = std::move(m);
        break;
      }
      case 1: {
        auto m = std::make_unique<MkDirMsg>();
        m->m = 040755;
        m->pei = D1();
        m->name = BadName();
        wrong = true;
        if (rng_() % 2) {
          m->name = FreeName();
          m->pei.entry_id = BadId();
        }
        q.what = "mkdir " + m->ToStr();
        q.msg = std::move(m);
        break;
      }
      case 2: {
        auto m = std::make_unique<UnlinkFileMsg>();
        m->pei = D1();
        m->name = Pick(names_);
        const int k = static_cast<int>(rng_() % 3);
        if (k == 0) {
          m->name = BadName();
          wrong = true;
        } else if (k == 1) {
          m->pei.entry_id = BadId();
          wrong = true;
        } else {
          // A directory's name is not unlinked.
          m->name = "d2";
          wrong = true;
        }
        q.what = "unlink " + m->ToStr();
        q.msg = std::move(m);
        break;
      }
      case 3: {
        auto m = std::make_unique<RmDirMsg>();
        m->pei = D1();
        // d2 holds f3; f1 is a file.
        m->name = Pick(std::vector<std::string>{"d2", "f1", "f1link"});
        wrong = true;
        if (rng_() % 2) m->name = BadName();
        if (rng_() % 3 == 0) m->pei.entry_id = BadId();
        q.what = "rmdir " + m->ToStr();
        q.msg = std::move(m);
        break;
      }
      case 4: {
        auto m = std::make_unique<RenameMsg>();
        m->type = DirEntryType::kRegularFile;
        m->from = D1();
        m->to = D1();
        m->old_name = "f2";
        m->new_name = FreeName();
        const int k = static_cast<int>(rng_() % 6);
        wrong = true;
        if (k == 0) {
          m->new_name = BadName();
        } else if (k == 1) {
          m->old_name = BadName();
        } else if (k == 2) {
          m->to.entry_id = BadId();
        } else if (k == 3) {
          m->from.entry_id = BadId();
        } else if (k == 4) {
          // A directory into itself.
          m->type = DirEntryType::kDirectory;
          m->old_name = "d2";
          m->to = D2();
        } else {
          // Onto itself: taken or not, the names stay.
          m->type = static_cast<DirEntryType>(Pick(std::vector<uint32_t>{0, 1, 99, 0xFFFFFFFFu}));
          m->new_name = "f2";
          wrong = false;
        }
        q.what = "rename " + m->ToStr();
        q.msg = std::move(m);
        break;
      }
      case 5: {
        auto m = std::make_unique<SetAttrMsg>();
        m->ei = AnyFile();
        m->valid_attrs = SetAttrMsg::kAttrMode;
        m->mode = 0100600;
        if (rng_() % 2) {
          m->ei.entry_id = BadId();
          wrong = true;
        } else {
          m->ei = SpoilEntry(m->ei, &wrong);
          m->valid_attrs = Pick(std::vector<uint32_t>{0, 0xFFFFFFE0u, 0xFFFFFFFFu, SetAttrMsg::kAttrMtime});
          m->mtime_sec = Pick(std::vector<int64_t>{0, -1, INT64_MIN, INT64_MAX, 1LL << 32});
          m->mode = 0xFFFFFFFFu;
          m->uid = 0xFFFFFFFFu;
        }
        q.what = "setattr " + m->ToStr();
        q.msg = std::move(m);
        break;
      }
      case 6: {
        auto m = std::make_unique<HardlinkMsg>();
        m->from = f2_;
        m->from_dir = D1();
        m->from_name = "f2";
        m->to_dir = D1();
        m->to_name = FreeName();
        wrong = true;
        const int k = static_cast<int>(rng_() % 6);
        if (k == 0) {
          m->to_name = BadName();
        } else if (k == 1) {
          m->to_dir.entry_id = BadId();
        } else if (k == 2) {
          m->from.entry_id = BadId();
        } else if (k == 3) {
          m->to_name = "f1";  // taken
        } else if (k == 4) {
          // No second name for a directory.
          m->from = Lookup("D1", "d2");
          m->from_name = "d2";
        } else {
          m->from_name = BadName();
        }
        q.what = "link " + m->ToStr();
        q.msg = std::move(m);
        break;
      }
      case 7: {
        auto m = std::make_unique<SetXAttrMsg>();
        m->ei = f1_;
        m->name = "user.n" + std::to_string(rng_() % 100);
        m->value = {'x'};
        const int k = static_cast<int>(rng_() % 6);
        wrong = true;
        if (k == 0) {
          m->ei.entry_id = BadId();
        } else if (k == 1) {
          m->name = Pick(std::vector<std::string>{"", std::string(256, 'x'), "user." + std::string(251, 'x'),
                                                  std::string("user.a\0b", 8)});
        } else if (k == 2) {
          m->name = "user.k";
          m->flags = XATTR_CREATE;  // exists
        } else if (k == 3) {
          m->flags = XATTR_REPLACE;  // absent
        } else if (k == 4) {
          m->value.assign(Pick(std::vector<size_t>{0, 65536, 65537, 200000}), 'v');
          m->flags = Pick(std::vector<uint32_t>{0, 3, 0xF0, 0xFFFFFFFFu});
          wrong = false;
        } else {
          m->name = Pick(std::vector<std::string>{"noprefix", "bogus.x", "trusted.x", "security.x", "system.x"});
          wrong = false;
        }
        q.what = "setxattr " + m->ToStr();
        q.msg = std::move(m);
        break;
      }
      case 8: {
        auto m = std::make_unique<RemoveXAttrMsg>();
        m->ei = f1_;
        m->name = "user.absent";
        wrong = true;
        if (rng_() % 2) m->name = Pick(std::vector<std::string>{"", std::string(256, 'x'), "user.k\n", std::string("user.k\0", 7)});
        if (rng_() % 3 == 0) {
          m->name = "user.k";
          m->ei.entry_id = BadId();
        }
        q.what = "rmxattr " + m->ToStr();
        q.msg = std::move(m);
        break;
      }
      case 9: {
        auto m = std::make_unique<GetXAttrMsg>();
        m->ei = rng_() % 2 ? f1_ : SpoilEntry(f1_, &wrong);
        m->name = Pick(std::vector<std::string>{"user.k", "", std::string(4096, 'x'), "user.absent"});
        m->size = Pick(std::vector<int32_t>{0, 1, -1, INT_MAX, INT_MIN, 65536});
        q.kind = Kind::kRead;
        q.what = "getxattr " + m->ToStr();
        q.msg = std::move(m);
        break;
      }
      case 10: {
        auto m = std::make_unique<ListDirFromOffsetMsg>();
        m->ei = rng_() % 2 ? D1() : SpoilEntry(D1(), &wrong);
        m->max = Pick(std::vector<uint32_t>{0, 1, 0x7FFFFFFF, 1u << 31, 0xFFFFFFFFu});
        m->off = Pick(std::vector<int64_t>{0, -1, INT64_MIN, INT64_MAX, 2, 1LL << 32});
        m->type_filter = static_cast<uint8_t>(rng_());
        q.features = rng_() % 2 ? ListDirFromOffsetMsg::kFlagTypeFilter : 0;
        q.kind = Kind::kRead;
        q.what = "list " + m->ToStr();
        q.msg = std::move(m);
        break;
      }
      case 11: {
        auto m = std::make_unique<StatMsg>(SpoilEntry(rng_() % 2 ? AnyFile() : D2(), &wrong));
        q.features = static_cast<uint16_t>(rng_() % 4);
        q.kind = Kind::kRead;
        q.what = "stat " + m->ToStr();
        q.msg = std::move(m);
        break;
      }
      case 12: {
        auto m = std::make_unique<BatchStatMsg>();
        const size_t n = Pick(std::vector<size_t>{0, 1, 5, 3000});
        for (size_t i = 0; i < n; ++i) m->entries.push_back(rng_() % 2 ? AnyFile() : SpoilEntry(AnyFile(), &wrong));
        q.kind = Kind::kRead;
        q.what = "batchstat of " + std::to_string(n);
        q.msg = std::move(m);
        break;
      }
      case 13: {
        auto m = std::make_unique<LookupIntentMsg>();
        m->pei = D1();
        m->name = rng_() % 2 ? BadName() : "f1";
        m->intent = Pick(std::vector<uint32_t>{LookupIntentMsg::kIntentStat, LookupIntentMsg::kIntentStat | LookupIntentMsg::kIntentStatNanos,
                                               LookupIntentMsg::kIntentNoLookup, 0xFFFFFE00u});
        q.kind = Kind::kRead;
        if (rng_() % 3 == 0) m->pei = SpoilEntry(m->pei, &wrong);
        if (rng_() % 3 == 0) {
          // A create of a wrong name.
          m->intent = LookupIntentMsg::kIntentCreate | (rng_() % 2 ? LookupIntentMsg::kIntentExclusive : 0);
          m->name = BadName();
          m->mode = 0100644;
          q.kind = Kind::kWrong;
        }
        if (m->intent == 0xFFFFFE00u) q.kind = Kind::kUncertain;
        q.what = "lookup " + m->ToStr();
        q.msg = std::move(m);
        break;
      }
      case 14: {
        auto m = std::make_unique<OpenFileMsg>();
        m->client_id = 5;
        m->flags = 0;
        m->ei = AnyFile();
        m->ei.entry_id = BadId();
        wrong = true;
        if (rng_() % 3 == 0) {
          m->ei = SpoilEntry(AnyFile(), &wrong);
          m->flags = Pick(std::vector<uint32_t>{0xFFFFFFFFu, 0x80000000u, 3});
          wrong = false;
        }
        q.kind = Kind::kUncertain;
        q.what = "open " + m->ToStr();
        q.msg = std::move(m);
        break;
      }
      case 15: {
        auto m = std::make_unique<CloseFileMsg>();
        m->client_id = 5;
        m->ei = AnyFile();
        m->fh = Pick(std::vector<std::string>{"", "../" + marker_, std::string(4096, 'h'), "1#2", std::string("\0\0", 2)});
        m->maxidx = Pick(std::vector<int32_t>{-1, 0, INT_MAX, INT_MIN});
        if (rng_() % 2) m->ei.entry_id = BadId();
        // Nothing is open: there is nothing to close.
        wrong = true;
        q.what = "close " + m->ToStr();
        q.msg = std::move(m);
        break;
      }
      default: {
        auto m = std::make_unique<TruncFileMsg>();
        m->ei = AnyFile();
        m->size = Pick(std::vector<int64_t>{-1, INT64_MIN});
        wrong = true;
        if (rng_() % 2) {
          m->size = 0;
          m->ei.entry_id = BadId();
        }
        q.what = "truncate " + m->ToStr();
        q.msg = std::move(m);
        break;
      }
    }
    if (q.kind != Kind::kRead && q.kind != Kind::kUncertain) q.kind = wrong ? Kind::kWrong : Kind::kUncertain;
    if (q.kind == Kind::kUncertain && wrong) q.kind = Kind::kWrong;
    return q;
  }

  // Spoils the frame itself, now and then; the kind it leaves.
  Kind SpoilFrame(std::vector<char>& wire, const Req& q, std::string* what) {
    const size_t payload = wire.size() - kMsgHeaderLen;
    switch (rng_() % 8) {
      case 0:
        if (payload > 0) {
          const size_t cut = 1 + rng_() % payload;
          wire.resize(wire.size() - cut);
          *what += " [cut " + std::to_string(cut) + "]";
          return q.kind == Kind::kRead ? Kind::kRead : Kind::kWrong;
        }
        return q.kind;
      case 1: {
        // A feature bit the type does not know.
        const uint16_t mask = q.msg->GetFeatureMask();
        for (int tries = 0; tries < 16; ++tries) {
          const uint16_t bit = static_cast<uint16_t>(1u << (rng_() % 16));
          if ((mask & bit) == 0) {
            uint16_t f = 0;
            std::memcpy(&f, wire.data() + 4, 2);
            f = static_cast<uint16_t>(f | bit);
            std::memcpy(wire.data() + 4, &f, 2);
            *what += " [feature " + std::to_string(bit) + "]";
            return q.kind == Kind::kRead ? Kind::kRead : Kind::kWrong;
          }
        }
        return q.kind;
      }
      case 2:
        if (payload >= 8 && q.msg->msg_type() == BatchStatMsg::kMsgType) {
          const uint32_t count = Pick(std::vector<uint32_t>{0x7FFFFFFF, 1u << 31, 0xFFFFFFFFu, 100000});
          std::memcpy(wire.data() + kMsgHeaderLen + 4, &count, 4);
          *what += " [count " + std::to_string(count) + "]";
          return Kind::kRead;
        }
        if (payload >= 4) {
          // A lying length or count: any aligned word of the payload made huge.
          const size_t at = kMsgHeaderLen + 4 * (rng_() % (payload / 4));
          const uint32_t v = Pick(std::vector<uint32_t>{1u << 31, 0xFFFFFFFFu, 0xFFFFFFF0u});
          std::memcpy(wire.data() + at, &v, 4);
          *what += " [word at " + std::to_string(at) + " = " + std::to_string(v) + "]";
          return q.kind == Kind::kRead ? Kind::kRead : Kind::kUncertain;
        }
        return q.kind;
      case 3:
        if (payload > 0) {
          const size_t at = kMsgHeaderLen + rng_() % payload;
          wire[at] = static_cast<char>(wire[at] ^ static_cast<char>(1u << (rng_() % 8)));
          *what += " [flip at " + std::to_string(at) + "]";
          return q.kind == Kind::kRead ? Kind::kRead : Kind::kUncertain;
        }
        return q.kind;
      case 4: {
        // Header bits no client request carries.
        const uint8_t bit = Pick(std::vector<uint8_t>{0x8, 0x10, 0x80});
        wire[7] = static_cast<char>(wire[7] | bit);
        *what += " [msg flag " + std::to_string(bit) + "]";
        return q.kind == Kind::kRead ? Kind::kRead : Kind::kWrong;
      }
      case 5: {
        // Garbage after the payload.
        const size_t n = 1 + rng_() % 64;
        for (size_t i = 0; i < n; ++i) wire.push_back(static_cast<char>(rng_()));
        const uint32_t len = static_cast<uint32_t>(wire.size());
        std::memcpy(wire.data(), &len, 4);
        *what += " [tail " + std::to_string(n) + "]";
        return q.kind;
      }
      default:
        return q.kind;
    }
  }

  // Runs one spoiled request and checks what must hold after it.
  void Step(int step) {
    Req q = Make();
    std::vector<char> wire = Encode(*q.msg, q.features, q.msg_flags);
    std::string what = q.what;
    const Kind kind = SpoilFrame(wire, q, &what);
    SCOPED_TRACE("seed " + std::to_string(seed_) + " step " + std::to_string(step) + ": " + Printable(what, 400));
    const uint32_t out_len = q.msg->msg_type() == ListDirFromOffsetMsg::kMsgType ? kListBuf : kReplyCap;
    Outcome o = RunWire(wire, out_len);
    int code = 0;
    if (!o.refused && o.processed) {
      ASSERT_FALSE(o.sent.empty()) << "processed without a reply";
      ASSERT_LE(o.sent.size(), out_len);
      ClientReply r = Decode(o.sent);
      ASSERT_TRUE(r.status == ClientReply::kReply || r.status == ClientReply::kSpecial) << r.ToStr();
      EXPECT_EQ(r.header.msg_len, o.sent.size());
      code = Code(r);
      ASSERT_GE(code, 0) << "reply without a known result: " << r.ToStr();
      if (r.status == ClientReply::kReply) {
        EXPECT_TRUE(r.type() == q.msg->msg_type() + 1) << "reply of another type: " << r.ToStr();
      }
      if (const auto* b = r.As<BatchStatRespMsg>()) {
        if (const auto* req = dynamic_cast<const BatchStatMsg*>(q.msg.get()); req && kind == Kind::kRead) {
          EXPECT_LE(b->results.size(), req->entries.size());
        }
      }
      if (kind == Kind::kWrong) {
        EXPECT_NE(code, 0) << "wrong input answered as a success";
        // The look-up's InternalError for a refused create is its documented answer.
        if (q.msg->msg_type() != LookupIntentMsg::kMsgType) {
          EXPECT_NE(code, static_cast<int>(OrvuErr::InternalError)) << "wrong input without a clear error";
        }
      }
    }
    Snapshot after = Take();
    bool same = true;
    if (kind != Kind::kUncertain) {
      same = ExpectSame(base_.files, after.files, "the tree") & ExpectSame(base_.records, after.records, "the database") &
             ExpectSame(base_.answers, after.answers, "the handlers' answers");
    }
    ExpectInside();
    // A difference is reported once, not again at every later step.
    if (!same || kind == Kind::kUncertain) base_ = std::move(after);
    history_ += "\n" + std::to_string(step) + ": " + Printable(what) + " -> " +
                (o.refused ? std::string("refused") : std::to_string(code));
  }

  // Valid requests between the hostile ones keep working.
  void ValidStep() {
    SCOPED_TRACE("seed " + std::to_string(seed_) + " valid step");
    const std::string name = FreeName();
    if (Lookup("D1", name).entry_id.empty()) {
      ASSERT_EQ(ValidCreate(name), OrvuErr::OK) << Printable(name);
      EntryInfo made = Lookup("D1", name);
      ASSERT_FALSE(made.entry_id.empty());
      StatMsg st(made);
      EXPECT_EQ(RunValid(st), OrvuErr::OK);
      EXPECT_EQ(ValidSetXattr(made, "user.v", name.substr(0, 20), 0), OrvuErr::OK);
      if (rng_() % 2) {
        EXPECT_EQ(ValidUnlink(name), OrvuErr::OK);
      }
    }
    const std::string dir = "dir" + std::to_string(rng_() % 1000);
    if (Lookup("D1", dir).entry_id.empty()) {
      MkDirMsg mk;
      mk.m = 040755;
      mk.pei = D1();
      mk.name = dir;
      ASSERT_EQ(RunValid(mk), OrvuErr::OK) << dir;
      ASSERT_FALSE(Lookup("D1", dir).entry_id.empty());
      RmDirMsg rm;
      rm.pei = D1();
      rm.name = dir;
      if (rng_() % 2) {
        EXPECT_EQ(RunValid(rm), OrvuErr::OK) << dir;
      }
    }
    EXPECT_EQ(ValidSetXattr(f2_, "user.w", std::to_string(rng_()), 0), OrvuErr::OK);
    base_ = Take();
  }

  LogCapture log_{kLogWarn};
  HostileApp app_;
  testsupport::ClusterMapFixture maps_{1};
  testpeers::TestOss oss_{migraterig::kOssIp};
  std::unique_ptr<testpeers::ScriptedPeer> inode_peer_;
  std::string outer_;
  std::string dir_;
  std::string marker_;
  std::string cwd_;
  std::set<std::string> beside_;
  std::unique_ptr<FileSeeder> seeder_;
  EntryInfo f1_;
  EntryInfo f2_;
  EntryInfo f3_;
  std::vector<std::string> names_;
  uint32_t seed_ = 0;
  std::mt19937 rng_;
  Snapshot base_;
  std::string history_;
};

TEST_P(HostileRequestTest, WrongInputIsRefusedAndChangesNothing) {
  base_ = Take();
  for (int step = 0; step < kSteps; ++step) {
    if (rng_() % 8 == 0) {
      ValidStep();
      if (HasFatalFailure()) break;
    }
    Step(step);
    if (HasFatalFailure()) break;
  }
  // The seeded entries still answer as before the hostile ones.
  const EntryInfo link = Lookup("D1", "f1link");
  EXPECT_EQ(link.entry_id, f1_.entry_id);
  EXPECT_EQ(Lookup("D2", "f3").entry_id, f3_.entry_id);
  ValidStep();
  if (HasFailure()) ADD_FAILURE() << "steps:" << history_;
}

INSTANTIATE_TEST_SUITE_P(Seeds, HostileRequestTest, ::testing::Range(1u, 9u));

// Creates of names no entry may have, each alone, by the create request and by the look-up
// intent's create: refused with an error, and no record of the attempt stays in the database
// (nor a name on disk) for start-up to find.
using HostileCreateNameTest = HostileRequestTest;

TEST_P(HostileCreateNameTest, RefusedCreateLeavesNoRecord) {
  const std::vector<std::string> names = {".", "..", std::string(256, 'n'), std::string(4096, 'n'), "#fSiDs#", "#FSIDS#",
                                          "", "a/b", std::string("x\0y", 3)};
  for (bool lookup : {false, true}) {
    for (const std::string& name : names) {
      SCOPED_TRACE(std::string(lookup ? "look-up create " : "create ") + Printable(name));
      base_ = Take();
      std::unique_ptr<NetMessage> msg;
      uint16_t features = 0;
      if (lookup) {
        auto m = std::make_unique<LookupIntentMsg>();
        m->intent = LookupIntentMsg::kIntentCreate;
        m->pei = D1();
        m->name = name;
        m->mode = 0100644;
        msg = std::move(m);
      } else {
        auto m = std::make_unique<MkFileMsg>();
        m->mode = 0100644;
        m->target_count = 1;
        m->pei = D1();
        m->name = name;
        features = MkFileMsg::kFlagStripeHints;
        msg = std::move(m);
      }
      Outcome o = RunWire(Encode(*msg, features), kReplyCap);
      ASSERT_FALSE(o.refused);
      ClientReply r = Decode(o.sent);
      int code = Code(r);
      // The create's result when it was tried; else the look-up's.
      const auto* li = r.As<LookupIntentRespMsg>();
      if (li && (li->flags & LookupIntentRespMsg::kCreate)) code = static_cast<int>(li->create_result);
      EXPECT_NE(code, 0);
      // The look-up answers InternalError for an empty name and for a create the store refused
      // for another reason than the few it passes on; the create request passes the store's.
      if (!lookup) {
        EXPECT_NE(code, static_cast<int>(OrvuErr::InternalError));
      }
      Snapshot after = Take();
      ExpectSame(base_.files, after.files, "the tree");
      ExpectSame(base_.records, after.records, "the database");
    }
  }
  // A valid create still works after them.
  EXPECT_EQ(ValidCreate("after"), OrvuErr::OK);
}

INSTANTIATE_TEST_SUITE_P(Fixed, HostileCreateNameTest, ::testing::Values(0u));

}  // namespace hostilereq
