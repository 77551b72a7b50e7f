// What a new entry takes from its directory and what attribute requests do to it, against a
// model, through the server's own factory and handlers over a real metadata store: files made by
// each of the three create requests (MkFile 2005, MkFileWithPattern 2053, the create intent of
// LookupIntent 2059), symbolic links, FIFOs, sockets and devices (MkFile with their type bits),
// directories (MkDir 2001, its inode request MkLocalDir 2037 handed back to the server's handler
// in this process), the "owner and mode of the parent" bits of MkDir and MkFileWithPattern,
// trees several levels deep in which each new directory hands its default ACL on, and both ACL
// attributes set (SetXAttr 2107), read (GetXAttr 2103) and removed (RemoveXAttr 2105) with well
// formed and hostile values. After every step each entry's stat and both ACL attributes must be
// the model's; after a reload of the store (now and then with "enable_client_acl" switched, as
// a restart with another setting) the stored records too.
//
// The model is the server's design: the ACL attributes are opaque values, kept byte for byte
// whatever they hold; only a creation in a directory with a default ACL reads one. There the
// ACL and the requested mode narrow each other (owner, other, and the mask or else the owning
// group, in the value's order, duplicates included), the umask is not applied, and the entry
// gets the narrowed ACL as its access ACL when it names users or groups; a directory also gets
// the default ACL as it was. An ACL without entries counts as none. A value that cannot be read
// that way (short, of another version, cut inside an entry, an unknown tag, no group class)
// refuses the creation with InternalError and makes nothing. A set-group-id directory gives
// its new entries nothing: the owner, group and set-id bits of a new entry are the request's
// (the client's choice), and SetAttr applies what it is sent without touching an ACL.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/cluster/CapacityPoolType.h"
#include "common/cluster/NodeCapacityPools.h"
#include "common/cluster/OsdCapacityPools.h"
#include "common/cluster/Pool.h"
#include "common/net/message/MkFileMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "common/net/message/OpenCloseMsgs.h"
#include "common/net/message/SetAttrMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "mds/storage/DiskDentryAndFileInode.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/PosixACL.h"
#include "tests/mds/net/handlers/attr/AttrRequests.h"
#include "tests/mds/net/handlers/migrate/CreateMigrateRig.h"
#include "tests/peers/ScriptedPeer.h"

namespace inheritmodel {

using attrrequests::DecodeAcl;
using attrrequests::EncodeAcl;
using attrrequests::Oct;
using testpeers::ClientReply;
using testpeers::PeerAction;
using testpeers::PeerMsg;
using testsupport::FileSeeder;

constexpr uint32_t kLocal = 1;  // the server's node id, owner of every directory here
constexpr uint16_t kTargets[] = {101, 102};
constexpr uint32_t kOwner = 1000;
constexpr uint32_t kGroup = 100;
constexpr int kSteps = 160;
constexpr size_t kMaxEntries = 40;
// The longest value a client's read is answered with (a creation still reads up to 64 KiB).
constexpr size_t kMaxDelivered = 61440;  // per seed; past it the steps change what is there

const char* const kAccess = PosixACL::accessACLXAttrName;
const char* const kDefault = PosixACL::defaultACLXAttrName;

std::string Hex(const std::vector<char>& v) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  const size_t shown = std::min<size_t>(v.size(), 96);
  for (size_t i = 0; i < shown; ++i) {
    s += digits[(static_cast<unsigned char>(v[i]) >> 4) & 0xf];
    s += digits[static_cast<unsigned char>(v[i]) & 0xf];
  }
  if (shown < v.size()) s += "...(" + std::to_string(v.size()) + " bytes)";
  return s.empty() ? "<empty>" : s;
}
struct Folded {
  uint32_t mode = 0;
  std::vector<ACLEntry> acl;
  bool named = false;
};
// The owner and other entries narrowed in turn (each one met narrows the mode further), then the
// group class (the last mask, else the last owning group); only the nine permission bits of the
// mode change and an entry's higher perm bits stay. Nothing when the ACL cannot be folded.
std::optional<Folded> Fold(std::vector<ACLEntry> acl, uint32_t mode) {
  if (acl.empty()) return std::nullopt;
  uint32_t owner = (mode >> 6) & 7, group = (mode >> 3) & 7, other = mode & 7;
  bool named = false;
  int mask = -1, groupObj = -1;
  for (size_t i = 0; i < acl.size(); ++i) {
    ACLEntry& e = acl[i];
    if (e.tag == ACLEntry::kUserObj || e.tag == ACLEntry::kOther) {
      uint32_t& bits = e.tag == ACLEntry::kUserObj ? owner : other;
      e.perm = static_cast<uint16_t>((e.perm & ~7u) | (e.perm & bits));
      bits &= e.perm & 7u;
    } else if (e.tag == ACLEntry::kUser || e.tag == ACLEntry::kGroup) {
      named = true;
    } else if (e.tag == ACLEntry::kGroupObj) {
      groupObj = static_cast<int>(i);
    } else if (e.tag == ACLEntry::kMask) {
      mask = static_cast<int>(i);
    } else {
      return std::nullopt;
    }
  }
  const int cls = mask >= 0 ? mask : groupObj;
  if (cls < 0) return std::nullopt;
  ACLEntry& g = acl[static_cast<size_t>(cls)];
  g.perm = static_cast<uint16_t>((g.perm & ~7u) | (g.perm & group));
  group &= g.perm & 7u;
  return Folded{(mode & ~0777u) | (owner << 6) | (group << 3) | other, std::move(acl), named};
}

// ACL values of every shape a client (or a hostile one) may store.
struct AclPick {
  std::vector<char> value;
  std::string kind;
};
AclPick RandomAcl(std::mt19937& rng) {
  auto perm = [&rng] { return static_cast<uint16_t>(rng() % 8); };
  std::vector<ACLEntry> e{{ACLEntry::kUserObj, perm(), 0}};
  const unsigned users = rng() % 3;
  for (unsigned i = 0; i < users; ++i) e.push_back({ACLEntry::kUser, perm(), 2000 + static_cast<uint32_t>(rng() % 4)});
  e.push_back({ACLEntry::kGroupObj, perm(), 0});
  if (rng() % 3 == 0) e.push_back({ACLEntry::kGroup, perm(), 3000 + static_cast<uint32_t>(rng() % 4)});
  if (e.size() > 2 || rng() % 2) e.push_back({ACLEntry::kMask, perm(), 0});
  e.push_back({ACLEntry::kOther, perm(), 0});
  switch (rng() % 16) {
    case 0: {
      std::vector<char> v = EncodeAcl(e);
      v.resize(rng() % 4);
      return {v, "shorter than its header"};
    }
    case 1:
      return {EncodeAcl(e, std::vector<uint32_t>{0, 1, 3, 0x02000000u, 0xFFFFFFFFu}[rng() % 5]), "another version"};
    case 2: {
      std::vector<char> v = EncodeAcl(e);
      v.resize(v.size() - 1 - rng() % 7);
      return {v, "cut inside an entry"};
    }
    case 3:
      return {EncodeAcl({}), "no entries"};
    case 4:
      e.insert(e.begin() + static_cast<long>(rng() % e.size()),
               {std::vector<uint16_t>{0, 0x40, 0x8000, 0xFFFF}[rng() % 4], 7, 0});
      return {EncodeAcl(e), "an unknown tag"};
    case 5:
      return {EncodeAcl({{ACLEntry::kUser, perm(), 2001}, {ACLEntry::kUserObj, perm(), 0}, {ACLEntry::kOther, perm(), 0}}),
              "no group class"};
    case 6: {
      // A second owner, other and mask entry: each owner and other entry narrows the mode, the
      // last mask stands for the group class.
      std::vector<ACLEntry> d = e;
      d.push_back({ACLEntry::kUserObj, perm(), 0});
      d.push_back({ACLEntry::kMask, perm(), 0});
      d.push_back({ACLEntry::kOther, perm(), 0});
      return {EncodeAcl(d), "duplicate entries"};
    }
    case 7:
      std::reverse(e.begin(), e.end());
      return {EncodeAcl(e), "entries in reverse order"};
    case 8:
      for (ACLEntry& x : e) x.perm = static_cast<uint16_t>(x.perm | 0xFFF8u);
      return {EncodeAcl(e), "perm bits above rwx"};
    case 9: {
      // Many named entries: the value and the access ACL it gives are large, well within what
      // one attribute block of the local file system keeps beside the record.
      std::vector<ACLEntry> m{{ACLEntry::kUserObj, 7, 0}};
      for (uint32_t i = 0; i < 100; ++i) m.push_back({ACLEntry::kUser, perm(), 5000 + i});
      m.push_back({ACLEntry::kGroupObj, 5, 0});
      m.push_back({ACLEntry::kMask, perm(), 0});
      m.push_back({ACLEntry::kOther, perm(), 0});
      return {EncodeAcl(m), "many entries"};
    }
    default:
      return {EncodeAcl(e), e.size() > 4 ? "named entries" : "minimal"};
  }
}

// ---- the model ----

struct Entry {
  std::string what;
  uint32_t type = 0;  // DirEntryType
  std::string parent, name;
  std::string id;  // a directory's own id
  uint32_t mode = 0, uid = 0, gid = 0;
  std::map<std::string, std::vector<char>> acls;
  bool inherited = false;  // its default ACL came from its parent's
  bool dir() const { return type == static_cast<uint32_t>(DirEntryType::kDirectory); }
};

class ModelApp : public migraterig::RigApp {
 public:
  NodeCapacityPools* mds_layers() override { return maps ? &maps->mds_layers : nullptr; }
  NodeStoreServers* mds_nodes() override { return maps ? &maps->mds_nodes : nullptr; }
  bool enable_client_acl() override { return client_acl; }
  bool client_acl = true;
};

// How an entry is asked for.
enum class Road { kMkFile, kWithPattern, kLookupCreate, kMkDir };

struct Make {
  Road road = Road::kMkFile;
  std::string parent, name;
  uint32_t mode = 0, umask = 0, uid = 0, gid = 0;
  bool from_parent = false;  // MkDir 0x80, MkFileWithPattern 0x08
};

class InheritanceModelTest;
using Requests = attrrequests::Requests<InheritanceModelTest, kLocal>;

class InheritanceModelTest : public ::testing::Test, protected Requests {
  friend Requests;

 protected:
  using Requests::Run;  // not the test base's own Run()

  void SetUp() override {
    app_.maps = &maps_;
    maps_.AddNode({NodeType::kOss, migraterig::kOssNode, migraterig::kOssIp, oss_.port(), 0});
    for (uint16_t t : kTargets) maps_.AddTarget({t, migraterig::kOssNode});
    inode_peer_ = std::make_unique<testpeers::ScriptedPeer>([this](const PeerMsg& m) { return MakeLocalDir(m); },
                                                            "127.0.0.1");
    maps_.AddNode({NodeType::kMds, kLocal, "127.0.0.1", inode_peer_->port(), 0});
    maps_.mds_layers.AddIfNotExists(static_cast<uint16_t>(kLocal), CapacityPoolType::kNormal);
    std::map<uint16_t, uint32_t> nodes;
    std::list<uint16_t> normal;
    for (uint16_t t : kTargets) {
      nodes[t] = migraterig::kOssNode;
      normal.push_back(t);
    }
    maps_.pools.GetPool(1)->osd_layers->SyncLayersFromLists({normal, {}, {}, {}}, nodes);

    std::string tmpl = ::testing::TempDir() + "inheritmodel_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(FileSeeder::MakeTrees(dir_), "");
    {
      std::unique_ptr<FileSeeder> seeder = Open();
      ASSERT_NE(seeder, nullptr);
      ASSERT_EQ(seeder->MakeDir({"root", "", ""}), OrvuErr::OK);
      for (const char* id : {"T0", "T1", "T2", "T3", "TX"}) {
        testsupport::DirSeed top{id, "root", std::string("top") + id};
        top.uid = kOwner;
        top.gid = kGroup;
        top.mode = 042775;  // set-group-id: it hands its group to nothing here
        ASSERT_EQ(seeder->MakeDir(top), OrvuErr::OK);
      }
    }
    seeder_ = Open();
    ASSERT_NE(seeder_, nullptr);
    ASSERT_NO_FATAL_FAILURE(Serve());
  }
  void TearDown() override {
    inode_peer_.reset();
    app_.root.reset();
    seeder_.reset();
    app_.store = nullptr;
    app_.kv = nullptr;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  static int Code(const ClientReply& reply) {
    const auto* simple = dynamic_cast<const SimpleIntMsg*>(reply.msg.get());
    if (reply.status != ClientReply::kReply || simple == nullptr) {
      ADD_FAILURE() << "no result reply: " << reply.ToStr() << " " << reply.special_text;
      return -1;
    }
    return static_cast<int>(simple->value());
  }

  EntryInfo EiOf(const Entry& e) { return e.parent.empty() ? DirEi(e.id) : Lookup(e.parent, e.name); }

  // ---- requests ----

  std::pair<OrvuErr, EntryInfo> Create(const Make& k) {
    if (k.road == Road::kMkDir) {
      return MakeDir(k.parent, k.name, k.mode, k.umask, k.uid, k.gid, k.from_parent ? 0x80 : 0);
    }
    if (k.road == Road::kWithPattern) {
      return MakeFile(k.parent, k.name, k.mode, k.umask, k.uid, k.gid, 1,
                      k.from_parent ? MkFileWithPatternMsg::kFlagModeFromParent : 0);
    }
    if (k.road == Road::kLookupCreate) {
      LookupIntentMsg req;
      req.header().compat_flags = kCompatFlagDefault;
      req.intent = LookupIntentMsg::kIntentCreate;
      req.pei = DirEi(k.parent);
      req.name = k.name;
      req.uid = k.uid;
      req.gid = k.gid;
      req.mode = k.mode;
      req.umask = k.umask;
      ClientReply reply = Run(req);
      const auto* resp = reply.As<LookupIntentRespMsg>();
      if (resp == nullptr) {
        ADD_FAILURE() << "no LookupIntent reply: " << reply.ToStr() << " " << reply.special_text;
        return {OrvuErr::InternalError, {}};
      }
      if (!(resp->flags & LookupIntentRespMsg::kCreate)) {
        ADD_FAILURE() << "a create intent without a create result, flags " << resp->flags;
        return {OrvuErr::InternalError, {}};
      }
      return {resp->create_result, resp->ei};
    }
    MkFileMsg req;
    req.header().compat_flags = kCompatFlagDefault;
    req.uid = k.uid;
    req.gid = k.gid;
    req.mode = k.mode;
    req.mask = k.umask;
    req.pei = DirEi(k.parent);
    req.name = k.name;
    ClientReply reply = Run(req);
    const auto* resp = reply.As<MkFileRespMsg>();
    if (resp == nullptr) {
      ADD_FAILURE() << "no MkFile reply: " << reply.ToStr() << " " << reply.special_text;
      return {OrvuErr::InternalError, {}};
    }
    return {resp->result, resp->entry};
  }
  int SetAttr(const EntryInfo& ei, uint32_t mask, uint32_t mode, uint32_t uid, uint32_t gid) {
    SetAttrMsg req;
    req.header().compat_flags = kCompatFlagDefault;
    req.ei = ei;
    req.valid_attrs = mask;
    req.mode = mode;
    req.uid = uid;
    req.gid = gid;
    return Code(Run(req, SetAttrMsg::kFlagNs));
  }
  // ---- the model's side ----

  // What the model says a creation gives: nothing when it is refused (InternalError).
  std::optional<Entry> Expect(const Make& k, const Entry& parent) {
    Entry n;
    n.parent = k.parent;
    n.name = k.name;
    n.type = k.road == Road::kMkDir ? static_cast<uint32_t>(DirEntryType::kDirectory)
                                    : static_cast<uint32_t>(DiskDentryAndFileInode::EntryTypeFromMode(k.mode));
    uint32_t mode = k.mode, umask = k.umask;
    n.uid = k.uid;
    n.gid = k.gid;
    if (k.from_parent) {
      mode = k.road == Road::kMkDir ? parent.mode : (parent.mode & ~0xC000u) | 0x8000u;
      n.uid = parent.uid;
      n.gid = parent.gid;
      umask = 0;
    }
    n.mode = mode;
    if (!app_.client_acl) return n;  // as sent: the umask is the client's business then
    auto dflt = parent.acls.find(kDefault);
    if (dflt == parent.acls.end()) {
      n.mode = mode & ~umask;
      return n;
    }
    std::optional<std::vector<ACLEntry>> decoded = DecodeAcl(dflt->second);
    if (!decoded) return std::nullopt;
    if (decoded->empty()) {
      n.mode = mode & ~umask;
      return n;
    }
    std::optional<Folded> f = Fold(*decoded, mode);
    if (!f) return std::nullopt;
    n.mode = f->mode;
    if (f->named) n.acls[kAccess] = EncodeAcl(f->acl);
    if (n.dir()) {
      n.acls[kDefault] = dflt->second;
      n.inherited = true;
    }
    return n;
  }

  void CheckEntry(const Entry& e, bool afterReload) {
    SCOPED_TRACE(e.what);
    OrvuErr lookErr = OrvuErr::OK;
    const EntryInfo ei = e.parent.empty() ? DirEi(e.id) : Lookup(e.parent, e.name, &lookErr);
    ASSERT_EQ(lookErr, OrvuErr::OK) << "the name is gone";
    EXPECT_EQ(static_cast<uint32_t>(ei.entry_type), e.type) << "the entry's type";
    if (afterReload) {
      // The stored record as the store reads it back, before a stat refreshes anything.
      StatData rec;
      if (e.dir()) {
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
    }
    auto [err, st] = Stat(ei);
    ASSERT_EQ(err, OrvuErr::OK) << OrvuErrToStr(err);
    EXPECT_EQ(Oct(st.mode), Oct(e.mode)) << "mode";
    EXPECT_EQ(st.uid, e.uid) << "uid";
    EXPECT_EQ(st.gid, e.gid) << "gid";
    for (const char* name : {kAccess, kDefault}) {
      auto [gerr, value] = GetXattr(ei, name);
      auto it = e.acls.find(name);
      if (it == e.acls.end()) {
        EXPECT_EQ(gerr, OrvuErr::NoDataAvailable) << name << " " << OrvuErrToStr(gerr) << " " << Hex(value);
      } else if (it->second.size() > kMaxDelivered) {
        // The read is lowered to one byte past the bound: a value that fits it is refused, a
        // longer one does not fit the read.
        EXPECT_EQ(gerr, it->second.size() > kMaxDelivered + 1 ? OrvuErr::NumericalValueOutOfRange
                                                              : OrvuErr::InternalError)
            << name << " of " << it->second.size() << " bytes";
      } else {
        EXPECT_EQ(gerr, OrvuErr::OK) << name << " " << OrvuErrToStr(gerr);
        EXPECT_TRUE(value == it->second) << name << ": " << Hex(value) << " for " << Hex(it->second);
      }
    }
  }
  void CheckAll(const std::vector<Entry>& entries, bool afterReload) {
    for (const Entry& e : entries) {
      CheckEntry(e, afterReload);
      if (HasFailure()) return;
    }
  }

  // Makes the entry and compares the outcome with the model's; the new entry (or nothing). A
  // creation whose ACLs the local file system cannot keep (more than about a block beside the
  // record, on a file system without large attributes) may be refused, but then it leaves no
  // name and no directory inode.
  std::optional<Entry> MakeAndCheck(const Make& k, const Entry& parent, const std::string& what) {
    std::optional<Entry> want = Expect(k, parent);
    auto [err, ei] = Create(k);
    size_t aclBytes = 0;
    if (want) {
      for (const auto& [name, value] : want->acls) aclBytes += value.size();
    }
    auto leftNothing = [&] {
      OrvuErr look = OrvuErr::OK;
      (void)Lookup(k.parent, k.name, &look);
      EXPECT_EQ(look, OrvuErr::DontExist) << "a refused creation leaves no name";
      if (k.road == Road::kMkDir && !ei.entry_id.empty()) {
        EXPECT_EQ(seeder_->RefDir(ei.entry_id, false).dir, nullptr) << "a refused mkdir leaves no inode";
      }
    };
    if (!want) {
      EXPECT_EQ(err, OrvuErr::InternalError) << OrvuErrToStr(err) << " " << log_.Read();
      leftNothing();
      return std::nullopt;
    }
    if (err != OrvuErr::OK && aclBytes > 2048) {
      EXPECT_TRUE(err == OrvuErr::InternalError || err == OrvuErr::NoSpaceLeft ||
                  err == OrvuErr::NumericalValueOutOfRange)
          << OrvuErrToStr(err);
      leftNothing();
      ++tally_["creation refused by the file system"];
      return std::nullopt;
    }
    EXPECT_EQ(err, OrvuErr::OK) << OrvuErrToStr(err) << " " << log_.Read();
    if (err != OrvuErr::OK) return std::nullopt;
    want->what = what;
    if (want->dir()) want->id = ei.entry_id;
    return want;
  }

  void RunSeed(unsigned seed, const std::string& top);

  ModelApp app_;
  testsupport::ClusterMapFixture maps_{kLocal};
  testpeers::TestOss oss_{migraterig::kOssIp};
  std::unique_ptr<testpeers::ScriptedPeer> inode_peer_;
  LogCapture log_{kLogWarn};
  std::string dir_;
  std::unique_ptr<FileSeeder> seeder_;
  std::map<std::string, int> tally_;
};

uint32_t RandomPerm(std::mt19937& rng) {
  static const uint32_t special[] = {0, 0, 0, 04000, 02000, 01000, 06000};
  uint32_t perm = rng() % 01000;
  if (rng() % 3 == 0) perm = std::vector<uint32_t>{0644, 0755, 0600, 0777, 0666, 0700}[rng() % 6];
  return special[rng() % std::size(special)] | perm;
}

void InheritanceModelTest::RunSeed(unsigned seed, const std::string& top) {
  std::mt19937 rng(seed);
  std::vector<Entry> entries;
  {
    Entry t;
    t.what = "top directory";
    t.type = static_cast<uint32_t>(DirEntryType::kDirectory);
    t.parent = "root";
    t.name = "top" + top;
    t.id = top;
    t.mode = 042775;
    t.uid = kOwner;
    t.gid = kGroup;
    entries.push_back(t);
  }
  int made = 0;
  for (int step = 0; step < kSteps; ++step) {
    std::vector<size_t> dirs;
    for (size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].dir()) dirs.push_back(i);
    }
    unsigned op = rng() % 100;
    if (op < 45 && entries.size() >= kMaxEntries) op = 45 + rng() % 55;
    std::string did;
    bool reloaded = false;
    if (op < 45) {
      // A new entry somewhere in the tree, by one of the roads; deeper directories have taken
      // (or not) their parents' default ACLs.
      const size_t pi = dirs[rng() % dirs.size()];
      const Entry parent = entries[pi];
      Make k;
      k.parent = parent.id;
      k.name = "n" + std::to_string(made++);
      k.umask = std::vector<uint32_t>{022, 077, 0, 027, 002, 0777}[rng() % 6];
      k.uid = std::vector<uint32_t>{kOwner, 2001, 0}[rng() % 3];
      k.gid = std::vector<uint32_t>{kGroup, 3001, 0}[rng() % 3];
      const unsigned road = rng() % 8;
      if (road < 3) {
        k.road = Road::kMkDir;
        k.mode = 040000 | RandomPerm(rng);
        k.from_parent = rng() % 4 == 0;
      } else if (road < 5) {
        k.road = Road::kMkFile;
        static const uint32_t types[] = {0100000, 0100000, 0120000, 0010000, 0140000, 0020000, 0060000};
        k.mode = types[rng() % std::size(types)] | RandomPerm(rng);
      } else if (road < 7) {
        k.road = Road::kWithPattern;
        k.mode = 0100000 | RandomPerm(rng);
        k.from_parent = rng() % 3 == 0;
      } else {
        k.road = Road::kLookupCreate;
        k.mode = 0100000 | RandomPerm(rng);
      }
      static const char* roads[] = {"MkFile", "MkFileWithPattern", "LookupIntent create", "MkDir"};
      did = std::string(roads[static_cast<int>(k.road)]) + " " + k.name + " in " + parent.what + " mode " +
            Oct(k.mode) + " umask " + Oct(k.umask) + " uid " + std::to_string(k.uid) + " gid " +
            std::to_string(k.gid) + (k.from_parent ? " from parent" : "") +
            (parent.acls.count(kDefault) ? " default ACL " + Hex(parent.acls.at(kDefault)) : " no default ACL") +
            (app_.client_acl ? "" : " (client ACLs off)");
      SCOPED_TRACE(testing::Message() << "seed " << seed << " step " << step << ": " << did);
      std::optional<Entry> n = MakeAndCheck(k, parent, k.name + " (" + roads[static_cast<int>(k.road)] + ")");
      if (HasFailure()) return;
      if (n) {
        const std::string kind =
            std::string("made ") + (n->dir() ? "directory" : n->type == 3 ? "symlink" : n->type == 2 ? "file" : "special file");
        ++tally_[kind];
        if (!app_.client_acl) ++tally_[kind + " with client ACLs off"];
        if (n->acls.count(kAccess)) ++tally_[kind + " with access ACL"];
        if (app_.client_acl && parent.acls.count(kDefault)) ++tally_[kind + " under a default ACL"];
        if (k.from_parent) ++tally_[kind + " from its parent"];
        if (parent.inherited && n->inherited) ++tally_["default ACL inherited over two levels"];
        entries.push_back(*n);
      } else {
        ++tally_["creation refused by the default ACL"];
      }
    } else if (op < 60) {
      // Mode, owner and group as sent; an ACL is not touched, a set-id bit not cleared.
      Entry& e = entries[rng() % entries.size()];
      uint32_t mask = 1 + rng() % 7;
      Entry wanted = e;
      if (mask & SetAttrMsg::kAttrMode) wanted.mode = (e.mode & 0170000) | RandomPerm(rng);
      if (mask & SetAttrMsg::kAttrUid) wanted.uid = std::vector<uint32_t>{0, kOwner, 2001, 65534}[rng() % 4];
      if (mask & SetAttrMsg::kAttrGid) wanted.gid = std::vector<uint32_t>{0, kGroup, 3001, 65534}[rng() % 4];
      did = "setattr of " + e.what + " mask " + std::to_string(mask) + " mode " + Oct(wanted.mode) + " uid " +
            std::to_string(wanted.uid) + " gid " + std::to_string(wanted.gid);
      SCOPED_TRACE(testing::Message() << "seed " << seed << " step " << step << ": " << did);
      EXPECT_EQ(SetAttr(EiOf(e), mask, wanted.mode, wanted.uid, wanted.gid), 0) << log_.Read();
      if ((e.mode & 06000) && (mask & 6) && !(mask & 1)) ++tally_["owner change keeps set-id bits"];
      if ((mask & 1) && e.acls.count(kAccess)) ++tally_["chmod leaves the access ACL"];
      e = wanted;
    } else if (op < 84) {
      // An ACL value stored as it is, whatever it holds.
      Entry& e = dirs.size() > 1 && rng() % 2 ? entries[dirs[rng() % dirs.size()]] : entries[rng() % entries.size()];
      const std::string name = e.dir() && rng() % 3 ? kDefault : kAccess;
      const AclPick acl = RandomAcl(rng);
      did = "set " + name + " (" + acl.kind + ") on " + e.what;
      SCOPED_TRACE(testing::Message() << "seed " << seed << " step " << step << ": " << did);
      EXPECT_EQ(SetXattr(EiOf(e), name, acl.value), 0) << log_.Read();
      e.acls[name] = acl.value;
      if (name == kDefault) e.inherited = false;
      ++tally_["stored an ACL: " + acl.kind];
    } else if (op < 94) {
      Entry& e = entries[rng() % entries.size()];
      const std::string name = rng() % 2 ? kAccess : kDefault;
      const bool present = e.acls.count(name) != 0;
      did = "remove " + name + " of " + e.what + (present ? "" : " (missing)");
      SCOPED_TRACE(testing::Message() << "seed " << seed << " step " << step << ": " << did);
      EXPECT_EQ(RemoveXattr(EiOf(e), name), present ? 0 : static_cast<int>(OrvuErr::NoDataAvailable));
      e.acls.erase(name);
      if (name == kDefault) e.inherited = false;
      ++tally_[present ? "removed an ACL" : "removal of a missing ACL"];
    } else {
      // A restart, now and then with the other "enable_client_acl".
      const bool flip = rng() % 3 == 0;
      did = std::string("reload") + (flip ? " switching client ACLs" : "");
      SCOPED_TRACE(testing::Message() << "seed " << seed << " step " << step << ": " << did);
      ASSERT_NO_FATAL_FAILURE(Reload());
      if (flip) app_.client_acl = !app_.client_acl;
      reloaded = true;
      ++tally_["reload"];
    }
    SCOPED_TRACE(testing::Message() << "seed " << seed << " after step " << step << ": " << did);
    CheckAll(entries, reloaded);
    if (HasFailure()) return;
  }
  SCOPED_TRACE(testing::Message() << "seed " << seed << " after the final reload");
  ASSERT_NO_FATAL_FAILURE(Reload());
  CheckAll(entries, true);
}

TEST_F(InheritanceModelTest, ModesOwnersAndAclsFollowTheModelOverRandomSteps) {
  const unsigned seeds[] = {11, 12, 13, 14};
  const char* tops[] = {"T0", "T1", "T2", "T3"};
  for (size_t s = 0; s < std::size(seeds); ++s) {
    SCOPED_TRACE("seed " + std::to_string(seeds[s]));
    app_.client_acl = true;
    RunSeed(seeds[s], tops[s]);
    if (HasFailure()) return;
  }
  std::string summary;
  for (const auto& [kind, n] : tally_) summary += "  " + kind + ": " + std::to_string(n) + "\n";
  std::printf("steps by kind:\n%s", summary.c_str());
  for (const char* kind :
       {"made file", "made symlink", "made special file", "made directory", "made file with access ACL",
        "made directory with access ACL", "made symlink under a default ACL", "made directory from its parent",
        "made file from its parent", "made file with client ACLs off", "default ACL inherited over two levels",
        "creation refused by the default ACL", "owner change keeps set-id bits", "chmod leaves the access ACL",
        "stored an ACL: duplicate entries", "stored an ACL: an unknown tag", "stored an ACL: many entries",
        "removed an ACL", "reload"}) {
    EXPECT_GT(tally_[kind], 0) << kind << "\n" << summary;
  }
}

// ---- hostile ACL values, one at a time ----

// Each value is stored byte for byte on a directory (as its default ACL) and on a file (as its
// access ACL), or, where the local file system cannot keep it, refused with a clear error and
// the value before kept; stat answers as before; a file and a directory made under it either
// follow the fold or are refused with InternalError and leave no name; a reload reads it all
// back and the entries stay usable: the value can be replaced and removed.
TEST_F(InheritanceModelTest, HostileAclValuesAreKeptAsTheyAreAndOnlyRefuseCreations) {
  std::vector<ACLEntry> plain{{ACLEntry::kUserObj, 7, 0}, {ACLEntry::kGroupObj, 5, 0}, {ACLEntry::kOther, 5, 0}};
  auto many = [](size_t n) {
    std::vector<ACLEntry> e{{ACLEntry::kUserObj, 7, 0}};
    for (uint32_t i = 0; e.size() + 3 < n; ++i) e.push_back({ACLEntry::kUser, 6, 7000 + i});
    e.push_back({ACLEntry::kGroupObj, 5, 0});
    e.push_back({ACLEntry::kMask, 7, 0});
    e.push_back({ACLEntry::kOther, 4, 0});
    return EncodeAcl(e);
  };
  std::vector<char> cutEntry = EncodeAcl(plain);
  cutEntry.resize(cutEntry.size() - 3);
  std::vector<char> longTail = EncodeAcl(plain);
  longTail.resize(longTail.size() + 7, '\x01');
  std::vector<char> zeros(4 + 8 * 3, '\0');
  zeros[0] = 2;
  struct Case {
    const char* what;
    std::vector<char> value;
  };
  const std::vector<Case> cases = {
      {"empty value", {}},
      {"one byte", {'\x02'}},
      {"three bytes of the header", {'\x02', '\0', '\0'}},
      {"version 1", EncodeAcl(plain, 1)},
      {"version 0xFFFFFFFF", EncodeAcl(plain, 0xFFFFFFFFu)},
      {"version 2 in big-endian", EncodeAcl(plain, 0x02000000u)},
      {"last entry cut short", cutEntry},
      {"seven bytes past the last entry", longTail},
      {"header only", EncodeAcl({})},
      {"entries of zeros (tag 0)", zeros},
      {"unknown tag 0x40", EncodeAcl({{ACLEntry::kUserObj, 7, 0}, {0x40, 7, 0}, {ACLEntry::kGroupObj, 5, 0}})},
      {"tag 0xFFFF", EncodeAcl({{0xFFFF, 0xFFFF, 0xFFFFFFFFu}, {ACLEntry::kGroupObj, 5, 0}})},
      {"named user only", EncodeAcl({{ACLEntry::kUser, 7, 2001}})},
      {"no mask, no owning group", EncodeAcl({{ACLEntry::kUserObj, 7, 0}, {ACLEntry::kOther, 7, 0}})},
      {"two owner entries", EncodeAcl({{ACLEntry::kUserObj, 7, 0},
                                       {ACLEntry::kGroupObj, 7, 0},
                                       {ACLEntry::kUserObj, 4, 0},
                                       {ACLEntry::kOther, 7, 0}})},
      {"two masks, the last wins", EncodeAcl({{ACLEntry::kUserObj, 7, 0},
                                              {ACLEntry::kMask, 1, 0},
                                              {ACLEntry::kGroup, 7, 3001},
                                              {ACLEntry::kGroupObj, 7, 0},
                                              {ACLEntry::kMask, 6, 0},
                                              {ACLEntry::kOther, 7, 0}})},
      {"duplicate named user", EncodeAcl({{ACLEntry::kUserObj, 7, 0},
                                          {ACLEntry::kUser, 7, 2001},
                                          {ACLEntry::kUser, 1, 2001},
                                          {ACLEntry::kGroupObj, 5, 0},
                                          {ACLEntry::kMask, 7, 0},
                                          {ACLEntry::kOther, 0, 0}})},
      {"reverse order", EncodeAcl({{ACLEntry::kOther, 1, 0},
                                   {ACLEntry::kMask, 3, 0},
                                   {ACLEntry::kGroup, 7, 3001},
                                   {ACLEntry::kGroupObj, 7, 0},
                                   {ACLEntry::kUser, 7, 2001},
                                   {ACLEntry::kUserObj, 5, 0}})},
      {"perm bits above rwx", EncodeAcl({{ACLEntry::kUserObj, 0xFFFF, 0xDEAD},
                                         {ACLEntry::kGroupObj, 0x8005, 0xBEEF},
                                         {ACLEntry::kOther, 0x7ff8, 0}})},
      {"500 entries", many(500)},
      {"8191 entries: 65532 bytes", many(8191)},
      {"65536 bytes", std::vector<char>(65536, '\x02')},
      {"65537 bytes", std::vector<char>(65537, '\x02')},
      {"1 MiB", std::vector<char>(1 << 20, '\x02')},
  };

  const EntryInfo dirEi = DirEi("TX");
  Entry dir;
  dir.what = "directory";
  dir.type = static_cast<uint32_t>(DirEntryType::kDirectory);
  dir.parent = "root";
  dir.name = "topTX";
  dir.id = "TX";
  dir.mode = 042775;
  dir.uid = kOwner;
  dir.gid = kGroup;
  // A file beside the directory, under no default ACL, to carry the values as its access ACL.
  Make fileMake{Road::kMkFile, "T0", "carrier", 0100640, 0, kOwner, kGroup, false};
  Entry top0 = dir;
  top0.id = "T0";
  top0.name = "topT0";
  std::optional<Entry> file = MakeAndCheck(fileMake, top0, "carrier file");
  ASSERT_TRUE(file.has_value());
  std::vector<Entry> made;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The values before: a well-formed one on each.
    const std::vector<char> before = EncodeAcl(plain);
    ASSERT_EQ(SetXattr(dirEi, kDefault, before), 0);
    ASSERT_EQ(SetXattr(EiOf(*file), kAccess, before), 0);
    dir.acls[kDefault] = before;
    file->acls[kAccess] = before;

    // A value the local file system cannot keep beside what the holder already carries (the
    // kernel takes no value above 64 KiB; a file system without large attributes keeps about a
    // block) is refused with the error that says so; any smaller one is kept.
    auto stored = [&](int rc, Entry& holder, const char* name) {
      if (c.value.size() > 65536) {
        EXPECT_EQ(rc, static_cast<int>(OrvuErr::NumericalValueOutOfRange)) << name << " " << log_.Read();
      } else if (c.value.size() <= 2048) {
        EXPECT_EQ(rc, 0) << name << " " << log_.Read();
      } else {
        EXPECT_TRUE(rc == 0 || rc == static_cast<int>(OrvuErr::NoSpaceLeft) ||
                    rc == static_cast<int>(OrvuErr::NumericalValueOutOfRange))
            << name << " " << rc << " " << log_.Read();
      }
      if (rc == 0) {
        holder.acls[name] = c.value;
        ++tally_["kept"];
      } else {
        ++tally_["refused by the file system"];
      }
    };
    stored(SetXattr(dirEi, kDefault, c.value), dir, kDefault);
    stored(SetXattr(EiOf(*file), kAccess, c.value), *file, kAccess);
    CheckEntry(dir, false);
    CheckEntry(*file, false);
    ASSERT_FALSE(HasFailure());

    // What is made under it.
    for (Road road : {Road::kMkFile, Road::kMkDir}) {
      Make k{road, "TX", "h" + std::to_string(n++), road == Road::kMkDir ? 040777u : 0100666u, 022, 2001, 3001,
             false};
      std::optional<Entry> e = MakeAndCheck(k, dir, k.name);
      if (e) {
        CheckEntry(*e, false);
        made.push_back(*e);
      }
      ASSERT_FALSE(HasFailure()) << (road == Road::kMkDir ? "mkdir" : "create");
    }
  }
  std::printf("values kept: %d, refused by the file system: %d, creations refused by it: %d\n", tally_["kept"],
              tally_["refused by the file system"], tally_["creation refused by the file system"]);
  ASSERT_NO_FATAL_FAILURE(Reload());
  CheckEntry(dir, true);
  CheckEntry(*file, true);
  CheckAll(made, true);
  // Still usable: the values go.
  EXPECT_EQ(RemoveXattr(dirEi, kDefault), 0);
  EXPECT_EQ(RemoveXattr(EiOf(*file), kAccess), 0);
  dir.acls.clear();
  file->acls.clear();
  EXPECT_EQ(SetAttr(EiOf(*file), SetAttrMsg::kAttrMode, 0100600, 0, 0), 0);
  file->mode = 0100600;
  CheckEntry(dir, false);
  CheckEntry(*file, false);
}

// A table of fixed creations under fixed default ACLs, the cases a reader checks by hand.
TEST_F(InheritanceModelTest, FixedCreationsUnderDefaultAcls) {
  const std::vector<ACLEntry> named{{ACLEntry::kUserObj, 7, 0}, {ACLEntry::kUser, 5, 2001},
                                    {ACLEntry::kGroupObj, 5, 0}, {ACLEntry::kMask, 7, 0},
                                    {ACLEntry::kOther, 5, 0}};
  const std::vector<ACLEntry> minimal{{ACLEntry::kUserObj, 6, 0}, {ACLEntry::kGroupObj, 4, 0},
                                      {ACLEntry::kOther, 0, 0}};
  struct Case {
    const char* what;
    std::optional<std::vector<ACLEntry>> dflt;
    Make make;
    bool client_acl;
    uint32_t mode;         // the new entry's
    bool access;           // it gets an access ACL
    uint32_t uid, gid;
  };
  const std::vector<Case> cases = {
      {"file, no default ACL: the umask", std::nullopt, {Road::kMkFile, "T1", "a", 0100666, 022, 5, 6}, true,
       0100644, false, 5, 6},
      {"file, client ACLs off: the mode as sent", std::nullopt, {Road::kMkFile, "T1", "b", 0100666, 022, 5, 6},
       false, 0100666, false, 5, 6},
      {"directory, client ACLs off: the mode as sent", std::nullopt, {Road::kMkDir, "T1", "c", 040777, 077, 5, 6},
       false, 040777, false, 5, 6},
      {"file under a named ACL: the ACL, not the umask", named, {Road::kMkFile, "T2", "d", 0100666, 077, 5, 6}, true,
       0100664, true, 5, 6},
      {"create intent under a named ACL", named, {Road::kLookupCreate, "T2", "e", 0100640, 077, 5, 6}, true,
       0100640, true, 5, 6},
      {"directory under a named ACL, set-gid asked", named, {Road::kMkDir, "T2", "f", 042777, 077, 5, 6}, true,
       042775, true, 5, 6},
      {"symlink under a minimal ACL", minimal, {Road::kMkFile, "T3", "g", 0120777, 022, 5, 6}, true, 0120640, false,
       5, 6},
      {"FIFO under a minimal ACL", minimal, {Road::kMkFile, "T3", "h", 0010666, 0, 5, 6}, true, 0010640, false, 5,
       6},
      // The set-group-id top directory (042775, uid 1000, gid 100) gives its mode and owner.
      {"directory from its parent", std::nullopt, {Road::kMkDir, "T1", "i", 040700, 077, 5, 6, true}, true, 042775,
       false, kOwner, kGroup},
      {"file from its parent", std::nullopt, {Road::kWithPattern, "T1", "j", 0100600, 077, 5, 6, true}, true,
       0102775, false, kOwner, kGroup},
      {"file from its parent under a minimal ACL", minimal, {Road::kWithPattern, "T3", "k", 0100600, 077, 5, 6, true},
       true, 0102640, false, kOwner, kGroup},
  };
  std::map<std::string, Entry> parents;
  for (const char* id : {"T1", "T2", "T3"}) {
    Entry p;
    p.what = id;
    p.type = static_cast<uint32_t>(DirEntryType::kDirectory);
    p.parent = "root";
    p.name = std::string("top") + id;
    p.id = id;
    p.mode = 042775;
    p.uid = kOwner;
    p.gid = kGroup;
    parents[id] = p;
  }
  std::vector<Entry> made;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Entry& p = parents[c.make.parent];
    if (c.dflt && !p.acls.count(kDefault)) {
      p.acls[kDefault] = EncodeAcl(*c.dflt);
      ASSERT_EQ(SetXattr(DirEi(p.id), kDefault, p.acls[kDefault]), 0);
    }
    app_.client_acl = c.client_acl;
    std::optional<Entry> e = MakeAndCheck(c.make, p, c.what);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(Oct(e->mode), Oct(c.mode)) << "the model's own mode";
    EXPECT_EQ(e->acls.count(kAccess) != 0, c.access) << "the model's own access ACL";
    EXPECT_EQ(e->uid, c.uid);
    EXPECT_EQ(e->gid, c.gid);
    CheckEntry(*e, false);
    made.push_back(*e);
  }
  app_.client_acl = true;
  ASSERT_NO_FATAL_FAILURE(Reload());
  CheckAll(made, true);
}

}  // namespace inheritmodel

namespace inheritmodel {

// Modes whose type bits are not the entry's, as a hostile client may send them to SetAttr and
// MkDir: the server keeps the mode it is sent (the type is the name's, not the mode's), and the
// entry stays readable, also after a reload, and can be set right again.
TEST_F(InheritanceModelTest, ForeignTypeBitsInAModeLeaveTheEntryUsable) {
  Entry top;
  top.what = "top";
  top.type = static_cast<uint32_t>(DirEntryType::kDirectory);
  top.parent = "root";
  top.name = "topT1";
  top.id = "T1";
  top.mode = 042775;
  top.uid = kOwner;
  top.gid = kGroup;
  std::optional<Entry> f = MakeAndCheck({Road::kMkFile, "T1", "f", 0100644, 0, 5, 6}, top, "file");
  std::optional<Entry> d = MakeAndCheck({Road::kMkDir, "T1", "d", 040755, 0, 5, 6}, top, "directory");
  ASSERT_TRUE(f && d);
  struct Case {
    const char* what;
    bool dir;
    uint32_t mode;
  };
  const Case cases[] = {
      {"file as a directory", false, 040755},   {"file without type bits", false, 0644},
      {"file as a symlink", false, 0120777},    {"directory as a file", true, 0100644},
      {"directory without type bits", true, 0755}, {"directory as a socket", true, 0140755},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Entry& e = c.dir ? *d : *f;
    const int rc = SetAttr(EiOf(e), SetAttrMsg::kAttrMode, c.mode, 0, 0);
    EXPECT_EQ(rc, 0);
    e.mode = c.mode;
    CheckEntry(e, false);
    ASSERT_NO_FATAL_FAILURE(Reload());
    CheckEntry(e, true);
    if (c.dir) {
      std::optional<Entry> in = MakeAndCheck({Road::kMkFile, d->id, std::string("in") + std::to_string(&c - cases),
                                              0100644, 0, 5, 6},
                                             *d, "file in it");
      EXPECT_TRUE(in.has_value());
    }
    const uint32_t back = c.dir ? 040755 : 0100644;
    EXPECT_EQ(SetAttr(EiOf(e), SetAttrMsg::kAttrMode, back, 0, 0), 0);
    e.mode = back;
    CheckEntry(e, false);
    ASSERT_FALSE(HasFailure());
  }
  // A directory asked for with the mode of another type.
  for (uint32_t mode : {0100755u, 0755u, 0120777u}) {
    SCOPED_TRACE(Oct(mode));
    Make k{Road::kMkDir, "T1", "m" + Oct(mode), mode, 0, 5, 6};
    auto [err, ei] = Create(k);
    ASSERT_EQ(err, OrvuErr::OK) << OrvuErrToStr(err);
    Entry m;
    m.what = "directory made with mode " + Oct(mode);
    m.type = static_cast<uint32_t>(DirEntryType::kDirectory);
    m.parent = "T1";
    m.name = k.name;
    m.id = ei.entry_id;
    m.mode = mode;
    m.uid = 5;
    m.gid = 6;
    CheckEntry(m, false);
    ASSERT_NO_FATAL_FAILURE(Reload());
    CheckEntry(m, true);
    std::optional<Entry> in = MakeAndCheck({Road::kMkFile, m.id, "in", 0100644, 0, 5, 6}, m, "file in it");
    EXPECT_TRUE(in.has_value());
  }
}

}  // namespace inheritmodel

namespace inheritmodel {

// The access ACL a file takes at its creation stays the file's when a second name moves its
// inode out of its dentry (a link from another directory), when the first name goes, and over
// a reload: every name reads the same ACL, and a change through one is seen through the other.
TEST_F(InheritanceModelTest, AnInheritedAccessAclFollowsTheInodeToItsOtherNames) {
  const std::vector<ACLEntry> named{{ACLEntry::kUserObj, 7, 0}, {ACLEntry::kUser, 5, 2001},
                                    {ACLEntry::kGroupObj, 5, 0}, {ACLEntry::kMask, 7, 0},
                                    {ACLEntry::kOther, 5, 0}};
  Entry p;
  p.what = "T2";
  p.type = static_cast<uint32_t>(DirEntryType::kDirectory);
  p.parent = "root";
  p.name = "topT2";
  p.id = "T2";
  p.mode = 042775;
  p.uid = kOwner;
  p.gid = kGroup;
  p.acls[kDefault] = EncodeAcl(named);
  ASSERT_EQ(SetXattr(DirEi("T2"), kDefault, p.acls[kDefault]), 0);
  std::optional<Entry> f = MakeAndCheck({Road::kMkFile, "T2", "f", 0100666, 022, 5, 6}, p, "file");
  ASSERT_TRUE(f.has_value());
  ASSERT_TRUE(f->acls.count(kAccess)) << "the ACL names a user";
  ASSERT_TRUE(Lookup("T2", "f").IsInlined());

  ASSERT_EQ(Link("T2", "f", "T3", "g"), 0) << log_.Read();
  EXPECT_FALSE(Lookup("T2", "f").IsInlined()) << "a name in another directory moves the inode out";
  Entry g = *f;
  g.what = "the second name";
  g.parent = "T3";
  g.name = "g";
  CheckEntry(*f, false);
  CheckEntry(g, false);
  ASSERT_NO_FATAL_FAILURE(Reload());
  CheckEntry(*f, true);
  CheckEntry(g, true);

  // Changed through the second name, read through the first.
  std::vector<ACLEntry> narrowed = named;
  narrowed[1].perm = 4;
  ASSERT_EQ(SetXattr(EiOf(g), kAccess, EncodeAcl(narrowed)), 0);
  f->acls[kAccess] = g.acls[kAccess] = EncodeAcl(narrowed);
  CheckEntry(*f, false);
  CheckEntry(g, false);

  ASSERT_EQ(Unlink("T2", "f"), 0) << log_.Read();
  CheckEntry(g, false);
  ASSERT_NO_FATAL_FAILURE(Reload());
  CheckEntry(g, true);
}

}  // namespace inheritmodel
