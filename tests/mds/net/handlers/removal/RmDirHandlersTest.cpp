// The directory removal (2003), the inode removal on its owner (2039) and the secondary's copy of
// the redo log (1180) through the server's own acceptor, listener and factory
// (tests/mds/net/MirrorRig.h) over a real metadata store and database: local node 3 in mirror
// group 1 with its scripted buddy 4, a client at 10.250.0.1, and a scripted owner of remote
// directory inodes (node 9). Runs only inside the test network namespace.
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "common/net/message/RmLocalDirMsg.h"
#include "common/net/message/SyncRedoLogMsg.h"
#include "common/net/message/UnlinkFileMsg.h"
#include "mds/kv/EncodeIntoNewBuffer.h"
#include "mds/kv/RedoRmDirEntry.h"
#include "mds/kv/StoreIntent.h"
#include "mds/net/handlers/create/LinkFarTk.h"
#include "mds/net/handlers/removal/RmDirMsgEx.h"
#include "mds/net/handlers/rename/DirMoveIntent.h"
#include "mds/storage/StoreSys.h"
#include "tests/mds/net/MirrorRig.h"
#include "tests/mds/storage/MetaStoreTestUtil.h"

namespace {

using mirrorrig::Reply;
using testpeers::PeerAction;
using testpeers::PeerMsg;
using testpeers::ScriptedPeer;

constexpr uint32_t kClientId = 77;
constexpr uint32_t kOwnerId = 9;

bool InNetns() {
  const char* in = std::getenv("ORVU_IN_NETNS");
  return in != nullptr && std::strcmp(in, "1") == 0;
}

template <class M>
std::unique_ptr<M> Decoded(const std::vector<char>& bytes) {
  NetMessageFactory factory;
  std::unique_ptr<NetMessage> msg = factory.CreateMessage(bytes.data(), bytes.size());
  if (!msg || !dynamic_cast<M*>(msg.get())) return nullptr;
  return std::unique_ptr<M>(dynamic_cast<M*>(msg.release()));
}

std::string RecordValue(const std::string& peid, const std::string& eid, const std::string& dir, bool mirrored) {
  RedoRmDirEntry e;
  e.peid = peid;
  e.eid = eid;
  e.dir = dir;
  e.mirrored = mirrored;
  e.insert_time = 1700000000;
  auto [buf, len] = EncodeIntoNewBuffer(e, CallContext{"test", eid});
  return std::string(buf.get(), static_cast<size_t>(len));
}

int32_t Counter(const std::string& v) {
  int32_t out = 0;
  if (v.size() == sizeof(out)) memcpy(&out, v.data(), sizeof(out));
  return out;
}

class RmDirHandlersTest : public storetest::MetaStoreTest {
 protected:
  void SetUp() override {
    if (!InNetns()) GTEST_SKIP() << "needs the test network namespace";
    MetaStoreTest::SetUp();
    app_.node_id = 3;
    app_.group_id = 1;
    rig_ = std::make_unique<mirrorrig::Rig>();
    rig_->app.store_app = &app_;
    rig_->app.cfg.enable_redo_log.value = true;
    rig_->script.answer = [this](const PeerMsg& m) {
      if (m.header.msg_type == SyncRedoLogMsg::kMsgType) {
        buddy_types_.push_back(m.header.msg_type);
        return PeerAction::Reply(SyncRedoLogRespMsg(buddy_redo_result_.load()));
      }
      if (m.header.msg_type == RmDirMsg::kMsgType) {
        buddy_types_.push_back(m.header.msg_type);
        return PeerAction::Reply(RmDirRespMsg(0));
      }
      return PeerAction::None();
    };
    client_ = rig_->Connect(false, NodeType::kClient, kClientId);
  }
  void TearDown() override {
    if (!rig_) return;
    RmDirMsgEx::after_record_hook = nullptr;
    storesys::SetFaultHook(nullptr);
    client_.reset();
    owner_.reset();
    rig_.reset();
    Thread::SetCurrentApp(&app_);
    MetaStoreTest::TearDown();
  }

  static EntryInfo Parent(const std::string& id, bool mirrored) {
    return mirrored ? EntryInfo(1, "root", id, "p", DirEntryType::kDirectory, EntryInfo::kFlagMirrored)
                    : EntryInfo(3, "root", id, "p", DirEntryType::kDirectory, 0);
  }
  static std::unique_ptr<RmDirMsg> Req(const EntryInfo& pei, const std::string& name, uint16_t features = 0) {
    auto req = std::make_unique<RmDirMsg>();
    req->header().compat_flags = kCompatFlagDefault;
    req->pei = pei;
    req->name = name;
    req->AddFeatureFlag(features | RmDirMsg::kFlagFileEvent);
    req->fe.path = "/p/" + name;
    return req;
  }
  int Call(const NetMessage& msg, StandardSocket* sock = nullptr) {
    Reply r = rig_->Call(sock ? sock : client_.get(), msg);
    return r.msg ? static_cast<int>(r.code()) : -1;
  }
  std::string Since(size_t mark) { return log_.Read().substr(mark); }
  // Subdirectory name of parent with entry id id; its inode here (owner: this node or group 1)
  // unless owner says otherwise.
  std::shared_ptr<DirInode> SubDir(std::shared_ptr<DirInode>& parent, const std::string& name, const std::string& id,
                                   uint32_t owner = 0, uint64_t project = 0) {
    const bool mirrored = parent->IsMirrored();
    if (owner == 0) owner = mirrored ? 1 : 3;
    std::shared_ptr<DirInode> dir;
    if (owner == (mirrored ? 1u : 3u)) dir = NewDir(id, storetest::DirSpec{.mirrored = mirrored, .project_id = project});
    Dentry d(DirEntryType::kDirectory, name, id, owner);
    if (mirrored) d.set_feature_flags(d.feature_flags() | DiskDentry::kFlagMirrored);
    EXPECT_EQ(parent->CreateDentry(d, "/p/" + name, false), OrvuErr::OK);
    return dir;
  }
  static uint32_t Subdirs(DirInode& dir) {
    std::shared_lock lock(dir.lock());
    return dir.disk_inode().nr_subdirs;
  }
  bool HasName(std::shared_ptr<DirInode>& dir, const std::string& name) { return dir->GetDentry(name).first == OrvuErr::OK; }
  bool Loadable(const std::string& id, bool mirrored) { return store_->RefDir(id, mirrored, false, false).dir != nullptr; }
  std::vector<std::string> Records() { return Keys(kv::kCfRedoLog, "rmdir"); }
  // A scripted owner of directory inodes, node 9 at 127.0.0.1, answering 2039 with result.
  void Owner(uint32_t result) {
    owner_result_ = result;
    owner_ = std::make_unique<ScriptedPeer>(
        [this](const PeerMsg& m) {
          if (m.header.msg_type != RmLocalDirMsg::kMsgType) return PeerAction::None();
          return PeerAction::Reply(RmLocalDirRespMsg(owner_result_.load()));
        },
        "127.0.0.1");
    std::list<NicAddress> lo(rig_->app.local_nics->begin(), rig_->app.local_nics->end());
    auto node = std::make_shared<Node>("mds-o", kOwnerId, 0, owner_->port(), lo, nullptr);
    node->SetVersion(1, "7.3.0.0.B.R");
    rig_->app.mds.AddNode(node);
  }
  std::vector<PeerMsg> OwnerGot() {
    std::vector<PeerMsg> out;
    for (PeerMsg& m : owner_->received()) {
      if (m.header.msg_type == RmLocalDirMsg::kMsgType) out.push_back(std::move(m));
    }
    return out;
  }
  std::unique_ptr<SyncRedoLogMsg> Sync(int32_t op, const std::string& key, const std::string& val,
                                       uint16_t features = 0) {
    auto m = std::make_unique<SyncRedoLogMsg>();
    m->header().compat_flags = kCompatFlagDefault;
    m->op = op;
    m->key = key;
    m->val = val;
    m->set_feature_flags(features);
    return m;
  }
  std::unique_ptr<RmLocalDirMsg> Local(const std::string& id, uint16_t features = 0) {
    auto m = std::make_unique<RmLocalDirMsg>();
    m->header().compat_flags = kCompatFlagDefault;
    m->set_user_id(0xFFFFFFFF);
    m->ei = EntryInfo(3, "P-1", id, "sub", DirEntryType::kDirectory, 0);
    m->client = kClientId;
    m->set_feature_flags(features);
    m->opaque_value = 5;
    m->tiering = 7;
    return m;
  }

  std::unique_ptr<mirrorrig::Rig> rig_;
  std::unique_ptr<StandardSocket> client_;
  std::unique_ptr<ScriptedPeer> owner_;
  std::atomic<uint32_t> owner_result_{0};
  std::atomic<uint32_t> buddy_redo_result_{0};
  std::vector<uint16_t> buddy_types_;
};

// An empty local subdirectory: the record is there while the removal runs and gone afterwards;
// dentry, dentries directory and inode go, the parent counts one subdirectory less.
TEST_F(RmDirHandlersTest, LocalEmptyDirectoryGoesBetweenItsRecordAndItsDeletion) {
  std::shared_ptr<DirInode> parent = NewDir("P-1");
  SubDir(parent, "sub", "D-1");
  ASSERT_EQ(Subdirs(*parent), 1u);
  // What the record said, and whether the directory was still there, when the hook held the
  // removal between record and removal.
  std::vector<std::string> held;
  RedoRmDirEntry entry;
  bool parsed = false;
  bool loadable_then = false;
  RmDirMsgEx::after_record_hook = [&](const std::string& key) {
    held.push_back(key);
    if (held.size() > 1) return;
    parsed = MetaKV::ParseRedoLogRmDirValue(Value(kv::kCfRedoLog, key), entry);
    loadable_then = Loadable("D-1", false);
  };
  const std::string dentries = PersistFS::CalcDirDentriesPath("D-1", false);
  ASSERT_TRUE(Exists(dentries));
  EXPECT_EQ(Call(*Req(Parent("P-1", false), "sub")), 0);
  ASSERT_EQ(held, std::vector<std::string>{"rmdir:P-1:D-1"});
  ASSERT_TRUE(parsed);
  EXPECT_EQ(entry.peid, "P-1");
  EXPECT_EQ(entry.eid, "D-1");
  EXPECT_EQ(entry.dir, "sub");
  EXPECT_EQ(entry.dir_path, "/p/sub");
  EXPECT_FALSE(entry.mirrored);
  EXPECT_TRUE(loadable_then) << "the record comes before the removal";
  EXPECT_FALSE(HasName(parent, "sub"));
  EXPECT_FALSE(Loadable("D-1", false));
  EXPECT_FALSE(Exists(dentries));
  EXPECT_FALSE(Exists(PersistFS::CalcInodePath("D-1", false)));
  EXPECT_EQ(Subdirs(*parent), 0u);
  EXPECT_TRUE(Records().empty());

  // Names refused before any record; a file's name and a missing name find no directory.
  NewFile(parent, "file");
  struct Case {
    std::string name;
    OrvuErr result;
  } cases[] = {{"", OrvuErr::InvalidArgument},        {"..", OrvuErr::InvalidArgument},
               {"a/b", OrvuErr::InvalidArgument},     {std::string(256, 'n'), OrvuErr::NameTooLong},
               {"file", OrvuErr::DontExist},          {"gone", OrvuErr::DontExist}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.size());
    EXPECT_EQ(Call(*Req(Parent("P-1", false), c.name)), static_cast<int>(c.result));
  }
  EXPECT_EQ(held.size(), 1u);
  EXPECT_TRUE(HasName(parent, "file"));

  // Not empty: 13, the directory stays, and so does no record.
  std::shared_ptr<DirInode> full = SubDir(parent, "full", "D-2");
  NewFile(full, "inside");
  EXPECT_EQ(Call(*Req(Parent("P-1", false), "full")), static_cast<int>(OrvuErr::NotEmpty));
  EXPECT_EQ(held.size(), 2u);
  EXPECT_TRUE(HasName(parent, "full"));
  EXPECT_TRUE(Loadable("D-2", false));
  EXPECT_TRUE(Records().empty());

  // Without the redo log no record at all.
  rig_->app.cfg.enable_redo_log.value = false;
  SubDir(parent, "quiet", "D-3");
  EXPECT_EQ(Call(*Req(Parent("P-1", false), "quiet")), 0);
  EXPECT_EQ(held.size(), 2u);
  EXPECT_FALSE(HasName(parent, "quiet"));
}

// A directory of a project: one directory less in "<pid>:d", or with bit 0x8 every quota record
// of the project; with bit 0x10 the tiering id's S3 statistics.
TEST_F(RmDirHandlersTest, LocalRemovalSettlesQuotaAndStatistics) {
  std::shared_ptr<DirInode> parent = NewDir("P-1");
  SubDir(parent, "counted", "D-1", 0, 5);
  SubDir(parent, "dropped", "D-2", 0, 6);
  ASSERT_EQ(kv_->Put(kv::kCfProjectQuota, "6:d", std::string("\x02\0\0\0", 4)), OrvuErr::OK);
  ASSERT_EQ(kv_->Put(kv::kCfProjectQuota, "6:f", std::string("\x03\0\0\0", 4)), OrvuErr::OK);
  ASSERT_EQ(kv_->Put(kv::kCfS3Space, "7:a", "x"), OrvuErr::OK);
  ASSERT_EQ(kv_->Put(kv::kCfS3Space, "8:a", "y"), OrvuErr::OK);

  EXPECT_EQ(Call(*Req(Parent("P-1", false), "counted")), 0);
  EXPECT_EQ(Counter(Value(kv::kCfProjectQuota, "5:d")), -1);

  auto drop = Req(Parent("P-1", false), "dropped", RmDirMsg::kFlagProjectValue | RmDirMsg::kFlagTiering);
  drop->project_value = 6;
  drop->tiering = 7;
  EXPECT_EQ(Call(*drop), 0);
  EXPECT_TRUE(Keys(kv::kCfProjectQuota, "6:").empty());
  EXPECT_FALSE(Has(kv::kCfS3Space, "7:a"));
  EXPECT_TRUE(Has(kv::kCfS3Space, "8:a"));
}

// An inode on another server: one 2039 as the requesting server builds it; the owner's result,
// a missing inode taken as removed, and a failed exchange that leaves dentry and record.
TEST_F(RmDirHandlersTest, RemoteInodeGoesOnItsOwnerFirst) {
  Owner(0);
  std::shared_ptr<DirInode> parent = NewDir("P-1");
  SubDir(parent, "far", "D-9", kOwnerId);
  auto req = Req(Parent("P-1", false), "far", RmDirMsg::kFlagProjectValue | RmDirMsg::kFlagTiering);
  req->project_value = 44;
  req->tiering = 12;
  EXPECT_EQ(Call(*req), 0);
  std::vector<PeerMsg> got = OwnerGot();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header.compat_flags, 1);
  EXPECT_EQ(got[0].header.user_id, 0xFFFFFFFFu);
  auto sent = Decoded<RmLocalDirMsg>(got[0].bytes);
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(sent->ei.entry_id, "D-9");
  EXPECT_EQ(sent->ei.owner_node_id, kOwnerId);
  EXPECT_EQ(sent->client, kClientId);
  EXPECT_EQ(sent->feature_flags(), RmLocalDirMsg::kRmLocalDirDropProjectQuota | RmLocalDirMsg::kRmLocalDirTiering);
  EXPECT_EQ(sent->opaque_value, 44u);
  EXPECT_EQ(sent->tiering, 12u);
  EXPECT_FALSE(HasName(parent, "far"));
  EXPECT_TRUE(Records().empty());

  // Without the bits neither field travels.
  SubDir(parent, "plain", "D-10", kOwnerId);
  EXPECT_EQ(Call(*Req(Parent("P-1", false), "plain")), 0);
  got = OwnerGot();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(Decoded<RmLocalDirMsg>(got[1].bytes)->feature_flags(), 0);

  // Already gone on the owner: the dangling name goes all the same.
  owner_result_ = static_cast<uint32_t>(OrvuErr::DontExist);
  SubDir(parent, "dangling", "D-11", kOwnerId);
  const size_t mark = log_.Read().size();
  EXPECT_EQ(Call(*Req(Parent("P-1", false), "dangling")), 0);
  EXPECT_FALSE(HasName(parent, "dangling"));
  EXPECT_NE(Since(mark).find("IOWARN \"RmDir err=DontExist"), std::string::npos) << Since(mark);

  // Not empty there: 13, the name stays, no record.
  owner_result_ = static_cast<uint32_t>(OrvuErr::NotEmpty);
  SubDir(parent, "busy", "D-12", kOwnerId);
  EXPECT_EQ(Call(*Req(Parent("P-1", false), "busy")), static_cast<int>(OrvuErr::NotEmpty));
  EXPECT_TRUE(HasName(parent, "busy"));
  EXPECT_TRUE(Records().empty());

  // The owner down: the transport's error (answered as a retry), dentry and record stay.
  owner_.reset();
  Reply r = rig_->Call(client_.get(), *Req(Parent("P-1", false), "busy"));
  ASSERT_NE(r.msg, nullptr);
  EXPECT_EQ(r.type(), SpecialRespMsg::kMsgType);
  EXPECT_EQ(r.text(), "Rpc with osds need retry");
  EXPECT_TRUE(HasName(parent, "busy"));
  EXPECT_EQ(Records(), std::vector<std::string>{"rmdir:P-1:D-12"});
}

// The owner's side alone: only metadata servers may ask; a second removal finds nothing; a
// directory still holding one is not removed; a failing disk answers its error and the
// directory stays loadable; quota and statistics records as the flags say.
TEST_F(RmDirHandlersTest, RmLocalDirOnTheOwner) {
  std::unique_ptr<StandardSocket> mds = rig_->Connect(true, NodeType::kMds, 4);
  NewDir("D-1", storetest::DirSpec{.project_id = 5});
  EXPECT_EQ(Call(*Local("D-1")), static_cast<int>(OrvuErr::PermissionDenied));
  EXPECT_TRUE(Loadable("D-1", false));
  EXPECT_EQ(Call(*Local("../D-1"), mds.get()), static_cast<int>(OrvuErr::InvalidArgument));

  EXPECT_EQ(Call(*Local("D-1"), mds.get()), 0);
  EXPECT_FALSE(Loadable("D-1", false));
  EXPECT_EQ(Counter(Value(kv::kCfProjectQuota, "5:d")), -1);
  EXPECT_EQ(Call(*Local("D-1"), mds.get()), static_cast<int>(OrvuErr::DontExist));

  // Only the holder of the name (here 3, whose buddy 4 is) removes a directory: not one whose
  // name server 8 holds, and nobody the root.
  {
    std::shared_ptr<DirInode> elsewhere = NewDir("D-6");
    EntryInfo at8(3, "P-8", "D-6", "sub", DirEntryType::kDirectory, 0);
    ASSERT_EQ(elsewhere->SetParentMdsAndUpdateTime(&at8, 8), OrvuErr::OK);
  }
  EXPECT_EQ(Call(*Local("D-6"), mds.get()), static_cast<int>(OrvuErr::PermissionDenied));
  EXPECT_TRUE(Loadable("D-6", false));
  NewDir("tesk");
  EXPECT_EQ(Call(*Local("tesk"), mds.get()), static_cast<int>(OrvuErr::PermissionDenied));
  EXPECT_TRUE(Loadable("tesk", false));
  EXPECT_EQ(log_.Count("Refused RmLocalDirMsg dir=D-6 from sender="), 1u) << log_.Read();
  EXPECT_EQ(log_.Count("Refused RmLocalDirMsg dir=tesk from sender="), 1u) << log_.Read();

  std::shared_ptr<DirInode> holder = NewDir("D-2");
  SubDir(holder, "child", "D-3");
  EXPECT_EQ(Call(*Local("D-2"), mds.get()), static_cast<int>(OrvuErr::NotEmpty));
  EXPECT_TRUE(Loadable("D-2", false));

  NewDir("D-4");
  storesys::SetFaultHook([](storesys::Call call, const std::string& path) {
    return (call == storesys::Call::kRmdir || call == storesys::Call::kUnlink) && path.find("D-4") != std::string::npos
               ? EIO
               : 0;
  });
  Reply failed = rig_->Call(mds.get(), *Local("D-4"));
  storesys::SetFaultHook(nullptr);
  ASSERT_NE(failed.msg, nullptr);
  if (failed.type() == SpecialRespMsg::kMsgType) {
    EXPECT_EQ(failed.text(), "Disk error");
  } else {
    EXPECT_NE(failed.code(), 0u);
    EXPECT_NE(failed.code(), static_cast<uint32_t>(OrvuErr::DontExist));
  }
  EXPECT_TRUE(Loadable("D-4", false));

  NewDir("D-5", storetest::DirSpec{.project_id = 6});
  ASSERT_EQ(kv_->Put(kv::kCfProjectQuota, "6:d", std::string("\x02\0\0\0", 4)), OrvuErr::OK);
  ASSERT_EQ(kv_->Put(kv::kCfProjectQuota, "6:f", std::string("\x03\0\0\0", 4)), OrvuErr::OK);
  ASSERT_EQ(kv_->Put(kv::kCfProjectQuota, "60:d", std::string("\x01\0\0\0", 4)), OrvuErr::OK);
  ASSERT_EQ(kv_->Put(kv::kCfS3Space, "7:a", "x"), OrvuErr::OK);
  EXPECT_EQ(Call(*Local("D-5", RmLocalDirMsg::kRmLocalDirDropProjectQuota | RmLocalDirMsg::kRmLocalDirTiering),
                 mds.get()),
            0);
  EXPECT_TRUE(Keys(kv::kCfProjectQuota, "6:").empty());
  EXPECT_TRUE(Has(kv::kCfProjectQuota, "60:d"));
  EXPECT_FALSE(Has(kv::kCfS3Space, "7:a"));
}

// Without a readable inode no record tells who holds the directory's name. What only empty
// leftovers are (folders of a cut-short mkdir, an unreadable record alone) any name holder's
// repeat clears; names below would go aside with their files' data, so another server's request
// leaves them (before, the removal set the whole subtree aside for any metadata server).
TEST_F(RmDirHandlersTest, RmLocalDirWithoutAReadableInodeLeavesTheNamesBelowIt) {
  std::unique_ptr<StandardSocket> mds = rig_->Connect(true, NodeType::kMds, 4);
  NewDir("D-G");
  std::string good(4096, '\0');
  const ssize_t n = ::getxattr(PersistFS::CalcInodePath("D-G", false).c_str(), PersistFS::kRecordXattr,
                               good.data(), good.size());
  ASSERT_GT(n, 8);
  good.resize(static_cast<size_t>(n));
  struct Row {
    const char* id;
    bool damaged_inode;  // else no inode file at all
    bool names;
    OrvuErr answer;
    bool kept;
  };
  for (const Row& row :
       {Row{"D-7", false, false, OrvuErr::DontExist, false}, Row{"D-8", true, false, OrvuErr::OK, false},
        Row{"D-9", false, true, OrvuErr::PermissionDenied, true},
        Row{"D-A", true, true, OrvuErr::PermissionDenied, true}}) {
    SCOPED_TRACE(row.id);
    const std::string dentries = PersistFS::CalcDirDentriesPath(row.id, false);
    const std::string inode = PersistFS::CalcInodePath(row.id, false);
    std::filesystem::create_directories(dentries);
    if (row.names) std::ofstream(dentries + "/x") << "";
    if (row.damaged_inode) {
      MakeParents(inode);
      std::ofstream(inode) << "";
      ASSERT_EQ(::setxattr(inode.c_str(), PersistFS::kRecordXattr, good.data(), good.size() / 2, 0), 0);
    }
    const size_t mark = log_.Read().size();
    EXPECT_EQ(Call(*Local(row.id), mds.get()), static_cast<int>(row.answer));
    EXPECT_EQ(std::filesystem::exists(dentries), row.kept);
    EXPECT_EQ(std::filesystem::exists(dentries + "/x"), row.names);
    if (row.damaged_inode) {
      EXPECT_EQ(std::filesystem::exists(inode), row.kept);
    }
    const std::string log = Since(mark);
    const std::string line = std::string("Refused RmLocalDirMsg dir=") + row.id + " from sender=";
    size_t lines = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++lines;
    EXPECT_EQ(lines, row.answer == OrvuErr::PermissionDenied ? 1u : 0u) << log;
  }
}

// A mirrored parent on the master: the record's copy goes to the secondary first, then the
// forwarded rmdir (a directory not empty takes the copy back instead); a secondary that refuses the copy leaves the pair marked for a resync and the
// rmdir still succeeds.
TEST_F(RmDirHandlersTest, MirroredParentCopiesItsRecordToTheSecondaryFirst) {
  std::shared_ptr<DirInode> parent = NewDir("P-M", storetest::DirSpec{.mirrored = true});
  SubDir(parent, "sub", "D-M");
  EXPECT_EQ(Call(*Req(Parent("P-M", true), "sub")), 0);
  ASSERT_EQ(buddy_types_.size(), 2u);
  EXPECT_EQ(buddy_types_[0], SyncRedoLogMsg::kMsgType);
  EXPECT_EQ(buddy_types_[1], RmDirMsg::kMsgType);
  std::vector<PeerMsg> copies = rig_->BuddyGot(SyncRedoLogMsg::kMsgType);
  ASSERT_EQ(copies.size(), 1u);
  auto copy = Decoded<SyncRedoLogMsg>(copies[0].bytes);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->op, SyncRedoLogMsg::kOpPut);
  EXPECT_EQ(copy->key, "rmdir:P-M:D-M");
  EXPECT_EQ(copies[0].header.feature_flags, 0);
  EXPECT_EQ(copies[0].header.msg_flags, 0);
  RedoRmDirEntry entry;
  ASSERT_TRUE(MetaKV::ParseRedoLogRmDirValue(copy->val, entry));
  EXPECT_TRUE(entry.mirrored);
  auto fwd = Decoded<RmDirMsg>(rig_->BuddyGot(RmDirMsg::kMsgType).at(0).bytes);
  ASSERT_NE(fwd, nullptr);
  EXPECT_TRUE(fwd->IsForwarded());
  EXPECT_TRUE(fwd->IsFeatureFlagSet(RmDirMsg::kFlagTimestampsNs));
  EXPECT_FALSE(HasName(parent, "sub"));
  EXPECT_TRUE(Records().empty());
  EXPECT_EQ(MirrorCommTk::CurrentState(), MirrorCommTk::SetMirrorState::kNotRequired);

  // Not empty: no forward follows, so the copy is taken back there, its name kept.
  std::shared_ptr<DirInode> full = SubDir(parent, "full", "D-F");
  NewFile(full, "inside");
  const size_t before = rig_->BuddyGot(SyncRedoLogMsg::kMsgType).size();
  EXPECT_EQ(Call(*Req(Parent("P-M", true), "full")), static_cast<int>(OrvuErr::NotEmpty));
  EXPECT_TRUE(HasName(parent, "full"));
  EXPECT_TRUE(Records().empty());
  copies = rig_->BuddyGot(SyncRedoLogMsg::kMsgType);
  ASSERT_EQ(copies.size(), before + 2);
  auto put = Decoded<SyncRedoLogMsg>(copies[before].bytes);
  auto drop = Decoded<SyncRedoLogMsg>(copies[before + 1].bytes);
  ASSERT_TRUE(put != nullptr && drop != nullptr);
  EXPECT_EQ(put->op, SyncRedoLogMsg::kOpPut);
  EXPECT_EQ(drop->op, SyncRedoLogMsg::kOpDelete);
  EXPECT_EQ(drop->key, "rmdir:P-M:D-F");
  EXPECT_EQ(drop->val, put->val);
  EXPECT_EQ(copies[before + 1].header.feature_flags, SyncRedoLogMsg::kSyncRedoLogKeepDentry);
  EXPECT_EQ(rig_->BuddyGot(RmDirMsg::kMsgType).size(), 1u);

  buddy_redo_result_ = static_cast<uint32_t>(OrvuErr::TryAgain);
  SubDir(parent, "again", "D-N");
  const size_t mark = log_.Read().size();
  EXPECT_EQ(Call(*Req(Parent("P-M", true), "again")), 0);
  EXPECT_FALSE(HasName(parent, "again"));
  EXPECT_EQ(MirrorCommTk::CurrentState(), MirrorCommTk::SetMirrorState::kRequired);
  EXPECT_NE(Since(mark).find("Failed to put remote redo log key=rmdir:P-M:D-N"), std::string::npos) << Since(mark);
}

// The secondary's side of the copy: op 1 stores, op 2 removes the dentry only while it names
// the record's directory and then the record; with the keep bit only the record; a parent that
// is gone takes the copy along (8); op 3 is refused; a master refuses it and changes nothing;
// only the buddy may send it.
TEST_F(RmDirHandlersTest, SyncRedoLogOnTheSecondary) {
  rig_->SetGroup(4, 3);
  app_.root_mirrored = true;
  std::unique_ptr<StandardSocket> buddy = rig_->Connect(true, NodeType::kMds, 4);
  std::shared_ptr<DirInode> parent = NewDir("P-M", storetest::DirSpec{.mirrored = true});
  SubDir(parent, "sub", "D-M");
  SubDir(parent, "other", "D-X");
  const std::string key = "rmdir:P-M:D-M";
  const std::string val = RecordValue("P-M", "D-M", "sub", true);

  EXPECT_EQ(Call(*Sync(SyncRedoLogMsg::kOpPut, key, val)), static_cast<int>(OrvuErr::PermissionDenied));
  EXPECT_FALSE(Has(kv::kCfRedoLog, key));
  EXPECT_EQ(Call(*Sync(SyncRedoLogMsg::kOpPut, key, val), buddy.get()), 0);
  EXPECT_EQ(Value(kv::kCfRedoLog, key), val);
  EXPECT_EQ(Call(*Sync(SyncRedoLogMsg::kOpDelete, key, val), buddy.get()), 0);
  EXPECT_FALSE(HasName(parent, "sub"));
  EXPECT_FALSE(Has(kv::kCfRedoLog, key));
  EXPECT_EQ(Subdirs(*parent), 1u);

  // "other" names D-X, not the record's D-Y: the name stays, the record goes.
  const std::string other_key = "rmdir:P-M:D-Y";
  ASSERT_EQ(Call(*Sync(SyncRedoLogMsg::kOpPut, other_key, RecordValue("P-M", "D-Y", "other", true)), buddy.get()), 0);
  EXPECT_EQ(Call(*Sync(SyncRedoLogMsg::kOpDelete, other_key, RecordValue("P-M", "D-Y", "other", true)), buddy.get()),
            0);
  EXPECT_TRUE(HasName(parent, "other"));
  EXPECT_FALSE(Has(kv::kCfRedoLog, other_key));

  // The keep bit: only the record.
  const std::string keep_key = "rmdir:P-M:D-X";
  const std::string keep_val = RecordValue("P-M", "D-X", "other", true);
  ASSERT_EQ(Call(*Sync(SyncRedoLogMsg::kOpPut, keep_key, keep_val), buddy.get()), 0);
  EXPECT_EQ(Call(*Sync(SyncRedoLogMsg::kOpDelete, keep_key, keep_val, SyncRedoLogMsg::kSyncRedoLogKeepDentry),
                 buddy.get()),
            0);
  EXPECT_TRUE(HasName(parent, "other"));
  EXPECT_FALSE(Has(kv::kCfRedoLog, keep_key));

  // Only an rmdir record of a mirrored parent whose key its value makes is the master's to copy:
  // a plain directory here is this node's own, so neither its record is kept nor its name taken.
  std::shared_ptr<DirInode> plain = NewDir("P-L");
  SubDir(plain, "mine", "D-L");
  struct Bad {
    const char* what;
    std::string key;
    std::string val;
  };
  for (const Bad& bad :
       {Bad{"plain parent", "rmdir:P-L:D-L", RecordValue("P-L", "D-L", "mine", false)},
        Bad{"key of another record", "rmdir:P-M:D-Q", RecordValue("P-M", "D-X", "other", true)},
        Bad{"parent id a path", "rmdir:../P-M:D-X", RecordValue("../P-M", "D-X", "other", true)},
        Bad{"name a path", "rmdir:P-M:D-X", RecordValue("P-M", "D-X", "../other", true)},
        Bad{"undecodable", "rmdir:P-M:D-X", "x"}}) {
    SCOPED_TRACE(bad.what);
    EXPECT_EQ(Call(*Sync(SyncRedoLogMsg::kOpPut, bad.key, bad.val), buddy.get()),
              static_cast<int>(OrvuErr::InvalidArgument));
    EXPECT_FALSE(Has(kv::kCfRedoLog, bad.key));
    EXPECT_EQ(Call(*Sync(SyncRedoLogMsg::kOpDelete, bad.key, bad.val), buddy.get()),
              static_cast<int>(OrvuErr::InvalidArgument));
    EXPECT_TRUE(HasName(plain, "mine"));
    EXPECT_TRUE(HasName(parent, "other"));
  }

  // A parent that is gone: 8, and no stale copy stays; an undecodable value keeps the record.
  const std::string gone_key = "rmdir:P-GONE:D-G";
  const std::string gone_val = RecordValue("P-GONE", "D-G", "g", true);
  ASSERT_EQ(Call(*Sync(SyncRedoLogMsg::kOpPut, gone_key, gone_val), buddy.get()), 0);
  EXPECT_EQ(Call(*Sync(SyncRedoLogMsg::kOpDelete, gone_key, "x"), buddy.get()),
            static_cast<int>(OrvuErr::InvalidArgument));
  EXPECT_TRUE(Has(kv::kCfRedoLog, gone_key));
  EXPECT_EQ(Call(*Sync(SyncRedoLogMsg::kOpDelete, gone_key, gone_val), buddy.get()),
            static_cast<int>(OrvuErr::DontExist));
  EXPECT_FALSE(Has(kv::kCfRedoLog, gone_key));

  const size_t mark = log_.Read().size();
  EXPECT_EQ(Call(*Sync(3, key, val), buddy.get()), static_cast<int>(OrvuErr::InvalidArgument));
  EXPECT_NE(Since(mark).find("Invalid op=3"), std::string::npos);
  EXPECT_FALSE(Has(kv::kCfRedoLog, key));

  // As master: refused and nothing changed (answered OK, a buddy that still takes itself for
  // the master would go on as if its secondary held the copy).
  rig_->SetGroup(3, 4);
  EXPECT_EQ(Call(*Sync(SyncRedoLogMsg::kOpPut, key, val), buddy.get()), static_cast<int>(OrvuErr::NotOwner));
  EXPECT_FALSE(Has(kv::kCfRedoLog, key));
  EXPECT_EQ(Call(*Sync(SyncRedoLogMsg::kOpDelete, keep_key, keep_val), buddy.get()),
            static_cast<int>(OrvuErr::NotOwner));
  EXPECT_TRUE(HasName(parent, "other"));
}

// A mirrored directory below an unmirrored root: its rmdir's record is the group's all the
// same, so the secondary keeps the copy (a master killed after the directory's inode went
// leaves it the record that takes the name away) and the delete removes both.
TEST_F(RmDirHandlersTest, SyncRedoLogKeepsTheGroupsRecordBelowAnUnmirroredRoot) {
  rig_->SetGroup(4, 3);
  app_.root_mirrored = false;
  std::unique_ptr<StandardSocket> buddy = rig_->Connect(true, NodeType::kMds, 4);
  std::shared_ptr<DirInode> parent = NewDir("P-M", storetest::DirSpec{.mirrored = true});
  SubDir(parent, "sub", "D-M");
  const std::string key = "rmdir:P-M:D-M";
  const std::string val = RecordValue("P-M", "D-M", "sub", true);
  EXPECT_EQ(Call(*Sync(SyncRedoLogMsg::kOpPut, key, val), buddy.get()), 0);
  EXPECT_EQ(Value(kv::kCfRedoLog, key), val);
  EXPECT_EQ(Call(*Sync(SyncRedoLogMsg::kOpDelete, key, val), buddy.get()), 0);
  EXPECT_FALSE(HasName(parent, "sub"));
  EXPECT_FALSE(Has(kv::kCfRedoLog, key));
}

// A move record of a mirrored source (the move-record bit): the secondary keeps it among its
// open records, moves it to the done ones (op 3) or drops it, also where the root is not
// mirrored; a record that does not parse, an id that is no record name or a name that is no
// plain name is refused (8) and nothing is written; only the buddy may send it, and a master
// keeps nothing.
TEST_F(RmDirHandlersTest, SyncRedoLogCarriesMoveRecordsToTheSecondary) {
  rig_->SetGroup(4, 3);
  app_.root_mirrored = false;
  std::unique_ptr<StandardSocket> buddy = rig_->Connect(true, NodeType::kMds, 4);
  constexpr uint16_t kBit = SyncRedoLogMsg::kSyncRedoLogMoveRecord;
  rename_dir::MoveIntent in;
  in.moved_id = "D-MV";
  in.from_id = "P-M";
  in.from_owner = 1;
  in.old_name = "d";
  in.to_id = "P-T";
  in.to_owner = 7;
  in.new_name = "nd";
  in.flags = rename_dir::MoveIntent::kFromMirrored;
  const std::vector<char> bytes = in.Encode();
  const std::string val(bytes.begin(), bytes.end());
  // Ids begin with their write time (ns, hex): the done ones keep only the recent.
  char id_text[32];
  std::snprintf(id_text, sizeof(id_text), "%016llx00000001",
                static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                    std::chrono::system_clock::now().time_since_epoch())
                                                    .count()));
  const std::string id = id_text;
  rename_dir::MoveIntentStore records(app_.meta_dir());

  EXPECT_EQ(Call(*Sync(SyncRedoLogMsg::kOpPut, id, val, kBit)), static_cast<int>(OrvuErr::PermissionDenied));
  EXPECT_TRUE(records.List().empty());
  EXPECT_EQ(Call(*Sync(SyncRedoLogMsg::kOpPut, id, val, kBit), buddy.get()), 0);
  EXPECT_EQ(records.List(), (std::vector<std::string>{id}));
  EXPECT_FALSE(Has(kv::kCfRedoLog, id)) << "not a redo-log record";
  EXPECT_EQ(Call(*Sync(SyncRedoLogMsg::kOpMoveDone, id, val, kBit), buddy.get()), 0);
  EXPECT_TRUE(records.List().empty());
  std::string moved;
  EXPECT_TRUE(records.FindDone(in, &moved));
  EXPECT_EQ(Call(*Sync(SyncRedoLogMsg::kOpPut, id, val, kBit), buddy.get()), 0);
  EXPECT_EQ(Call(*Sync(SyncRedoLogMsg::kOpDelete, id, val, kBit), buddy.get()), 0);
  EXPECT_TRUE(records.List().empty());

  // What the resync stream's copy refuses, the live copy refuses too: a bad name, a source that
  // is not mirrored or of another group (a secondary taking over would end such a move at servers
  // it does not speak for), an id that is not of the servers' form or is overlong.
  auto planted = [&in](const std::function<void(rename_dir::MoveIntent&)>& change) {
    rename_dir::MoveIntent r = in;
    change(r);
    const std::vector<char> b = r.Encode();
    return std::string(b.begin(), b.end());
  };
  const std::vector<std::pair<std::string, std::string>> refused = {
      {id, "ORMI"},
      {"../x", val},
      {id, planted([](rename_dir::MoveIntent& r) { r.new_name = "../x"; })},
      {id, planted([](rename_dir::MoveIntent& r) {
         r.flags = rename_dir::MoveIntent::kFileMove | rename_dir::MoveIntent::kDecidedUndo;
       })},
      {id, planted([](rename_dir::MoveIntent& r) {
         r.flags |= rename_dir::MoveIntent::kFileMove | rename_dir::MoveIntent::kDecidedUndo;
         r.from_owner = 2;
       })},
      {id, planted([](rename_dir::MoveIntent& r) { r.moved_id = std::string(4096, 'A'); })},
      {id, planted([](rename_dir::MoveIntent& r) { r.to_id = std::string(rename_dir::kMaxPeerIdLen + 1, 'A'); })},
      {id, planted([](rename_dir::MoveIntent& r) { r.from_id = "P M"; })},
      {id, planted([](rename_dir::MoveIntent& r) { r.to_id = ".."; })},
  };
  for (const auto& [key, value] : refused) {
    EXPECT_EQ(Call(*Sync(SyncRedoLogMsg::kOpPut, key, value, kBit), buddy.get()),
              static_cast<int>(OrvuErr::InvalidArgument))
        << key;
  }
  EXPECT_TRUE(records.List().empty());

  // From the acceptance of a resync start until the job's end report, a live copy is one the
  // master sent before its job (it sends none while the job runs), held up past its time-out:
  // after the job's own copy it would undo it, so it is refused and nothing changes.
  SecondaryResyncState resync;
  rig_->app.resync_state = &resync;
  resync.job_running.store(1);
  EXPECT_EQ(Call(*Sync(SyncRedoLogMsg::kOpPut, id, val, kBit), buddy.get()), static_cast<int>(OrvuErr::TryAgain));
  EXPECT_TRUE(records.List().empty());
  resync.job_running.store(0);
  EXPECT_EQ(Call(*Sync(SyncRedoLogMsg::kOpPut, id, val, kBit), buddy.get()), 0);
  EXPECT_EQ(records.List(), (std::vector<std::string>{id}));
  EXPECT_EQ(Call(*Sync(SyncRedoLogMsg::kOpDelete, id, val, kBit), buddy.get()), 0);

  // A copy that reached this node before a resync start was accepted and waited in the queue
  // until after the job's end report: the job's copy holds the record done, and the late copy
  // would open it again (a recovery would take the move up anew), so it is refused and changes
  // nothing. One queued after the acceptance is applied.
  ASSERT_EQ(records.PutResynced(id, true, in), OrvuErr::OK);
  const std::string done_path = app_.meta_dir() + "/rename-done/" + id;
  for (const int32_t op : {SyncRedoLogMsg::kOpPut, SyncRedoLogMsg::kOpDelete, SyncRedoLogMsg::kOpMoveDone}) {
    SCOPED_TRACE(op);
    rig_->Send(buddy.get(), *Sync(op, id, val, kBit));
    ASSERT_TRUE(rig_->box.WaitQueued(1));
    resync.accepted_at_ns.store(Work::NowNs());  // the start, while the copy waits
    resync.job_running.store(1);
    resync.job_running.store(0);  // the end report
    ASSERT_TRUE(rig_->box.RunNext());
    const mirrorrig::Reply r = rig_->Read(buddy.get());
    ASSERT_TRUE(r.msg);
    EXPECT_EQ(static_cast<int>(r.code()), static_cast<int>(OrvuErr::TryAgain));
    EXPECT_TRUE(records.List().empty());
    EXPECT_EQ(::access(done_path.c_str(), F_OK), 0);
  }
  EXPECT_EQ(log_.Count("Refused a move record copy sent before the resync id=" + id), 4u) << log_.Read();
  std::string fresh = id;
  fresh.back() = '2';
  EXPECT_EQ(Call(*Sync(SyncRedoLogMsg::kOpPut, fresh, val, kBit), buddy.get()), 0);
  EXPECT_EQ(records.List(), (std::vector<std::string>{fresh}));
  EXPECT_EQ(Call(*Sync(SyncRedoLogMsg::kOpDelete, fresh, val, kBit), buddy.get()), 0);
  ASSERT_EQ(::unlink(done_path.c_str()), 0);
  rig_->app.resync_state = nullptr;

  // A master refuses its buddy's copy and keeps nothing.
  rig_->SetGroup(3, 4);
  EXPECT_EQ(Call(*Sync(SyncRedoLogMsg::kOpPut, id, val, kBit), buddy.get()), static_cast<int>(OrvuErr::NotOwner));
  EXPECT_TRUE(records.List().empty());
}

// The copy of a mirror master's far-step intent on its secondary: kept only from the buddy and
// only in the form the master writes (a mirrored far link or far mkdir whose key is its own,
// ids and name of the servers' forms, a far owner, no resolver state), dropped by op 2; one
// queued before a resync start stays out, and so does a put while the job runs.
TEST_F(RmDirHandlersTest, SyncRedoLogKeepsTheMastersFarIntentCopies) {
  rig_->SetGroup(4, 3);
  app_.root_mirrored = false;
  std::unique_ptr<StandardSocket> buddy = rig_->Connect(true, NodeType::kMds, 4);
  constexpr uint16_t kBit = SyncRedoLogMsg::kSyncRedoLogFarIntent;
  kv::StoreIntent in;
  in.op = kv::StoreIntent::Op::kLinkFar;
  in.flags = 1u << kv::StoreIntent::kLinksShift;
  in.peid = "D-FAR";
  in.name = "hl";
  in.eid = "1-F";
  in.mirrored = true;
  in.to_owner = 7;
  const std::string copy_key = link_far::kCopyPrefix + in.Key();
  auto copies = [this] { return Keys(kv::kCfDefault, link_far::kCopyPrefix); };

  EXPECT_EQ(Call(*Sync(SyncRedoLogMsg::kOpPut, in.Key(), in.Encode(), kBit)),
            static_cast<int>(OrvuErr::PermissionDenied));
  EXPECT_TRUE(copies().empty());
  EXPECT_EQ(Call(*Sync(SyncRedoLogMsg::kOpPut, in.Key(), in.Encode(), kBit), buddy.get()), 0);
  EXPECT_EQ(copies(), (std::vector<std::string>{copy_key}));
  EXPECT_EQ(Call(*Sync(SyncRedoLogMsg::kOpDelete, in.Key(), in.Encode(), kBit), buddy.get()), 0);
  EXPECT_TRUE(copies().empty());

  auto planted = [&in](const std::function<void(kv::StoreIntent&)>& change) {
    kv::StoreIntent r = in;
    change(r);
    return std::make_pair(r.Key(), r.Encode());
  };
  const std::vector<std::pair<std::string, std::string>> refused = {
      {in.Key(), "1"},
      {"store_intent/other", in.Encode()},
      planted([](kv::StoreIntent& r) { r.mirrored = false; }),
      planted([](kv::StoreIntent& r) { r.op = kv::StoreIntent::Op::kMkDir; }),
      planted([](kv::StoreIntent& r) { r.flags |= kv::StoreIntent::kCounted; }),
      planted([](kv::StoreIntent& r) { r.to_owner = 0; }),
      planted([](kv::StoreIntent& r) { r.to_owner = 0x10000; }),
      planted([](kv::StoreIntent& r) { r.name = ".."; }),
      planted([](kv::StoreIntent& r) { r.peid = "D FAR"; }),
      planted([](kv::StoreIntent& r) { r.eid = std::string(4096, 'A'); }),
  };
  for (const auto& [key, value] : refused) {
    EXPECT_EQ(Call(*Sync(SyncRedoLogMsg::kOpPut, key, value, kBit), buddy.get()),
              static_cast<int>(OrvuErr::InvalidArgument))
        << key;
  }
  EXPECT_EQ(Call(*Sync(SyncRedoLogMsg::kOpPut, in.Key(), in.Encode(),
                       kBit | SyncRedoLogMsg::kSyncRedoLogMoveRecord),
                 buddy.get()),
            static_cast<int>(OrvuErr::InvalidArgument));
  EXPECT_EQ(Call(*Sync(3, in.Key(), in.Encode(), kBit), buddy.get()),
            static_cast<int>(OrvuErr::InvalidArgument));
  EXPECT_TRUE(copies().empty());

  // Sent before a resync start that dropped the copies: the master's later state counts.
  SecondaryResyncState resync;
  rig_->app.resync_state = &resync;
  rig_->Send(buddy.get(), *Sync(SyncRedoLogMsg::kOpPut, in.Key(), in.Encode(), kBit));
  ASSERT_TRUE(rig_->box.WaitQueued(1));
  resync.accepted_at_ns.store(Work::NowNs());
  ASSERT_TRUE(rig_->box.RunNext());
  const mirrorrig::Reply late = rig_->Read(buddy.get());
  ASSERT_TRUE(late.msg);
  EXPECT_EQ(static_cast<int>(late.code()), static_cast<int>(OrvuErr::TryAgain));
  EXPECT_TRUE(copies().empty());

  // A put that arrives while the job runs was sent before it (the master sends none meanwhile)
  // and would outlive the job, no forward coming to drop it: refused. A drop then is the
  // master settling a record the job's end may have carried: applied.
  EXPECT_EQ(Call(*Sync(SyncRedoLogMsg::kOpPut, in.Key(), in.Encode(), kBit), buddy.get()), 0);
  ASSERT_EQ(copies(), (std::vector<std::string>{copy_key}));
  resync.job_running.store(1);
  kv::StoreIntent other = in;
  other.name = "hl2";
  EXPECT_EQ(Call(*Sync(SyncRedoLogMsg::kOpPut, other.Key(), other.Encode(), kBit), buddy.get()),
            static_cast<int>(OrvuErr::TryAgain));
  EXPECT_EQ(copies(), (std::vector<std::string>{copy_key}));
  EXPECT_EQ(Call(*Sync(SyncRedoLogMsg::kOpDelete, in.Key(), in.Encode(), kBit), buddy.get()), 0);
  EXPECT_TRUE(copies().empty());
  resync.job_running.store(0);  // the end report
  EXPECT_EQ(Call(*Sync(SyncRedoLogMsg::kOpPut, other.Key(), other.Encode(), kBit), buddy.get()), 0);
  EXPECT_EQ(copies(), (std::vector<std::string>{link_far::kCopyPrefix + other.Key()}));
  EXPECT_EQ(log_.Count("Refused a far intent copy sent before the resync key="), 2u) << log_.Read();
  EXPECT_EQ(Call(*Sync(SyncRedoLogMsg::kOpDelete, other.Key(), other.Encode(), kBit), buddy.get()), 0);
  rig_->app.resync_state = nullptr;

  // The master refuses its buddy's copies and keeps none.
  rig_->SetGroup(3, 4);
  EXPECT_EQ(Call(*Sync(SyncRedoLogMsg::kOpPut, in.Key(), in.Encode(), kBit), buddy.get()),
            static_cast<int>(OrvuErr::NotOwner));
  EXPECT_TRUE(copies().empty());
}

// The forwarded rmdir on the secondary: the inode on another server is the primary's business
// (nothing is sent), the dentry goes, the primary's parent times are applied and the record's
// copy is deleted.
TEST_F(RmDirHandlersTest, SecondaryRemovesTheDentryAndTheCopyOnly) {
  Owner(0);
  rig_->SetGroup(4, 3);
  std::unique_ptr<StandardSocket> buddy = rig_->Connect(true, NodeType::kMds, 4);
  std::shared_ptr<DirInode> parent = NewDir("P-M", storetest::DirSpec{.mirrored = true});
  SubDir(parent, "far", "D-F", kOwnerId);
  const std::string key = "rmdir:P-M:D-F";
  ASSERT_EQ(kv_->Put(kv::kCfRedoLog, key, RecordValue("P-M", "D-F", "far", true)), OrvuErr::OK);
  auto req = Req(Parent("P-M", true), "far", RmDirMsg::kFlagTimestampsNs);
  req->AddMsgFlag(kMsgFlagForwarded);
  req->SetOrigin(NodeType::kClient, kClientId);
  req->parent_timestamps.btime = {1600000000, 1};
  req->parent_timestamps.ctime = {1600000001, 2};
  req->parent_timestamps.mtime = {1600000002, 3};
  req->parent_timestamps.atime = {1600000003, 4};
  EXPECT_EQ(Call(*req, buddy.get()), 0);
  EXPECT_TRUE(OwnerGot().empty());
  EXPECT_FALSE(HasName(parent, "far"));
  EXPECT_FALSE(Has(kv::kCfRedoLog, key));
  StatData st;
  parent->Stat(st, nullptr, nullptr);
  EXPECT_EQ(st.mtime.sec, 1600000002);
  EXPECT_EQ(st.mtime.nsec, 3);
  EXPECT_EQ(st.ctime.sec, 1600000001);
}

}  // namespace
