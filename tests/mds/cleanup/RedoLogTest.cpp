// The rmdir redo log: the manager's cycles and scan answers under a clock the test drives, and
// the work's outcomes over a seeded store, with the owner's and the secondary's answers scripted.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/net/message/SyncRedoLogMsg.h"
#include "common/threading/MultiWorkQueue.h"
#include "common/threading/Thread.h"
#include "common/toolkit/Logger.h"
#include "mds/cleanup/RedoEnv.h"
#include "mds/cleanup/RedoLogMgr.h"
#include "mds/cleanup/RmDirRedoWork.h"
#include "mds/kv/CallContext.h"
#include "mds/kv/EncodeIntoNewBuffer.h"
#include "mds/kv/KvConstants.h"
#include "mds/kv/MetaKV.h"
#include "mds/session/EntryLockStore.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/PersistFS.h"
#include "tests/support/FileSeeder.h"
#include "tests/support/RedoEnvDefaults.h"

namespace {

using cleanup::RedoLogMgr;
using cleanup::RedoPeerReply;
using cleanup::RmDirRedoWork;

constexpr int64_t kNow = 1'800'000'000;

std::string Value(const RedoRmDirEntry& e) {
  auto [buf, len] = EncodeIntoNewBuffer(e, CallContext{"test", e.eid});
  return std::string(buf.get(), static_cast<size_t>(len));
}

RedoRmDirEntry Entry(const std::string& peid, const std::string& eid, const std::string& dir, int64_t insertTime,
                     bool mirrored = false) {
  return RedoRmDirEntry{peid, eid, dir, mirrored, insertTime, "/p/" + dir};
}

class RedoTestEnv : public testsupport::RedoEnvDefaults {
 public:
  MetaKV* redo_meta_kv() override { return kv; }
  MetaStore* redo_meta_store() override { return store; }
  EntryLockStore* redo_entry_locks() override { return &locks; }
  bool redo_is_master() override { return master.load(); }
  bool redo_is_group_master() override { return group_master.load(); }
  bool redo_resync_running() override { return resync.load(); }
  MultiWorkQueue* redo_work_queue() override { return queue.get(); }
  size_t redo_queue_length() override {
    return queue_len_override >= 0 ? static_cast<size_t>(queue_len_override) : queue->indirect_work_list_size();
  }
  uint32_t redo_switch_delay_ms() override { return delay_ms; }
  uint32_t redo_local_owner_id(bool) override { return local_owner; }
  RedoPeerReply redo_stat_owner(const EntryInfo& ei) override {
    std::lock_guard<std::mutex> lock(mutex);
    stat_owners.push_back(ei.owner_node_id);
    return owner;
  }
  RedoPeerReply redo_rm_owner_inode(const EntryInfo& ei) override {
    std::lock_guard<std::mutex> lock(mutex);
    removals.push_back(ei.entry_id);
    return removal;
  }
  RedoPeerReply redo_tell_secondary(SyncRedoLogMsg& msg) override {
    std::lock_guard<std::mutex> lock(mutex);
    told.push_back({msg.op, msg.key, msg.IsFeatureFlagSet(SyncRedoLogMsg::kSyncRedoLogKeepDentry)});
    return secondary;
  }
  void redo_flush_oplog_cache(const std::string& who) override { flushes.push_back(who); }
  bool redo_mark_needs_resync(const std::string& reason) override {
    marks.push_back(reason);
    return true;
  }
  uint64_t redo_steady_ms() override { return steady_ms.load(); }
  int64_t redo_now_sec() override { return now_sec.load(); }

  struct Told {
    int32_t op;
    std::string key;
    bool keep;
  };

  MetaKV* kv = nullptr;
  MetaStore* store = nullptr;
  EntryLockStore locks;
  std::shared_ptr<MultiWorkQueue> queue = std::make_shared<MultiWorkQueue>(0, 1000);
  std::atomic<bool> master{true};
  std::atomic<bool> group_master{true};
  std::atomic<bool> resync{false};
  long queue_len_override = -1;
  uint32_t delay_ms = 120000;
  uint32_t local_owner = 0;  // 0: every inode is another server's
  std::atomic<uint64_t> steady_ms{5000};
  std::atomic<int64_t> now_sec{kNow};
  RedoPeerReply owner{true, OrvuErr::OK, OrvuErr::OK};
  RedoPeerReply secondary{true, OrvuErr::OK, OrvuErr::OK};
  RedoPeerReply removal{true, OrvuErr::OK, OrvuErr::DontExist};
  std::vector<std::string> removals;  // the owner removals asked for (2039)
  std::mutex mutex;
  std::vector<uint32_t> stat_owners;
  std::vector<Told> told;
  std::vector<std::string> flushes;
  std::vector<std::string> marks;
};

class RedoLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "redolog_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(testsupport::FileSeeder::MakeTrees(dir_), "");
    std::string error;
    seeder_ = testsupport::FileSeeder::Open(dir_, 1, 1, &error);
    ASSERT_NE(seeder_, nullptr) << error;
    env_.kv = &seeder_->kv();
    env_.store = &seeder_->store();
    mgr_ = std::make_unique<RedoLogMgr>(&env_);
  }
  void TearDown() override {
    mgr_.reset();
    seeder_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // A new store and manager over the same tree, as a restarted server has.
  void Restart() {
    mgr_.reset();
    seeder_.reset();
    std::string error;
    seeder_ = testsupport::FileSeeder::Open(dir_, 1, 1, &error);
    ASSERT_NE(seeder_, nullptr) << error;
    env_.kv = &seeder_->kv();
    env_.store = &seeder_->store();
    mgr_ = std::make_unique<RedoLogMgr>(&env_);
  }
  void Put(const RedoRmDirEntry& e) {
    ASSERT_EQ(env_.kv->AddToRedoLog(MetaKV::GenRedoLogRmDirKey(e.peid, e.eid), Value(e)), OrvuErr::OK);
  }
  bool HasRecord(const RedoRmDirEntry& e) {
    std::string v;
    return env_.kv->Get(kv::kCfRedoLog, MetaKV::GenRedoLogRmDirKey(e.peid, e.eid), &v) == OrvuErr::OK;
  }
  bool HasName(const std::string& parent, const std::string& name) {
    DirRefOut dir = seeder_->RefDir(parent, false);
    return dir.dir && dir.dir->GetDentry(name).first == OrvuErr::OK;
  }
  // The next queued work (the queue blocks when none waits).
  Work* Take() { return env_.queue->FetchWork(stats_, -1, &personal_); }
  // Takes every queued work off the queue and runs it here.
  size_t RunQueued() {
    size_t n = 0;
    while (env_.queue->indirect_work_list_size() > 0) {
      std::unique_ptr<Work> w(Take());
      if (!w) break;
      w->Process(nullptr, 0, nullptr, 0);
      ++n;
    }
    return n;
  }

  HighResolutionCidrStatsMap stats_;
  PersonalWorkQueue personal_;
  std::string dir_;
  std::unique_ptr<testsupport::FileSeeder> seeder_;
  RedoTestEnv env_;
  std::unique_ptr<RedoLogMgr> mgr_;
};

TEST_F(RedoLogTest, FirstPassWaitsTheDelayFromTheLoopStartAndOnlyOnAMaster) {
  env_.delay_ms = 1000;
  mgr_->BeginLoop();
  EXPECT_EQ(mgr_->RunCycle(), RedoLogMgr::Cycle::kDelayed);
  env_.steady_ms += 1000;  // the delay itself still waits
  EXPECT_EQ(mgr_->RunCycle(), RedoLogMgr::Cycle::kDelayed);
  env_.steady_ms += 1;
  EXPECT_EQ(mgr_->RunCycle(), RedoLogMgr::Cycle::kPassed);
  EXPECT_EQ(mgr_->RunCycle(), RedoLogMgr::Cycle::kPassed);

  // A secondary never passes; once it becomes master after the delay it passes at once.
  RedoLogMgr late(&env_);
  env_.master = false;
  late.BeginLoop();
  EXPECT_EQ(late.RunCycle(), RedoLogMgr::Cycle::kNotMaster);
  env_.steady_ms += 5000;
  EXPECT_EQ(late.RunCycle(), RedoLogMgr::Cycle::kNotMaster);
  env_.master = true;
  EXPECT_EQ(late.RunCycle(), RedoLogMgr::Cycle::kPassed);
}

TEST_F(RedoLogTest, ResidueAgeInflightAndQueueThreshold) {
  struct Case {
    int64_t insert_time;
    int answer;
  } cases[] = {
      {kNow - 119, RedoLogMgr::kTooYoung},
      {kNow - 120, RedoLogMgr::kQueued},
      {kNow + 10, RedoLogMgr::kTooYoung},  // written by a clock ahead of ours
  };
  int i = 0;
  for (const Case& c : cases) {
    const RedoRmDirEntry e = Entry("P", "E" + std::to_string(i++), "d", c.insert_time);
    EXPECT_EQ(mgr_->Offer(MetaKV::GenRedoLogRmDirKey(e.peid, e.eid), Value(e)), c.answer) << c.insert_time;
  }
  // The future record waits until our clock is 120 s past it.
  env_.now_sec = kNow + 129;
  const RedoRmDirEntry ahead = Entry("P", "E2", "d", kNow + 10);
  EXPECT_EQ(mgr_->Offer(MetaKV::GenRedoLogRmDirKey("P", "E2"), Value(ahead)), RedoLogMgr::kTooYoung);
  env_.now_sec = kNow + 130;
  EXPECT_EQ(mgr_->Offer(MetaKV::GenRedoLogRmDirKey("P", "E2"), Value(ahead)), RedoLogMgr::kQueued);

  // One work per directory id, under whichever parent; again once its work ended.
  const RedoRmDirEntry other = Entry("Q", "E1", "d", kNow - 500);
  EXPECT_EQ(mgr_->Offer(MetaKV::GenRedoLogRmDirKey("Q", "E1"), Value(other)), RedoLogMgr::kInflight);
  EXPECT_EQ(env_.queue->indirect_work_list_size(), 2u);
  EXPECT_EQ(RunQueued(), 2u);
  EXPECT_FALSE(mgr_->IsInflight("E1"));
  EXPECT_EQ(mgr_->Offer(MetaKV::GenRedoLogRmDirKey("Q", "E1"), Value(other)), RedoLogMgr::kQueued);
  RunQueued();

  env_.queue_len_override = 100000;
  EXPECT_EQ(mgr_->Offer(MetaKV::GenRedoLogRmDirKey("Q", "E1"), Value(other)), RedoLogMgr::kQueueFull);
  env_.queue_len_override = 99999;
  EXPECT_EQ(mgr_->Offer(MetaKV::GenRedoLogRmDirKey("Q", "E1"), Value(other)), RedoLogMgr::kQueued);
  RunQueued();
  env_.queue_len_override = -1;

  env_.master = false;
  EXPECT_EQ(mgr_->Offer(MetaKV::GenRedoLogRmDirKey("Q", "E1"), Value(other)), RedoLogMgr::kStop);
}

// An rmdir that did not learn whether the owner removed the inode names its record: it is
// taken whatever its age, also before the first full pass, at most kDueTries passes; other
// young records still wait.
TEST_F(RedoLogTest, ARecordNamedToSettleSoonSkipsTheAgeAndTheFirstPassDelay) {
  env_.delay_ms = 1000;
  mgr_->BeginLoop();
  EXPECT_EQ(mgr_->RunCycle(), RedoLogMgr::Cycle::kDelayed);  // the earlier runs' pass, empty
  // Records of this run.
  env_.now_sec = kNow + 1;
  const RedoRmDirEntry due = Entry("P", "EDUE", "d", kNow + 1);
  const RedoRmDirEntry young = Entry("P", "EYOUNG", "e", kNow + 1);
  Put(due);
  Put(young);
  const std::string dueKey = MetaKV::GenRedoLogRmDirKey(due.peid, due.eid);
  const std::string youngKey = MetaKV::GenRedoLogRmDirKey(young.peid, young.eid);
  EXPECT_EQ(mgr_->RunCycle(), RedoLogMgr::Cycle::kDelayed);
  EXPECT_EQ(env_.queue->indirect_work_list_size(), 0u);
  mgr_->SettleSoon(due.eid);
  // Inside the first pass's delay: a pass of the named records only.
  EXPECT_EQ(mgr_->RunCycle(), RedoLogMgr::Cycle::kDelayed);
  EXPECT_EQ(env_.queue->indirect_work_list_size(), 1u) << "the named record was not taken at once";
  std::unique_ptr<Work> w(Take());
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(static_cast<RmDirRedoWork*>(w.get())->entry().eid, due.eid);
  w.reset();
  mgr_->RemoveInflight(due.eid);
  EXPECT_EQ(mgr_->Offer(youngKey, Value(young)), RedoLogMgr::kTooYoung);
  // Taken at each pass while named, then left to the age rule.
  for (int i = 1; i < RedoLogMgr::kDueTries; ++i) {
    ASSERT_EQ(mgr_->Offer(dueKey, Value(due)), RedoLogMgr::kQueued) << i;
    // Not run: the record stays, as one whose owner did not answer.
    std::unique_ptr<Work> again(Take());
    mgr_->RemoveInflight(due.eid);
  }
  EXPECT_EQ(mgr_->Offer(dueKey, Value(due)), RedoLogMgr::kTooYoung);
}

TEST_F(RedoLogTest, DamagedRecordsAreReportedAndPassedOver) {
  const RedoRmDirEntry e = Entry("P", "E", "d", kNow - 500);
  const std::string key = MetaKV::GenRedoLogRmDirKey("P", "E");
  const std::string value = Value(e);
  struct Case {
    std::string key;
    std::string value;
  } cases[] = {
      {"rmdir:P", value},                                      // key without eid
      {key, value.substr(0, value.size() - 3)},                // cut inside path
      {MetaKV::GenRedoLogRmDirKey("P", "X"), value},           // value of another record
      {key, Value(Entry("P", "E", "../x", kNow - 500))},       // name that leaves the directory
      {MetaKV::GenRedoLogRmDirKey("a/b", "E"), Value(Entry("a/b", "E", "d", kNow - 500))},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mgr_->Offer(c.key, c.value), RedoLogMgr::kInflight) << c.key;
  }
  EXPECT_EQ(env_.queue->indirect_work_list_size(), 0u);
  EXPECT_FALSE(mgr_->IsInflight("E"));
}

TEST_F(RedoLogTest, PassScansOnlyOldRecordsAndKeepsDamagedOnes) {
  ASSERT_EQ(seeder_->MakeDir({"root", "", "", false}), OrvuErr::OK);
  Put(Entry("GONE1", "E1", "a", kNow - 500));
  ASSERT_EQ(env_.kv->AddToRedoLog("rmdir:GONE3:E3", "junk"), OrvuErr::OK);
  env_.delay_ms = 0;
  mgr_->BeginLoop();
  // Written by this run: it waits out the age.
  env_.now_sec = kNow + 1;
  Put(Entry("GONE2", "E2", "b", kNow + 1));
  env_.steady_ms += 1;
  ASSERT_EQ(mgr_->RunCycle(), RedoLogMgr::Cycle::kPassed);
  // The earlier run's record was settled by the start pass itself, nothing queued.
  EXPECT_EQ(RunQueued(), 0u);
  EXPECT_FALSE(HasRecord(Entry("GONE1", "E1", "a", 0)));
  EXPECT_TRUE(HasRecord(Entry("GONE2", "E2", "b", 0)));
  std::string v;
  EXPECT_EQ(env_.kv->Get(kv::kCfRedoLog, "rmdir:GONE3:E3", &v), OrvuErr::OK);
}

// What the work leaves, by case: the local record, the dentry, and what the secondary is told.
TEST_F(RedoLogTest, WorkOutcomes) {
  ASSERT_EQ(seeder_->MakeDir({"root", "", "", false}), OrvuErr::OK);
  struct Case {
    const char* what;
    bool parent;             // the parent exists
    bool dentry;             // the name exists, as a directory of another server
    bool other_eid;          // the name now belongs to another directory id
    RedoPeerReply owner;     // the owner's answer to the stat
    bool mirrored;
    bool record_left;
    bool dentry_left;
    int told;                // -1 nothing, 0 delete with the dentry, 1 delete keeping it
    // The owner's answer to the repeat of its removal once the stat found no inode: it takes
    // the dentries folders a removal cut short left there.
    RedoPeerReply removal = {true, OrvuErr::OK, OrvuErr::DontExist};
  } cases[] = {
      {"parent gone", false, false, false, {true, OrvuErr::OK, OrvuErr::OK}, true, false, false, 0},
      {"dentry gone", true, false, false, {true, OrvuErr::OK, OrvuErr::OK}, true, false, false, 0},
      {"dentry of another eid", true, true, true, {true, OrvuErr::OK, OrvuErr::OK}, true, false, true, 1},
      {"inode exists", true, true, false, {true, OrvuErr::OK, OrvuErr::OK}, true, false, true, 1},
      {"inode gone", true, true, false, {true, OrvuErr::OK, OrvuErr::DontExist}, true, false, false, 0},
      {"owner unreachable", true, true, false, {false, OrvuErr::RpcSendFailed, OrvuErr::OK}, true, true, true, -1},
      {"owner not consistent", true, true, false, {true, OrvuErr::OK, OrvuErr::InternalError}, true, true, true, -1},
      {"unmirrored inode gone", true, true, false, {true, OrvuErr::OK, OrvuErr::DontExist}, false, false, false, -1},
      {"inode gone, its folders' removal unanswered", true, true, false, {true, OrvuErr::OK, OrvuErr::DontExist},
       false, true, true, -1, {false, OrvuErr::RpcSendFailed, OrvuErr::OK}},
      {"inode gone, its folders' removal refused", true, true, false, {true, OrvuErr::OK, OrvuErr::DontExist},
       false, true, true, -1, {true, OrvuErr::OK, OrvuErr::InternalError}},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string parent = "PAR" + std::to_string(i);
    const std::string eid = "SUB" + std::to_string(i);
    ++i;
    if (c.parent) {
      ASSERT_EQ(seeder_->MakeDir({parent, "root", parent, false}), OrvuErr::OK);
    }
    if (c.dentry) {
      testsupport::DirSeed sub{c.other_eid ? eid + "X" : eid, parent, "d", false};
      sub.owner = 2;
      ASSERT_EQ(seeder_->MakeDir(sub), OrvuErr::OK);
    }
    const RedoRmDirEntry e = Entry(parent, eid, "d", kNow - 500, c.mirrored);
    Put(e);
    env_.owner = c.owner;
    env_.removal = c.removal;
    env_.told.clear();
    env_.removals.clear();
    ASSERT_EQ(mgr_->Offer(MetaKV::GenRedoLogRmDirKey(parent, eid), Value(e)), RedoLogMgr::kQueued);
    EXPECT_EQ(RunQueued(), 1u);
    EXPECT_FALSE(mgr_->IsInflight(eid));
    EXPECT_EQ(HasRecord(e), c.record_left);
    if (c.parent) {
      EXPECT_EQ(HasName(parent, "d"), c.dentry_left);
    }
    // Only a stat that found no inode repeats the owner's removal.
    const bool asked = c.dentry && !c.other_eid && c.owner.delivered && c.owner.result == OrvuErr::DontExist;
    EXPECT_EQ(env_.removals, asked ? std::vector<std::string>{eid} : std::vector<std::string>{});
    if (c.told < 0) {
      EXPECT_TRUE(env_.told.empty());
    } else {
      ASSERT_EQ(env_.told.size(), 1u);
      EXPECT_EQ(env_.told[0].op, SyncRedoLogMsg::kOpDelete);
      EXPECT_EQ(env_.told[0].key, MetaKV::GenRedoLogRmDirKey(parent, eid));
      EXPECT_EQ(env_.told[0].keep, c.told == 1);
    }
  }
  EXPECT_TRUE(env_.marks.empty());
}

TEST_F(RedoLogTest, SecondaryFailureFlushesAndMarksAndAResyncSendsNothing) {
  struct Case {
    RedoPeerReply secondary;
    bool resync;
    bool marked;
  } cases[] = {
      {{true, OrvuErr::OK, OrvuErr::OK}, false, false},
      {{true, OrvuErr::OK, OrvuErr::DontExist}, false, false},
      {{true, OrvuErr::OK, OrvuErr::InvalidArgument}, false, true},
      {{false, OrvuErr::RpcSendFailed, OrvuErr::OK}, false, true},
      {{false, OrvuErr::RpcSendFailed, OrvuErr::OK}, true, false},
  };
  int i = 0;
  for (const Case& c : cases) {
    const RedoRmDirEntry e = Entry("GONE", "E" + std::to_string(i++), "d", kNow - 500, true);
    Put(e);
    env_.secondary = c.secondary;
    env_.resync = c.resync;
    env_.told.clear();
    env_.marks.clear();
    env_.flushes.clear();
    ASSERT_EQ(mgr_->Offer(MetaKV::GenRedoLogRmDirKey(e.peid, e.eid), Value(e)), RedoLogMgr::kQueued);
    RunQueued();
    EXPECT_FALSE(HasRecord(e));
    EXPECT_EQ(env_.told.size(), c.resync ? 0u : 1u);
    EXPECT_EQ(env_.marks, c.marked ? std::vector<std::string>{"ignore"} : std::vector<std::string>{});
    EXPECT_EQ(env_.flushes,
              c.marked ? std::vector<std::string>{"DeleteFromRemoteRedoLog"} : std::vector<std::string>{});
  }
}

// Mastership lost before the works ran, and a secondary under an unmirrored root (which runs
// the passes for its own records): the group's record waits for the group's master.
TEST_F(RedoLogTest, MirroredRecordWaitsForMastershipAnUnmirroredOneIsSettled) {
  struct Case {
    const char* what;
    bool master;  // may change metadata: an unmirrored root
  } cases[] = {{"lost mastership", false}, {"secondary under an unmirrored root", true}};
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string m = "M" + std::to_string(i);
    const std::string u = "U" + std::to_string(i++);
    const RedoRmDirEntry mirrored = Entry("GONE", m, "d", kNow - 500, true);
    const RedoRmDirEntry plain = Entry("GONE", u, "d", kNow - 500, false);
    Put(mirrored);
    Put(plain);
    env_.group_master = true;
    env_.master = true;
    ASSERT_EQ(mgr_->Offer(MetaKV::GenRedoLogRmDirKey("GONE", m), Value(mirrored)), RedoLogMgr::kQueued);
    ASSERT_EQ(mgr_->Offer(MetaKV::GenRedoLogRmDirKey("GONE", u), Value(plain)), RedoLogMgr::kQueued);
    env_.group_master = false;
    env_.master = c.master;
    EXPECT_EQ(RunQueued(), 2u);
    EXPECT_TRUE(HasRecord(mirrored));
    EXPECT_FALSE(HasRecord(plain));
    EXPECT_TRUE(env_.told.empty());
    EXPECT_FALSE(mgr_->IsInflight(m));
  }
}

TEST_F(RedoLogTest, WorkWaitsForTheDirectoryIdLock) {
  ASSERT_EQ(seeder_->MakeDir({"root", "", "", false}), OrvuErr::OK);
  ASSERT_EQ(seeder_->MakeDir({"LOCKP", "root", "lockp", false}), OrvuErr::OK);
  const RedoRmDirEntry e = Entry("LOCKP", "LOCKE", "d", kNow - 500);
  Put(e);
  ASSERT_EQ(mgr_->Offer(MetaKV::GenRedoLogRmDirKey("LOCKP", "LOCKE"), Value(e)), RedoLogMgr::kQueued);
  std::unique_ptr<Work> work(Take());
  ASSERT_NE(work, nullptr);
  AbstractApp* app = Thread::CurrentApp();
  std::optional<DirIDLock> held(std::in_place, &env_.locks, "LOCKE", true);
  std::atomic<bool> done{false};
  std::thread runner([&] {
    Thread::SetCurrentApp(app);
    work->Process(nullptr, 0, nullptr, 0);
    done = true;
  });
  // The work is parked on the lock: the record stays while it is held.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done.load());
  EXPECT_TRUE(HasRecord(e));
  held.reset();
  runner.join();
  EXPECT_TRUE(done.load());
  EXPECT_FALSE(HasRecord(e));
}

TEST_F(RedoLogTest, RemoveInflightOfAnUnknownIdChangesNothing) {
  const RedoRmDirEntry e = Entry("P", "KNOWN", "d", kNow - 500);
  ASSERT_EQ(mgr_->Offer(MetaKV::GenRedoLogRmDirKey("P", "KNOWN"), Value(e)), RedoLogMgr::kQueued);
  mgr_->RemoveInflight("UNKNOWN");
  EXPECT_TRUE(mgr_->IsInflight("KNOWN"));
  mgr_->RemoveInflight("KNOWN");
  EXPECT_FALSE(mgr_->IsInflight("KNOWN"));
  std::unique_ptr<Work> w(Take());
}

}  // namespace

// What an rmdir killed at each step leaves, settled by the first cycle of the next run whatever
// the record's age (and before the first full pass's delay): the directory's inode held here is
// removed when empty, what is left of it goes, and the parent's count follows.
TEST_F(RedoLogTest, AnEarlierRunsRecordIsFinishedAtTheFirstCycle) {
  ASSERT_EQ(seeder_->MakeDir({"root", "", "", false}), OrvuErr::OK);
  env_.local_owner = 1;
  struct Case {
    const char* what;
    bool inode;      // the directory's inode is still there
    bool dentries;   // its dentries directory is still there
    bool name;       // its name in the parent is still there
    bool entry;      // the directory holds an entry (the rmdir found it not empty)
    bool dir_left;   // the directory stays
  } cases[] = {
      {"record only", true, true, true, false, false},
      {"inode gone", false, true, true, false, false},
      {"inode and dentries gone", false, false, true, false, false},
      {"name gone, count not saved", false, false, false, false, false},
      {"not empty", true, true, true, true, true},
  };
  std::vector<std::pair<std::string, std::string>> made;  // (parent, id)
  int i = 0;
  for (const Case& c : cases) {
    const std::string parent = "PAR" + std::to_string(i);
    const std::string id = "SUB" + std::to_string(i);
    ++i;
    ASSERT_EQ(seeder_->MakeDir({parent, "root", parent, false}), OrvuErr::OK) << c.what;
    ASSERT_EQ(seeder_->MakeDir({id, parent, "d", false}), OrvuErr::OK) << c.what;
    if (c.entry) {
      ASSERT_EQ(seeder_->MakeDir({id + "X", id, "inner", false}), OrvuErr::OK) << c.what;
    }
    if (!c.name) {
      // Only the name file goes: the parent still counts it.
      DirRefOut p = seeder_->RefDir(parent, false);
      ASSERT_TRUE(p.dir);
      std::string dentries;
      {
        std::shared_lock lock(p.dir->lock());
        dentries = p.dir->dentry_cache().dentries_path();
      }
      ASSERT_EQ(PersistFS::UnlinkDentryName(dentries, "d", false), OrvuErr::OK) << c.what;
    }
    if (!c.inode) {
      ASSERT_EQ(PersistFS::UnlinkInodeEid(id, false), OrvuErr::OK) << c.what;
    }
    if (!c.dentries) {
      ASSERT_EQ(PersistFS::RemoveDentryDirs(id, false), OrvuErr::OK) << c.what;
    }
    // Recent, but older than this run.
    Put(Entry(parent, id, "d", kNow - 5));
    made.emplace_back(parent, id);
  }
  Restart();
  env_.local_owner = 1;
  env_.delay_ms = 120000;
  mgr_->BeginLoop();
  env_.now_sec = kNow + 1;
  EXPECT_EQ(mgr_->RunCycle(), RedoLogMgr::Cycle::kDelayed);
  EXPECT_EQ(RunQueued(), 0u);
  for (size_t k = 0; k < made.size(); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.what);
    const auto& [parent, id] = made[k];
    EXPECT_FALSE(HasRecord(Entry(parent, id, "d", 0)));
    EXPECT_EQ(HasName(parent, "d"), c.dir_left);
    struct stat st {};
    EXPECT_EQ(::lstat(PersistFS::CalcInodePath(id, false).c_str(), &st) == 0, c.dir_left);
    EXPECT_EQ(::lstat(PersistFS::CalcDirDentriesPath(id, false).c_str(), &st) == 0, c.dir_left);
    DirRefOut p = seeder_->RefDir(parent, false);
    ASSERT_TRUE(p.dir);
    std::shared_lock lock(p.dir->lock());
    EXPECT_EQ(p.dir->disk_inode().nr_subdirs, c.dir_left ? 1u : 0u);
  }
}

// A cluster restarting at once: the first cycle finds the removed directory's owner not
// answering yet. The earlier run's record is taken again at the next cycles (not left for the
// 120 s age rule), and settled once the owner answers.
TEST_F(RedoLogTest, AnEarlierRunsRecordWhosePeerIsSilentIsTakenAgainAtTheNextCycle) {
  ASSERT_EQ(seeder_->MakeDir({"root", "", "", false}), OrvuErr::OK);
  ASSERT_EQ(seeder_->MakeDir({"PAR", "root", "PAR", false}), OrvuErr::OK);
  ASSERT_EQ(seeder_->MakeDir({"SUB", "PAR", "d", false}), OrvuErr::OK);
  // The directory's inode went on its owner before the kill; only the name is left here.
  ASSERT_EQ(PersistFS::UnlinkInodeEid("SUB", false), OrvuErr::OK);
  ASSERT_EQ(PersistFS::RemoveDentryDirs("SUB", false), OrvuErr::OK);
  const RedoRmDirEntry e = Entry("PAR", "SUB", "d", kNow - 5);
  Put(e);
  Restart();
  env_.local_owner = 0;  // the inode is a peer's
  env_.owner = RedoPeerReply{false, OrvuErr::RpcSendFailed, OrvuErr::OK};
  mgr_->BeginLoop();
  env_.now_sec = kNow + 1;
  for (int cycle = 0; cycle < 3; ++cycle) {
    EXPECT_EQ(mgr_->RunCycle(), RedoLogMgr::Cycle::kDelayed);
    env_.steady_ms += RedoLogMgr::kPassWaitMs;
    env_.now_sec += 3;
    EXPECT_TRUE(HasRecord(e)) << cycle;
    EXPECT_TRUE(HasName("PAR", "d")) << cycle;
  }
  EXPECT_EQ(env_.stat_owners.size(), 3u);
  env_.owner = RedoPeerReply{true, OrvuErr::OK, OrvuErr::DontExist};
  EXPECT_EQ(mgr_->RunCycle(), RedoLogMgr::Cycle::kDelayed);
  EXPECT_FALSE(HasRecord(e));
  EXPECT_FALSE(HasName("PAR", "d"));
  // Settled: later cycles take nothing more of it.
  EXPECT_EQ(mgr_->RunCycle(), RedoLogMgr::Cycle::kDelayed);
  EXPECT_EQ(env_.stat_owners.size(), 4u);
}

namespace {

// A secondary that becomes its group's master: the rmdir its predecessor died in left the name
// here (its far inode gone at the owner) and the record's copy, written after this server's
// loop began. The first cycle as master settles it at once, not after the age rule; a record
// written after that moment waits for the age rule as any of this run. With a mirrored root the
// secondary runs no cycle at all; with an unmirrored one it runs them for its own records.
TEST_F(RedoLogTest, ANewGroupMasterSettlesItsPredecessorsRecordsAtOnce) {
  ASSERT_EQ(seeder_->MakeDir({"root", "", "", false}), OrvuErr::OK);
  for (const bool root_mirrored : {true, false}) {
    SCOPED_TRACE(root_mirrored ? "mirrored root" : "unmirrored root");
    const std::string parent = root_mirrored ? "PARM" : "PARU";
    ASSERT_EQ(seeder_->MakeDir({parent, "root", parent, false}), OrvuErr::OK);
    ASSERT_EQ(seeder_->MakeDir({parent + "S", parent, "d", false}), OrvuErr::OK);
    ASSERT_EQ(seeder_->MakeDir({parent + "L", parent, "later", false}), OrvuErr::OK);
    Restart();
    env_.local_owner = 0;  // the inodes are a peer's, and gone there
    env_.owner = RedoPeerReply{true, OrvuErr::OK, OrvuErr::DontExist};
    env_.now_sec = kNow;
    env_.group_master = false;
    env_.master = !root_mirrored;
    mgr_->BeginLoop();
    env_.now_sec = kNow + 1;
    const RedoLogMgr::Cycle secondary = root_mirrored ? RedoLogMgr::Cycle::kNotMaster : RedoLogMgr::Cycle::kDelayed;
    EXPECT_EQ(mgr_->RunCycle(), secondary);
    const RedoRmDirEntry copied = Entry(parent, parent + "S", "d", kNow + 2);
    Put(copied);
    env_.now_sec = kNow + 5;
    EXPECT_EQ(mgr_->RunCycle(), secondary);
    EXPECT_EQ(RunQueued(), 0u);
    EXPECT_TRUE(HasRecord(copied));
    EXPECT_TRUE(HasName(parent, "d"));

    env_.group_master = true;
    env_.master = true;
    env_.now_sec = kNow + 6;
    EXPECT_EQ(mgr_->RunCycle(), RedoLogMgr::Cycle::kDelayed);
    EXPECT_FALSE(HasRecord(copied));
    EXPECT_FALSE(HasName(parent, "d"));

    const RedoRmDirEntry own = Entry(parent, parent + "L", "later", kNow + 7);
    Put(own);
    env_.now_sec = kNow + 8;
    EXPECT_EQ(mgr_->RunCycle(), RedoLogMgr::Cycle::kDelayed);
    EXPECT_EQ(RunQueued(), 0u);
    EXPECT_TRUE(HasRecord(own));
    EXPECT_TRUE(HasName(parent, "later"));
    ASSERT_EQ(env_.kv->Delete(kv::kCfRedoLog, MetaKV::GenRedoLogRmDirKey(own.peid, own.eid), true), OrvuErr::OK);
  }
}

}  // namespace
