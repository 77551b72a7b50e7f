// The directory road of a rename and its three server-to-server requests through the server's
// own acceptor, listener and factory (tests/mds/net/MirrorRig.h) over a real metadata store:
// local node 3, master of mirror group 1 with buddy 4, which here also plays the metadata server
// that owns the destination and the moved directory's inode. Runs only inside the test network
// namespace.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/net/message/MovingDirInsertMsg.h"
#include "common/net/message/RenameMsg.h"
#include "common/net/message/RmDirEntryMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/StatMsg.h"
#include "common/net/message/UpdateDirParentMsg.h"
#include "mds/kv/KvConstants.h"
#include "mds/net/handlers/removal/RmDirEntryMsgEx.h"
#include "mds/net/handlers/rename/DirMoveIntent.h"
#include "mds/net/handlers/rename/MoveArrival.h"
#include "mds/net/handlers/rename/RenameDirTk.h"
#include "mds/net/handlers/rename/RenameMsgEx.h"
#include "mds/net/handlers/stat/UpdateDirParentMsgEx.h"
#include "mds/storage/StoreSyncPoint.h"
#include "tests/mds/net/MirrorRig.h"
#include "tests/mds/storage/MetaStoreTestUtil.h"

namespace {

using mirrorrig::Reply;
using testpeers::PeerAction;
using testpeers::PeerMsg;

constexpr uint32_t kClientId = 77;
constexpr uint16_t kLinkAware = 0x20;

bool InNetns() {
  const char* in = std::getenv("ORVU_IN_NETNS");
  return in != nullptr && std::strcmp(in, "1") == 0;
}

class RenameDirHandlersTest : public storetest::MetaStoreTest {
 protected:
  void SetUp() override {
    if (!InNetns()) GTEST_SKIP() << "needs the test network namespace";
    MetaStoreTest::SetUp();
    app_.node_id = 3;
    app_.group_id = 1;
    rig_ = std::make_unique<mirrorrig::Rig>();
    rig_->app.store_app = &app_;
    rig_->script.answer = [this](const PeerMsg& m) { return AnswerAsOwner(m); };
    client_ = rig_->Connect(false, NodeType::kClient, kClientId);
    RenameMsgEx::retry_scheduler_hook = [this](uint64_t ms, std::function<void()> task) {
      delays_.push_back(ms);
      tasks_.push_back(std::move(task));
      return true;
    };
  }
  void TearDown() override {
    RenameMsgEx::retry_scheduler_hook = nullptr;
    RenameMsgEx::ResetDirMoveRecovery();
    RenameMsgEx::dir_unlink_hook = nullptr;
    RmDirEntryMsgEx::removal_hook = nullptr;
    if (!rig_) return;
    client_.reset();
    peer_.reset();
    rig_.reset();
    Thread::SetCurrentApp(&app_);
    MetaStoreTest::TearDown();
  }

  // Node 4 as the owner of "D-T" (below the root, or below parent_of_dest) and of the moved
  // directory's inode.
  PeerAction AnswerAsOwner(const PeerMsg& m) {
    std::lock_guard<std::mutex> lock(mutex_);
    got_.push_back(m);
    switch (m.header.msg_type) {
      case StatMsg::kMsgType: {
        StatRespMsg resp(OrvuErr::OK, StatData());
        resp.AddFeatureFlag(StatRespMsg::kFlagParentInfo);
        resp.parent_entry_id = published_ && !parent_once_published_.empty() ? parent_once_published_ : parent_of_dest_;
        resp.parent_owner_node_id = 3;
        return PeerAction::Reply(resp);
      }
      case RenameMsg::kMsgType:
        return PeerAction::Reply(RenameRespMsg(0));
      case MovingDirInsertMsg::kMsgType:
        return PeerAction::Reply(MovingDirInsertRespMsg(0));
      case RmDirEntryMsg::kMsgType:
        return PeerAction::Reply(RmDirEntryRespMsg(0));
      case UpdateDirParentMsg::kMsgType:
        published_ = true;
        if (parent_closes_ > 0) {
          --parent_closes_;
          return PeerAction::Close();
        }
        return PeerAction::Reply(UpdateDirParentRespMsg(0));
      default:
        return PeerAction::None();
    }
  }
  // The order of the move's own requests (not the rig's other traffic).
  std::vector<uint16_t> Types() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<uint16_t> types;
    for (const PeerMsg& m : got_) {
      const uint16_t t = m.header.msg_type;
      if (t == StatMsg::kMsgType || t == UpdateDirParentMsg::kMsgType || t == MovingDirInsertMsg::kMsgType ||
          t == RmDirEntryMsg::kMsgType) {
        types.push_back(t);
      }
    }
    return types;
  }
  std::vector<std::string> Records() { return rename_dir::MoveIntentStore(app_.dir).List(); }
  size_t Got(uint16_t type) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const PeerMsg& m : got_) n += m.header.msg_type == type;
    return n;
  }
  template <class M>
  std::unique_ptr<M> Last(uint16_t type) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = got_.rbegin(); it != got_.rend(); ++it) {
      if (it->header.msg_type != type) continue;
      NetMessageFactory factory;
      std::unique_ptr<NetMessage> msg = factory.CreateMessage(it->bytes.data(), it->bytes.size());
      auto* typed = dynamic_cast<M*>(msg.get());
      if (typed == nullptr) return nullptr;
      msg.release();
      return std::unique_ptr<M>(typed);
    }
    return nullptr;
  }

  // The source "D-S" with the subdirectory "d" whose inode is "D-MV" on node 4.
  std::shared_ptr<DirInode> Source() {
    std::shared_ptr<DirInode> src = NewDir("D-S");
    Dentry d(DirEntryType::kDirectory, "d", "D-MV", 4);
    EXPECT_EQ(src->CreateDentry(d, "", false), OrvuErr::OK);
    return src;
  }
  Reply Move(const std::string& to_id) {
    RenameMsg req;
    req.header().compat_flags = kCompatFlagDefault;
    req.type = DirEntryType::kDirectory;
    req.from = EntryInfo(3, "root", "D-S", "s", DirEntryType::kDirectory, 0);
    req.to = EntryInfo(4, "root", to_id, "t", DirEntryType::kDirectory, 0);
    req.old_name = "d";
    req.new_name = "n";
    req.AddFeatureFlag(kLinkAware);
    return rig_->Call(client_.get(), req);
  }
  // A request from node 4, a registered metadata server (and the mirror buddy).
  Reply FromPeer(const NetMessage& msg) {
    if (!peer_) peer_ = rig_->Connect(true, NodeType::kMds, 4);
    return rig_->Call(peer_.get(), msg);
  }
  // A mirrored directory owned by group 1, with the subdirectory "d" whose inode is on node 4.
  std::shared_ptr<DirInode> GroupSource(const std::string& id) {
    std::unique_ptr<StripePattern> p = StripePattern::Create(StripePatternType::kRaid0, 1 << 20, 1, 1);
    DirInode d(id, 040755, 1000, 100, 1, 0, 0, *p, true, false, false, 0);
    d.SetParentInfo("root", 1);
    MakeParents(PersistFS::CalcDirDentriesPath(id, true));
    MakeParents(PersistFS::CalcInodePath(id, true));
    EXPECT_EQ(store_->MakeDir(d), OrvuErr::OK);
    std::shared_ptr<DirInode> dir = store_->RefDir(id, true, true, false).dir;
    Dentry sub(DirEntryType::kDirectory, "d", "D-MV", 4);
    EXPECT_EQ(dir->CreateDentry(sub, "", false), OrvuErr::OK);
    return dir;
  }
  static uint32_t Subdirs(DirInode& dir) {
    std::shared_lock lock(dir.lock());
    return dir.disk_inode().nr_subdirs;
  }
  static uint32_t Subfiles(DirInode& dir) {
    std::shared_lock lock(dir.lock());
    return dir.disk_inode().nr_subfiles;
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
  std::unique_ptr<StandardSocket> peer_;
  std::mutex mutex_;
  std::vector<PeerMsg> got_;
  std::string parent_of_dest_ = "tesk";
  int parent_closes_ = 0;
  // What the destination's parent reads as once a parent update came (a crossing move's pointer).
  std::string parent_once_published_;
  bool published_ = false;
  std::vector<uint64_t> delays_;
  std::vector<std::function<void()>> tasks_;
};

// The move: a walk step, the parent published at the moved directory's owner, a second walk
// step, one insert with 0x1, the source dentry gone; no record left, nothing to retry.
// The record of the move of D-MV (owned by 4) from D-S (on 3) as "d" to D-T (on 4) as "n".
rename_dir::MoveIntent MoveOfDToT() {
  rename_dir::MoveIntent m;
  m.moved_id = "D-MV";
  m.moved_owner = 4;
  m.from_id = "D-S";
  m.from_owner = 3;
  m.old_name = "d";
  m.to_id = "D-T";
  m.to_owner = 4;
  m.new_name = "n";
  return m;
}

TEST_F(RenameDirHandlersTest, MovePublishesTheParentWalksInsertsAndRemoves) {
  std::shared_ptr<DirInode> src = Source();
  Reply r = Move("D-T");
  ASSERT_EQ(r.type(), RenameRespMsg::kMsgType) << r.text();
  EXPECT_EQ(r.code(), 0u);
  EXPECT_EQ(Types(), (std::vector<uint16_t>{StatMsg::kMsgType, UpdateDirParentMsg::kMsgType, StatMsg::kMsgType,
                                            MovingDirInsertMsg::kMsgType}));
  std::unique_ptr<MovingDirInsertMsg> ins = Last<MovingDirInsertMsg>(MovingDirInsertMsg::kMsgType);
  ASSERT_NE(ins, nullptr);
  EXPECT_EQ(ins->feature_flags(), 0x1);
  EXPECT_EQ(ins->new_name, "n");
  EXPECT_EQ(ins->ei.entry_id, "D-T");
  EXPECT_EQ(ins->client, kClientId);
  Dentry record;
  ASSERT_EQ(record.DecodeToSelf(ins->serial_buf.data(), static_cast<uint32_t>(ins->serial_buf.size()), nullptr,
                                nullptr),
            OrvuErr::OK);
  EXPECT_EQ(record.eid(), "D-MV");
  EXPECT_EQ(record.owner(), 4u);
  EXPECT_EQ(src->GetDentry("d").first, OrvuErr::DontExist);
  EXPECT_EQ(Subdirs(*src), 0u);
  std::unique_ptr<UpdateDirParentMsg> upd = Last<UpdateDirParentMsg>(UpdateDirParentMsg::kMsgType);
  ASSERT_NE(upd, nullptr);
  EXPECT_EQ(upd->ei.entry_id, "D-MV");
  EXPECT_EQ(upd->ei.parent_entry_id, "D-T");
  EXPECT_EQ(upd->parent_node, 4u);
  EXPECT_EQ(Got(RmDirEntryMsg::kMsgType), 0u);
  EXPECT_TRUE(Records().empty());
  EXPECT_TRUE(tasks_.empty());

  // An owner that announced feature 12 gets 0x5.
  BitStore features;
  features.SetBit(12, true);
  rig_->buddy->SetFeatureFlags(&features);
  Dentry again(DirEntryType::kDirectory, "d2", "D-MV2", 4);
  ASSERT_EQ(src->CreateDentry(again, "", false), OrvuErr::OK);
  RenameMsg req;
  req.header().compat_flags = kCompatFlagDefault;
  req.type = DirEntryType::kDirectory;
  req.from = EntryInfo(3, "root", "D-S", "s", DirEntryType::kDirectory, 0);
  req.to = EntryInfo(4, "root", "D-T", "t", DirEntryType::kDirectory, 0);
  req.old_name = "d2";
  req.new_name = "n2";
  req.AddFeatureFlag(kLinkAware);
  EXPECT_EQ(rig_->Call(client_.get(), req).code(), 0u);
  ins = Last<MovingDirInsertMsg>(MovingDirInsertMsg::kMsgType);
  ASSERT_NE(ins, nullptr);
  EXPECT_EQ(ins->feature_flags(), 0x5);
}

// A mirrored source: the insert carries the rename's sequence number; the forwarded copy on the
// secondary removes the source dentry only and sends nothing of its own.
TEST_F(RenameDirHandlersTest, MirroredSourceCarriesTheSeqnoAndTheSecondaryOnlyRemoves) {
  std::shared_ptr<DirInode> primary = GroupSource("D-SM");
  RenameMsg req;
  req.header().compat_flags = kCompatFlagDefault;
  req.type = DirEntryType::kDirectory;
  req.from = EntryInfo(1, "root", "D-SM", "s", DirEntryType::kDirectory, EntryInfo::kFlagMirrored);
  req.to = EntryInfo(4, "root", "D-T", "t", DirEntryType::kDirectory, 0);
  req.old_name = "d";
  req.new_name = "n";
  req.AddFeatureFlag(kLinkAware);
  req.AddMsgFlag(kMsgFlagSeqNo);
  req.set_seqno(5);
  EXPECT_EQ(rig_->Call(client_.get(), req).code(), 0u);
  std::unique_ptr<MovingDirInsertMsg> ins = Last<MovingDirInsertMsg>(MovingDirInsertMsg::kMsgType);
  ASSERT_NE(ins, nullptr);
  EXPECT_TRUE(ins->IsMsgFlagSet(kMsgFlagSeqNo));
  EXPECT_EQ(ins->seqno(), 5u);
  EXPECT_EQ(Got(RenameMsg::kMsgType), 1u);
  EXPECT_EQ(primary->GetDentry("d").first, OrvuErr::DontExist);

  // The forwarded copy reaches the node as its group's secondary (a master refuses forwards).
  rig_->SetGroup(4, 3);
  std::shared_ptr<DirInode> secondary = GroupSource("D-SS");
  const size_t sent = got_.size();
  req.from.entry_id = "D-SS";
  req.AddMsgFlag(kMsgFlagForwarded);
  req.SetOrigin(NodeType::kClient, kClientId);
  req.AddFeatureFlag(RenameMsg::kForwardFlags);
  req.op_timestamps = 1234;
  req.set_seqno(6);
  EXPECT_EQ(FromPeer(req).code(), 0u);
  EXPECT_EQ(secondary->GetDentry("d").first, OrvuErr::DontExist);
  EXPECT_EQ(got_.size(), sent);
}

// The destination lies below the moved directory: 20, nothing sent beyond the walk, nothing changed.
TEST_F(RenameDirHandlersTest, MoveBelowItselfChangesNothing) {
  std::shared_ptr<DirInode> src = Source();
  parent_of_dest_ = "D-MV";
  Reply r = Move("D-T");
  EXPECT_EQ(r.code(), static_cast<uint32_t>(OrvuErr::InvalidArgument));
  EXPECT_EQ(Got(MovingDirInsertMsg::kMsgType), 0u);
  EXPECT_EQ(Got(UpdateDirParentMsg::kMsgType), 0u);
  EXPECT_EQ(src->GetDentry("d").first, OrvuErr::OK);
  EXPECT_EQ(Subdirs(*src), 1u);
}

// The source dentry cannot be removed after the insert: the insert is probed (it answers that
// the name holds the directory) and withdrawn with 2057, and the parent set back, before the
// error is answered; no record stays.
TEST_F(RenameDirHandlersTest, FailedSourceRemovalWithdrawsTheInsert) {
  std::shared_ptr<DirInode> src = Source();
  RenameMsgEx::dir_unlink_hook = [] { return OrvuErr::InternalError; };
  Reply r = Move("D-T");
  EXPECT_EQ(r.code(), static_cast<uint32_t>(OrvuErr::InternalError));
  EXPECT_EQ(Got(MovingDirInsertMsg::kMsgType), 2u);
  ASSERT_EQ(Got(RmDirEntryMsg::kMsgType), 1u);
  std::unique_ptr<RmDirEntryMsg> rm = Last<RmDirEntryMsg>(RmDirEntryMsg::kMsgType);
  ASSERT_NE(rm, nullptr);
  EXPECT_EQ(rm->parent_info.entry_id, "D-T");
  EXPECT_EQ(rm->entry_name, "n");
  ASSERT_EQ(Got(UpdateDirParentMsg::kMsgType), 2u);
  std::unique_ptr<UpdateDirParentMsg> upd = Last<UpdateDirParentMsg>(UpdateDirParentMsg::kMsgType);
  ASSERT_NE(upd, nullptr);
  EXPECT_EQ(upd->ei.parent_entry_id, "D-S");
  EXPECT_EQ(upd->parent_node, 3u);
  EXPECT_TRUE(Records().empty());
}

// A move that crosses another: the first walk passes, but once this move's parent is published
// the destination's chain leads through the moved directory (the other move's pointer). 20,
// nothing inserted, the parent set back, the source unchanged.
TEST_F(RenameDirHandlersTest, CrossingMoveMetOnTheSecondWalkIsUndone) {
  std::shared_ptr<DirInode> src = Source();
  parent_once_published_ = "D-MV";
  Reply r = Move("D-T");
  EXPECT_EQ(r.code(), static_cast<uint32_t>(OrvuErr::InvalidArgument));
  EXPECT_EQ(Got(MovingDirInsertMsg::kMsgType), 0u);
  ASSERT_EQ(Got(UpdateDirParentMsg::kMsgType), 2u);
  std::unique_ptr<UpdateDirParentMsg> upd = Last<UpdateDirParentMsg>(UpdateDirParentMsg::kMsgType);
  ASSERT_NE(upd, nullptr);
  EXPECT_EQ(upd->ei.parent_entry_id, "D-S");
  EXPECT_EQ(src->GetDentry("d").first, OrvuErr::OK);
  EXPECT_EQ(Subdirs(*src), 1u);
  EXPECT_TRUE(Records().empty());
}

// The moved directory's owner does not answer the parent update (nor setting it back): the
// rename fails with the transport error and changes nothing here, and its record stays; the
// recovery on the timer, once the owner answers, probes and withdraws the name, sets the parent
// back and removes the record.
TEST_F(RenameDirHandlersTest, SilentOwnerLeavesARecordThatTheTimerResolves) {
  std::shared_ptr<DirInode> src = Source();
  parent_closes_ = 4;  // two tries each for the publish and for setting it back
  Reply r = Move("D-T");
  EXPECT_NE(r.code(), 0u);
  EXPECT_EQ(Got(MovingDirInsertMsg::kMsgType), 0u);
  EXPECT_EQ(src->GetDentry("d").first, OrvuErr::OK);
  ASSERT_EQ(Records().size(), 1u);
  ASSERT_EQ(tasks_.size(), 1u);
  EXPECT_EQ(delays_, (std::vector<uint64_t>{1000}));
  tasks_[0]();
  EXPECT_TRUE(Records().empty());
  EXPECT_EQ(Got(MovingDirInsertMsg::kMsgType), 1u);
  EXPECT_EQ(Got(RmDirEntryMsg::kMsgType), 1u);
  std::unique_ptr<UpdateDirParentMsg> upd = Last<UpdateDirParentMsg>(UpdateDirParentMsg::kMsgType);
  ASSERT_NE(upd, nullptr);
  EXPECT_EQ(upd->ei.parent_entry_id, "D-S");
  EXPECT_EQ(src->GetDentry("d").first, OrvuErr::OK);
  EXPECT_EQ(tasks_.size(), 1u);
}

// The start-up's recovery of recorded moves: a record whose source name is gone committed, so
// the parent is set to the destination; a record whose source still names the directory is
// undone (the probe insert finds the name holds it, 2057 withdraws it, the parent goes back to
// the source). Both records go; a move in flight is left to its handler.
TEST_F(RenameDirHandlersTest, RecoveryFinishesCommittedMovesAndUndoesOpenOnes) {
  std::shared_ptr<DirInode> src = Source();
  rename_dir::MoveIntentStore records(app_.dir);
  const rename_dir::MoveIntent open = MoveOfDToT();
  rename_dir::MoveIntent done = open;
  done.moved_id = "D-GONE";
  done.old_name = "x";
  done.new_name = "nx";
  std::string done_id, open_id, live_id;
  ASSERT_EQ(records.Write(done, &done_id), OrvuErr::OK);
  ASSERT_EQ(records.Write(open, &open_id), OrvuErr::OK);
  ASSERT_EQ(records.Write(open, &live_id), OrvuErr::OK);
  rename_dir::MarkLive(live_id, true);
  RenameMsgEx::ScheduleDirMoveRecovery(true);
  ASSERT_EQ(delays_, (std::vector<uint64_t>{0}));
  tasks_[0]();
  rename_dir::MarkLive(live_id, false);
  EXPECT_EQ(Records(), (std::vector<std::string>{live_id}));
  // The live one is its handler's to remove or to hand back: no further round for it.
  EXPECT_EQ(delays_, (std::vector<uint64_t>{0}));
  EXPECT_EQ(Types(), (std::vector<uint16_t>{UpdateDirParentMsg::kMsgType, MovingDirInsertMsg::kMsgType,
                                            RmDirEntryMsg::kMsgType, UpdateDirParentMsg::kMsgType}));
  std::lock_guard<std::mutex> lock(mutex_);
  NetMessageFactory factory;
  std::vector<std::string> parents;
  for (const PeerMsg& m : got_) {
    if (m.header.msg_type != UpdateDirParentMsg::kMsgType) continue;
    std::unique_ptr<NetMessage> msg = factory.CreateMessage(m.bytes.data(), m.bytes.size());
    auto* upd = dynamic_cast<UpdateDirParentMsg*>(msg.get());
    ASSERT_NE(upd, nullptr);
    parents.push_back(upd->ei.entry_id + "@" + upd->ei.parent_entry_id);
  }
  EXPECT_EQ(parents, (std::vector<std::string>{"D-GONE@D-T", "D-MV@D-S"}));
  EXPECT_EQ(src->GetDentry("d").first, OrvuErr::OK);
}

// A request on the name of an open record tries to end it first: with its peer still silent it
// answers TryAgain and hands the record back to the timer on the first step of the back-off,
// even with no retry of the recovery waiting (one that went by while the request held the
// record left it alone). The timer's pass ends it once the owner answers; the retry then lands.
TEST_F(RenameDirHandlersTest, ARequestThatCannotEndAnOpenRecordHandsItToTheTimer) {
  std::shared_ptr<DirInode> src = Source();
  rename_dir::MoveIntentStore records(app_.dir);
  const rename_dir::MoveIntent open = MoveOfDToT();
  std::string id;
  ASSERT_EQ(records.Write(open, &id), OrvuErr::OK);
  ASSERT_FALSE(RenameMsgEx::DirMoveRecoveryPending());
  parent_closes_ = 2;  // both tries of the undo's parent update
  Reply r = Move("D-T");
  ASSERT_EQ(r.type(), RenameRespMsg::kMsgType) << r.text();
  EXPECT_EQ(r.code(), static_cast<uint32_t>(OrvuErr::TryAgain));
  EXPECT_EQ(Records(), (std::vector<std::string>{id}));
  EXPECT_EQ(src->GetDentry("d").first, OrvuErr::OK);
  ASSERT_EQ(delays_, (std::vector<uint64_t>{1000}));
  EXPECT_TRUE(RenameMsgEx::DirMoveRecoveryPending());
  // The claim went with the request: the timer's pass may take it.
  ASSERT_TRUE(rename_dir::Claim(id));
  rename_dir::MarkLive(id, false);
  tasks_[0]();
  EXPECT_TRUE(Records().empty());
  EXPECT_FALSE(RenameMsgEx::DirMoveRecoveryPending());
  EXPECT_EQ(tasks_.size(), 1u);
  std::unique_ptr<UpdateDirParentMsg> upd = Last<UpdateDirParentMsg>(UpdateDirParentMsg::kMsgType);
  ASSERT_NE(upd, nullptr);
  EXPECT_EQ(upd->ei.parent_entry_id, "D-S");
  EXPECT_EQ(Move("D-T").code(), 0u);
  EXPECT_EQ(src->GetDentry("d").first, OrvuErr::DontExist);
  EXPECT_TRUE(Records().empty());
}

// A move that committed but whose record cannot be kept among the done ones (the folder refuses
// it: here a directory of its name stands there) leaves the record open: the timer is asked to
// end it, and its pass does once the folder takes it, as the recovery after a restart would.
TEST_F(RenameDirHandlersTest, ACommittedMoveWhoseRecordStaysOpenIsHandedToTheTimer) {
  std::shared_ptr<DirInode> src = Source();
  const std::string done_dir = app_.dir + "/rename-done/";
  std::string blocked;
  storesync::SetHook([&](const char* point) {
    if (std::strcmp(point, "MoveIntentStore::Put:Visible") != 0 || !blocked.empty()) return;
    const std::vector<std::string> ids = Records();
    if (ids.size() != 1) return;
    blocked = ids[0];
    std::error_code ec;
    std::filesystem::create_directories(done_dir + blocked + "/in-the-way", ec);
  });
  Reply r = Move("D-T");
  storesync::SetHook(nullptr);
  ASSERT_EQ(r.type(), RenameRespMsg::kMsgType) << r.text();
  EXPECT_EQ(r.code(), 0u);
  EXPECT_EQ(src->GetDentry("d").first, OrvuErr::DontExist);
  ASSERT_FALSE(blocked.empty());
  EXPECT_EQ(Records(), (std::vector<std::string>{blocked}));
  ASSERT_EQ(delays_, (std::vector<uint64_t>{1000}));
  std::filesystem::remove_all(done_dir + blocked);
  tasks_[0]();
  EXPECT_TRUE(Records().empty());
  EXPECT_TRUE(std::filesystem::is_regular_file(done_dir + blocked));
  EXPECT_FALSE(RenameMsgEx::DirMoveRecoveryPending());
  // The commit stands: the parent stays the destination.
  std::unique_ptr<UpdateDirParentMsg> upd = Last<UpdateDirParentMsg>(UpdateDirParentMsg::kMsgType);
  ASSERT_NE(upd, nullptr);
  EXPECT_EQ(upd->ei.parent_entry_id, "D-T");
  EXPECT_EQ(src->GetDentry("d").first, OrvuErr::DontExist);
}

// The recovery of earlier runs' records runs while requests are served (a timer task at
// start-up): a move's own record must be live from the moment it can be listed, or the
// recovery claims it and undoes the move under its handler (an acknowledged move lost its name).
TEST_F(RenameDirHandlersTest, RecordOfAMoveInFlightIsNeverClaimable) {
  std::shared_ptr<DirInode> src = Source();
  std::vector<std::string> claimed;
  size_t looks = 0;
  storesync::SetHook([&](const char* point) {
    if (std::strcmp(point, "MoveIntentStore::Put:Visible") != 0) return;
    for (const std::string& id : Records()) {
      ++looks;
      if (!rename_dir::Claim(id)) continue;
      claimed.push_back(id);
      rename_dir::MarkLive(id, false);
    }
  });
  Reply r = Move("D-T");
  storesync::SetHook(nullptr);
  ASSERT_EQ(r.type(), RenameRespMsg::kMsgType) << r.text();
  EXPECT_EQ(r.code(), 0u);
  EXPECT_EQ(looks, 1u);
  EXPECT_TRUE(claimed.empty());
  EXPECT_TRUE(Records().empty());
}

// A missing name (DontExist, found before the road is chosen): nothing sent. A file takes the
// file road, which refuses an owner announcing feature 14 but not 11 before sending anything.
TEST_F(RenameDirHandlersTest, DirectoryRoadRefusesFilesAndMissingNames) {
  std::shared_ptr<DirInode> src = Source();
  NewFile(src, "f");
  RenameMsg req;
  req.header().compat_flags = kCompatFlagDefault;
  req.type = DirEntryType::kDirectory;
  req.from = EntryInfo(3, "root", "D-S", "s", DirEntryType::kDirectory, 0);
  req.to = EntryInfo(4, "root", "D-T", "t", DirEntryType::kDirectory, 0);
  req.new_name = "n";
  req.AddFeatureFlag(kLinkAware);
  req.old_name = "gone";
  EXPECT_EQ(rig_->Call(client_.get(), req).code(), static_cast<uint32_t>(OrvuErr::DontExist));
  BitStore features;
  features.SetBit(14, true);
  rig_->buddy->SetFeatureFlags(&features);
  req.type = DirEntryType::kRegularFile;
  req.old_name = "f";
  EXPECT_EQ(rig_->Call(client_.get(), req).code(), static_cast<uint32_t>(OrvuErr::NotSupported));
  // The request's type chooses the road, and a stored entry of the other type is refused as that
  // road refuses it, across directories and within one, never re-typed.
  struct Case {
    DirEntryType type;
    std::string name, to;
    OrvuErr want;
  };
  for (const Case& c : std::vector<Case>{{DirEntryType::kRegularFile, "d", "D-T", OrvuErr::DontExist},
                                         {DirEntryType::kRegularFile, "d", "D-S", OrvuErr::DontExist},
                                         {DirEntryType::kDirectory, "f", "D-T", OrvuErr::NotDir},
                                         {DirEntryType::kDirectory, "f", "D-S", OrvuErr::NotDir}}) {
    SCOPED_TRACE(c.name + " to " + c.to);
    req.type = c.type;
    req.old_name = c.name;
    req.to.entry_id = c.to;
    EXPECT_EQ(rig_->Call(client_.get(), req).code(), static_cast<uint32_t>(c.want));
  }
  EXPECT_EQ(Got(MovingDirInsertMsg::kMsgType), 0u);
  EXPECT_EQ(Got(MovingFileInsertMsg::kMsgType), 0u);
  EXPECT_EQ(Got(UpdateDirParentMsg::kMsgType), 0u);
  EXPECT_EQ(src->GetDentry("f").first, OrvuErr::OK);
  EXPECT_EQ(src->GetDentry("d").first, OrvuErr::OK);
  EXPECT_EQ(src->GetDentry("n").first, OrvuErr::DontExist);
}

// The insert on this server: a dentry record under the new name; a repeat without a sequence
// number answers 0 and leaves one dentry; another entry under that name is AlreadyExist; the
// destination itself is InvalidArgument; a client may not send it.
TEST_F(RenameDirHandlersTest, MovingDirInsertCreatesTheDentryOnce) {
  std::shared_ptr<DirInode> dest = NewDir("D-D");
  Dentry moved(DirEntryType::kDirectory, "old", "D-X", 4);
  std::vector<char> record(8192);
  auto [enc, len] = moved.EncodeDentry(record.data(), static_cast<unsigned>(record.size()));
  ASSERT_EQ(enc, OrvuErr::OK);
  record.resize(len);
  MovingDirInsertMsg req;
  req.header().compat_flags = kCompatFlagDefault;
  req.ei = EntryInfo(3, "root", "D-D", "d", DirEntryType::kDirectory, 0);
  req.new_name = "x";
  req.client = kClientId;
  req.serial_buf = record;
  req.AddFeatureFlag(0x1);
  // The sender's own directory is the move's source.
  req.from_dir = EntryInfo(4, "K-4", "K-4", "K-4", DirEntryType::kDirectory, 0);
  req.old_name = "old";

  EXPECT_EQ(FromPeer(req).code(), 0u);
  EXPECT_EQ(FromPeer(req).code(), 0u);
  auto [found, dentry] = dest->GetDentry("x");
  ASSERT_EQ(found, OrvuErr::OK);
  EXPECT_EQ(dentry->eid(), "D-X");
  EXPECT_EQ(dentry->owner(), 4u);
  EXPECT_EQ(Subdirs(*dest), 1u);

  Dentry other(DirEntryType::kDirectory, "old", "D-Y", 4);
  std::vector<char> other_record(8192);
  auto [enc2, len2] = other.EncodeDentry(other_record.data(), static_cast<unsigned>(other_record.size()));
  ASSERT_EQ(enc2, OrvuErr::OK);
  other_record.resize(len2);
  req.serial_buf = other_record;
  EXPECT_EQ(FromPeer(req).code(), static_cast<uint32_t>(OrvuErr::AlreadyExist));

  Dentry self(DirEntryType::kDirectory, "old", "D-D", 4);
  std::vector<char> self_record(8192);
  auto [enc3, len3] = self.EncodeDentry(self_record.data(), static_cast<unsigned>(self_record.size()));
  ASSERT_EQ(enc3, OrvuErr::OK);
  self_record.resize(len3);
  req.serial_buf = self_record;
  req.new_name = "y";
  EXPECT_EQ(FromPeer(req).code(), static_cast<uint32_t>(OrvuErr::InvalidArgument));
  EXPECT_EQ(Subdirs(*dest), 1u);

  // A serlen beyond the payload: refused at decoding, nothing created.
  req.serial_buf = record;
  req.new_name = "z";
  std::string wire = mirrorrig::WireOf(req);
  ASSERT_GT(wire.size(), record.size());
  wire.resize(wire.size() - 4);
  uint32_t shorter = static_cast<uint32_t>(wire.size());
  std::memcpy(wire.data(), &shorter, sizeof(shorter));
  if (!peer_) peer_ = rig_->Connect(true, NodeType::kMds, 4);
  peer_->Send(wire.data(), wire.size(), 0);
  rig_->box.RunNext();
  EXPECT_EQ(dest->GetDentry("z").first, OrvuErr::DontExist);

  req.new_name = "w";
  EXPECT_EQ(rig_->Call(client_.get(), req).code(), static_cast<uint32_t>(OrvuErr::PermissionDenied));
  EXPECT_EQ(dest->GetDentry("w").first, OrvuErr::DontExist);
}

// An insert that names its source notes it under the new name (MoveArrival, as a directory), and
// keeps the note on a repeat; a name that holds another entry keeps that entry's own note; a
// source that could not be asked about, one the sender does not hold, or none at all is refused
// before anything is stored.
TEST_F(RenameDirHandlersTest, MovingDirInsertNotesItsSourceOnAFreeNameOnly) {
  std::shared_ptr<DirInode> dest = NewDir("D-D");
  auto record_of = [](const std::string& eid) {
    Dentry moved(DirEntryType::kDirectory, "old", eid, 4);
    std::vector<char> record(8192);
    auto [enc, len] = moved.EncodeDentry(record.data(), static_cast<unsigned>(record.size()));
    EXPECT_EQ(enc, OrvuErr::OK);
    record.resize(len);
    return record;
  };
  auto insert = [&](const std::string& name, const std::string& eid, const std::string& from_id,
                    const std::string& old_name, uint32_t from_owner = 4) {
    MovingDirInsertMsg req;
    req.header().compat_flags = kCompatFlagDefault;
    req.ei = EntryInfo(3, "root", "D-D", "d", DirEntryType::kDirectory, 0);
    req.new_name = name;
    req.client = kClientId;
    req.serial_buf = record_of(eid);
    req.AddFeatureFlag(0x1);
    if (!from_id.empty()) {
      req.from_dir =
          EntryInfo(from_owner, from_id, from_id, from_id, DirEntryType::kDirectory, EntryInfo::kFlagMirrored);
      req.old_name = old_name;
    }
    return FromPeer(req).code();
  };
  auto note_of = [&](const std::string& name, rename_dir::MoveArrival* out) {
    out->dir_id = "D-D";
    out->name = name;
    std::string value;
    return kv_->Get(kv::kCfDefault, out->Key(), &value) == OrvuErr::OK && out->Decode(value);
  };

  EXPECT_EQ(insert("x", "D-X", "K-1", "old"), 0u);
  rename_dir::MoveArrival note;
  ASSERT_TRUE(note_of("x", &note));
  EXPECT_EQ(note.eid, "D-X");
  EXPECT_EQ(note.from_id, "K-1");
  EXPECT_EQ(note.old_name, "old");
  EXPECT_EQ(note.from_owner, 4u);
  EXPECT_EQ(note.flags, rename_dir::MoveArrival::kMovedDir | rename_dir::MoveArrival::kFromMirrored);
  EXPECT_EQ(insert("x", "D-X", "K-1", "old"), 0u);
  EXPECT_TRUE(note_of("x", &note)) << "a repeat drops the note";


  // "f" holds a file that came here by a move of its own.
  NewFile(dest, "f");
  rename_dir::MoveArrival file_note;
  file_note.dir_id = "D-D";
  file_note.name = "f";
  file_note.eid = dest->GetDentry("f").second->eid();
  file_note.from_id = "K-9";
  file_note.old_name = "g";
  ASSERT_EQ(rename_dir::RecordArrival(*kv_, file_note), OrvuErr::OK);
  EXPECT_EQ(insert("f", "D-Y", "K-1", "old"), static_cast<uint32_t>(OrvuErr::AlreadyExist));
  ASSERT_TRUE(note_of("f", &note));
  EXPECT_EQ(note.eid, file_note.eid);
  EXPECT_EQ(note.from_id, "K-9");

  struct Refused {
    const char* from_id;
    const char* old_name;
    uint32_t from_owner;
    OrvuErr result;
  };
  for (const Refused& c : {Refused{"../K", "old", 4, OrvuErr::InvalidArgument},
                           Refused{"K-1", "a/b", 4, OrvuErr::InvalidArgument},
                           Refused{"K-7", "old", 7, OrvuErr::PermissionDenied},
                           Refused{"", "", 4, OrvuErr::PermissionDenied}}) {
    EXPECT_EQ(insert("h", "D-H", c.from_id, c.old_name, c.from_owner), static_cast<uint32_t>(c.result))
        << c.from_id << " " << c.old_name << " " << c.from_owner;
    EXPECT_EQ(dest->GetDentry("h").first, OrvuErr::DontExist);
    EXPECT_FALSE(note_of("h", &note));
  }
}

// The secondary of a mirrored destination notes the source that the primary's forwarded copy
// names, as the primary did, so that once it takes over the new name waits for the move's end
// and the source may take it back; a copy that names none stores the name alone.
TEST_F(RenameDirHandlersTest, TheSecondaryNotesTheSourceOfAForwardedInsert) {
  rig_->SetGroup(4, 3);  // the local node is the secondary (a master refuses forwards)
  std::shared_ptr<DirInode> dest = GroupSource("D-GD");
  auto forwarded = [&](const std::string& name, const std::string& eid, bool named) {
    Dentry moved(DirEntryType::kDirectory, "old", eid, 7);
    std::vector<char> record(8192);
    auto [enc, len] = moved.EncodeDentry(record.data(), static_cast<unsigned>(record.size()));
    EXPECT_EQ(enc, OrvuErr::OK);
    record.resize(len);
    MovingDirInsertMsg req;
    req.header().compat_flags = kCompatFlagDefault;
    req.ei = EntryInfo(1, "root", "D-GD", "g", DirEntryType::kDirectory, EntryInfo::kFlagMirrored);
    req.new_name = name;
    req.client = kClientId;
    req.serial_buf = record;
    req.AddFeatureFlag(MovingDirInsertMsg::kMovingDirInsertFullTimestamps);
    req.AddMsgFlag(kMsgFlagForwarded);
    req.SetOrigin(NodeType::kMds, 7);
    if (named) {
      req.from_dir = EntryInfo(7, "K-7", "K-7", "K-7", DirEntryType::kDirectory, 0);
      req.old_name = "old";
    }
    return FromPeer(req).code();
  };
  auto note_of = [&](const std::string& name, rename_dir::MoveArrival* out) {
    out->dir_id = "D-GD";
    out->name = name;
    std::string value;
    return kv_->Get(kv::kCfDefault, out->Key(), &value) == OrvuErr::OK && out->Decode(value);
  };

  EXPECT_EQ(forwarded("x", "D-X", true), 0u);
  EXPECT_EQ(dest->GetDentry("x").first, OrvuErr::OK);
  rename_dir::MoveArrival note;
  ASSERT_TRUE(note_of("x", &note));
  EXPECT_EQ(note.eid, "D-X");
  EXPECT_EQ(note.from_id, "K-7");
  EXPECT_EQ(note.old_name, "old");
  EXPECT_EQ(note.from_owner, 7u);
  EXPECT_EQ(note.flags, rename_dir::MoveArrival::kMovedDir);

  EXPECT_EQ(forwarded("y", "D-Y", false), 0u);
  EXPECT_EQ(dest->GetDentry("y").first, OrvuErr::OK);
  EXPECT_FALSE(note_of("y", &note));
}

// The parent update: a file entry 1, an unknown directory 8, an existing one takes the new parent.
TEST_F(RenameDirHandlersTest, UpdateDirParentSetsTheParent) {
  std::shared_ptr<DirInode> dir = NewDir("D-U");
  UpdateDirParentMsg req;
  req.header().compat_flags = kCompatFlagDefault;
  req.ei = EntryInfo(3, "P-NEW", "D-U", "u", DirEntryType::kRegularFile, 0);
  req.parent_node = 9;
  EXPECT_EQ(FromPeer(req).code(), static_cast<uint32_t>(OrvuErr::InternalError));
  req.ei.entry_type = DirEntryType::kDirectory;
  req.ei.entry_id = "D-NONE";
  EXPECT_EQ(FromPeer(req).code(), static_cast<uint32_t>(OrvuErr::DontExist));
  req.ei.entry_id = "D-U";
  EXPECT_EQ(FromPeer(req).code(), 0u);
  std::string peid;
  uint32_t pmds = 0;
  dir->GetParentInfo(&peid, &pmds);
  EXPECT_EQ(peid, "P-NEW");
  EXPECT_EQ(pmds, 9u);
  EXPECT_EQ(rig_->Call(client_.get(), req).code(), static_cast<uint32_t>(OrvuErr::PermissionDenied));
}

// On the secondary of a mirrored directory the primary's times win, nanoseconds included; a
// copy without feature 1 carries seconds only.
TEST_F(RenameDirHandlersTest, UpdateDirParentSecondaryTakesThePrimaryTimes) {
  rig_->SetGroup(4, 3);  // the local node is the secondary (a master refuses forwards)
  std::shared_ptr<DirInode> dir = NewDir("D-M", storetest::DirSpec{.mirrored = true});
  for (const bool with_ns : {true, false}) {
    SCOPED_TRACE(with_ns);
    UpdateDirParentMsg req;
    req.header().compat_flags = kCompatFlagDefault;
    req.ei = EntryInfo(1, "P-NEW", "D-M", "m", DirEntryType::kDirectory, EntryInfo::kFlagMirrored);
    req.parent_node = 1;
    req.AddMsgFlag(kMsgFlagForwarded);
    req.SetOrigin(NodeType::kMds, 4);
    if (with_ns) req.AddFeatureFlag(UpdateDirParentMsg::kUpdateDirParentTimestampsNs);
    req.timestamps.btime = {1600000000, 11};
    req.timestamps.ctime = {1600000001, 22};
    req.timestamps.mtime = {1600000002, 33};
    req.timestamps.atime = {1600000003, 44};
    EXPECT_EQ(FromPeer(req).code(), 0u);
    StatData st;
    dir->Stat(st, nullptr, nullptr);
    EXPECT_EQ(st.ctime.sec, 1600000001);
    EXPECT_EQ(st.ctime.nsec, with_ns ? 22 : 0);
    EXPECT_EQ(st.mtime.sec, 1600000002);
  }
}

// The secondary keeps the note of the replaced parent as its primary decided it: a change notes
// the parent it leaves (also one back to the noted parent: a move there and back), a copy marked
// as a put-back ends the note. Taken from the parent alone, the move back ended the note and
// the new master of a failed move back could not put the parent back.
TEST_F(RenameDirHandlersTest, UpdateDirParentSecondaryKeepsTheNoteAsItsPrimaryDecided) {
  rig_->SetGroup(4, 3);  // the local node is the secondary (a master refuses forwards)
  std::shared_ptr<DirInode> dir = NewDir("D-N", storetest::DirSpec{.mirrored = true});
  std::string first_peid;
  uint32_t first_holder = 0;
  dir->GetParentInfo(&first_peid, &first_holder);
  const std::string key = UpdateDirParentMsgEx::PrevParentKey("D-N", true);
  auto forward = [&](const std::string& peid, uint32_t holder, bool put_back) {
    UpdateDirParentMsg req;
    req.header().compat_flags = kCompatFlagDefault;
    req.ei = EntryInfo(1, peid, "D-N", "n", DirEntryType::kDirectory, EntryInfo::kFlagMirrored);
    req.parent_node = holder;
    req.AddMsgFlag(kMsgFlagForwarded);
    req.SetOrigin(NodeType::kMds, 4);
    if (put_back) req.AddFeatureFlag(UpdateDirParentMsg::kUpdateDirParentPutBack);
    return FromPeer(req).code();
  };
  auto note = [&] {
    std::string value;
    return kv_->Get(kv::kCfDefault, key, &value) == OrvuErr::OK ? value : std::string("<none>");
  };
  const std::string first = std::to_string(first_holder) + ":" + first_peid;
  ASSERT_EQ(forward("P-A", 7, false), 0u);
  EXPECT_EQ(note(), first);
  // Back to the noted parent by the holder's own move: the note names P-A now.
  ASSERT_EQ(forward(first_peid, first_holder, false), 0u);
  EXPECT_EQ(note(), "7:P-A");
  // The failed move back's put-back ends it.
  ASSERT_EQ(forward("P-A", 7, true), 0u);
  EXPECT_EQ(note(), "<none>");
}

// The dentry removal: a file takes its name and entry-id files and lowers the count; a
// subdirectory only its name, and only for the server that moved it here; an unknown type 1
// with its line; an injected IoError answers "Disk error" and raises the stop flag, also for an
// unmirrored directory.
TEST_F(RenameDirHandlersTest, RmDirEntryRemovesOnlyTheName) {
  std::shared_ptr<DirInode> dir = NewDir("D-R");
  EntryInfo f = NewFile(dir, "f");
  Dentry sub(DirEntryType::kDirectory, "sub", "D-SUB", 4);
  ASSERT_EQ(dir->CreateDentry(sub, "", false), OrvuErr::OK);
  Dentry odd(static_cast<DirEntryType>(9), "odd", "E-ODD", 3);
  odd.set_feature_flags(DiskDentry::kFlagInlined);
  odd.mutable_inode() = DiskFileInode("E-ODD");
  odd.mutable_inode().stat.mode = 0100644;
  odd.mutable_inode().pattern = StripePattern::Create(StripePatternType::kRaid0, 1 << 20, 1, 1);
  ASSERT_EQ(odd.CreateSelf(PersistFS::CalcDirDentriesPath("D-R", false), false), OrvuErr::OK);
  const uint32_t files = Subfiles(*dir);

  RmDirEntryMsg req;
  req.header().compat_flags = kCompatFlagDefault;
  req.parent_info = EntryInfo(3, "root", "D-R", "r", DirEntryType::kDirectory, 0);
  req.entry_name = "f";
  NoteArrivalFrom4("D-R", "f", f.entry_id);
  EXPECT_EQ(FromPeer(req).code(), 0u);
  EXPECT_EQ(dir->GetDentry("f").first, OrvuErr::DontExist);
  EXPECT_FALSE(dir->GetEntryInfoByEid(f.entry_id).first == OrvuErr::OK);
  EXPECT_EQ(Subfiles(*dir), files - 1);
  req.entry_name = "sub";
  const uint32_t subdirs = Subdirs(*dir);
  EXPECT_EQ(FromPeer(req).code(), static_cast<uint32_t>(OrvuErr::PermissionDenied)) << "nothing notes who moved it";
  EXPECT_EQ(Subdirs(*dir), subdirs);
  EXPECT_EQ(dir->GetDentry("sub").first, OrvuErr::OK);
  NoteArrivalFrom4("D-R", "sub", "D-SUB");
  EXPECT_EQ(FromPeer(req).code(), 0u);
  EXPECT_EQ(Subdirs(*dir), 0u);
  req.entry_name = "gone";
  EXPECT_EQ(FromPeer(req).code(), static_cast<uint32_t>(OrvuErr::DontExist));

  const size_t mark = log_.Read().size();
  req.entry_name = "odd";
  EXPECT_EQ(FromPeer(req).code(), static_cast<uint32_t>(OrvuErr::InternalError));
  EXPECT_NE(log_.Read().substr(mark).find("Unknown entry type=9 name=odd"), std::string::npos);
  EXPECT_EQ(dir->GetDentry("odd").first, OrvuErr::OK);

  RmDirEntryMsgEx::removal_hook = [] { return OrvuErr::IoError; };
  req.entry_name = "any";
  Reply r = FromPeer(req);
  EXPECT_EQ(r.type(), SpecialRespMsg::kMsgType);
  EXPECT_EQ(r.text(), "Disk error");
  EXPECT_TRUE(rig_->app.fail_stop.load());

  RmDirEntryMsgEx::removal_hook = nullptr;
  EXPECT_EQ(rig_->Call(client_.get(), req).code(), static_cast<uint32_t>(OrvuErr::PermissionDenied));
}

}  // namespace
