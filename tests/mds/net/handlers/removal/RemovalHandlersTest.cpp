// The unlink (2007), renamed-open inode removal (2063) and dentry removal (2057) handlers
// through the server's own acceptor, listener and factory (tests/mds/net/MirrorRig.h) over a real
// metadata store: local node 3 in mirror group 1 with its scripted buddy 4, a client at
// 10.250.0.1 that no server registers, and a scripted keeper of rof inodes. Runs only inside the
// test network namespace.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/net/message/RenameMsg.h"
#include "common/net/message/RmDirEntryMsg.h"
#include "common/net/message/RmRofFileInodeMsg.h"
#include "common/net/message/UnlinkFileMsg.h"
#include "mds/kv/RecycleKv.h"
#include "mds/kv/StoreIntent.h"
#include "mds/net/handlers/create/LinkFarTk.h"
#include "mds/net/handlers/rename/MoveArrival.h"
#include "mds/net/handlers/rename/RenameMsgEx.h"
#include "mds/storage/StoreSyncPoint.h"
#include "mds/storage/StoreSys.h"
#include "tests/mds/net/MirrorRig.h"
#include "tests/mds/storage/MetaStoreTestUtil.h"

namespace {

using mirrorrig::Reply;
using testpeers::PeerAction;
using testpeers::PeerMsg;
using testpeers::ScriptedPeer;

constexpr uint32_t kClientId = 77;
constexpr uint64_t kOpTime = 1700000000123;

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

class RemovalHandlersTest : public storetest::MetaStoreTest {
 protected:
  void SetUp() override {
    if (!InNetns()) GTEST_SKIP() << "needs the test network namespace";
    MetaStoreTest::SetUp();
    app_.node_id = 3;
    app_.group_id = 1;
    rig_ = std::make_unique<mirrorrig::Rig>();
    rig_->app.store_app = &app_;
    rig_->script.answer = [this](const PeerMsg& m) {
      if (m.header.msg_type == UnlinkFileMsg::kMsgType) {
        buddy_unlinks_.push_back(m.bytes);
        return PeerAction::Reply(UnlinkFileRespMsg(0));
      }
      if (m.header.msg_type == RmRofFileInodeMsg::kMsgType) return PeerAction::Reply(RmRofFileInodeRespMsg(0));
      if (m.header.msg_type == RmDirEntryMsg::kMsgType) return PeerAction::Reply(RmDirEntryRespMsg(0));
      return PeerAction::None();
    };
    client_ = rig_->Connect(false, NodeType::kClient, kClientId);
  }
  void TearDown() override {
    if (!rig_) return;
    client_.reset();
    keeper_.reset();
    rig_.reset();
    Thread::SetCurrentApp(&app_);
    MetaStoreTest::TearDown();
  }

  static EntryInfo Parent(const std::string& id, bool mirrored) {
    return mirrored ? EntryInfo(1, "root", id, "d", DirEntryType::kDirectory, EntryInfo::kFlagMirrored)
                    : EntryInfo(3, "root", id, "d", DirEntryType::kDirectory, 0);
  }
  static std::unique_ptr<UnlinkFileMsg> Req(const EntryInfo& pei, const std::string& name, uint16_t features,
                                            const std::string& path = "") {
    auto req = std::make_unique<UnlinkFileMsg>();
    req->header().compat_flags = kCompatFlagDefault;
    req->pei = pei;
    req->name = name;
    req->AddFeatureFlag(features);
    if (!path.empty()) {
      req->AddFeatureFlag(UnlinkFileMsg::kFlagFileEvent);
      req->fe.path = path;
    }
    return req;
  }
  int Call(const NetMessage& msg, StandardSocket* sock = nullptr) {
    Reply r = rig_->Call(sock ? sock : client_.get(), msg);
    return r.msg ? static_cast<int>(r.code()) : -1;
  }
  std::string Since(size_t mark) { return log_.Read().substr(mark); }
  std::string NamePath(const std::shared_ptr<DirInode>& dir, const std::string& name) {
    return dir->dentry_cache().dentries_path() + "/" + name;
  }
  std::string EidFile(const std::shared_ptr<DirInode>& dir, const std::string& eid) {
    return PersistFS::CalcDentryEidPath(dir->dentry_cache().dentries_path(), eid);
  }
  static uint32_t Files(DirInode& dir) {
    std::shared_lock lock(dir.lock());
    return dir.disk_inode().nr_subfiles;
  }
  static StatData DirStat(DirInode& dir) {
    StatData st;
    dir.Stat(st, nullptr, nullptr);
    return st;
  }
  // A rof dentry in dir whose inode the server `owner` keeps.
  void RofDentry(std::shared_ptr<DirInode>& dir, const std::string& name, const std::string& eid, uint32_t owner) {
    Dentry d(DirEntryType::kRegularFile, name, eid, owner);
    // The record keeps a copy of the inode, as a moved-in open file's does.
    d.set_feature_flags(DiskDentry::kFlagInlined | (dir->IsMirrored() ? DiskDentry::kFlagMirrored : 0));
    d.mutable_inode() = DiskFileInode(eid);
    d.mutable_inode().stat.mode = 0100644;
    d.mutable_inode().pattern = StripePattern::Create(StripePatternType::kRaid0, 1 << 20, 1, 1);
    d.set_rof(true);
    ASSERT_EQ(dir->CreateDentry(d, "/d/" + name, true), OrvuErr::OK);
  }
  // A keeper of rof inodes, node 9 at 127.0.0.1, answering 2063 with result.
  void Keeper(uint32_t result) {
    keeper_result_ = result;
    keeper_ = std::make_unique<ScriptedPeer>(
        [this](const PeerMsg& m) {
          if (m.header.msg_type != RmRofFileInodeMsg::kMsgType) return PeerAction::None();
          return PeerAction::Reply(RmRofFileInodeRespMsg(keeper_result_.load()));
        },
        "127.0.0.1");
    std::list<NicAddress> lo(rig_->app.local_nics->begin(), rig_->app.local_nics->end());
    auto node = std::make_shared<Node>("mds-k", 9, 0, keeper_->port(), lo, nullptr);
    node->SetVersion(1, "7.3.0.0.B.R");
    rig_->app.mds.AddNode(node);
  }
  std::vector<PeerMsg> KeeperGot() {
    std::vector<PeerMsg> out;
    for (PeerMsg& m : keeper_->received()) {
      if (m.header.msg_type == RmRofFileInodeMsg::kMsgType) out.push_back(std::move(m));
    }
    return out;
  }
  // The file's inode moved into the rof area; the reference is released.
  EntryInfo RofFile(std::shared_ptr<DirInode>& dir, const std::string& name) {
    EntryInfo e = NewFile(dir, name, 8 << 20);
    MakeParents(PersistFS::CalcRofInodePath(e.entry_id));
    MakeParents(PersistFS::CalcInodePath(e.entry_id, dir->IsMirrored()));
    FileRefOut ref = store_->RefFile(dir, &e, true, false);
    EXPECT_NE(ref.file, nullptr);
    EXPECT_EQ(store_->TransferToRofFiles(dir, ref.file, e), OrvuErr::OK);
    return e;
  }

  // A second name of an inlined file in its own directory, as a hard link makes it.
  void LinkInDir(std::shared_ptr<DirInode>& dir, EntryInfo file, const std::string& from, const std::string& to) {
    ASSERT_EQ(store_->LinkInSameDir(dir, &file, from, to, ""), OrvuErr::OK);
    FileRefOut ref = store_->RefFile(dir, &file, true, false);
    ASSERT_NE(ref.file, nullptr);
    ASSERT_EQ(ref.file->AddNrHardlinks(&file, 1), OrvuErr::OK);
  }
  // The record under a name as the next start reads it (not the cache's copy).
  std::unique_ptr<Dentry> OnDisk(const std::shared_ptr<DirInode>& dir, const std::string& name) {
    auto d = std::make_unique<Dentry>(DirEntryType::kInvalid, name, std::string(), 0);
    if (d->LoadFromDentryName(dir->dentry_cache().dentries_path(), name) != OrvuErr::OK) return nullptr;
    return d;
  }

  // The note a move from metadata server 4 leaves at its destination: the name is 4's to take back.
  void NoteArrivalFrom4(const std::string& dir_id, const std::string& name, const std::string& eid) {
    rename_dir::MoveArrival note;
    note.dir_id = dir_id;
    note.name = name;
    note.eid = eid;
    note.from_id = "S4";
    note.old_name = name;
    note.from_owner = 4;
    ASSERT_EQ(rename_dir::RecordArrival(*kv_, note), OrvuErr::OK);
  }

  std::unique_ptr<mirrorrig::Rig> rig_;
  std::unique_ptr<StandardSocket> client_;
  std::unique_ptr<ScriptedPeer> keeper_;
  std::atomic<uint32_t> keeper_result_{0};
  std::vector<std::vector<char>> buddy_unlinks_;
};

// A closed inlined file goes with its name, entry-id file and a disposal record; an open one
// loses its name and waits, pending, for its last close.
TEST_F(RemovalHandlersTest, ClosedFileGoesToDisposalAndOpenFileWaits) {
  std::shared_ptr<DirInode> dir = NewDir("D-1");
  EntryInfo closed = NewFile(dir, "closed");
  EntryInfo open = NewFile(dir, "open");
  MakeParents(PersistFS::CalcInodePath(open.entry_id, false));
  FileRefOut held = store_->RefFile(dir, &open, true, false);
  ASSERT_NE(held.file, nullptr);
  ASSERT_TRUE(held.file->MarkOpen(2));
  ASSERT_EQ(Files(*dir), 2u);

  EXPECT_EQ(Call(*Req(Parent("D-1", false), "closed", 0)), 0);
  EXPECT_FALSE(Exists(NamePath(dir, "closed")));
  EXPECT_FALSE(Exists(EidFile(dir, closed.entry_id)));
  EXPECT_EQ(Disposal(kv::kCfDisposal, closed.entry_id).peid, "D-1");
  EXPECT_EQ(Files(*dir), 1u);

  EXPECT_EQ(Call(*Req(Parent("D-1", false), "open", 0)), 0);
  EXPECT_FALSE(Exists(NamePath(dir, "open")));
  EXPECT_TRUE(Exists(PersistFS::CalcInodePath(open.entry_id, false)));
  EXPECT_EQ(Disposal(kv::kCfPendingDisposal, open.entry_id).peid, "D-1");
  EXPECT_FALSE(Has(kv::kCfDisposal, open.entry_id));
  EXPECT_EQ(Files(*dir), 0u);
  // Nothing of an unmirrored directory goes to the buddy.
  EXPECT_TRUE(buddy_unlinks_.empty());

  // A client that marks its request as forwarded does not choose the bin or the deletion time.
  EntryInfo third = NewFile(dir, "third");
  auto claimed = Req(Parent("D-1", false), "third", UnlinkFileMsg::kForwardFlags);
  claimed->AddMsgFlag(kMsgFlagForwarded);
  claimed->SetOrigin(NodeType::kMds, 4);
  claimed->recycle_id = 7;
  claimed->op_timestamps = kOpTime;
  EXPECT_EQ(Call(*claimed), 0);
  recycle::RecycleKv rec;
  EXPECT_EQ(kv_->RecycleExist(third.entry_id, rec), OrvuErr::DontExist);
  EXPECT_TRUE(Has(kv::kCfDisposal, third.entry_id));
}

// The file's record is read once, through its name before the file's lock; the twin (the same
// inode) is not read again while no object of the file was in memory since. A change through
// another name of the file that lands between the read and the lock is the unlink's to see: its
// outcome is the one the unlink of a name already in that state gives.
TEST_F(RemovalHandlersTest, UnlinkReadsTheRecordOnceAndSeesAChangeBeforeTheFileLock) {
  {
    std::shared_ptr<DirInode> dir = NewDir("D-N");
    const EntryInfo file = NewFile(dir, "f");
    std::map<std::string, int> reads;
    storesys::SetFaultHook([&](storesys::Call call, const std::string& path) {
      if (call == storesys::Call::kGetxattr) ++reads[path];
      return 0;
    });
    const int code = Call(*Req(Parent("D-N", false), "f", 0));
    storesys::SetFaultHook(nullptr);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(reads[NamePath(dir, "f")], 1);
    EXPECT_EQ(reads[EidFile(dir, file.entry_id)], 0);
    EXPECT_TRUE(Has(kv::kCfDisposal, file.entry_id));
  }
  // Opened files stay held until the end.
  std::vector<std::shared_ptr<FileInode>> held;

  // What another name's request does to the file; `race` and `plain` get the same.
  struct Case {
    const char* what;
    std::function<void(std::shared_ptr<DirInode>&, const EntryInfo&)> change;
  } cases[] = {
      {"a second name in the directory",
       [this](std::shared_ptr<DirInode>& dir, const EntryInfo& e) {
         LinkInDir(dir, e, e.file_name, e.file_name + ".2");
       }},
      {"the inode moved out to the rof area, as a far link does",
       [this](std::shared_ptr<DirInode>& dir, const EntryInfo& e) {
         MakeParents(PersistFS::CalcRofInodePath(e.entry_id));
         EntryInfo held = e;
         FileRefOut ref = store_->RefFile(dir, &held, true, false);
         ASSERT_NE(ref.file, nullptr);
         ASSERT_EQ(store_->TransferToRofFiles(dir, ref.file, held), OrvuErr::OK);
       }},
      {"the file opened, and held through the unlink",
       [this, &held](std::shared_ptr<DirInode>& dir, const EntryInfo& e) {
         MakeParents(PersistFS::CalcInodePath(e.entry_id, false));
         EntryInfo opened = e;
         FileRefOut ref = store_->RefFile(dir, &opened, true, false);
         ASSERT_NE(ref.file, nullptr);
         ASSERT_TRUE(ref.file->MarkOpen(2));
         held.push_back(ref.file);
       }},
      {"the twin gone (a damaged name)",
       [this](std::shared_ptr<DirInode>& dir, const EntryInfo& e) {
         ASSERT_EQ(::unlink(EidFile(dir, e.entry_id).c_str()), 0);
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = "D-C" + std::to_string(n++);
    std::shared_ptr<DirInode> dir = NewDir(id);
    const EntryInfo plain = NewFile(dir, "plain");
    const EntryInfo race = NewFile(dir, "race");
    c.change(dir, plain);
    const int plain_code = Call(*Req(Parent(id, false), "plain", 0));
    bool changed = false;
    storesync::SetHook([&](const char* point) {
      if (changed || std::strcmp(point, "UnlinkFileMsgEx::Lock:Read") != 0) return;
      changed = true;
      c.change(dir, race);
    });
    const int race_code = Call(*Req(Parent(id, false), "race", 0));
    storesync::SetHook(nullptr);
    ASSERT_TRUE(changed);
    EXPECT_EQ(race_code, plain_code);
    EXPECT_EQ(Exists(NamePath(dir, "race")), Exists(NamePath(dir, "plain")));
    EXPECT_EQ(Exists(NamePath(dir, "race.2")), Exists(NamePath(dir, "plain.2")));
    EXPECT_EQ(Exists(EidFile(dir, race.entry_id)), Exists(EidFile(dir, plain.entry_id)));
    EXPECT_EQ(Exists(PersistFS::CalcRofInodePath(race.entry_id)), Exists(PersistFS::CalcRofInodePath(plain.entry_id)));
    EXPECT_EQ(Has(kv::kCfDisposal, race.entry_id), Has(kv::kCfDisposal, plain.entry_id));
    EXPECT_EQ(Has(kv::kCfPendingDisposal, race.entry_id), Has(kv::kCfPendingDisposal, plain.entry_id));
    EXPECT_EQ(Exists(PersistFS::CalcInodePath(race.entry_id, false)),
              Exists(PersistFS::CalcInodePath(plain.entry_id, false)));
    const unsigned names_left = unsigned{Exists(NamePath(dir, "plain"))} + unsigned{Exists(NamePath(dir, "plain.2"))};
    EXPECT_EQ(Files(*dir), 2 * names_left);
  }
}

// Names refused before any lock, a directory's name, and a name the directory does not hold.
TEST_F(RemovalHandlersTest, NamesThatCannotBeUnlinked) {
  std::shared_ptr<DirInode> dir = NewDir("D-1");
  Dentry sub(DirEntryType::kDirectory, "sub", "E-SUB", 3);
  ASSERT_EQ(dir->CreateDentry(sub, "/d/sub", false), OrvuErr::OK);
  struct Case {
    std::string name;
    OrvuErr result;
  } cases[] = {
      {"", OrvuErr::InvalidArgument},        {".", OrvuErr::InvalidArgument},
      {"..", OrvuErr::InvalidArgument},      {"a/b", OrvuErr::InvalidArgument},
      {std::string("a\0b", 3), OrvuErr::InvalidArgument}, {std::string(256, 'n'), OrvuErr::NameTooLong},
      {"sub", OrvuErr::InvalidArgument},     {"missing", OrvuErr::DontExist},
  };
  const size_t mark = log_.Read().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.size());
    EXPECT_EQ(Call(*Req(Parent("D-1", false), c.name, 0, "/d/x")), static_cast<int>(c.result));
  }
  EXPECT_TRUE(Exists(NamePath(dir, "sub")));
  // A parent id that would name another path.
  for (const char* id : {"../D-1", "", ".."}) {
    EXPECT_EQ(Call(*Req(Parent(id, false), "f", 0)), static_cast<int>(OrvuErr::InvalidArgument)) << id;
  }
  // A missing name is no failure of the store: no IOWARN line.
  EXPECT_FALSE(Since(mark).find("IOWARN") != std::string::npos) << Since(mark);
}

// The bucket-link guards of a directory of link 5.
TEST_F(RemovalHandlersTest, BucketLinkGuards) {
  std::shared_ptr<DirInode> dir = NewDir("D-L", storetest::DirSpec{.link_id = 5});
  bool blocked = false;
  rig_->app.blocked_link = [&blocked](uint32_t id) { return blocked && id == 5; };
  struct Case {
    uint16_t features;
    bool blocked;
    OrvuErr result;
    const char* line;
  } cases[] = {
      {0, false, OrvuErr::NotSupported, "Avoid old client use link=5 msg=UnlinkFile"},
      {0x10, true, OrvuErr::PermissionDenied, "Blocked io link=5 msg=UnlinkFile"},
      {0x10 | 0x8, true, OrvuErr::OK, nullptr},
      {0x10, false, OrvuErr::OK, nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    const std::string name = "f" + std::to_string(n++);
    NewFile(dir, name, 8 << 20);
    blocked = c.blocked;
    const size_t mark = log_.Read().size();
    EXPECT_EQ(Call(*Req(Parent("D-L", false), name, c.features)), static_cast<int>(c.result));
    EXPECT_EQ(Exists(NamePath(dir, name)), c.result != OrvuErr::OK);
    if (c.line != nullptr) {
      EXPECT_TRUE(Since(mark).find(c.line) != std::string::npos) << Since(mark);
    }
  }
}

// On the primary of a mirrored directory: one forward with the primary's choices, the reply
// after the secondary's, and a retry of the same sequence number answered from the saved
// outcome without running again.
TEST_F(RemovalHandlersTest, MirroredPrimaryForwardsItsChoicesOnce) {
  std::shared_ptr<DirInode> dir = NewDir("D-M", storetest::DirSpec{.mirrored = true});
  EntryInfo file = NewFile(dir, "f");
  MakeParents(PersistFS::CalcInodePath(file.entry_id, true));
  app_.recycle_bins["/r/f"] = 7;
  auto req = Req(Parent("D-M", true), "f", UnlinkFileMsg::kFlagLinkAware, "/r/f");
  req->AddMsgFlag(kMsgFlagSeqNo);
  req->set_seqno(5);

  ASSERT_EQ(Call(*req), 0);
  ASSERT_EQ(buddy_unlinks_.size(), 1u);
  auto fwd = Decoded<UnlinkFileMsg>(buddy_unlinks_[0]);
  ASSERT_NE(fwd, nullptr);
  EXPECT_TRUE(fwd->IsForwarded());
  EXPECT_EQ(fwd->feature_flags() & 0xC2, 0xC2);
  EXPECT_EQ(fwd->recycle_id, 7u);
  EXPECT_EQ(fwd->ei.entry_id, file.entry_id);
  EXPECT_EQ(fwd->seqno(), 5u);
  EXPECT_EQ(fwd->origin_node_id(), kClientId);
  recycle::RecycleKv rec;
  ASSERT_EQ(kv_->RecycleExist(file.entry_id, rec), OrvuErr::OK);
  EXPECT_EQ(rec.del_time, fwd->op_timestamps);
  EXPECT_EQ(rec.recycle_id, 7u);
  const StatData st = DirStat(*dir);
  EXPECT_EQ(fwd->parent_timestamps.mtime.sec, st.mtime.sec);
  EXPECT_EQ(fwd->parent_timestamps.mtime.nsec, st.mtime.nsec);
  EXPECT_EQ(fwd->parent_timestamps.ctime.nsec, st.ctime.nsec);

  // The retry: the saved result, no second forward, only the acknowledgement.
  EXPECT_EQ(Call(*req), 0);
  EXPECT_EQ(buddy_unlinks_.size(), 1u);
  EXPECT_FALSE(rig_->BuddyGot(AckNotifyMsg::kMsgType).empty());
}

// The secondary repeats the primary's recycle bin, deletion time and parent times; it looks up
// no bin of its own, and a copy without a deletion time is warned about.
TEST_F(RemovalHandlersTest, SecondaryAppliesThePrimarysChoices) {
  rig_->SetGroup(4, 3);
  std::shared_ptr<DirInode> dir = NewDir("D-M", storetest::DirSpec{.mirrored = true});
  EntryInfo file = NewFile(dir, "f");
  NewFile(dir, "g");
  MakeParents(PersistFS::CalcInodePath(file.entry_id, true));
  std::unique_ptr<StandardSocket> buddy = rig_->Connect(true, NodeType::kMds, 4);

  auto fwd = Req(Parent("D-M", true), "f", UnlinkFileMsg::kForwardFlags | UnlinkFileMsg::kFlagLinkAware, "/r/f");
  fwd->AddMsgFlag(kMsgFlagForwarded | kMsgFlagSeqNo);
  fwd->set_seqno(9);
  fwd->SetOrigin(NodeType::kClient, kClientId);
  fwd->ei = file;
  fwd->recycle_id = 7;
  fwd->op_timestamps = kOpTime;
  fwd->parent_timestamps.ctime = {1800000000, 11};
  fwd->parent_timestamps.mtime = {1800000000, 12};
  fwd->parent_timestamps.atime = {1800000000, 13};
  fwd->parent_timestamps.btime = {1600000000, 14};
  const int lookups = app_.recycle_lookups;
  ASSERT_EQ(Call(*fwd, buddy.get()), 0);
  EXPECT_EQ(app_.recycle_lookups, lookups);
  recycle::RecycleKv rec;
  ASSERT_EQ(kv_->RecycleExist(file.entry_id, rec), OrvuErr::OK);
  EXPECT_EQ(rec.del_time, kOpTime);
  EXPECT_EQ(rec.recycle_id, 7u);
  const StatData st = DirStat(*dir);
  EXPECT_EQ(st.mtime.sec, 1800000000);
  EXPECT_EQ(st.mtime.nsec, 12);
  EXPECT_EQ(st.ctime.nsec, 11);
  EXPECT_TRUE(buddy_unlinks_.empty()) << "a secondary forwards nothing";

  auto bare = Req(Parent("D-M", true), "g", UnlinkFileMsg::kFlagTimestampsNs);
  bare->AddMsgFlag(kMsgFlagForwarded);
  bare->SetOrigin(NodeType::kClient, kClientId);
  const size_t mark = log_.Read().size();
  EXPECT_EQ(Call(*bare, buddy.get()), 0);
  EXPECT_TRUE(Since(mark).find("Received unassigned op_timestamps from master(") != std::string::npos) << Since(mark);
  EXPECT_TRUE(Since(mark).find("[WARN]") != std::string::npos) << Since(mark);

  // The same forwarded request from a connection that is not the buddy's is dropped unexecuted.
  NewFile(dir, "h");
  auto stray = Req(Parent("D-M", true), "h", UnlinkFileMsg::kForwardFlags);
  stray->AddMsgFlag(kMsgFlagForwarded);
  stray->SetOrigin(NodeType::kClient, kClientId);
  rig_->Send(client_.get(), *stray);
  ASSERT_TRUE(rig_->box.RunNext());
  EXPECT_TRUE(Exists(NamePath(dir, "h")));
}

// A rof name whose inode another server keeps: one 2063 to the keeper, built as a server
// request with the removal's own fall token as its op time (each removal a new, larger one);
// the keeper's DontExist still lets the name go, its other errors keep it.
TEST_F(RemovalHandlersTest, RofNameAsksTheKeeperFirst) {
  std::shared_ptr<DirInode> dir = NewDir("D-R");
  struct Case {
    uint32_t keeper;
    OrvuErr result;
    bool name_stays;
  } cases[] = {
      {0, OrvuErr::OK, false},
      {static_cast<uint32_t>(OrvuErr::DontExist), OrvuErr::OK, false},
      {static_cast<uint32_t>(OrvuErr::NotEmpty), OrvuErr::NotEmpty, true},
      {static_cast<uint32_t>(OrvuErr::PermissionDenied), OrvuErr::PermissionDenied, true},
  };
  Keeper(0);
  int n = 0;
  size_t sent = 0;
  uint64_t last_token = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    const std::string name = "r" + std::to_string(n);
    const std::string eid = "E-ROF" + std::to_string(n++);
    RofDentry(dir, name, eid, 9);
    keeper_result_ = c.keeper;
    const uint32_t files = Files(*dir);
    EXPECT_EQ(Call(*Req(Parent("D-R", false), name, 0, "/d/" + name)), static_cast<int>(c.result));
    EXPECT_EQ(Exists(NamePath(dir, name)), c.name_stays);
    EXPECT_EQ(Files(*dir), c.name_stays ? files : files - 1);
    std::vector<PeerMsg> got = KeeperGot();
    ASSERT_EQ(got.size(), ++sent);
    const PeerMsg& m = got.back();
    EXPECT_EQ(m.header.compat_flags, kCompatFlagDefault);
    EXPECT_EQ(m.header.user_id, 0xFFFFFFFFu);
    EXPECT_EQ(m.header.feature_flags, RmRofFileInodeMsg::kFlagOpTimestamps);
    auto req = Decoded<RmRofFileInodeMsg>(m.bytes);
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->ei.entry_id, eid);
    EXPECT_EQ(req->ei.owner_node_id, 9u);
    EXPECT_EQ(req->ei.parent_entry_id, "D-R");
    EXPECT_EQ(req->client, kClientId);
    EXPECT_EQ(req->path, "/d/" + name);
    EXPECT_GT(req->op_timestamps, last_token);
    last_token = req->op_timestamps;
  }
}

// The keeper's side: only metadata servers may drop a link; a mirrored inode's removal goes to
// the secondary with the primary's deletion time.
TEST_F(RemovalHandlersTest, KeeperDropsTheLinkForMetadataServersOnly) {
  std::shared_ptr<DirInode> dir = NewDir("D-K");
  EntryInfo plain = RofFile(dir, "plain");
  auto req = std::make_unique<RmRofFileInodeMsg>();
  req->header().compat_flags = kCompatFlagDefault;
  req->set_user_id(0xFFFFFFFF);
  req->ei = plain;
  req->ei.owner_node_id = 3;
  req->client = kClientId;
  {
    const size_t mark = log_.Read().size();
    EXPECT_EQ(Call(*req), static_cast<int>(OrvuErr::PermissionDenied));
    EXPECT_TRUE(Since(mark).find("[WARN]") != std::string::npos) << Since(mark);
  }
  EXPECT_TRUE(Exists(PersistFS::CalcRofInodePath(plain.entry_id)));
  {
    auto bad = std::make_unique<RmRofFileInodeMsg>();
    bad->ei = plain;
    bad->ei.entry_id = "../" + plain.entry_id;
    std::unique_ptr<StandardSocket> peer = rig_->Connect(true, NodeType::kMds, 4);
    EXPECT_EQ(Call(*bad, peer.get()), static_cast<int>(OrvuErr::InvalidArgument));
  }
  // From a registered metadata server (node 4 at 127.0.0.1): the last link goes.
  std::unique_ptr<StandardSocket> mds = rig_->Connect(true, NodeType::kMds, 4);
  EXPECT_EQ(Call(*req, mds.get()), 0);
  EXPECT_FALSE(Exists(PersistFS::CalcRofInodePath(plain.entry_id)));
  EXPECT_EQ(Disposal(kv::kCfDisposal, plain.entry_id).peid, "D-K");

  std::shared_ptr<DirInode> mdir = NewDir("D-KM", storetest::DirSpec{.mirrored = true});
  EntryInfo kept = RofFile(mdir, "kept");
  std::vector<std::vector<char>> forwarded;
  rig_->script.answer = [&forwarded](const PeerMsg& m) {
    if (m.header.msg_type != RmRofFileInodeMsg::kMsgType) return PeerAction::None();
    forwarded.push_back(m.bytes);
    return PeerAction::Reply(RmRofFileInodeRespMsg(0));
  };
  auto mreq = std::make_unique<RmRofFileInodeMsg>();
  mreq->header().compat_flags = kCompatFlagDefault;
  mreq->set_user_id(0xFFFFFFFF);
  mreq->ei = kept;
  mreq->ei.owner_node_id = 1;
  mreq->ei.flags |= EntryInfo::kFlagMirrored;
  mreq->client = kClientId;
  mreq->path = "/m/kept";
  mreq->AddMsgFlag(kMsgFlagSeqNo);
  mreq->set_seqno(3);
  std::unique_ptr<StandardSocket> other = rig_->Connect(true, NodeType::kMds, 4);
  EXPECT_EQ(Call(*mreq, other.get()), 0);
  ASSERT_EQ(forwarded.size(), 1u);
  auto fwd = Decoded<RmRofFileInodeMsg>(forwarded[0]);
  ASSERT_NE(fwd, nullptr);
  EXPECT_TRUE(fwd->IsFeatureFlagSet(RmRofFileInodeMsg::kFlagOpTimestamps));
  EXPECT_NE(fwd->op_timestamps, 0u);
  EXPECT_EQ(fwd->ei.entry_id, kept.entry_id);
  // Its retry is answered from the session of its own (bit 32) without a second forward.
  EXPECT_EQ(Call(*mreq, other.get()), 0);
  EXPECT_EQ(forwarded.size(), 1u);
  Session* s = rig_->app.sessions.RefMdsSession(mirror_tk::MdsSessionKey(1, RmRofFileInodeMsg::kMsgType, kClientId),
                                                false);
  EXPECT_NE(s, nullptr);
  if (s != nullptr) rig_->app.sessions.UnrefSession(s);
}

// A mirrored keeper's fall by a token: the forward carries the token for the secondary's trace,
// and a repeat with the same token (its answer was lost) lowers nothing, here or there.
TEST_F(RemovalHandlersTest, MirroredKeeperForwardsTheFallTokenAndARepeatLowersNothing) {
  std::shared_ptr<DirInode> mdir = NewDir("D-KT", storetest::DirSpec{.mirrored = true});
  EntryInfo kept = RofFile(mdir, "kept");
  kept.owner_node_id = 1;
  kept.flags |= EntryInfo::kFlagMirrored;
  auto links = [&] {
    FileRefOut ref = store_->RefFile(&kept, true, false, true, false, true);
    if (!ref.file) return 0u;
    std::shared_lock lock(ref.file->inode_lock());
    return static_cast<unsigned>(ref.file->disk_inode().stat.nlink);
  };
  {
    FileRefOut ref = store_->RefFile(&kept, true, false, true, false, true);
    ASSERT_NE(ref.file, nullptr);
    ASSERT_EQ(ref.file->AddNrHardlinks(&kept, 1), OrvuErr::OK);
  }
  ASSERT_EQ(links(), 2u);
  std::vector<std::vector<char>> forwarded;
  rig_->script.answer = [&forwarded](const PeerMsg& m) {
    if (m.header.msg_type != RmRofFileInodeMsg::kMsgType) return PeerAction::None();
    forwarded.push_back(m.bytes);
    return PeerAction::Reply(RmRofFileInodeRespMsg(0));
  };
  constexpr uint64_t kToken = 1767000000123;
  auto req = std::make_unique<RmRofFileInodeMsg>();
  req->header().compat_flags = kCompatFlagDefault;
  req->set_user_id(0xFFFFFFFF);
  req->ei = kept;
  req->ei.parent_entry_id = "D-FAR";
  req->client = kClientId;
  req->op_timestamps = kToken;
  req->AddFeatureFlag(RmRofFileInodeMsg::kFlagOpTimestamps);
  std::unique_ptr<StandardSocket> mds = rig_->Connect(true, NodeType::kMds, 4);
  EXPECT_EQ(Call(*req, mds.get()), 0);
  EXPECT_EQ(links(), 1u);
  ASSERT_EQ(forwarded.size(), 1u);
  auto fwd = Decoded<RmRofFileInodeMsg>(forwarded[0]);
  ASSERT_NE(fwd, nullptr);
  EXPECT_TRUE(fwd->IsFeatureFlagSet(RmRofFileInodeMsg::kFlagFallToken));
  EXPECT_EQ(fwd->op_timestamps, kToken);

  req->AddFeatureFlag(RmRofFileInodeMsg::kFlagOnce);
  EXPECT_EQ(Call(*req, mds.get()), 0);
  EXPECT_EQ(links(), 1u) << "a repeat of a traced fall lowered the count again";
  ASSERT_EQ(forwarded.size(), 2u);
  fwd = Decoded<RmRofFileInodeMsg>(forwarded[1]);
  ASSERT_NE(fwd, nullptr);
  EXPECT_EQ(fwd->op_timestamps, kToken);
}

// The keeper takes a far name's link only from the server its ledger names for that name (node
// 4 is the peer here); a ledger entry written before the holder was kept names no one, and a
// name the ledger does not know falls for any metadata server as before.
TEST_F(RemovalHandlersTest, KeeperTakesAFarNamesLinkOnlyFromTheServerItsLedgerNames) {
  std::shared_ptr<DirInode> dir = NewDir("D-KL");
  std::unique_ptr<StandardSocket> mds = rig_->Connect(true, NodeType::kMds, 4);
  const struct {
    const char* what;
    const char* name;
    std::string ledger;  // empty: none
    OrvuErr want;
  } cases[] = {
      {"another server's far name", "a", link_far::LedgerValue(5), OrvuErr::PermissionDenied},
      {"the sender's far name", "b", link_far::LedgerValue(4), OrvuErr::OK},
      {"a ledger entry without its holder", "c", "1", OrvuErr::OK},
      {"a name the ledger does not know", "d", "", OrvuErr::OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const EntryInfo file = RofFile(dir, c.name);
    EntryInfo far_name = file;
    far_name.parent_entry_id = "D-FAR";
    const std::string ledger = link_far::LedgerKey(file.entry_id, "D-FAR", c.name);
    if (!c.ledger.empty()) {
      ASSERT_EQ(kv_->Put(kv::kCfDefault, ledger, c.ledger), OrvuErr::OK);
    }
    RmRofFileInodeMsg req;
    req.header().compat_flags = kCompatFlagDefault;
    req.set_user_id(0xFFFFFFFF);
    req.ei = far_name;
    req.client = kClientId;
    const size_t mark = log_.Read().size();
    EXPECT_EQ(Call(req, mds.get()), static_cast<int>(c.want));
    const bool refused = c.want != OrvuErr::OK;
    EXPECT_EQ(Exists(PersistFS::CalcRofInodePath(file.entry_id)), refused) << "the link fell for a refused sender";
    EXPECT_EQ(Has(kv::kCfDefault, ledger), refused);
    EXPECT_EQ(Since(mark).find("Refused RmRofFileInodeMsg dir=D-FAR from sender=") != std::string::npos, refused)
        << Since(mark);
  }
}

// The keeper lowers a far name's count once per removal, told by the removal's token: a repeat
// after a lost answer changes nothing, a repeat whose first request never came lowers it (also
// for a name the ledger never knew), a later removal of the same name with its own token lowers
// it again; a repeat without a token (an older sender) lowers nothing for an unknown name. The
// last fall makes the disposal record, and the traces go with the inode.
TEST_F(RemovalHandlersTest, KeeperLowersTheCountOncePerRemovalWhicheverOfItsRequestsArrives) {
  std::shared_ptr<DirInode> dir = NewDir("D-KT");
  const EntryInfo file = RofFile(dir, "t");
  auto links = [&] {
    EntryInfo e = file;
    FileRefOut ref = store_->RefFile(&e, true, false, true, false, true);
    if (!ref.file) return 0u;
    std::shared_lock lock(ref.file->inode_lock());
    return ref.file->disk_inode().stat.nlink;
  };
  {
    EntryInfo e = file;
    FileRefOut ref = store_->RefFile(&e, true, false, true, false, true);
    ASSERT_NE(ref.file, nullptr);
    ASSERT_EQ(ref.file->AddNrHardlinks(&e, 3), OrvuErr::OK);
  }
  ASSERT_EQ(links(), 4u);
  std::unique_ptr<StandardSocket> mds = rig_->Connect(true, NodeType::kMds, 4);
  const struct {
    const char* what;
    const char* name;
    uint64_t token;
    bool once;
    uint32_t links;  // after the request
  } steps[] = {
      {"a first request", "x", 1000, false, 3},
      {"its repeat after a lost answer", "x", 1000, true, 3},
      {"the first request delivered twice", "x", 1000, false, 3},
      {"a repeat whose first request never came", "y", 1001, true, 2},
      {"a second repeat of it", "y", 1001, true, 2},
      {"a later removal of a name called x again", "x", 1002, true, 1},
      {"a repeat without a token", "z", 0, true, 1},
  };
  auto send = [&](const char* name, uint64_t token, bool once) {
    RmRofFileInodeMsg req;
    req.header().compat_flags = kCompatFlagDefault;
    req.set_user_id(0xFFFFFFFF);
    req.ei = file;
    req.ei.parent_entry_id = "D-FAR";
    req.ei.file_name = name;
    req.client = kClientId;
    if (once) req.AddFeatureFlag(RmRofFileInodeMsg::kFlagOnce);
    if (token != 0) {
      req.op_timestamps = token;
      req.AddFeatureFlag(RmRofFileInodeMsg::kFlagOpTimestamps);
    }
    return Call(req, mds.get());
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    EXPECT_EQ(send(step.name, step.token, step.once), 0);
    EXPECT_EQ(links(), step.links);
    EXPECT_TRUE(Keys(kv::kCfDefault, "store_intent/").empty());
  }
  EXPECT_FALSE(Keys(kv::kCfDefault, kv::kFarFellPrefix).empty());
  EXPECT_EQ(send("w", 1003, false), 0);
  EXPECT_FALSE(Exists(PersistFS::CalcRofInodePath(file.entry_id)));
  EXPECT_EQ(Disposal(kv::kCfDisposal, file.entry_id).peid, "D-FAR");
  EXPECT_TRUE(Keys(kv::kCfDefault, kv::kFarFellPrefix).empty());
  // A repeat of the last fall finds no inode.
  EXPECT_EQ(send("w", 1003, true), static_cast<int>(OrvuErr::DontExist));
}

// A peer's removal (2057) of one of several names of an inlined file in one directory takes that
// name alone: the others keep the shared file with its inode, the twin stays, and the link count
// and the directory's file count follow the names; the last name takes the twin with it.
TEST_F(RemovalHandlersTest, DentryRemovalOfOneNameLeavesTheFileToItsOtherNames) {
  for (const bool mirrored : {false, true}) {
    SCOPED_TRACE(mirrored ? "mirrored" : "plain");
    const std::string id = mirrored ? "D-LM" : "D-L";
    std::shared_ptr<DirInode> dir = NewDir(id, storetest::DirSpec{.mirrored = mirrored});
    const EntryInfo file = NewFile(dir, "f", 8 << 20);
    LinkInDir(dir, file, "f", "l");
    LinkInDir(dir, file, "f", "m");
    ASSERT_EQ(Files(*dir), 3u);
    const std::string twin = EidFile(dir, file.entry_id);
    std::unique_ptr<StandardSocket> peer = rig_->Connect(true, NodeType::kMds, 4);
    // The peer takes back only names it moved here.
    for (const char* name : {"f", "l", "m"}) NoteArrivalFrom4(id, name, file.entry_id);
    RmDirEntryMsg req;
    req.header().compat_flags = kCompatFlagDefault;
    req.parent_info = Parent(id, mirrored);

    const struct {
      const char* name;
      std::vector<std::string> left;
    } steps[] = {{"f", {"l", "m"}}, {"l", {"m"}}};
    for (const auto& step : steps) {
      SCOPED_TRACE(step.name);
      req.entry_name = step.name;
      ASSERT_EQ(Call(req, peer.get()), 0);
      EXPECT_FALSE(Exists(NamePath(dir, step.name)));
      EXPECT_EQ(Files(*dir), step.left.size());
      struct stat twinSt {};
      EXPECT_EQ(::lstat(twin.c_str(), &twinSt), 0) << "the twin went while a name links it";
      EXPECT_EQ(twinSt.st_nlink, step.left.size() + 1);
      for (const std::string& name : step.left) {
        std::unique_ptr<Dentry> kept = OnDisk(dir, name);
        ASSERT_NE(kept, nullptr) << name;
        EXPECT_EQ(kept->eid(), file.entry_id);
        EXPECT_EQ(kept->inode().stat.nlink, step.left.size()) << name;
        ASSERT_NE(kept->inode().pattern, nullptr);
        EXPECT_EQ(kept->inode().pattern->chunk_size(), 8u << 20);
        EntryInfo byName = file;
        byName.file_name = name;
        FileRefOut ref = store_->RefFile(dir, &byName, true, false);
        ASSERT_NE(ref.file, nullptr) << name << " " << OrvuErrToStr(ref.err);
        std::shared_lock lock(ref.file->inode_lock());
        EXPECT_EQ(ref.file->disk_inode().stat.nlink, step.left.size());
      }
      EXPECT_TRUE(Keys(kv::kCfDefault, "store_intent/").empty());
    }
    // The last name takes the twin; the file's chunks are not this request's (no record).
    req.entry_name = "m";
    ASSERT_EQ(Call(req, peer.get()), 0);
    EXPECT_FALSE(Exists(twin));
    EXPECT_EQ(Files(*dir), 0u);
    EXPECT_FALSE(Has(kv::kCfDisposal, file.entry_id));
    EXPECT_TRUE(Keys(kv::kCfDefault, "store_intent/").empty());
  }
}

// A peer's removal of the last name of an open inlined file (the withdraw of a move whose file
// a client opened under its new name meanwhile): the sessions still use the inode, so it moves
// into the inode area, with no link and no disposal record (the data is not this removal's), and
// goes at the last close. One a restart cut off from its close goes at start-up.
TEST_F(RemovalHandlersTest, DentryRemovalOfAnOpenFilesLastNameKeepsItsInodeUntilTheLastClose) {
  std::shared_ptr<DirInode> dir = NewDir("D-O");
  std::unique_ptr<StandardSocket> peer = rig_->Connect(true, NodeType::kMds, 4);
  RmDirEntryMsg req;
  req.header().compat_flags = kCompatFlagDefault;
  req.parent_info = Parent("D-O", false);
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "restart" : "close");
    const std::string name = restart ? "r" : "c";
    EntryInfo file = NewFile(dir, name, 8 << 20);
    const std::string inode = PersistFS::CalcInodePath(file.entry_id, false);
    MakeParents(inode);
    FileRefOut held = store_->RefFile(dir, &file, true, false);
    ASSERT_NE(held.file, nullptr);
    ASSERT_TRUE(held.file->MarkOpen(2));
    NoteArrivalFrom4("D-O", name, file.entry_id);

    req.entry_name = name;
    ASSERT_EQ(Call(req, peer.get()), 0);
    EXPECT_FALSE(Exists(NamePath(dir, name)));
    EXPECT_FALSE(Exists(EidFile(dir, file.entry_id)));
    ASSERT_TRUE(Exists(inode)) << "the open file lost its inode";
    EXPECT_EQ(Files(*dir), 0u);
    EXPECT_FALSE(Has(kv::kCfDisposal, file.entry_id));
    EXPECT_FALSE(Has(kv::kCfPendingDisposal, file.entry_id));
    {
      std::shared_lock lock(held.file->inode_lock());
      EXPECT_EQ(held.file->disk_inode().stat.nlink, 0u);
      ASSERT_NE(held.file->disk_inode().pattern, nullptr);
      EXPECT_EQ(held.file->disk_inode().pattern->chunk_size(), 8u << 20);
    }
    if (!restart) {
      EntryInfo closing = file;
      closing.flags &= ~EntryInfo::kFlagInlined;
      (void)held.file->MarkClose(&closing, 2);
      held = FileRefOut();
      EXPECT_FALSE(Exists(inode)) << "the last close left the inode";
    }
    // Start-up (of a server whose file was open at its kill, for the restart case): the inode
    // goes if the close did not take it, and nothing else does.
    EXPECT_EQ(Keys(kv::kCfDefault, "store_intent/").size(), 1u);
    (void)store_->RecoverIntents();
    EXPECT_FALSE(Exists(inode)) << "start-up left the inode";
    EXPECT_FALSE(Has(kv::kCfDisposal, file.entry_id));
    EXPECT_TRUE(Keys(kv::kCfDefault, "store_intent/").empty());
  }
}

// A far name that its keeper still takes back (the far link's insert went unanswered there), renamed
// within its directory meanwhile: the take-back by the name the keeper inserted (2057 with the
// expected id) finds it under its new name and removes it, so the keeper's count falls with a
// name. Answered DontExist, the keeper would lower its count for a name that stays.
TEST_F(RemovalHandlersTest, TakeBackOfAFarNameFindsItWhereARenameMovedIt) {
  std::shared_ptr<DirInode> dir = NewDir("D-F");
  Keeper(0);
  RofDentry(dir, "n", "E-FAR", 9);
  RofDentry(dir, "other", "E-OTHER", 9);
  RenameMsg mv;
  mv.header().compat_flags = kCompatFlagDefault;
  mv.type = DirEntryType::kRegularFile;
  mv.from = Parent("D-F", false);
  mv.to = Parent("D-F", false);
  const auto rename = [&](const char* from, const char* to) {
    mv.old_name = from;
    mv.new_name = to;
    mv.AddFeatureFlag(RenameMsgEx::kFlagLinkAware);
    const int r = Call(mv);
    EXPECT_TRUE(r == 0 || r == static_cast<int>(OrvuErr::RofFile)) << from << "->" << to << " " << r;
  };
  // Renamed twice: the trail follows it.
  rename("n", "m");
  rename("m", "k");
  ASSERT_TRUE(Exists(NamePath(dir, "k")));
  std::unique_ptr<StandardSocket> peer = rig_->Connect(true, NodeType::kMds, 9);
  RmDirEntryMsg back;
  back.header().compat_flags = kCompatFlagDefault;
  back.parent_info = Parent("D-F", false);
  back.entry_name = "n";
  back.AddFeatureFlag(RmDirEntryMsg::kFlagExpectId);
  back.expect_id = "E-FAR";
  EXPECT_EQ(Call(back, peer.get()), 0);
  EXPECT_FALSE(Exists(NamePath(dir, "k"))) << "the renamed far name stayed";
  EXPECT_TRUE(Exists(NamePath(dir, "other")));
  EXPECT_TRUE(Keys(kv::kCfDefault, "far_trail/").empty());
  EXPECT_TRUE(Keys(kv::kCfDefault, "far_alias/").empty());
  // Another entry's expected id takes nothing.
  back.entry_name = "other";
  back.expect_id = "E-FAR";
  EXPECT_EQ(Call(back, peer.get()), static_cast<int>(OrvuErr::DontExist));
  EXPECT_TRUE(Exists(NamePath(dir, "other")));
  // A renamed far name that a client unlinks takes its trail along.
  rename("other", "o2");
  EXPECT_FALSE(Keys(kv::kCfDefault, "far_trail/").empty());
  EXPECT_EQ(Call(*Req(Parent("D-F", false), "o2", UnlinkFileMsg::kFlagLinkAware)), 0);
  EXPECT_TRUE(Keys(kv::kCfDefault, "far_trail/").empty());
  EXPECT_TRUE(Keys(kv::kCfDefault, "far_alias/").empty());
}

}  // namespace
