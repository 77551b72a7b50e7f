// Whole resync jobs of the master, started through its holder, against the test secondary and
// the test mgr inside the test network namespace: the order of what the secondary receives, the
// end reports, the summary line and what the job leaves behind (needs-resync state, rebuild
// mark, cache switch); the full-or-incremental decision; refused starts; an abort during the
// walk; a request queued to a parked worker, which runs only after the resume; and the move
// records, copied whole at the end of every job, with no record change between their listing
// and the end report.
#include <gtest/gtest.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/cluster/OsdState.h"
#include "common/cluster/OsdStateStore.h"
#include "common/net/message/OssResyncStartedMsg.h"
#include "common/net/message/ResyncKVLogMsg.h"
#include "common/net/message/ResyncKVMsg.h"
#include "common/net/message/ResyncRawInodesMsg.h"
#include "common/net/message/ResyncSessionStoreMsg.h"
#include "common/net/message/SetOsdConsistencyStatesMsg.h"
#include "common/net/message/StripePattern.h"
#include "common/threading/MultiWorkQueue.h"
#include "common/threading/Work.h"
#include "common/threading/Worker.h"
#include "common/threading/WorkerBarrier.h"
#include "mds/kv/Cache.h"
#include "mds/kv/KvConstants.h"
#include "mds/kv/MetaKV.h"
#include "mds/kv/StoreIntent.h"
#include "mds/net/MirrorCommTk.h"
#include "mds/resync/MirrorResyncJob.h"
#include "mds/resync/MirrorResyncer.h"
#include "mds/resync/MoveRecordGate.h"
#include "mds/resync/MoveRecordsResyncer.h"
#include "mds/resync/ResyncHelper.h"
#include "mds/session/EntryLockStore.h"
#include "mds/session/SessionFileOps.h"
#include "mds/session/SessionStore.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/PersistFS.h"
#include "tests/mds/kv/KvTestUtil.h"
#include "tests/mds/resync/ResyncNetFixture.h"
#include "tests/peers/TestMgr.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MirrorCommEnvDefaults.h"
#include "tests/support/NoFileOps.h"

namespace fs = std::filesystem;

using resynctest::kSecondaryId;
using resynctest::ResyncTestApp;
using testpeers::SecondaryAck;
using testpeers::SecondaryControl;
using testpeers::SecondaryStream;
using testpeers::TestSecondary;

namespace {

constexpr long kExt4Magic = 0xEF53;
constexpr int kWaitMs = 60000;

bool WaitFor(const std::function<bool()>& cond, int ms = kWaitMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

using NoFileOps = testsupport::NoFileOps;

// A work item that records when it ran.
class MarkWork : public Work {
 public:
  explicit MarkWork(std::atomic<bool>* ran) : ran_(ran) {}
  void Process(char*, unsigned, char*, unsigned) override { ran_->store(true); }

 private:
  std::atomic<bool>* ran_;
};

// The master: the test app of the streams plus the job's database, buddy, mgr, session store,
// state store and holder, and one real request worker that the job parks. With real_verdict the
// needs-resync hooks are the server's own (MirrorCommTk, its state file in dir, its reports to
// the test mgr as master 1 of the pair with the secondary).
class RunApp : public ResyncTestApp, public testsupport::MirrorCommEnvDefaults {
 public:
  MetaKV* resync_meta_kv() override { return meta; }
  uint32_t mirror_buddy_id() override { return kSecondaryId; }
  OsdStateStore* mds_states() override { return &states; }
  SessionStore* resync_session_store() override { return &sessions; }
  std::shared_ptr<Node> resync_master_mgr() override { return mgr; }
  MirrorResyncer* mirror_resyncer() override { return holder; }
  bool mirror_resync_running() override { return running.load(); }
  void set_mirror_resync_running(bool on) override { running = on; }
  uint64_t mirror_marks_made() override { return real_verdict ? MirrorCommTk::MarksMade() : marks.load(); }
  bool SetMirrorNeedsResyncAtEnd(bool needs, uint64_t marks_at_start) override {
    if (end_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(end_delay_ms));
    {
      std::lock_guard lock(mutex);
      needs_resync.push_back(needs);
    }
    const bool still = real_verdict ? MirrorCommTk::EndResyncJob(needs, marks_at_start)
                                    : needs || marks.load() != marks_at_start;
    if (after_end) after_end();
    return still;
  }
  bool ReportMirrorMarksAfterEnd(uint64_t marks_at_start) override {
    return real_verdict ? MirrorCommTk::ReportMarksAfterEnd(marks_at_start) : false;
  }
  // MirrorCommEnv: the pair only for real_verdict.
  uint32_t local_node_id() override { return real_verdict ? 1 : 0; }
  std::string mds_data_dir() override { return dir; }
  bool LocalMirrorGroup(uint32_t* master, uint32_t* secondary) override {
    *master = 1;
    *secondary = kSecondaryId;
    return real_verdict;
  }
  std::shared_ptr<Node> RefMasterMgr() override { return real_verdict ? mgr : nullptr; }
  NodeStoreServers* mds_nodes() override { return &nodes; }
  void RemoveRebuildMarkFile() override { ::unlink(".rebuild.mark"); }
  unsigned nr_workers() override { return 1; }
  std::unique_ptr<WorkerBarrier> StopAllWorkersWithBarrier() override {
    if (on_park) on_park();
    parks++;
    std::vector<Worker*> ws;
    if (worker) ws.push_back(worker);
    return WorkerBarrier::Park(ws);
  }
  std::vector<bool> ends() {
    std::lock_guard lock(mutex);
    return needs_resync;
  }
  bool ListMoveRecordCopies(std::vector<MoveRecordCopy>* out) override {
    if (on_list) on_list();
    *out = move_records;
    return records_readable;
  }

  MetaKV* meta = nullptr;
  OsdStateStore states{NodeType::kMds};
  NoFileOps file_ops;
  SessionStore sessions{&file_ops};
  std::shared_ptr<Node> mgr;
  MirrorResyncer* holder = nullptr;
  Worker* worker = nullptr;
  std::atomic<bool> running{false};
  std::atomic<uint64_t> marks{0};
  std::atomic<int> parks{0};
  std::mutex mutex;
  std::vector<bool> needs_resync;
  std::vector<MoveRecordCopy> move_records{{"00aa", false, "open-record"}, {"00bb", true, "done-record"}};
  bool records_readable = true;
  std::function<void()> on_list;
  // Runs on the job's thread as it parks the workers.
  std::function<void()> on_park;
  // Runs on the job's thread right after its end's verdict was recorded.
  std::function<void()> after_end;
  int end_delay_ms = 0;
  bool real_verdict = false;
  std::string dir;
};

bool IsMoveRecordStream(const SecondaryStream& s) {
  return s.type == ResyncKVMsg::kMsgType && (s.header.feature_flags & ResyncKVMsg::kFlagMoveRecords) != 0;
}

class ResyncJobRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!resynctest::InNetns()) GTEST_SKIP() << "needs the test network namespace";
    root_ = fs::path(::testing::TempDir()) / ("resyncjob_" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    struct statfs sfs {};
    if (statfs(root_.c_str(), &sfs) != 0 || sfs.f_type != kExt4Magic) GTEST_SKIP() << "metadata dir not on ext4";
    if (old_cwd_.empty()) old_cwd_ = fs::current_path();
    fs::current_path(root_);
    log_ = std::make_unique<LogCapture>(kLogInfo);
    env_ = std::make_unique<kvtest::FakeEnv>();
    app_ = std::make_unique<RunApp>();
    holder_ = std::make_unique<MirrorResyncer>();
    app_->locks = &locks_;
    app_->treesync_threads = 2;
    app_->holder = holder_.get();
    mgr_ = std::make_unique<testpeers::TestMgr>("10.250.0.1");
    mgr_->SetAnswer(SetOsdConsistencyStatesMsg::kMsgType, testpeers::MgrAnswer{testpeers::MgrAnswer::kResult});
    app_->mgr = std::make_shared<Node>("mgr", 1, 0, mgr_->tcp_port(),
                                       std::list<NicAddress>{nodestest::MakeNic("10.250.0.1")}, nullptr);
    app_->mgr->SetVersion(1, "7.3.0.0.B.R");
    queue_ = std::make_shared<MultiWorkQueue>(1, 1000);
  }
  void TearDown() override {
    if (holder_) holder_->Shutdown();
    StopWorker();
    if (meta_) {
      env_->workers_terminated = true;
      meta_->cache().TerminateSelf();
      meta_->cache().Join();
    }
    peer_.reset();
    mgr_.reset();
    meta_.reset();
    holder_.reset();
    app_.reset();
    env_.reset();
    log_.reset();
    if (!old_cwd_.empty()) fs::current_path(old_cwd_);
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }
  // Each case of a table on a fresh master, secondary and tree.
  void Renew() {
    TearDown();
    SetUp();
  }

  // The database with its cache thread; dataDir bounds the operation log by its inodes.
  void OpenDb(const std::string& dataDir) {
    kv::MetaKVOptions options{dataDir, {std::chrono::milliseconds(50), std::chrono::milliseconds(15000)}};
    meta_ = std::make_unique<MetaKV>(options, env_.get(), nullptr);
    meta_->Init((root_ / "meta.db").string());
    meta_->cache().Start();
    app_->meta = meta_.get();
    app_->kv = meta_.get();
  }
  // The secondary, registered and, as the mgr's states say unless a case changes it, up.
  void StartPeer(TestSecondary::AckScript script = {}) {
    peer_ = resynctest::StartSecondary(*app_, std::move(script));
    CombinedOsdState known;
    if (!app_->states.GetState(kSecondaryId, known)) {
      app_->states.SetState(kSecondaryId, CombinedOsdState(OsdReachState::kUp, OsdConsistencyState::kDirty));
    }
  }
  void StartWorker() {
    worker_ = std::make_unique<Worker>("w0-0", queue_, QueueWorkType::kNormal);
    worker_->set_bufin_len(4096);
    worker_->set_bufout_len(8192);
    worker_->Start();
    app_->worker = worker_.get();
  }
  void StopWorker() {
    if (!worker_) return;
    app_->worker = nullptr;
    worker_->TerminateSelf();
    worker_->AddPersonalWork(new MarkWork(&woken_));
    worker_->Join();
    worker_.reset();
  }

  // A small replica tree: one dentries directory with two inlined files (user attributes on
  // both), a subdirectory dentry, inode files with their records, and an empty "rof".
  void SeedTree() {
    const std::string id = "T-1";
    const std::string dp = PersistFS::CalcDirDentriesPath(id, true);
    fs::create_directories(dp + "/#fSiDs#");
    for (int i = 0; i < 2; ++i) {
      const std::string eid = id + "-F" + std::to_string(i);
      Dentry file(DirEntryType::kRegularFile, "f" + std::to_string(i), eid, 1);
      file.set_feature_flags(DiskDentry::kFlagInlined | DiskDentry::kFlagMirrored);
      file.mutable_inode() = DiskFileInode(eid);
      std::shared_ptr<StripePattern> p = StripePattern::Create(StripePatternType::kRaid0, 0x80000, 1, 2);
      p->MutableStripeOsds().assign({101, 102});
      file.mutable_inode().pattern = p;
      file.mutable_inode().stat.mode = 0100644;
      file.mutable_inode().stat.nlink = 1;
      ASSERT_EQ(file.CreateSelf(dp, false), OrvuErr::OK);
      ASSERT_EQ(lsetxattr((dp + "/f" + std::to_string(i)).c_str(), "user.tag", "v", 1, 0), 0);
    }
    Dentry sub(DirEntryType::kDirectory, "sub", id + "-D", 1);
    sub.set_feature_flags(DiskDentry::kFlagMirrored);
    ASSERT_EQ(sub.CreateSelf(dp, false), OrvuErr::OK);
    fs::create_directories("replica/inodes/5/6");
    fs::create_directories("replica/rof");
    for (int i = 0; i < 3; ++i) {
      const std::string p = "replica/inodes/5/6/I-" + std::to_string(i);
      std::ofstream(p).put('x');
      const std::string rec = "record-" + std::to_string(i);
      ASSERT_EQ(setxattr(p.c_str(), ResyncHelper::kRawXattrName, rec.data(), rec.size(), 0), 0);
    }
  }
  // Removals logged through the database, as the metadata handlers log them.
  void LogRemovals(int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(meta_->LogFileAppend("replica/dentries/1A/2B/G-" + std::to_string(i) + "/f", kv::FileType::kDentryName,
                                     true),
                OrvuErr::OK);
    }
  }

  uint32_t RunToEnd(bool full) {
    EXPECT_EQ(holder_->StartResync(full), OrvuErr::OK);
    EXPECT_TRUE(WaitFor([this] { return holder_->job_state() > static_cast<int>(MirrorResyncJob::kRunning); }));
    // The thread is done once the holder can reap it.
    MirrorResyncJob* job = nullptr;
    holder_->WithJob([&job](MirrorResyncJob* j) { job = j; });
    EXPECT_TRUE(WaitFor([this] { return log_->Contains("Resync finished. has_err="); }));
    const uint32_t s = job != nullptr ? job->state() : 0;
    if (s != MirrorResyncJob::kDone) ADD_FAILURE() << "warnings of the job:\n" << Complaints();
    return s;
  }
  // The job's WARN and ERR lines.
  std::string Complaints() {
    std::istringstream in(log_->Read());
    std::string out;
    for (std::string line; std::getline(in, line);) {
      if (line.find("WARN") != std::string::npos || line.find("ERR") != std::string::npos) out += line + "\n";
    }
    return out.substr(0, 8000);
  }
  // The consistency states mgr received in 1055 for the buddy.
  std::vector<uint8_t> MgrReports() {
    std::vector<uint8_t> out;
    for (const auto& r : mgr_->records()) {
      if (r.type != SetOsdConsistencyStatesMsg::kMsgType) continue;
      SetOsdConsistencyStatesMsg m;
      m.set_feature_flags(r.header.feature_flags);
      EXPECT_TRUE(m.DecodePayload(r.bytes.data() + kMsgHeaderLen, r.bytes.size() - kMsgHeaderLen));
      EXPECT_EQ(m.osd_ids, (std::vector<uint16_t>{kSecondaryId}));
      out.insert(out.end(), m.states.begin(), m.states.end());
    }
    return out;
  }
  // The job reports to its buddy after its last log line: the first report is awaited (bounded).
  std::vector<uint8_t> BuddyReports(int waitMs = kWaitMs) {
    auto reported = [this] {
      for (const auto& c : peer_->controls()) {
        if (c.type == SetOsdConsistencyStatesMsg::kMsgType) return true;
      }
      return false;
    };
    WaitFor(reported, waitMs);
    std::vector<uint8_t> out;
    for (const auto& c : peer_->controls()) {
      if (c.type != SetOsdConsistencyStatesMsg::kMsgType) continue;
      EXPECT_EQ(c.node_type, static_cast<uint32_t>(NodeType::kMds));
      EXPECT_EQ(c.ids, (std::vector<uint16_t>{kSecondaryId}));
      out.insert(out.end(), c.states.begin(), c.states.end());
    }
    return out;
  }
  // The streamed column families in arrival order (the tiering and disposal streams included).
  std::vector<int32_t> StreamedCfs() {
    std::vector<int32_t> cfs;
    for (const auto& s : peer_->streams()) {
      if (s.type == ResyncKVMsg::kMsgType && !IsMoveRecordStream(s)) cfs.push_back(s.cf);
    }
    return cfs;
  }
  // The move-record streams' pairs, each stream's as one list.
  std::vector<std::vector<std::pair<std::string, std::string>>> MoveRecordStreams() {
    std::vector<std::vector<std::pair<std::string, std::string>>> out;
    for (const auto& s : peer_->streams()) {
      if (!IsMoveRecordStream(s)) continue;
      out.emplace_back();
      for (const auto& p : s.packets) out.back().insert(out.back().end(), p.pairs.begin(), p.pairs.end());
    }
    return out;
  }
  size_t StreamsOf(uint16_t type) {
    size_t n = 0;
    for (const auto& s : peer_->streams()) n += s.type == type ? 1 : 0;
    return n;
  }

  std::unique_ptr<LogCapture> log_;
  fs::path root_;
  fs::path old_cwd_;
  std::unique_ptr<kvtest::FakeEnv> env_;
  std::unique_ptr<MetaKV> meta_;
  EntryLockStore locks_;
  std::unique_ptr<RunApp> app_;
  std::unique_ptr<MirrorResyncer> holder_;
  std::unique_ptr<testpeers::TestMgr> mgr_;
  std::unique_ptr<TestSecondary> peer_;
  std::shared_ptr<MultiWorkQueue> queue_;
  std::unique_ptr<Worker> worker_;
  std::atomic<bool> woken_{false};
};

TEST_F(ResyncJobRunTest, FullJobStreamsEverythingInOrderAndReportsClean) {
  OpenDb(root_.string());
  SeedTree();
  // The default family's records of changes left open: only the group's go to the secondary.
  auto intent = [](kv::StoreIntent::Op op, const std::string& peid, const std::string& name, bool mirrored) {
    kv::StoreIntent in;
    in.op = op;
    in.peid = peid;
    in.name = name;
    in.eid = "E-" + name;
    in.mirrored = mirrored;
    if (op == kv::StoreIntent::Op::kMkDirFar || op == kv::StoreIntent::Op::kLinkFar) in.to_owner = 3;
    return in;
  };
  kv::StoreIntent far_dir = intent(kv::StoreIntent::Op::kMkDirFar, "T-1", "newd", true);
  far_dir.flags = kv::StoreIntent::kCounted;
  const kv::StoreIntent under_way = intent(kv::StoreIntent::Op::kMkDirFar, "T-1", "busy", true);
  const kv::StoreIntent created = intent(kv::StoreIntent::Op::kCreate, "T-1", "newf", true);
  const kv::StoreIntent plain = intent(kv::StoreIntent::Op::kCreate, "P-9", "plainf", false);
  const kv::StoreIntent copied = intent(kv::StoreIntent::Op::kLinkFar, "T-9", "hl", true);
  const kv::StoreIntent fall = kv::FarFallRecord("T-1", "gone", "E-gone", 3, kv::StoreIntent::kCounted, 7);
  const kv::StoreIntent plain_fall = kv::FarFallRecord("P-9", "gone", "E-gone", 3, 0, 7);
  const struct {
    std::string key;
    std::string value;
    bool sent;
  } open_records[] = {
      {far_dir.Key(), far_dir.Encode(), true},
      {under_way.Key(), under_way.Encode(), false},  // its request's, not the resolver's
      {created.Key(), created.Encode(), false},      // settled by its request or start-up
      {plain.Key(), plain.Encode(), false},
      {"store_intent/bad", far_dir.Encode(), false},  // not its key
      {"far_copy/" + copied.Key(), copied.Encode(), true},
      {kv::FarFallKey("T-1", "gone"), fall.Encode(), true},
      {kv::FarFallKey("P-9", "gone"), plain_fall.Encode(), false},  // a plain directory's
      {"far_fell/E-gone/T-1/gone", "7", false},                      // the keeper's own trace
  };
  for (const auto& r : open_records) ASSERT_EQ(meta_->Put(kv::kCfDefault, r.key, r.value), OrvuErr::OK) << r.key;
  std::ofstream(".rebuild.mark").put('1');
  holder_->SetFullResyncRequired();
  StartPeer();

  EXPECT_EQ(RunToEnd(true), MirrorResyncJob::kDone);
  const std::vector<uint16_t> types = peer_->received_types();
  const auto first = std::find(types.begin(), types.end(), OssResyncStartedMsg::kMsgType);
  ASSERT_NE(first, types.end());
  for (auto it = types.begin(); it != first; ++it) {
    EXPECT_NE(*it, ResyncRawInodesMsg::kMsgType);
    EXPECT_NE(*it, ResyncKVMsg::kMsgType);
  }
  const std::vector<SecondaryControl> controls = peer_->controls();
  ASSERT_FALSE(controls.empty());
  EXPECT_EQ(controls[0].type, OssResyncStartedMsg::kMsgType);
  EXPECT_EQ(controls[0].osd, kSecondaryId);
  EXPECT_TRUE(controls[0].full);

  // The tree (every hash and dentries directory) and the two families streamed beside it, then
  // the others in their order, then the previous-parent notes of the default family.
  EXPECT_GE(StreamsOf(ResyncRawInodesMsg::kMsgType), 3u);
  std::vector<int32_t> cfs = StreamedCfs();
  ASSERT_EQ(cfs.size(), 4 + MirrorResyncJob::kCfResyncers);
  std::vector<int32_t> side(cfs.begin(), cfs.begin() + 2);
  std::sort(side.begin(), side.end());
  EXPECT_EQ(side, (std::vector<int32_t>{kv::kCfS3File, kv::kCfDisposal}));
  EXPECT_EQ(std::vector<int32_t>(cfs.begin() + 2, cfs.end() - 2),
            std::vector<int32_t>(MirrorResyncJob::kStreamedCfs.begin(), MirrorResyncJob::kStreamedCfs.end()));
  EXPECT_EQ(cfs[cfs.size() - 2], kv::kCfDefault);
  EXPECT_EQ(cfs.back(), kv::kCfDefault);
  std::map<std::string, std::string> sent_records;
  const auto streams = peer_->streams();
  for (auto it = streams.rbegin(); it != streams.rend(); ++it) {
    if (it->type != ResyncKVMsg::kMsgType || IsMoveRecordStream(*it)) continue;
    for (const auto& p : it->packets) sent_records.insert(p.pairs.begin(), p.pairs.end());
    break;  // the last family stream: the group's records
  }
  std::map<std::string, std::string> want_records;
  for (const auto& r : open_records) {
    if (r.sent) want_records[r.key] = r.value;
  }
  EXPECT_EQ(sent_records, want_records);
  for (const auto& s : peer_->streams()) EXPECT_TRUE(s.ended && s.final_result == 0) << s.type;
  // The move records, after the families.
  const std::vector<std::pair<std::string, std::string>> records{{"o00aa", "open-record"},
                                                                 {"d00bb", "done-record"}};
  EXPECT_EQ(MoveRecordStreams(), (std::vector<std::vector<std::pair<std::string, std::string>>>{records}));
  ASSERT_FALSE(peer_->streams().empty());
  EXPECT_TRUE(IsMoveRecordStream(peer_->streams().back()));

  // Session stores, clients first, then the end report.
  std::vector<uint32_t> sessionTypes;
  for (const auto& c : controls) {
    if (c.type == ResyncSessionStoreMsg::kMsgType) sessionTypes.push_back(c.session_type);
  }
  EXPECT_EQ(sessionTypes, (std::vector<uint32_t>{static_cast<uint32_t>(NodeType::kClient),
                                                 static_cast<uint32_t>(NodeType::kMds)}));
  // The end report is the last control, once it came (it follows the job's end, so the list
  // read above may not hold it yet).
  EXPECT_EQ(BuddyReports(), (std::vector<uint8_t>{static_cast<uint8_t>(OsdConsistencyState::kClean)}));
  EXPECT_EQ(peer_->controls().back().type, SetOsdConsistencyStatesMsg::kMsgType);
  ASSERT_TRUE(mgr_->WaitFor(SetOsdConsistencyStatesMsg::kMsgType, 1, kWaitMs));
  EXPECT_EQ(MgrReports(), (std::vector<uint8_t>{static_cast<uint8_t>(OsdConsistencyState::kClean)}));

  EXPECT_TRUE(log_->Contains("Resync finished. has_err=false, tree_walker="));
  EXPECT_FALSE(fs::exists(".rebuild.mark"));
  EXPECT_FALSE(holder_->full_resync_required());
  EXPECT_EQ(app_->ends(), (std::vector<bool>{false}));
  EXPECT_EQ(meta_->cache().flush_state(), kv::Cache::kFlushStateDrop);
  EXPECT_FALSE(app_->running.load());

  MdsResyncJobStats stats;
  holder_->WithJob([&stats](MirrorResyncJob* j) { stats = j->job_stats(); });
  EXPECT_EQ(stats.state, 2u);
  EXPECT_EQ(stats.full_resync, 1u);
  EXPECT_EQ(stats.walker_errors, 0u);
  EXPECT_GE(stats.walker_dirs, 1u);
  EXPECT_EQ(stats.dir_errors + stats.entry_errors, 0u);
  EXPECT_GE(stats.entries_synced, 1u);
}

TEST_F(ResyncJobRunTest, IncrementalJobReplaysTheLogOnly) {
  OpenDb(root_.string());
  SeedTree();
  StartPeer();
  LogRemovals(3);

  EXPECT_EQ(RunToEnd(false), MirrorResyncJob::kDone);
  EXPECT_EQ(log_->Count("Not fullresync and skip"), 2u);
  EXPECT_FALSE(peer_->controls().at(0).full);
  EXPECT_EQ(StreamsOf(ResyncRawInodesMsg::kMsgType), 0u);
  // The logged removals reached the secondary as logged, and none stays for the next job.
  size_t removals = 0;
  for (const auto& s : peer_->streams()) {
    if (s.type != ResyncKVLogMsg::kMsgType) continue;
    for (const auto& p : s.packets) removals += p.decoded && p.isdel ? 1 : 0;
  }
  EXPECT_EQ(removals, 3u);
  // Record copies are not sent while a job runs: an incremental one copies them whole too.
  EXPECT_EQ(MoveRecordStreams().size(), 1u);
  std::string start;
  bool more = false;
  LocalKV::KeyValueList left;
  ASSERT_EQ(meta_->GetBatch(kv::kCfOpLog, 100, start, more, left, ""), OrvuErr::OK);
  EXPECT_TRUE(left.empty());
  EXPECT_EQ(BuddyReports(), (std::vector<uint8_t>{static_cast<uint8_t>(OsdConsistencyState::kClean)}));
  EXPECT_TRUE(log_->Contains("Resync finished. has_err=false"));
}

TEST_F(ResyncJobRunTest, IncrementalStartTurnsFullBeforeTheSecondaryIsTold) {
  struct Case {
    const char* name;
    bool unreadableInodes;  // the inode count of the metadata file system reads 0
    OsdConsistencyState buddy;
  };
  const Case cases[] = {
      {"more logged entries than inodes in use", true, OsdConsistencyState::kClean},
      {"buddy needs a full resync", false, OsdConsistencyState::kDirty2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenDb(c.unreadableInodes ? (root_ / "missing").string() : root_.string());
    SeedTree();
    app_->states.SetState(kSecondaryId, CombinedOsdState(OsdReachState::kUp, c.buddy));
    StartPeer();
    LogRemovals(2);
    EXPECT_EQ(RunToEnd(false), MirrorResyncJob::kDone);
    ASSERT_FALSE(peer_->controls().empty());
    EXPECT_TRUE(peer_->controls().at(0).full);
    EXPECT_EQ(log_->Count("Not fullresync and skip"), 0u);
    EXPECT_GE(StreamsOf(ResyncRawInodesMsg::kMsgType), 1u);
    Renew();
  }
}

TEST_F(ResyncJobRunTest, RefusedOrUndeliveredStartReportsNothing) {
  struct Case {
    const char* name;
    bool stopped;     // the secondary is gone
    int32_t refusal;  // its answer to the start
    const char* line;
  };
  const Case cases[] = {
      {"refused", false, static_cast<int32_t>(OrvuErr::InUse), "Mirror refuse to start resync err="},
      {"not delivered", true, 0, "Failed to notify mirror about resync attempt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenDb(root_.string());
    SeedTree();
    StartWorker();
    StartPeer();
    peer_->set_start_script([&c](const SecondaryControl&) { return c.refusal; });
    if (c.stopped) peer_->Stop();
    ASSERT_EQ(holder_->StartResync(true), OrvuErr::OK);
    ASSERT_TRUE(WaitFor([this] { return holder_->job_state() == static_cast<int>(MirrorResyncJob::kRefused); }));
    ASSERT_TRUE(WaitFor([this] { return log_->Contains("Resync finished."); }));
    EXPECT_TRUE(log_->Contains(c.line));
    // The parked worker runs again.
    std::atomic<bool> ran{false};
    worker_->AddPersonalWork(new MarkWork(&ran));
    EXPECT_TRUE(WaitFor([&ran] { return ran.load(); }));
    // A report would follow the last log line at once: its absence is not waited for a minute.
    EXPECT_TRUE(BuddyReports(3000).empty());
    EXPECT_EQ(mgr_->Count(SetOsdConsistencyStatesMsg::kMsgType), 0u);
    EXPECT_TRUE(app_->ends().empty());
    EXPECT_EQ(StreamsOf(ResyncRawInodesMsg::kMsgType), 0u);
    Renew();
  }
}

TEST_F(ResyncJobRunTest, AbortDuringTheWalkEndsInterruptedAndReportsWarning) {
  OpenDb(root_.string());
  SeedTree();
  std::ofstream(".rebuild.mark").put('1');
  // The first tree packet is held until the test aborted the job.
  std::mutex mutex;
  std::condition_variable cond;
  bool held = false;
  bool release = false;
  StartPeer([&](const SecondaryStream& s, size_t) {
    if (s.type != ResyncRawInodesMsg::kMsgType) return SecondaryAck::Ok();
    std::unique_lock lock(mutex);
    held = true;
    cond.notify_all();
    cond.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return release; });
    return SecondaryAck::Ok();
  });
  ASSERT_EQ(holder_->StartResync(true), OrvuErr::OK);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cond.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return held; }));
  }
  holder_->Abort();
  EXPECT_EQ(holder_->job_state(), static_cast<int>(MirrorResyncJob::kInterrupted));
  {
    std::lock_guard lock(mutex);
    release = true;
    cond.notify_all();
  }
  ASSERT_TRUE(WaitFor([this] { return log_->Contains("Resync finished."); }));
  const int s = holder_->job_state();
  EXPECT_TRUE(s == MirrorResyncJob::kInterrupted || s == MirrorResyncJob::kDoneWithErrors) << s;
  EXPECT_TRUE(log_->Contains("Abort as job state is not RUNNING"));
  const std::vector<uint8_t> warning{static_cast<uint8_t>(OsdConsistencyState::kWarning)};
  EXPECT_EQ(BuddyReports(), warning);
  ASSERT_TRUE(mgr_->WaitFor(SetOsdConsistencyStatesMsg::kMsgType, 1, kWaitMs));
  EXPECT_EQ(MgrReports(), warning);
  EXPECT_EQ(app_->ends(), (std::vector<bool>{true}));
  EXPECT_TRUE(fs::exists(".rebuild.mark"));
  EXPECT_EQ(meta_->cache().flush_state(), kv::Cache::kFlushStateFlush);
  // No session store or further family follows an aborted walk.
  for (const auto& c : peer_->controls()) EXPECT_NE(c.type, ResyncSessionStoreMsg::kMsgType);
}

TEST_F(ResyncJobRunTest, RequestQueuedWhileWorkersAreParkedRunsAfterTheResume) {
  OpenDb(root_.string());
  SeedTree();
  StartWorker();
  StartPeer();
  // The secondary answers the start only once a request is queued to the parked worker and has
  // stayed unrun for a while.
  std::atomic<bool> ran{false};
  std::atomic<bool> ranWhileParked{false};
  peer_->set_start_script([&](const SecondaryControl&) {
    worker_->AddPersonalWork(new MarkWork(&ran));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ranWhileParked = ran.load();
    return 0;
  });
  EXPECT_EQ(RunToEnd(true), MirrorResyncJob::kDone);
  EXPECT_FALSE(ranWhileParked.load());
  EXPECT_TRUE(WaitFor([&ran] { return ran.load(); }));
  // Parked twice: before the start, and for the tail of the log and the stores.
  EXPECT_EQ(app_->parks.load(), 2);
}

TEST_F(ResyncJobRunTest, TheTailReplayedWithTheWorkersParkedIsNoLongerThanTheGap) {
  OpenDb(root_.string());
  SeedTree();
  StartWorker();
  // A secondary slower than the dispatch: the syncers' queues take the whole log at once, and
  // what they still hold when the workers park is replayed while every request waits.
  std::atomic<uint64_t> replayed{0};
  StartPeer([&replayed](const SecondaryStream& s, size_t) {
    if (s.type == ResyncKVLogMsg::kMsgType) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      ++replayed;
    }
    return SecondaryAck::Ok();
  });
  constexpr uint64_t kLogged = 400;
  LogRemovals(static_cast<int>(kLogged));
  std::vector<uint64_t> leftAtPark;
  app_->on_park = [&] { leftAtPark.push_back(kLogged - std::min(kLogged, replayed.load())); };

  EXPECT_EQ(RunToEnd(false), MirrorResyncJob::kDone);
  ASSERT_EQ(leftAtPark.size(), 2u);
  // The gap: 16 entries a worker (one here), and the entry a syncer has in hand.
  EXPECT_LE(leftAtPark[1], 17u) << log_->Read().substr(0, 4000);
  EXPECT_EQ(replayed.load(), kLogged);
}

TEST_F(ResyncJobRunTest, TheReplayedLogNoLongerCountsInTheNextJobsEstimate) {
  // The choice between the log and a full resync weighs the log's key estimate against the
  // inodes in use: entries a job replayed and deleted must not count there any more.
  OpenDb(root_.string());
  SeedTree();
  StartPeer();
  LogRemovals(500);
  EXPECT_EQ(RunToEnd(false), MirrorResyncJob::kDone);
  EXPECT_TRUE(WaitFor([this] { return meta_->log_seq().ObtainEstimatedNrLogs() < 50; }))
      << meta_->log_seq().ObtainEstimatedNrLogs();
}

TEST_F(ResyncJobRunTest, MoveRecordsHoldStillFromTheirListingUntilTheEndReport) {
  OpenDb(root_.string());
  SeedTree();
  StartPeer();
  // A change of a record (which holds the gate shared) that got in before the end report would
  // neither be in the copy nor be copied: the job no longer sends them while it runs.
  // The end report takes a while, so a change let in before it would surely see the job run.
  app_->end_delay_ms = 200;
  std::atomic<bool> got{false};
  std::atomic<bool> gotWhileRunning{false};
  std::thread change;
  app_->on_list = [&] {
    change = std::thread([&] {
      std::shared_lock hold(resync::MoveRecordGate());
      gotWhileRunning = app_->running.load();
      got = true;
    });
  };
  EXPECT_EQ(RunToEnd(false), MirrorResyncJob::kDone);
  ASSERT_TRUE(change.joinable());
  change.join();
  EXPECT_TRUE(got.load());
  EXPECT_FALSE(gotWhileRunning.load());
  EXPECT_EQ(app_->ends(), (std::vector<bool>{false}));
}

// A mark made while a job runs (a change that reached neither the secondary nor the job) is not
// taken back by the job's clean end: the job ends done, but the pair is reported behind to the
// secondary and the mgr, so the next check runs another job. Without a mark it reports clean.
TEST_F(ResyncJobRunTest, MarkMadeWhileTheJobRanOutlivesItsCleanEnd) {
  for (const bool marked : {false, true}) {
    SCOPED_TRACE(marked ? "marked while running" : "no mark");
    OpenDb(root_.string());
    SeedTree();
    StartPeer();
    app_->marks = 5;
    if (marked) app_->on_list = [this] { app_->marks++; };
    EXPECT_EQ(RunToEnd(false), MirrorResyncJob::kDone);
    const auto want = static_cast<uint8_t>(marked ? OsdConsistencyState::kDirty : OsdConsistencyState::kClean);
    EXPECT_EQ(BuddyReports(), (std::vector<uint8_t>{want}));
    EXPECT_EQ(MgrReports(), (std::vector<uint8_t>{want}));
    EXPECT_EQ(app_->ends(), (std::vector<bool>{false}));
    Renew();
  }
}

// The same through the server's own verdict (the state file and the mgr's copy of it): a forward
// that fails while the job runs, or right after the end's verdict (its report may reach the mgr
// before the job's clean one), leaves the pair marked in the file and, last, at the mgr; the
// next check then runs another job. Without one the pair ends clean.
TEST_F(ResyncJobRunTest, AForwardFailedWhileTheJobRanKeepsThePairMarkedThroughTheServersVerdict) {
  constexpr uint8_t kClean = static_cast<uint8_t>(OsdConsistencyState::kClean);
  constexpr uint8_t kDirty = static_cast<uint8_t>(OsdConsistencyState::kDirty);
  struct Case {
    const char* name;
    bool during;  // a forward fails while the job streams
    bool after;   // a forward fails right after the end's verdict
    unsigned char state;
    uint8_t last_report;
  } cases[] = {
      {"no failed forward", false, false, MirrorCommTk::SetMirrorState::kNotRequired, kClean},
      {"a forward failed while the job ran", true, false, MirrorCommTk::SetMirrorState::kRequired, kDirty},
      {"a forward failed after the end's verdict", false, true, MirrorCommTk::SetMirrorState::kRequired, kDirty},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app_->real_verdict = true;
    app_->dir = root_.string();
    MirrorCommTk::Reset();
    ::unlink((root_ / MirrorCommTk::kMirrorStateFileName).c_str());
    MirrorCommTk::PrepareMirrorNeedsResyncState();
    // The secondary fell behind before the job: the pair is marked and the mgr knows it.
    ASSERT_TRUE(MirrorCommTk::SetMirrorNeedsResync(false, "Failed to rpc with slave err=RpcSendFailed"));
    OpenDb(root_.string());
    SeedTree();
    StartPeer();
    auto fail_forward = [] {
      (void)MirrorCommTk::SetMirrorNeedsResync(false, "Failed to rpc with slave err=RpcSendFailed");
    };
    if (c.during) app_->on_list = fail_forward;
    if (c.after) app_->after_end = fail_forward;
    EXPECT_EQ(RunToEnd(false), MirrorResyncJob::kDone);
    EXPECT_EQ(MirrorCommTk::CurrentState(), c.state);
    const std::vector<uint8_t> reports = MgrReports();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), c.last_report) << ::testing::PrintToString(reports);
    MirrorCommTk::Reset();
    Renew();
  }
}

TEST_F(ResyncJobRunTest, MoveRecordsNotCopiedLeaveThePairMarked) {
  struct Case {
    const char* name;
    bool readable;    // the master's records folders could be read
    int32_t refusal;  // the secondary's ack of the records (an older one drops the connection)
    bool closes;
    bool reached;  // the secondary saw a record stream (a closed one may be sent again)
  };
  const Case cases[] = {
      {"records not readable", false, 0, false, false},
      {"records refused", true, static_cast<int32_t>(OrvuErr::InvalidArgument), false, true},
      {"secondary without the stream", true, 0, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenDb(root_.string());
    SeedTree();
    app_->records_readable = c.readable;
    StartPeer([&c](const SecondaryStream& s, size_t) {
      if (!IsMoveRecordStream(s)) return SecondaryAck::Ok();
      return c.closes ? SecondaryAck::Of(SecondaryAck::kClose) : SecondaryAck::Fail(c.refusal);
    });
    ASSERT_EQ(holder_->StartResync(false), OrvuErr::OK);
    ASSERT_TRUE(WaitFor([this] { return log_->Contains("Resync finished. has_err=true"); })) << Complaints();
    EXPECT_EQ(holder_->job_state(), static_cast<int>(MirrorResyncJob::kDoneWithErrors));
    EXPECT_EQ(app_->ends(), (std::vector<bool>{true}));
    EXPECT_EQ(BuddyReports(), (std::vector<uint8_t>{static_cast<uint8_t>(OsdConsistencyState::kWarning)}));
    size_t seen = 0;
    for (const auto& s : peer_->streams()) {
      if (!IsMoveRecordStream(s)) continue;
      ++seen;
      // The end marker alone lets the secondary drop what it was not sent.
      EXPECT_FALSE(s.ended);
    }
    EXPECT_EQ(seen > 0, c.reached);
    Renew();
  }
}

}  // namespace
