// The quota requests over TCP through the acceptor, the stream listener, the request work and the
// server's factory: the exceeded-quota lists pushed by the test management node, the project
// usage query from the test client. Runs only inside the test network namespace
// (scripts/netns-run), where 10.250.0.1 and 10.250.0.2 are local addresses.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "common/net/message/QuotaMsgs.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/sock/ConnAcceptor.h"
#include "common/net/sock/MetaTCPServer.h"
#include "mds/kv/MetaKV.h"
#include "mds/net/NetMessageFactory.h"
#include "tests/common/net/sock/SockTestUtil.h"
#include "tests/mds/kv/KvTestUtil.h"
#include "tests/mds/net/handlers/quota/QuotaTestApp.h"
#include "tests/peers/port/FreePort.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestMgr.h"

namespace {

constexpr const char* kServerIp = "10.250.0.1";
constexpr const char* kMgrIp = "10.250.0.2";
constexpr const char* kNet = "10.250.0.0/24";

class NetnsQuotaApp : public quotatest::QuotaTestApp {
 public:
  // Matches on the text of the address, so both the server's and the manager's address fall into
  // the one known network. Any other address gets an empty string, which CidrToId turns into -1.
  std::string QueryCidrByIp(IpAddr& ip) override { return ip.ToStr().rfind("10.250.0.", 0) == 0 ? kNet : ""; }
  int CidrToId(const std::string& cidr) override { return cidr == kNet ? 0 : -1; }
  std::string IdToCidr(int id) override { return id == 0 ? kNet : ""; }
};

class QuickAcceptor : public ConnAcceptor {
 public:
  using ConnAcceptor::ConnAcceptor;
  // Stops and joins here, while the derived object is still whole, because the thread calls the
  // WaitForEvents override below. A thread that was never started, or was already joined, is not
  // joined.
  ~QuickAcceptor() override {
    TerminateSelf();
    if (started() && !joined()) Join();
  }

 protected:
  // Ignores the timeout it is given and waits at most 50 ms, so the loop soon gets to see a
  // request to terminate and the destructor's Join does not hang on an idle socket.
  int WaitForEvents(struct epoll_event* events, int maxEvents, int) override {
    return ConnAcceptor::WaitForEvents(events, maxEvents, 50);
  }
};

// Makes the wait time settable from the fixture, and ends its thread in its own destructor as the
// acceptor does.
class QuickListener : public MetaTCPServer {
 public:
  using MetaTCPServer::MetaTCPServer;
  using TCPServerV2::set_wait_ms;
  ~QuickListener() override {
    TerminateSelf();
    if (started() && !joined()) Join();
  }
};

// One worker thread of the application: runs each queued work as it arrives and counts those it
// took; stops (deleting what is left unrun) with the object.
class RunningQueue : public TCPServerWorkQueue {
 public:
  explicit RunningQueue(AbstractApp* app) : thread_([this, app] { Serve(app); }) {}
  ~RunningQueue() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Set under the mutex so that the worker cannot test the condition, miss the notification
      // and then sleep for good.
      stop_ = true;
    }
    cond_.notify_all();
    // The join comes before the cleanup: once the worker is gone, works_ can be walked without the
    // lock. A work already running is finished first.
    thread_.join();
    for (Work* w : works_) delete w;
  }
  // Direct and indirect works share one queue in order of arrival; the second argument is not
  // used.
  void AddDirectWork(Work* work, unsigned) override { Add(work); }
  void AddIndirectWork(Work* work, unsigned) override { Add(work); }
  int ran() const { return ran_.load(); }

 private:
  // Takes ownership of the work, which is deleted either by Serve after it ran or by the
  // destructor if it never did.
  void Add(Work* work) {
    std::lock_guard<std::mutex> lock(mutex_);
    works_.push_back(work);
    cond_.notify_all();
  }
  void Serve(AbstractApp* app) {
    Thread::SetCurrentApp(app);
    // One pair of buffers serves every work, which is possible because this thread runs them one
    // at a time.
    std::vector<char> in(65536), out(65536);
    for (;;) {
      Work* work = nullptr;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        cond_.wait(lock, [&] { return stop_ || !works_.empty(); });
        // Stopping wins over queued works: whatever is still in the queue is left for the
        // destructor to delete.
        if (stop_) return;
        work = works_.front();
        works_.pop_front();
      }
      ++ran_;  // before the reply can reach the test
      // Runs after the lock is released, so other threads can add works meanwhile.
      work->Process(in.data(), in.size(), out.data(), out.size());
      delete work;
    }
  }
  std::mutex mutex_;
  std::condition_variable cond_;
  std::deque<Work*> works_;
  bool stop_ = false;
  // Atomic because the worker counts while the test thread reads it through ran() without the
  // mutex.
  std::atomic<int> ran_{0};
  // Must stay the last member: the thread starts in the constructor and at once uses the mutex,
  // the condition, the queue and the flag, which have to be constructed by then.
  std::thread thread_;
};

class QuotaOverTcpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping leaves SetUp and the test body does not run, but TearDown still does; it then
    // resets only empty pointers.
    if (const char* in = std::getenv("ORVU_IN_NETNS"); in == nullptr || std::strcmp(in, "1") != 0) {
      GTEST_SKIP() << "needs the test network namespace";
    }
    app_.factory = &factory_;
    // The only address listed as a management node. The push test relies on this when a sender
    // with another address is refused.
    app_.mgr_addrs.push_back(kMgrIp);
    ASSERT_EQ(app_.pool_store.CreatePool(2, "p2").first, OrvuErr::OK);
    ASSERT_EQ(app_.pool_store.CreatePool(3, "empty").first, OrvuErr::OK);
    // Both targets go into pool 2. Pool 3 stays empty and pool 8 is never created, which gives the
    // push test its three different answers.
    for (uint16_t osd : {5, 9}) ASSERT_EQ(app_.osd_mapper.MapOsd(osd, 40, 2, nullptr).first, OrvuErr::OK);

    // Separate queues let ran() show which kind of worker took a request. Closing and migration
    // share other_, which no test counts.
    normal_ = std::make_unique<RunningQueue>(&app_);
    control_ = std::make_unique<RunningQueue>(&app_);
    other_ = std::make_unique<RunningQueue>(&app_);
    MetaWorkQueues queues;
    queues.normal = {{0, normal_.get()}};
    queues.close = other_.get();
    queues.control = control_.get();
    queues.migrate = other_.get();
    listener_ = std::make_unique<QuickListener>("connlis1", &app_, queues, 1);
    listener_->set_wait_ms(20);
    // The listener is in the ring and running before the acceptor starts, so it is there for the
    // first connection.
    app_.ring.Set({listener_.get()});
    listener_->Start();
    // Below the ephemeral range: a port the kernel picks can still be the local port of the last
    // case's closed connection on another address, and the acceptor binds every address.
    port_ = testpeers::FreeLoopbackPort();
    acceptor_ = std::make_unique<QuickAcceptor>(&app_, nics_, port_);
    acceptor_->Start();
  }
  // Takes down the sources of work before their consumers: the acceptor, then the listener, which
  // was given plain pointers to the queues, and the queues last.
  void TearDown() override {
    acceptor_.reset();
    listener_.reset();
    normal_.reset();
    control_.reset();
    other_.reset();
  }

  // The result the server answered the pushed list with; -1 without an answer.
  int64_t Push(testpeers::TestMgr& mgr, uint16_t pool, std::list<uint32_t> ids) {
    SetExceededQuotaMsg msg;
    msg.pool_id = pool;
    msg.data_type = QuotaDataType::kUser;
    msg.limit_type = QuotaLimitType::kInode;
    msg.ids = std::move(ids);
    std::vector<char> reply = mgr.PushStream(msg, kServerIp, port_, 5000);
    // A valid answer is a header and one 4-byte integer. Any other size, including an empty reply,
    // gives -1.
    if (reply.size() != kMsgHeaderLen + 4) return -1;
    NetMessageHeader h = NetMessageHeader::Parse(reply.data(), reply.size());
    EXPECT_EQ(h.msg_type, SetExceededQuotaRespMsg::kMsgType);
    SetExceededQuotaRespMsg resp;
    EXPECT_TRUE(resp.DecodePayload(reply.data() + kMsgHeaderLen, 4));
    return resp.value();
  }
  // Reads the store directly instead of asking the server. The store must exist, so once target 9
  // is removed only 5 is looked up.
  std::list<uint32_t> Ids(uint16_t osd) {
    std::list<uint32_t> out;
    app_.stores.get(osd)->GetExceededQuota(&out, QuotaDataType::kUser, QuotaLimitType::kInode);
    return out;
  }

  NetnsQuotaApp app_;
  NetMessageFactory factory_;
  std::unique_ptr<RunningQueue> normal_, control_, other_;
  std::unique_ptr<QuickListener> listener_;
  std::unique_ptr<QuickAcceptor> acceptor_;
  std::list<NicAddress> nics_;
  uint16_t port_ = 0;
};

TEST_F(QuotaOverTcpTest, TheMgrsListsReachTheStoresOnTheControlQueue) {
  testpeers::TestMgr mgr(kMgrIp);
  // The duplicate 40 is dropped and the order becomes ascending: {40, 20, 40} is stored as {20,
  // 40} on both targets of the pool.
  EXPECT_EQ(Push(mgr, 2, {40, 20, 40}), 0);
  for (uint16_t osd : {5, 9}) EXPECT_EQ(Ids(osd), (std::list<uint32_t>{20, 40})) << osd;
  EXPECT_GE(control_->ran(), 1) << "a control worker runs it";
  EXPECT_EQ(normal_->ran(), 0);

  EXPECT_EQ(Push(mgr, 3, {1}), 0) << "a pool without targets";
  EXPECT_EQ(Push(mgr, 8, {1}), static_cast<int64_t>(OrvuErr::UnknownPool));
  // Removes only the store; the pool still maps target 9. The push therefore reports UnknownOsd,
  // yet target 5 takes the new list, and {50} replaces {20, 40} instead of joining it.
  app_.stores.remove(9);
  EXPECT_EQ(Push(mgr, 2, {50}), static_cast<int64_t>(OrvuErr::UnknownOsd));
  EXPECT_EQ(Ids(5), (std::list<uint32_t>{50}));
  // With quotas off the push fails and the list from the previous push stays.
  app_.quota_on = false;
  EXPECT_EQ(Push(mgr, 2, {60}), static_cast<int64_t>(OrvuErr::InternalError));
  EXPECT_EQ(Ids(5), (std::list<uint32_t>{50}));

  // Anyone else: refused, nothing changes.
  app_.quota_on = true;
  // Sends from the server's own address, which is not in mgr_addrs. Quotas are on again, so the
  // refusal can only come from who is asking.
  testpeers::TestMgr stranger(kServerIp);
  EXPECT_EQ(Push(stranger, 2, {70}), static_cast<int64_t>(OrvuErr::PermissionDenied));
  EXPECT_EQ(Ids(5), (std::list<uint32_t>{50}));
}

TEST_F(QuotaOverTcpTest, TheUsageQueryAnswersTheTestClient) {
  kvtest::TempDir dir;
  MetaKV db(kv::MetaKVOptions{dir.path(), {}});
  db.Init(dir.Sub("meta.db"));
  // The server's threads already run at this point, but no query has been sent yet that could read
  // the pointer.
  app_.db = &db;
  auto le32 = [](int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  auto le64 = [](int64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); };
  ASSERT_EQ(db.Put(kv::kCfProjectQuota, "12:d", le32(3)), OrvuErr::OK);
  ASSERT_EQ(db.Put(kv::kCfProjectQuota, "12:f", le32(5)), OrvuErr::OK);
  ASSERT_EQ(db.Put(kv::kCfS3Quota, "12:p", le64(4096)), OrvuErr::OK);
  ASSERT_EQ(db.Put(kv::kCfS3Quota, "13:p", le64(100)), OrvuErr::OK);

  testpeers::TestClient::Options options;
  options.node_type = NodeType::kInvalid;
  options.indirect = false;
  options.timeout_ms = 5000;
  testpeers::TestClient client(kServerIp, port_, options);
  auto ask = [&](std::list<uint64_t> ids) {
    GetProjectQuotaDataMsg req;
    req.project_ids = std::move(ids);
    return client.Request(req);
  };

  testpeers::ClientReply reply = ask({12, 13});
  const auto* resp = reply.As<GetProjectQuotaDataRespMsg>();
  ASSERT_NE(resp, nullptr) << reply.ToStr();
  // Flag 8 selects the record layout that includes the S3 size, which the comparison below needs.
  EXPECT_EQ(reply.header.feature_flags, 8);
  EXPECT_EQ(resp->result, 0);
  std::vector<std::vector<int64_t>> got;
  for (const ProjectQuotaDataUsed& r : resp->records) {
    got.push_back({static_cast<int64_t>(r.project_id), r.inode_used, r.dir_inode_used, r.file_inode_used,
                   r.s3_size_used});
  }
  // Project 12 totals 3 + 5 = 8 inodes. Project 13 has only an S3 entry, so its inode counts are
  // 0.
  EXPECT_EQ(got, (std::vector<std::vector<int64_t>>{{12, 8, 3, 5, 4096}, {13, 0, 0, 0, 100}}));
  EXPECT_GE(normal_->ran(), 1) << "a normal worker runs it";

  reply = ask({});
  ASSERT_NE(reply.As<GetProjectQuotaDataRespMsg>(), nullptr) << reply.ToStr();
  EXPECT_EQ(reply.As<GetProjectQuotaDataRespMsg>()->result, 0);
  EXPECT_TRUE(reply.As<GetProjectQuotaDataRespMsg>()->records.empty());

  // Never initialised, so reads from it fail; the client still gets a decodable reply, with result
  // 1 and no records.
  MetaKV closed(kv::MetaKVOptions{dir.Sub("none"), {}});
  app_.db = &closed;
  reply = ask({12});
  ASSERT_NE(reply.As<GetProjectQuotaDataRespMsg>(), nullptr) << reply.ToStr();
  EXPECT_EQ(reply.As<GetProjectQuotaDataRespMsg>()->result, 1);
  EXPECT_TRUE(reply.As<GetProjectQuotaDataRespMsg>()->records.empty());
  // Both databases are locals that end with this body, while the workers run on until TearDown;
  // clearing the pointer keeps the app from holding a dead one.
  app_.db = nullptr;
}

}  // namespace
