// Database maintenance and repair requests on a stream connection through the request work,
// this server's factory, a real database and real repair jobs with real parked workers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/net/message/AdminKVMsgs.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/threading/MultiWorkQueue.h"
#include "common/threading/Work.h"
#include "common/threading/Worker.h"
#include "common/threading/WorkerBarrier.h"
#include "common/toolkit/SocketTk.h"
#include "mds/kv/DbRepairer.h"
#include "mds/kv/MetaKV.h"
#include "mds/net/NetMessageFactory.h"
#include "mds/net/handlers/kv/KvHandlerApp.h"
#include "mds/repair/DbRepairJob.h"
#include "tests/common/net/sock/MsgServerTestUtil.h"
#include "tests/common/net/sock/SockTestUtil.h"
#include "tests/mds/kv/KvTestUtil.h"
#include "tests/support/KvHandlerAppDefaults.h"

using namespace msgsrv_test;

namespace {

// A gate a thread waits at until the test opens it.
struct Gate {
  // The flag changes under the mutex, so a thread that has just found the gate closed is already
  // waiting when the notification comes and cannot miss it. The gate stays open afterwards, and
  // later waiters pass straight through.
  void Open() {
    std::lock_guard lock(mutex);
    open = true;
    cond.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mutex);
    cond.wait(lock, [&] { return open; });
  }
  std::mutex mutex;
  std::condition_variable cond;
  // Starts open, so parking is held back just in a test that sets this to false first.
  bool open = true;
};

// What the request handlers and the repairer see of the server. The pointers belong to the
// fixture, which fills them in and keeps the objects alive; this class frees nothing.
class RepairApp : public MsgTestApp, public testsupport::KvHandlerAppDefaults {
 public:
  MetaKV* meta_kv() override { return db; }
  DbRepairer* db_repairer() override { return repairer; }
  bool IsResyncJobActive() override { return resync_active; }
  // Parks the normal and direct workers, as the server does, once the test lets it.
  std::unique_ptr<WorkerBarrier> StopAllWorkersWithBarrier() override {
    // The wait comes before any worker is parked. While the gate is closed, a repair has been
    // accepted but the workers still run, which is the state the first InUse check of
    // OneRepairAtATimeWhileNormalWorkersWait needs.
    park_gate.Wait();
    std::vector<Worker*> parked;
    for (Worker* w : workers) {
      // The choice goes by worker name. The control worker "c0-1" has to stay out of the list,
      // because a test expects its queue to be served during a repair.
      if (WorkerBarrier::IsParkedPoolName(w->name())) parked.push_back(w);
    }
    return WorkerBarrier::Park(parked);
  }

  MetaKV* db = nullptr;
  DbRepairer* repairer = nullptr;
  bool resync_active = false;
  std::vector<Worker*> workers;
  Gate park_gate;
};

// Sets a flag when processed.
class FlagWork : public Work {
 public:
  explicit FlagWork(std::atomic<bool>* flag) : flag_(flag) { set_timing(false); }
  void Process(char*, unsigned, char*, unsigned) override { flag_->store(true); }

 private:
  std::atomic<bool>* flag_;
};

// Polls about every 5 ms: the default of 5000 gives 1000 tries, then a last check after the final
// sleep. The time spent in cond() itself comes on top, so a slow condition stretches the limit.
bool WaitFor(const std::function<bool()>& cond, int ms = 5000) {
  for (int i = 0; i < ms / 5; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

class DbMaintenanceRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    // The working directory belongs to the whole process, so TearDown has to put the old one back
    // for the tests that follow.
    old_cwd_ = cwd;
    // The metadata directory is the working directory; it has no "replica" unless a test makes one.
    ASSERT_EQ(chdir(meta_.path().c_str()), 0);
    // The database lives in a directory of its own, apart from the metadata directory that the
    // repair looks through.
    db_ = std::make_unique<MetaKV>(kv::MetaKVOptions{dir_.path(), {}});
    db_->Init(dir_.Sub("meta.db"));
    // Called for a job the repairer decides to make. flags_ gets one entry per call, so an empty
    // flags_ shows that a request was turned down before a job existed.
    repairer_ = std::make_unique<DbRepairer>([this](bool repair) {
      auto job = std::make_unique<DbRepairJob>(repair, db_.get());
      // The hook takes a raw pointer because the unique_ptr is moved out by the return. The hook
      // is a member of the job it points to, so the pointer is good for as long as the hook is.
      job->parked_hook = [this, raw = job.get()] {
        // Set before the wait, so a test that sees it true knows the hook was reached. Nothing
        // sets it back to false; it tells of the first job in a test only.
        running_.store(true);
        std::unique_lock lock(hold_mutex_);
        // An abort does not signal this condition: look again every few milliseconds.
        while (hold_ && !raw->aborted()) hold_cond_.wait_for(lock, std::chrono::milliseconds(5));
      };
      flags_.push_back(repair);
      return job;
    });
    app_.db = db_.get();
    app_.repairer = repairer_.get();
    app_.factory = &factory_;
    app_.ring.Set({&endpoint_});
    StandardSocket listener(AF_INET, SOCK_STREAM, 0, {});
    IpAddr lo;
    SocketTk::IpstrToAddr("127.0.0.1", &lo);
    // Port 0 lets the kernel choose a free port; getsockname reads it back in network byte order,
    // hence the ntohs below.
    listener.Bind(lo, 0);
    listener.Listen();
    struct sockaddr_in sa {};
    socklen_t len = sizeof(sa);
    getsockname(listener.GetFD(), reinterpret_cast<struct sockaddr*>(&sa), &len);
    client_ = std::make_unique<StandardSocket>(AF_INET, SOCK_STREAM, 0, std::list<NicAddress>{});
    // Connecting before Accept on the same thread works because the kernel completes the handshake
    // for a listening socket by itself.
    client_->Connect(lo, ntohs(sa.sin_port));
    server_ = listener.Accept(nullptr, nullptr);
    server_->authenticated_ = true;
    app_.auth_hash = 1;
  }
  void TearDown() override {
    // The order matters: the hook is let go first, then the repairer ends its job and frees parked
    // workers, and only then are the workers joined. Joining a worker that is still parked would
    // hang. server_ is null after ExpectRefused, and deleting null does nothing.
    Hold(false);
    repairer_->Shutdown();
    StopWorkers();
    delete server_;
    EXPECT_EQ(chdir(old_cwd_.c_str()), 0);
  }

  void Hold(bool hold) {
    std::lock_guard lock(hold_mutex_);
    hold_ = hold;
    hold_cond_.notify_all();
  }

  // Sends the request, runs its work and reads the reply's value; the connection comes back.
  uint32_t Run(NetMessage& req, uint16_t expectType) {
    std::string wire = Wire(req);
    NetMessageHeader header = NetMessageHeader::Parse(wire.data(), wire.size());
    // Only the payload goes over the socket. The work is handed the header already parsed, as if
    // the receiving side had read it.
    SendAll(client_.get(), wire.substr(kMsgHeaderLen));
    bool authenticated = server_->authenticated_;
    IncomingPreprocessedMsgWork work(&app_, server_, header);
    // The work now holds the socket, and the fixture must not delete it. After a reply it comes
    // back through endpoint_, which is where server_ is set again below.
    server_ = nullptr;
    char in[512], out[256];
    work.Process(in, sizeof(in), out, sizeof(out));
    uint16_t type = 0;
    uint32_t value = ReadIntReply(client_.get(), &type);
    EXPECT_EQ(type, expectType);
    SockHandoverPipe::Record rec{};
    EXPECT_TRUE(endpoint_.Next(&rec));
    server_ = static_cast<StandardSocket*>(rec.sock);
    // Puts back the value from before the work, so the next request on this connection starts with
    // the same rights.
    server_->authenticated_ = authenticated;
    return value;
  }
  // Sends `header` with `payload` and expects the connection to be closed without a reply.
  void ExpectRefused(std::string header, const std::string& payload) {
    const uint32_t len = kMsgHeaderLen + static_cast<uint32_t>(payload.size());
    // Writes the total length into the first four header bytes, lowest byte first: 300 (0x12C)
    // becomes 2C 01 00 00. With a length that matches the payload, the work does not wait for more
    // bytes and the refusal comes from decoding.
    for (int i = 0; i < 4; ++i) header[i] = static_cast<char>(len >> (8 * i));
    SendAll(client_.get(), payload);
    IncomingPreprocessedMsgWork work(&app_, server_, NetMessageHeader::Parse(header.data(), header.size()));
    server_ = nullptr;
    char in[64], out[64];
    work.Process(in, sizeof(in), out, sizeof(out));
    EXPECT_TRUE(PeerClosed(client_.get()));
  }
  uint32_t KvOp(uint32_t op) {
    KvOpMsg req;
    req.op = op;
    return Run(req, KvOpRespMsg::kMsgType);
  }
  // A result of 0 means that the repair was accepted, not that it is done: the answer arrives even
  // while the workers are not parked yet.
  uint32_t Repair(bool need_repair) {
    RepairDatabaseMsg req;
    req.need_repair = need_repair;
    return Run(req, RepairDatabaseRespMsg::kMsgType);
  }
  // Undoes both halves of what SetUp arranged, the server's authentication hash and the
  // connection's own flag.
  void UnauthenticatedSender() {
    app_.auth_hash = 0;
    server_->authenticated_ = false;
  }

  // A normal queue with "w0-1" and "dw0-1", and a control queue with "c0-1".
  void StartWorkers() {
    normal_ = std::make_shared<MultiWorkQueue>(1, 1000);
    control_ = std::make_shared<MultiWorkQueue>(2, 1000);
    // Both workers share one queue but take different kinds of work from it, so a test must see
    // both stand still to know that the queue is parked.
    workers_.push_back(std::make_unique<Worker>("w0-1", normal_, QueueWorkType::kNormal));
    workers_.push_back(std::make_unique<Worker>("dw0-1", normal_, QueueWorkType::kDirect));
    workers_.push_back(std::make_unique<Worker>("c0-1", control_, QueueWorkType::kNormal));
    for (auto& w : workers_) {
      w->set_bufin_len(4096);
      w->set_bufout_len(4096);
      app_.workers.push_back(w.get());
      w->Start();
    }
  }
  // All workers are told to end before the first Join. The personal work wakes a thread that
  // sleeps on an empty queue; without it the thread might not notice the request. Does nothing if
  // StartWorkers was not called.
  void StopWorkers() {
    for (auto& w : workers_) {
      w->TerminateSelf();
      auto* wake = new DummyWork();
      wake->set_timing(false);
      w->AddPersonalWork(wake);
    }
    for (auto& w : workers_) w->Join();
    workers_.clear();
    app_.workers.clear();
  }

  ScopedTestLog log_;
  kvtest::TempDir dir_;
  kvtest::TempDir meta_;
  std::string old_cwd_;
  std::unique_ptr<MetaKV> db_;
  // Declared after db_ and so destroyed before it, as the jobs hold a plain pointer to the
  // database. The hook also uses members declared further down, which is why TearDown shuts the
  // repairer down explicitly.
  std::unique_ptr<DbRepairer> repairer_;
  std::vector<bool> flags_;
  std::mutex hold_mutex_;
  std::condition_variable hold_cond_;
  bool hold_ = false;
  std::atomic<bool> running_{false};
  NetMessageFactory factory_;
  RepairApp app_;
  RecordingEndpoint endpoint_;
  StandardSocket* server_ = nullptr;
  std::unique_ptr<StandardSocket> client_;
  std::shared_ptr<MultiWorkQueue> normal_;
  std::shared_ptr<MultiWorkQueue> control_;
  std::vector<std::unique_ptr<Worker>> workers_;
};

TEST_F(DbMaintenanceRequestTest, KvOpAnswers) {
  // Of these values only op 2 is carried out. The largest 32-bit value checks that an op far out
  // of range gets a normal answer too.
  const std::pair<uint32_t, OrvuErr> cases[] = {
      {0, OrvuErr::NotSupported}, {3, OrvuErr::NotSupported}, {2, OrvuErr::OK}, {0xFFFFFFFFu, OrvuErr::NotSupported}};
  for (const auto& [op, want] : cases) EXPECT_EQ(KvOp(op), static_cast<uint32_t>(want)) << op;
  EXPECT_TRUE(log_.Contains("Received KvOpMsgEx op=3 from="));

  KvOpMsg withOsd;
  withOsd.op = 2;
  // The flag announces the optional field; the request is then answered like the one without it.
  withOsd.AddFeatureFlag(KvOpMsg::kFlagHasOsdId);
  withOsd.m_osd_id = 77;
  EXPECT_EQ(withOsd.ToStr(), "(KvOpMsg op=2 m_osd_id=77)");
  EXPECT_EQ(Run(withOsd, KvOpRespMsg::kMsgType), 0u);
}

TEST_F(DbMaintenanceRequestTest, CompactionIsDoneBeforeTheAnswer) {
  // Keys that begin with 0xFF too: the compaction has no upper bound.
  const std::string big(1024, 'v');
  // The second round overwrites the same 300 keys and is flushed separately, so about half of the
  // stored data is out of date. Each round holds some 300 KiB of values (300 times 1025 bytes).
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 300; ++i) {
      ASSERT_EQ(db_->Put(kv::kCfS3File, std::string("\xff", 1) + std::to_string(i), big + std::to_string(round)),
                OrvuErr::OK);
    }
    ASSERT_EQ(db_->Flush(kv::kCfS3File), OrvuErr::OK);
  }
  uint64_t before = 0, after = 0;
  ASSERT_TRUE(db_->GetIntProperty(kv::kCfS3File, "rocksdb.total-sst-files-size", &before));
  EXPECT_EQ(KvOp(KvOpMsg::kKvOpCompactAll), 0u);
  ASSERT_TRUE(db_->GetIntProperty(kv::kCfS3File, "rocksdb.total-sst-files-size", &after));
  // Read straight after the answer, without waiting, so a compaction still running in the
  // background would fail here. About half the size should remain; three quarters leaves room for
  // table overhead.
  EXPECT_LT(after, before * 3 / 4);
}

TEST_F(DbMaintenanceRequestTest, ShortPayloadsGetNoReply) {
  // Feature bit 1 promises m_osd_id; only op is there.
  KvOpMsg flagged;
  flagged.AddFeatureFlag(KvOpMsg::kFlagHasOsdId);
  KvOpMsg plain;
  plain.op = 1;
  std::string payload = Wire(plain).substr(kMsgHeaderLen);
  ASSERT_EQ(payload.size(), 4u);
  // The header comes from the flagged message and the payload from the plain one, so the decoder
  // looks for a second field after the four bytes of op and finds none.
  ExpectRefused(Wire(flagged).substr(0, kMsgHeaderLen), payload);
}

TEST_F(DbMaintenanceRequestTest, EmptyRepairPayloadGetsNoReply) {
  RepairDatabaseMsg req;
  // A bare header without need_repair must not be taken as a default value and start a job.
  ExpectRefused(Wire(req).substr(0, kMsgHeaderLen), "");
  EXPECT_TRUE(flags_.empty());
}

TEST_F(DbMaintenanceRequestTest, UnauthorisedSenderIsRefused) {
  UnauthenticatedSender();
  EXPECT_EQ(KvOp(KvOpMsg::kKvOpMvUnrefPendingToDisposal), static_cast<uint32_t>(OrvuErr::PermissionDenied));
  EXPECT_EQ(Repair(true), static_cast<uint32_t>(OrvuErr::PermissionDenied));
  EXPECT_TRUE(flags_.empty());
  EXPECT_TRUE(log_.Contains("Refused KvOpMsg from unknown sender="));
  EXPECT_TRUE(log_.Contains("Refused RepairDatabaseMsg from unknown sender="));
}

TEST_F(DbMaintenanceRequestTest, OneRepairAtATimeWhileNormalWorkersWait) {
  StartWorkers();
  // Written without the mutex, which is fine here as no repair has started and nobody waits at the
  // gate.
  app_.park_gate.open = false;
  Hold(true);
  EXPECT_EQ(Repair(false), 0u);
  // Parking not done yet: the job is still made, not running.
  EXPECT_EQ(Repair(true), static_cast<uint32_t>(OrvuErr::InUse));
  app_.park_gate.Open();
  ASSERT_TRUE(WaitFor([&] { return running_.load(); }));
  EXPECT_EQ(Repair(true), static_cast<uint32_t>(OrvuErr::InUse));

  std::atomic<bool> normal{false}, direct{false}, control{false};
  normal_->AddIndirectWork(new FlagWork(&normal), 0);
  normal_->AddDirectWork(new FlagWork(&direct), 0);
  control_->AddDirectWork(new FlagWork(&control), 0);
  // Control work getting through proves that queues are being served, so the silence of the other
  // two means parking and not a slow start.
  EXPECT_TRUE(WaitFor([&] { return control.load(); }));
  // Gives the parked workers time to pick up the work wrongly; checking at once would prove
  // little.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(normal.load());
  EXPECT_FALSE(direct.load());

  Hold(false);
  EXPECT_TRUE(WaitFor([&] { return normal.load() && direct.load(); }));
  EXPECT_TRUE(WaitFor([&] { return log_.Contains("Repair Db successfully. elapsed_s="); }));
  // No "replica" below the metadata directory: nothing to walk, and still a complete repair.
  EXPECT_TRUE(log_.Contains("Failed to open path="));
  // The success line may appear before the repairer takes a new job, so the request is repeated
  // until it is accepted. Refused tries make no job, and flags_ therefore ends with exactly two
  // entries.
  EXPECT_TRUE(WaitFor([&] { return Repair(true) == 0u; }));
  EXPECT_EQ(flags_, (std::vector<bool>{false, true}));
}

TEST_F(DbMaintenanceRequestTest, RefusedWhileAResyncJobRuns) {
  app_.resync_active = true;
  EXPECT_EQ(Repair(true), static_cast<uint32_t>(OrvuErr::InUse));
  EXPECT_TRUE(flags_.empty());
}

TEST_F(DbMaintenanceRequestTest, ShutdownDuringARepairFreesTheWorkers) {
  StartWorkers();
  // The hold is not released in this test, so only the abort can end the hook, which looks for it
  // every 5 ms.
  Hold(true);
  EXPECT_EQ(Repair(true), 0u);
  ASSERT_TRUE(WaitFor([&] { return running_.load(); }));
  std::atomic<bool> normal{false};
  normal_->AddIndirectWork(new FlagWork(&normal), 0);
  const auto start = std::chrono::steady_clock::now();
  // TearDown calls Shutdown again, so a second call has to be harmless.
  repairer_->Shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_TRUE(WaitFor([&] { return normal.load(); }, 2000));
  // Aborted before the walk: no walk and no success line.
  EXPECT_FALSE(log_.Contains("Started thread resyncwalk"));
  EXPECT_FALSE(log_.Contains("Repair Db successfully"));
}

}  // namespace
