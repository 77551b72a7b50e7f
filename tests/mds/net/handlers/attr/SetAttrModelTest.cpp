// Attribute changes against a model, over random steps with fixed seeds (and one random one),
// through the server's own handlers over a real metadata store: mode (set-id and sticky bits
// included), owner and group (sent by root, by the owner and by others, to the same and to
// other ids), modification and access times (with and without nanoseconds, before 1970 and past
// 32 bits), any set of these at once or none, and the two POSIX ACL attributes. The entries: an
// inlined file, a file whose inode left its dentry for the rof area, a file with two names in
// its directory and one with names in two directories, a file of two storage targets, a
// directory, the root, and the files and directories made in that directory under its default
// ACL. Requests: SetAttr 2025, SetXAttr 2107, RemoveXAttr 2105, GetXAttr 2103, Stat 2015,
// MkFileWithPattern 2053, MkDir 2001 with its inode request MkLocalDir 2037 (handed back to the
// server's handler in this process), Hardlink 2071 and Unlink 2007; the test storage server
// takes the chunk files' times and refuses them now and then, and two ids are over quota.
// After every step each entry's stat through each of its names and its ACL attributes must be
// the model's; after a reload (the store and its database closed and opened) its stored record
// too. Refused calls must answer the right error and change nothing, not even the ctime.
//
// The model is the server's design, which for attribute changes is not the whole of POSIX. The
// server applies the mode, owner and times it is sent and sets the ctime to now, and checks no
// permission; clearing set-id bits on a chown, keeping an
// access ACL's mask in step with a chmod and the mode with an ACL set, turning "now" into a time
// and checking who may change what are the client's (the kernel's; the project's own FUSE test
// client does the same: tests/peers/fuse/FuseClient.cpp, KillSuidGid and SetAttr). The ACL
// attributes are opaque values except where an entry is made under a default ACL.
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/cluster/CapacityPoolType.h"
#include "common/cluster/NodeCapacityPools.h"
#include "common/cluster/OsdCapacityPools.h"
#include "common/cluster/Pool.h"
#include "common/net/message/SetAttrMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "mds/quota/ExceededQuotaPerOsd.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/PosixACL.h"
#include "tests/mds/net/handlers/attr/AttrRequests.h"
#include "tests/mds/net/handlers/migrate/CreateMigrateRig.h"
#include "tests/peers/ScriptedPeer.h"
#include "tests/support/QuotaHandlerAppDefaults.h"

namespace setattrmodel {

using attrrequests::DecodeAcl;
using attrrequests::EncodeAcl;
using attrrequests::Oct;
using testpeers::ClientReply;
using testpeers::PeerAction;
using testpeers::PeerMsg;
using testsupport::FileSeeder;

constexpr uint32_t kLocal = 1;               // the server's node id, owner of every directory here
constexpr uint16_t kTargets[] = {101, 102};  // the storage targets, of one test storage server
constexpr uint32_t kOwner = 1000;            // the owner every entry starts with
constexpr uint32_t kGroup = 100;
constexpr uint32_t kOverUid = 6666;  // listed as over its size quota on the target
constexpr uint32_t kOverGid = 6667;  // listed as over its inode quota on the target
constexpr int kSeeds = 4;
// Code() of a control reply: kSpecial - its code; the framework answers a RemoteFilesystemError
// so ("Remote fs error").
constexpr int kSpecial = -100;
constexpr int kRemoteFsReply = kSpecial - 5;
constexpr int kSteps = 300;
constexpr auto kBudget = std::chrono::seconds(120);  // for all seeds together

const char* const kAccess = PosixACL::accessACLXAttrName;
const char* const kDefault = PosixACL::defaultACLXAttrName;

std::string Hex(const std::vector<char>& v) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (char c : v) {
    s += digits[(static_cast<unsigned char>(c) >> 4) & 0xf];
    s += digits[static_cast<unsigned char>(c) & 0xf];
  }
  return s.empty() ? "<empty>" : s;
}
std::string TimeStr(const StatTime& t) {
  return std::to_string(t.sec) + "." + std::to_string(t.nsec);
}
StatTime Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return {ts.tv_sec, ts.tv_nsec};
}

// ---- POSIX ACL values, written and folded here without the server's PosixACL ----

// What a new entry takes from its directory's default ACL (as modifyModeBits folds it): the
// owner and other entries and the group class (the mask, else the owning group) narrowed to the
// requested mode and the mode to them; only the nine permission bits change. Empty when the ACL
// cannot be folded (no entries, an unknown tag, neither mask nor owning group).
struct Folded {
  uint32_t mode = 0;
  std::vector<ACLEntry> acl;
  bool needs_acl = false;  // it names users or groups
};
std::optional<Folded> Fold(std::vector<ACLEntry> acl, uint32_t mode) {
  if (acl.empty()) return std::nullopt;
  uint32_t owner = (mode >> 6) & 7, group = (mode >> 3) & 7, other = mode & 7;
  bool named = false;
  int groupClass = -1, groupObj = -1;
  for (size_t i = 0; i < acl.size(); ++i) {
    ACLEntry& e = acl[i];
    switch (e.tag) {
      case ACLEntry::kUserObj:
        e.perm = static_cast<uint16_t>((e.perm & ~7u) | (e.perm & owner));
        owner &= e.perm & 7u;
        break;
      case ACLEntry::kOther:
        e.perm = static_cast<uint16_t>((e.perm & ~7u) | (e.perm & other));
        other &= e.perm & 7u;
        break;
      case ACLEntry::kUser:
      case ACLEntry::kGroup:
        named = true;
        break;
      case ACLEntry::kGroupObj:
        groupObj = static_cast<int>(i);
        break;
      case ACLEntry::kMask:
        groupClass = static_cast<int>(i);
        break;
      default:
        return std::nullopt;
    }
  }
  if (groupClass < 0) groupClass = groupObj;
  if (groupClass < 0) return std::nullopt;
  ACLEntry& g = acl[static_cast<size_t>(groupClass)];
  g.perm = static_cast<uint16_t>((g.perm & ~7u) | (g.perm & group));
  group &= g.perm & 7u;
  Folded f;
  f.mode = (mode & ~0777u) | (owner << 6) | (group << 3) | other;
  f.acl = std::move(acl);
  f.needs_acl = named;
  return f;
}

// A random ACL value: mostly a well-formed list in the usual order, now and then an empty one,
// one without mask and owning group, one of another version or one cut short.
struct AclPick {
  std::vector<char> value;
  const char* kind;
};
AclPick RandomAcl(std::mt19937& rng) {
  auto perm = [&rng] { return static_cast<uint16_t>(rng() % 8); };
  const unsigned shape = rng() % 20;
  std::vector<ACLEntry> e;
  if (shape == 0) return {EncodeAcl({}), "empty"};
  if (shape == 1) {
    return {EncodeAcl({{ACLEntry::kUserObj, perm(), 0},
                       {ACLEntry::kUser, perm(), 2001},
                       {ACLEntry::kOther, perm(), 0}}),
            "no group class"};
  }
  e.push_back({ACLEntry::kUserObj, perm(), 0});
  const unsigned users = rng() % 3;
  for (unsigned i = 0; i < users; ++i)
    e.push_back({ACLEntry::kUser, perm(), 2000 + static_cast<uint32_t>(rng() % 4)});
  e.push_back({ACLEntry::kGroupObj, perm(), 0});
  const unsigned groups = rng() % 2;
  for (unsigned i = 0; i < groups; ++i)
    e.push_back({ACLEntry::kGroup, perm(), 3000 + static_cast<uint32_t>(rng() % 4)});
  if (users + groups > 0 || rng() % 3 == 0) e.push_back({ACLEntry::kMask, perm(), 0});
  e.push_back({ACLEntry::kOther, perm(), 0});
  if (shape == 2) return {EncodeAcl(e, 1), "version 1"};
  if (shape == 3) {
    std::vector<char> v = EncodeAcl(e);
    v.resize(v.size() - 3);
    return {v, "cut short"};
  }
  return {EncodeAcl(e), users + groups > 0 ? "named entries" : "minimal"};
}

// ---- the model ----

struct Entry {
  std::string what;
  bool dir = false;
  // (parent directory id, name): one name, or two for a hard-linked file
  std::vector<std::pair<std::string, std::string>> names;
  std::string id;     // a directory's own id
  bool root = false;  // the root directory: no parent, no name
  uint32_t mode = 0, uid = 0, gid = 0, nlink = 1;
  StatTime mtime, atime, ctime;
  std::map<std::string, std::vector<char>> acls;  // attribute name -> value
  // The entry's flags as each name's lookup gives them (bit 0x1: the inode is in the dentry, or
  // in the record the names share); set once made. No attribute change moves an inode.
  std::vector<uint32_t> flags;
};

class ModelApp : public migraterig::RigApp, public testsupport::QuotaHandlerAppDefaults {
 public:
  NodeCapacityPools* mds_layers() override { return maps ? &maps->mds_layers : nullptr; }
  NodeStoreServers* mds_nodes() override { return maps ? &maps->mds_nodes : nullptr; }
  ExceededQuotaPerOsd* exceeded_quota_per_osd() override { return &quota; }
  ExceededQuotaPerOsd quota;
};

class SetAttrModelTest;
using Requests = attrrequests::Requests<SetAttrModelTest, kLocal>;

class SetAttrModelTest : public ::testing::Test, protected Requests {
  friend Requests;

 protected:
  void SetUp() override {
    app_.maps = &maps_;
    maps_.AddNode({NodeType::kOss, migraterig::kOssNode, migraterig::kOssIp, oss_.port(), 0});
    for (uint16_t t : kTargets) maps_.AddTarget({t, migraterig::kOssNode});
    // The new directories' inodes: this server (node 1), asked over its own request (2037),
    // which the peer below hands to the server's handler in this process.
    inode_peer_ = std::make_unique<testpeers::ScriptedPeer>(
        [this](const PeerMsg& m) { return MakeLocalDir(m); }, "127.0.0.1");
    maps_.AddNode({NodeType::kMds, kLocal, "127.0.0.1", inode_peer_->port(), 0});
    maps_.mds_layers.AddIfNotExists(static_cast<uint16_t>(kLocal), CapacityPoolType::kNormal);
    std::map<uint16_t, uint32_t> nodes;
    std::list<uint16_t> normal;
    for (uint16_t t : kTargets) {
      nodes[t] = migraterig::kOssNode;
      normal.push_back(t);
    }
    maps_.pools.GetPool(1)->osd_layers->SyncLayersFromLists({normal, {}, {}, {}}, nodes);
    const std::list<uint32_t> uids{kOverUid}, gids{kOverGid};
    for (uint16_t t : kTargets) {
      app_.quota.add(t, true);
      app_.quota.get(t)->UpdExceededQuota(&uids, QuotaDataType::kUser, QuotaLimitType::kSize);
      app_.quota.get(t)->UpdExceededQuota(&gids, QuotaDataType::kGroup, QuotaLimitType::kInode);
    }
    // A file of several targets has its chunk files' attributes set in parallel works.
    app_.StartWorkers(2);

    std::string tmpl = ::testing::TempDir() + "setattrmodel_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(FileSeeder::MakeTrees(dir_), "");
    {
      std::unique_ptr<FileSeeder> seeder = Open();
      ASSERT_NE(seeder, nullptr);
      ASSERT_EQ(seeder->MakeDir({"root", "", ""}), OrvuErr::OK);
      for (int s = 0; s < kSeeds; ++s) {
        testsupport::DirSeed top{TopId(s), "root", "top" + std::to_string(s)};
        top.uid = kOwner;
        top.gid = kGroup;
        ASSERT_EQ(seeder->MakeDir(top), OrvuErr::OK);
        testsupport::DirSeed sub{SubId(s), TopId(s), "sub"};
        sub.uid = kOwner;
        sub.gid = kGroup;
        sub.mode = 040755;
        ASSERT_EQ(seeder->MakeDir(sub), OrvuErr::OK);
        testsupport::DirSeed far{FarId(s), "root", "far" + std::to_string(s)};
        ASSERT_EQ(seeder->MakeDir(far), OrvuErr::OK);
      }
    }
    seeder_ = Open();
    ASSERT_NE(seeder_, nullptr);
    ASSERT_NO_FATAL_FAILURE(Serve());
  }
  void TearDown() override {
    app_.StopWorkers();
    inode_peer_.reset();
    app_.root.reset();
    seeder_.reset();
    app_.store = nullptr;
    app_.kv = nullptr;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  static std::string TopId(int s) { return "T" + std::to_string(s); }
  static std::string SubId(int s) { return "S" + std::to_string(s); }
  static std::string FarId(int s) { return "X" + std::to_string(s); }

  ClientReply Run(NetMessage& req, uint16_t features = 0, uint32_t userId = 0) {
    return testpeers::TestClient::Decode(RunRaw(req, features, userId));
  }
  // Every request here names its user, root unless told.
  std::vector<char> RunRaw(NetMessage& req, uint16_t features = 0, uint32_t userId = 0) {
    testpeers::SendOpts opts;
    opts.feature_flags = features;
    opts.user_id = userId;
    return Process(req, opts);
  }
  // The result a reply carries; a control reply (4009) as kSpecial - its code.
  static int Code(const ClientReply& reply) {
    if (reply.status == ClientReply::kSpecial) return kSpecial - static_cast<int>(reply.special_code);
    const auto* simple = dynamic_cast<const SimpleIntMsg*>(reply.msg.get());
    if (reply.status != ClientReply::kReply || simple == nullptr) {
      ADD_FAILURE() << "no result reply: " << reply.ToStr() << " " << reply.special_text;
      return -1;
    }
    return static_cast<int>(simple->value());
  }

  EntryInfo EiOf(const Entry& e, size_t name = 0) {
    return e.root ? RootEi() : Lookup(e.names[name].first, e.names[name].second);
  }
  static EntryInfo RootEi() { return EntryInfo(kLocal, "", "root", "", DirEntryType::kDirectory, 0); }

  // ---- requests ----

  int SetAttr(const EntryInfo& ei, uint32_t mask, const Entry& wanted, bool ns, bool passToOsds,
              uint32_t userId) {
    SetAttrMsg req;
    req.header().compat_flags = kCompatFlagDefault;
    req.ei = ei;
    req.valid_attrs = mask;
    // As the kernel client fills them: only the fields of the mask.
    if (mask & SetAttrMsg::kAttrMode) req.mode = wanted.mode;
    if (mask & SetAttrMsg::kAttrUid) req.uid = wanted.uid;
    if (mask & SetAttrMsg::kAttrGid) req.gid = wanted.gid;
    if (mask & SetAttrMsg::kAttrMtime) {
      req.mtime_sec = wanted.mtime.sec;
      req.mtime_nsec = wanted.mtime.nsec;
    }
    if (mask & SetAttrMsg::kAttrAtime) {
      req.atime_sec = wanted.atime.sec;
      req.atime_nsec = wanted.atime.nsec;
    }
    uint16_t features = 0;
    if (ns) features |= SetAttrMsg::kFlagNs;
    if (passToOsds) features |= SetAttrMsg::kFlagPassToOsds;
    return Code(Run(req, features, userId));
  }
  // ---- checks ----

  void CheckEntry(const Entry& e, bool afterReload) {
    SCOPED_TRACE(e.what);
    for (size_t n = 0; n < e.names.size(); ++n) {
      SCOPED_TRACE("as " + e.names[n].first + "/" + e.names[n].second);
      OrvuErr lookErr = OrvuErr::OK;
      EntryInfo ei = e.root ? RootEi() : Lookup(e.names[n].first, e.names[n].second, &lookErr);
      ASSERT_EQ(lookErr, OrvuErr::OK) << "the name is gone";
      if (n < e.flags.size()) {
        EXPECT_EQ(ei.flags, e.flags[n]) << "the entry's flags (where the inode lives)";
      }
      // After a reload, first the stored record as the store reads it back, before a stat
      // refreshes anything in memory.
      if (afterReload && n == 0) {
        StatData rec;
        if (e.dir) {
          DirRefOut ref = seeder_->RefDir(e.id, false);
          ASSERT_NE(ref.dir, nullptr) << OrvuErrToStr(ref.err);
          ref.dir->Stat(rec, nullptr, nullptr);
        } else {
          FileRefOut ref = seeder_->RefFile(ei);
          ASSERT_NE(ref.file, nullptr) << OrvuErrToStr(ref.err);
          std::shared_lock lock(ref.file->inode_lock());
          rec = ref.file->disk_inode().stat;
        }
        EXPECT_EQ(Oct(rec.mode), Oct(e.mode)) << "stored mode";
        EXPECT_EQ(rec.uid, e.uid) << "stored uid";
        EXPECT_EQ(rec.gid, e.gid) << "stored gid";
        EXPECT_EQ(TimeStr(rec.mtime), TimeStr(e.mtime)) << "stored mtime";
        EXPECT_EQ(TimeStr(rec.atime), TimeStr(e.atime)) << "stored atime";
        EXPECT_EQ(TimeStr(rec.ctime), TimeStr(e.ctime)) << "stored ctime";
      }
      auto [err, st] = Stat(ei);
      ASSERT_EQ(err, OrvuErr::OK) << OrvuErrToStr(err);
      EXPECT_EQ(Oct(st.mode), Oct(e.mode)) << "mode";
      EXPECT_EQ(st.uid, e.uid) << "uid";
      EXPECT_EQ(st.gid, e.gid) << "gid";
      EXPECT_EQ(TimeStr(st.mtime), TimeStr(e.mtime)) << "mtime";
      EXPECT_EQ(TimeStr(st.atime), TimeStr(e.atime)) << "atime";
      EXPECT_EQ(TimeStr(st.ctime), TimeStr(e.ctime)) << "ctime";
      if (!e.dir) {
        EXPECT_EQ(st.nlink, e.nlink) << "link count";
      }
      for (const char* name : {kAccess, kDefault}) {
        auto [gerr, value] = GetXattr(ei, name);
        auto it = e.acls.find(name);
        if (it == e.acls.end()) {
          EXPECT_EQ(gerr, OrvuErr::NoDataAvailable) << name << " " << OrvuErrToStr(gerr) << " " << Hex(value);
        } else {
          EXPECT_EQ(gerr, OrvuErr::OK) << name << " " << OrvuErrToStr(gerr);
          EXPECT_EQ(Hex(value), Hex(it->second)) << name;
        }
      }
    }
  }
  void CheckAll(const std::vector<Entry>& entries, bool afterReload) {
    for (const Entry& e : entries) {
      CheckEntry(e, afterReload);
      if (HasFailure()) return;
    }
  }

  // The entry's stat now: after a change the model takes the new ctime (and a directory's new
  // mtime) from it, once ExpectChangedAt has found it later than the last one and within the
  // call.
  StatData Observe(const Entry& e) {
    auto [err, st] = Stat(EiOf(e));
    EXPECT_EQ(err, OrvuErr::OK) << e.what << " " << OrvuErrToStr(err);
    return st;
  }
  static void ExpectChangedAt(const char* what, const StatTime& got, const StatTime& before,
                              const StatTime& t0, const StatTime& t1) {
    EXPECT_GT(got, before) << what << " did not advance: " << TimeStr(got) << " after " << TimeStr(before);
    EXPECT_GE(got, t0) << what << " " << TimeStr(got) << " before the call began at " << TimeStr(t0);
    EXPECT_LE(got, t1) << what << " " << TimeStr(got) << " after the call ended at " << TimeStr(t1);
  }

  // After an ACL attribute was set or removed between t0 and t1: the ctime advanced, and a
  // directory's own attribute sets its ctime and mtime together.
  void AttributeChanged(Entry& e, const StatTime& t0, const StatTime& t1) {
    const StatData st = Observe(e);
    ExpectChangedAt("ctime", st.ctime, e.ctime, t0, t1);
    e.ctime = st.ctime;
    if (e.dir) {
      EXPECT_EQ(TimeStr(st.mtime), TimeStr(st.ctime)) << "a directory's mtime goes with its ctime";
      e.mtime = st.mtime;
    }
  }

  void Run(unsigned seed, int s, std::chrono::steady_clock::time_point deadline);

  ModelApp app_;
  testsupport::ClusterMapFixture maps_{kLocal};
  testpeers::TestOss oss_{migraterig::kOssIp};
  std::unique_ptr<testpeers::ScriptedPeer> inode_peer_;
  LogCapture log_{kLogWarn};
  std::string dir_;
  std::unique_ptr<FileSeeder> seeder_;
  std::map<std::string, int> tally_;  // steps by kind, over all seeds
  bool cut_ = false;                  // the time budget ended a run early
  // The reply buffers of the requests and of the inode requests (a mkdir's runs inside it), made
  // once: a buffer a request is a fresh megabyte of pages to clear.
};

// A mode of the entry's kind with random permission, set-id and sticky bits.
uint32_t RandomMode(std::mt19937& rng, bool dir) {
  static const uint32_t special[] = {0, 0, 04000, 02000, 01000, 06000, 07000, 02010, 04100};
  uint32_t perm = rng() % 01000;
  if (rng() % 3 == 0) perm = std::vector<uint32_t>{0644, 0755, 0600, 0777, 0640, 0700}[rng() % 6];
  return (dir ? 040000u : 0100000u) | special[rng() % std::size(special)] | perm;
}
// A time as a client sends it: mostly of recent years, now and then "now" (which the client
// reads off its clock: the request has no such bit), one before 1970, one past 2106 (beyond 32
// bits) or the epoch itself. Without feature 0x08 the nanoseconds do not travel and arrive as 0.
StatTime RandomTime(std::mt19937& rng, bool ns) {
  StatTime t{1600000000 + static_cast<int64_t>(rng() % 200000000), static_cast<int64_t>(rng() % 1000000000)};
  switch (rng() % 16) {
    case 0:
    case 1:
      t = Now();
      break;
    case 2:
      t.sec = -static_cast<int64_t>(rng() % 2000000000);
      break;
    case 3:
      t.sec = (int64_t{1} << 32) + static_cast<int64_t>(rng() % 1000000000);
      break;
    case 4:
      t = {0, 0};
      break;
    default:
      break;
  }
  if (!ns) t.nsec = 0;
  return t;
}

void SetAttrModelTest::Run(unsigned seed, int s, std::chrono::steady_clock::time_point deadline) {
  std::mt19937 rng(seed);
  const std::string top = TopId(s);
  const std::string sub = SubId(s);
  std::vector<Entry> entries;

  // The starting entries, made through the handlers: an inlined file; a file whose inode left
  // its dentry for the rof area (a second name in another directory, taken away again); a file
  // with two names in its directory (which share the inlined record); a file with names in two
  // directories (its inode in the rof area); a file of two targets (whose chunk files take their
  // times in parallel works); the directory (seeded) and the root.
  const std::string far = FarId(s);
  auto made = [&](const std::string& what, const std::string& name, uint16_t targets = 1) {
    Entry e;
    e.what = what;
    e.names = {{top, name}};
    e.mode = 0100644;
    e.uid = kOwner;
    e.gid = kGroup;
    auto [err, ei] = MakeFile(top, name, 0100666, 022, kOwner, kGroup, targets);
    EXPECT_EQ(err, OrvuErr::OK) << name;
    return e;
  };
  entries.push_back(made("inlined file", "inl"));
  entries.push_back(made("separate file", "sep"));
  ASSERT_EQ(Link(top, "sep", far, "sep.tmp"), 0) << log_.Read();
  ASSERT_EQ(Unlink(far, "sep.tmp"), 0);
  entries.push_back(made("file with two names in its directory", "hl"));
  ASSERT_EQ(Link(top, "hl", top, "hl2"), 0);
  entries.back().names.push_back({top, "hl2"});
  entries.back().nlink = 2;
  entries.push_back(made("file with names in two directories", "rl"));
  ASSERT_EQ(Link(top, "rl", far, "rl2"), 0);
  entries.back().names.push_back({far, "rl2"});
  entries.back().nlink = 2;
  entries.push_back(made("file on two targets", "wide", 2));
  {
    FileRefOut ref = seeder_->RefFile(EiOf(entries.back()));
    ASSERT_NE(ref.file, nullptr);
    std::shared_lock lock(ref.file->inode_lock());
    ASSERT_EQ(ref.file->disk_inode().pattern->ImmutableStripeOsds().size(), 2u)
        << "its chunk files go in parallel";
  }
  {
    Entry d;
    d.what = "directory";
    d.dir = true;
    d.names = {{top, "sub"}};
    d.id = sub;
    d.mode = 040755;
    d.uid = kOwner;
    d.gid = kGroup;
    entries.push_back(d);
  }
  // The root, changed through the root's own road (setAttrRoot); only the first
  // seed's run has it, as the root is one for all of them.
  if (s == 0) {
    Entry r;
    r.what = "root directory";
    r.dir = true;
    r.root = true;
    r.names = {{"", ""}};
    r.id = "root";
    r.mode = 040755;
    entries.push_back(r);
  }
  for (Entry& e : entries) {
    for (size_t n = 0; n < e.names.size(); ++n) e.flags.push_back(EiOf(e, n).flags);
    StatData st = Observe(e);
    e.mtime = st.mtime;
    e.atime = st.atime;
    e.ctime = st.ctime;
  }
  EXPECT_TRUE(EiOf(entries[0]).IsInlined()) << "a new file's inode is in its dentry";
  EXPECT_FALSE(EiOf(entries[1]).IsInlined())
      << "a file linked into another directory has its inode moved out";
  CheckAll(entries, false);
  ASSERT_FALSE(HasFailure()) << "the starting entries";
  const size_t kDirIndex = 5;
  const size_t starting = entries.size();

  int created = 0;
  for (int step = 0; step < kSteps; ++step) {
    if (std::chrono::steady_clock::now() >= deadline) {
      cut_ = true;  // a slow machine: the rest of the steps go
      break;
    }
    unsigned op = rng() % 100;
    if (op >= 68 && op < 84 && created >= 30) op = rng() % 45;  // enough made: a change instead
    // The directory a third of the time (its default ACL decides what is made in it), the other
    // starting entries mostly, the made ones now and then.
    const unsigned pick = rng() % 9;
    Entry& e = pick < 3   ? entries[kDirIndex]
               : pick < 7 ? entries[rng() % starting]
                          : entries[rng() % entries.size()];
    const size_t nameIdx = rng() % e.names.size();
    std::string did;
    bool reloaded = false;
    const StatTime t0 = Now();
    if (op < 45) {
      // An attribute change: any set of the five attributes (none at all changes the ctime
      // only), by root, the owner or another user, with or without nanoseconds, with or without
      // the quota check of owner changes.
      uint32_t mask = rng() % 32;
      if (rng() % 3 == 0) mask = std::vector<uint32_t>{1, 2, 4, 6, 8, 16, 24, 3}[rng() % 8];
      const bool ns = rng() % 4 != 0;
      const bool pass = rng() % 2 == 0;
      const uint32_t users[] = {0, e.uid, 4321};
      const uint32_t user = users[rng() % 3];
      Entry wanted = e;
      if (mask & SetAttrMsg::kAttrMode) wanted.mode = RandomMode(rng, e.dir);
      const uint32_t uids[] = {e.uid, kOwner, 0, 2001, kOverUid};
      const uint32_t gids[] = {e.gid, kGroup, 0, 3001, kOverGid};
      if (mask & SetAttrMsg::kAttrUid) wanted.uid = uids[rng() % std::size(uids)];
      if (mask & SetAttrMsg::kAttrGid) wanted.gid = gids[rng() % std::size(gids)];
      if (mask & SetAttrMsg::kAttrMtime) wanted.mtime = RandomTime(rng, ns);
      if (mask & SetAttrMsg::kAttrAtime) wanted.atime = RandomTime(rng, ns);
      const bool times = (mask & (SetAttrMsg::kAttrMtime | SetAttrMsg::kAttrAtime)) != 0;
      // A storage server that refuses the chunk file's times now and then.
      const bool ossRefuses = !e.dir && times && rng() % 6 == 0;
      if (ossRefuses) {
        oss_.QueueAnswer(2033, testpeers::TestOss::kAnyTarget,
                         testpeers::OssAnswer::Result(OrvuErr::IoError));
      }
      did = "setattr mask " + std::to_string(mask) + " as uid " + std::to_string(user) + (ns ? " ns" : "") +
            (pass ? " pass-to-osds" : "") + (ossRefuses ? " (oss refuses)" : "") + " mode " +
            Oct(wanted.mode) + " uid " + std::to_string(wanted.uid) + " gid " + std::to_string(wanted.gid) +
            " mtime " + TimeStr(wanted.mtime) + " atime " + TimeStr(wanted.atime) + " via " +
            e.names[nameIdx].second;
      SCOPED_TRACE(testing::Message() << "seed " << seed << " step " << step << " " << e.what << ": " << did);
      const int rc = SetAttr(EiOf(e, nameIdx), mask, wanted, ns, pass, user);
      const StatTime t1 = Now();
      // The quota lists are asked (for the request's uid and gid, both) only for a
      // file, with feature 0x01 and without a times change; a times change meets the chunk files
      // first, whose refusal (a disk error) is RemoteFilesystemError, answered "Remote fs error"
      // (code 5). Nothing else refuses.
      int want = 0;
      if (!e.dir && times && ossRefuses) {
        want = kRemoteFsReply;
      } else if (!e.dir && !times && pass) {
        const uint32_t reqUid = (mask & SetAttrMsg::kAttrUid) ? wanted.uid : 0;
        const uint32_t reqGid = (mask & SetAttrMsg::kAttrGid) ? wanted.gid : 0;
        if (reqUid == kOverUid || reqGid == kOverGid) want = static_cast<int>(OrvuErr::QuotaExceeded);
      }
      if (ossRefuses) oss_.ClearAnswers();  // an answer left over would meet a later step
      EXPECT_EQ(rc, want) << log_.Read();
      if (want == kRemoteFsReply) ++tally_["setattr refused by the chunk file"];
      if (want == static_cast<int>(OrvuErr::QuotaExceeded)) ++tally_["setattr refused over quota"];
      if (want == 0) {
        ++tally_["setattr"];
        if (e.root) ++tally_["setattr of the root"];
        if ((mask & (SetAttrMsg::kAttrUid | SetAttrMsg::kAttrGid)) && !(mask & SetAttrMsg::kAttrMode) &&
            (e.mode & 06000) && !e.dir) {
          ++tally_["owner change of a set-id file"];
        }
        if ((mask & SetAttrMsg::kAttrMode) && e.acls.count(kAccess))
          ++tally_["mode change under an access ACL"];
        if ((mask & SetAttrMsg::kAttrUid) && wanted.uid == kOverUid && pass && !e.dir) {
          ++tally_["owner change to a listed uid that passes"];
        }
      }
      if (rc == 0 && want == 0) {
        const StatData st = Observe(e);
        ExpectChangedAt("ctime", st.ctime, e.ctime, t0, t1);
        wanted.ctime = st.ctime;
        e = wanted;
      }
    } else if (op < 60) {
      // An ACL attribute set: create-only, replace-only or either; a default ACL mostly on the
      // directory. The value is stored as it is and changes no other attribute.
      const bool dflt = e.dir ? rng() % 3 != 0 : rng() % 10 == 0;
      const std::string name = dflt ? kDefault : kAccess;
      const AclPick acl = RandomAcl(rng);
      const uint32_t flags = std::vector<uint32_t>{0, 0, XATTR_CREATE, XATTR_REPLACE}[rng() % 4];
      const bool present = e.acls.count(name) != 0;
      did = "set " + name + " (" + acl.kind + ") flags " + std::to_string(flags) +
            (present ? " present" : " missing") + " via " + e.names[nameIdx].second;
      SCOPED_TRACE(testing::Message() << "seed " << seed << " step " << step << " " << e.what << ": " << did);
      const int rc = SetXattr(EiOf(e, nameIdx), name, acl.value, flags);
      const StatTime t1 = Now();
      int want = 0;
      if (flags == XATTR_CREATE && present) want = static_cast<int>(OrvuErr::AlreadyExist);
      if (flags == XATTR_REPLACE && !present) want = static_cast<int>(OrvuErr::NoDataAvailable);
      EXPECT_EQ(rc, want);
      ++tally_[want == 0 ? "ACL set" : "ACL set refused"];
      if (rc == 0 && want == 0) {
        e.acls[name] = acl.value;
        AttributeChanged(e, t0, t1);
      }
    } else if (op < 68) {
      const std::string name = rng() % 2 ? kAccess : kDefault;
      const bool present = e.acls.count(name) != 0;
      did = "remove " + name + (present ? " present" : " missing") + " via " + e.names[nameIdx].second;
      SCOPED_TRACE(testing::Message() << "seed " << seed << " step " << step << " " << e.what << ": " << did);
      const int rc = RemoveXattr(EiOf(e, nameIdx), name);
      const StatTime t1 = Now();
      EXPECT_EQ(rc, present ? 0 : static_cast<int>(OrvuErr::NoDataAvailable));
      ++tally_[present ? "ACL removed" : "ACL removal of a missing one"];
      if (rc == 0 && present) {
        e.acls.erase(name);
        AttributeChanged(e, t0, t1);
      }
    } else if (op < 84) {
      // A file or a directory made in the directory, under its default ACL when it has one
      // (the store's create and MkDir fold it alike): without one (or with an empty one) the umask
      // narrows the mode; with one the ACL and the mode narrow each other, the umask is not
      // applied, a file keeps the folded ACL as its access ACL and a directory as well as the
      // default ACL as it is, when the ACL names users or groups. An ACL that cannot be read or
      // folded refuses the creation with InternalError and makes nothing.
      Entry& parent = entries[kDirIndex];
      const bool mkdir = rng() % 2 == 0;
      const std::string name = (mkdir ? "d" : "f") + std::to_string(created++);
      const uint32_t umask = std::vector<uint32_t>{022, 077, 0, 027, 002}[rng() % 5];
      const uint32_t mode = RandomMode(rng, mkdir);
      const uint32_t uid = rng() % 2 ? kOwner : 2001;
      const uint32_t gid = rng() % 2 ? kGroup : 3001;
      did = std::string(mkdir ? "mkdir " : "create ") + name + " mode " + Oct(mode) + " umask " + Oct(umask) +
            (parent.acls.count(kDefault) ? " under default ACL " + Hex(parent.acls[kDefault])
                                         : " without default ACL");
      SCOPED_TRACE(testing::Message() << "seed " << seed << " step " << step << ": " << did);

      Entry n;
      n.what = std::string(mkdir ? "made directory " : "made file ") + name;
      n.dir = mkdir;
      n.names = {{sub, name}};
      n.uid = uid;
      n.gid = gid;
      bool refused = false;
      auto dflt = parent.acls.find(kDefault);
      std::optional<std::vector<ACLEntry>> decoded;
      if (dflt != parent.acls.end()) decoded = DecodeAcl(dflt->second);
      if (dflt == parent.acls.end()) {
        n.mode = mode & ~umask;
      } else if (!decoded) {
        refused = true;
      } else if (decoded->empty()) {
        n.mode = mode & ~umask;
      } else if (std::optional<Folded> f = Fold(*decoded, mode)) {
        n.mode = f->mode;
        if (f->needs_acl) n.acls[kAccess] = EncodeAcl(f->acl);
        if (mkdir) n.acls[kDefault] = dflt->second;
      } else {
        refused = true;
      }
      auto [err, ei] =
          mkdir ? MakeDir(sub, name, mode, umask, uid, gid) : MakeFile(sub, name, mode, umask, uid, gid);
      const StatTime t1 = Now();
      if (refused) {
        EXPECT_EQ(err, OrvuErr::InternalError) << OrvuErrToStr(err);
        ++tally_[mkdir ? "mkdir refused by its default ACL" : "create refused by its default ACL"];
        OrvuErr look = OrvuErr::OK;
        (void)Lookup(sub, name, &look);
        EXPECT_EQ(look, OrvuErr::DontExist) << "a refused creation leaves no name";
      } else {
        EXPECT_EQ(err, OrvuErr::OK) << OrvuErrToStr(err) << log_.Read();
        if (err == OrvuErr::OK) {
          if (mkdir) n.id = ei.entry_id;
          n.flags = {EiOf(n).flags};
          if (!mkdir) {
            EXPECT_TRUE(EiOf(n).IsInlined()) << "a new file's inode is in its dentry";
          }
          const StatData st = Observe(n);
          ExpectChangedAt("new entry's ctime", st.ctime, StatTime{}, t0, t1);
          n.ctime = st.ctime;
          n.mtime = st.mtime;
          n.atime = st.atime;
          EXPECT_GE(st.mtime, t0) << "new entry's mtime";
          EXPECT_GE(st.atime, t0) << "new entry's atime";
          // POSIX gives an entry made in a set-group-id directory that directory's group (and a
          // directory its bit); here the request's owner, group and mode are the entry's (from
          // its CreateFileInfo), the client having chosen them.
          if (parent.mode & 02000) ++tally_["made in a set-group-id directory"];
          entries.push_back(n);  // parent, a reference into entries, is not used after this
          ++tally_[std::string(mkdir ? "mkdir" : "create") +
                   (decoded && !decoded->empty()
                        ? (n.acls.count(kAccess) ? " under a default ACL, with access ACL"
                                                 : " under a default ACL")
                        : "")];
          // The directory's new name sets its mtime and ctime.
          Entry& p = entries[kDirIndex];
          const StatData pst = Observe(p);
          ExpectChangedAt("directory's ctime", pst.ctime, p.ctime, t0, t1);
          EXPECT_EQ(TimeStr(pst.mtime), TimeStr(pst.ctime))
              << "a new name sets the directory's mtime with its ctime";
          p.ctime = pst.ctime;
          p.mtime = pst.mtime;
        }
      }
    } else if (op < 96) {
      // Changes of an entry that is not there are refused and change nothing.
      const bool dir = rng() % 2 == 0;
      EntryInfo ghost = dir ? EntryInfo(kLocal, top, "F1E0000-GHOST", "ghost", DirEntryType::kDirectory, 0)
                            : EntryInfo(kLocal, top, "F1E0000-GHOST", "ghost", DirEntryType::kRegularFile,
                                        EntryInfo::kFlagInlined);
      Entry wanted;
      wanted.mode = dir ? 040700 : 0100600;
      did = std::string("setattr and ACL of a missing ") + (dir ? "directory" : "file");
      SCOPED_TRACE(testing::Message() << "seed " << seed << " step " << step << ": " << did);
      EXPECT_EQ(SetAttr(ghost, SetAttrMsg::kAttrMode, wanted, true, false, 0),
                static_cast<int>(OrvuErr::DontExist));
      ++tally_["changes of a missing entry"];
      EXPECT_EQ(SetXattr(ghost, kAccess, EncodeAcl({}), 0), static_cast<int>(OrvuErr::DontExist));
    } else {
      did = "reload the store";
      SCOPED_TRACE(testing::Message() << "seed " << seed << " step " << step << ": " << did);
      ASSERT_NO_FATAL_FAILURE(Reload());
      reloaded = true;
      ++tally_["reload"];
    }
    SCOPED_TRACE(testing::Message() << "seed " << seed << " after step " << step << " " << did);
    CheckAll(entries, reloaded);
    if (HasFailure()) return;
  }
  SCOPED_TRACE(testing::Message() << "seed " << seed << " after the final reload");
  ASSERT_NO_FATAL_FAILURE(Reload());
  CheckAll(entries, true);
}

TEST_F(SetAttrModelTest, AttributesAndAclsFollowTheModelOverRandomSteps) {
  const auto deadline = std::chrono::steady_clock::now() + kBudget;
  const unsigned seeds[kSeeds] = {1, 2, 3, std::random_device{}()};
  for (int s = 0; s < kSeeds; ++s) {
    SCOPED_TRACE("seed " + std::to_string(seeds[s]));
    Run(seeds[s], s, deadline);
    if (HasFailure()) return;
  }
  // What the fixed seeds reached: each kind of step at least once.
  std::string summary;
  for (const auto& [kind, n] : tally_) summary += "  " + kind + ": " + std::to_string(n) + "\n";
  std::printf("steps by kind:\n%s", summary.c_str());
  if (cut_) {
    // What ran matched the model; fewer steps need not reach every kind.
    std::printf("the time budget cut the runs short: coverage not checked\n");
    return;
  }
  for (const char* kind :
       {"setattr", "setattr refused by the chunk file", "setattr refused over quota",
        "owner change of a set-id file", "mode change under an access ACL", "ACL set", "ACL set refused",
        "ACL removed", "ACL removal of a missing one", "create",
        "create under a default ACL, with access ACL", "mkdir", "mkdir under a default ACL, with access ACL",
        "changes of a missing entry", "reload", "setattr of the root", "made in a set-group-id directory"}) {
    EXPECT_GT(tally_[kind], 0) << kind << "\n" << summary;
  }
}

}  // namespace setattrmodel
