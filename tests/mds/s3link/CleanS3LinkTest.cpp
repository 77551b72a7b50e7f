// The management node's clean request (1196) through the server's factory and handler against a
// real bucket-link engine: who may send it, the answers, and that a known link's flush scan is
// queued by the woken engine long before its next periodic pass.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/net/message/MsgSink.h"
#include "common/net/message/S3Cfg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/s3link/CleanS3LinkMsg.h"
#include "common/net/sock/MsgServerApp.h"
#include "common/threading/MultiWorkQueue.h"
#include "common/toolkit/SocketTk.h"
#include "mds/net/NetMessageFactory.h"
#include "mds/net/handlers/s3link/LinkHandlerApp.h"
#include "mds/s3link/BucketLinkEngine.h"
#include "mds/s3link/BucketLinkEnv.h"
#include "mds/tiering/S3Store.h"
#include "mds/tiering/TieringApp.h"
#include "tests/common/nodes/NodesTestApp.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TieringAppDefaults.h"

namespace {

// IsKnownMgrAddr accepts this address and no other, and Send uses it unless told otherwise. A test
// that passes kStranger therefore changes nothing but the sender.
constexpr const char* kMgrIp = "10.9.0.1";
constexpr const char* kStranger = "10.9.0.77";
constexpr uint32_t kLink = 3;

// Keeps each reply in memory instead of on a socket. One Sendto call makes one element of sent, so
// Send can tell a single answer from silence or a double answer.
class Sink : public MsgSink {
 public:
  ssize_t Sendto(const void* buf, size_t len, int, const struct sockaddr*, socklen_t) override {
    // Copied with its length: the reply is binary and may hold zero bytes, and the buffer it sits
    // in belongs to the caller's stack.
    sent.emplace_back(static_cast<const char*>(buf), len);
    return static_cast<ssize_t>(len);
  }
  std::string ToStr() override { return "udp"; }
  std::vector<std::string> sent;
};

// One object plays the server for both sides of the test. The handler's store and the engine's
// store are the same s3 member, which is how a flag raised by a request becomes visible to the
// engine's next pass.
class CleanApp : public nodestest::NodesTestApp,
                 public MsgServerApp,
                 public testsupport::TieringAppDefaults,
                 public s3link::BucketLinkEnv,
                 public s3link::LinkHandlerApp {
 public:
  // MsgServerApp
  uint64_t conn_auth_hash() override { return 0; }
  bool IsKnownMgrAddr(const IpAddr& addr) override {
    IpAddr mgr;
    return SocketTk::IpstrToAddr(kMgrIp, &mgr) && mgr == addr;
  }
  // tiering::TieringApp
  bool IsMasterServer() override { return true; }
  // These fixed answers describe a healthy master that is neither resyncing nor shutting down, so
  // a missing flush scan in a test comes from the request and not from the server's state.
  bool IsLocalUpAndClean() override { return true; }
  bool mirror_resync_running() override { return false; }
  bool AppTerminating() override { return false; }
  S3Store* tiering_s3_store() override { return &s3; }
  tiering::TieringEngine* tiering_engine() override { return nullptr; }
  MultiWorkQueue* tiering_flush_queue() override { return nullptr; }
  MetaKV* meta_kv() override { return nullptr; }
  uint32_t master_switch_delay_ms() override { return 0; }
  uint32_t nr_threads_s3_put() override { return 1; }
  uint32_t nr_threads_s3_scan() override { return 1; }
  // s3link::BucketLinkEnv
  MultiWorkQueue* link_work_queue() override { return link_queue.get(); }
  std::shared_ptr<MultiWorkQueue> chunk_work_queue() override { return nullptr; }
  MetaStore* link_meta_store() override { return nullptr; }
  ClusterMap link_cluster_map() override { return {}; }
  std::shared_ptr<Node> link_local_node() override { return nullptr; }
  uint32_t link_local_node_id() override { return 1; }
  AwsS3ClientPool* link_client_pool() override { return nullptr; }
  bool link_root_mirrored() override { return false; }
  uint32_t nr_parallel_strips_per_file() override { return 16; }
  bool MarkLinkPairNeedsResync(bool, const std::string&) override { return false; }
  // s3link::LinkHandlerApp
  S3Store* link_handler_s3_store() override { return &s3; }
  s3link::LinkWaker* link_engine_waker() override { return engine; }

  S3Store s3;
  // Nothing in this fixture starts a worker on this queue, so a scan stays where the engine put it
  // and can be counted.
  std::shared_ptr<MultiWorkQueue> link_queue = std::make_shared<MultiWorkQueue>(0, 1000);
  s3link::LinkWaker* engine = nullptr;
};

class CleanS3LinkTest : public ::testing::Test {
 protected:
  // The link's default bucket is 5, so bucket 5 has to be in the same sync call, both in the id
  // list and as a configuration.
  void SetUp() override {
    S3BucketCfg bucket;
    bucket.bucket_id = 5;
    S3LinkCfg link;
    link.link_id = kLink;
    link.buckets.default_bucket_id = 5;
    app_.s3.SyncS3InfoFromList({5}, {bucket}, {}, {}, {link});
    // Every reading of the clock is a second later, so no pass waits for a first-pass delay.
    engine_ = std::make_unique<s3link::BucketLinkEngine>(&app_, &app_, [this] { return ticks_ += 1000; });
    app_.engine = engine_.get();
  }
  void TearDown() override {
    // Tests that call Iterate themselves have no thread to join. For a started engine the stop
    // request comes first, or Join would wait for a loop nobody told to end.
    if (engine_->started()) {
      engine_->TerminateSelf();
      engine_->Join();
    }
    // Queued flush scans refer to the engine: the queue goes first, as in the server.
    app_.link_queue.reset();
    app_.engine = nullptr;
    engine_.reset();
  }

  // The reply's value; -1 when nothing was answered or the factory refused the bytes.
  int64_t Send(uint32_t link_id, const char* from = kMgrIp) {
    char wire[256];
    bool ok = false;
    const uint32_t len = CleanS3LinkMsg(link_id).Serialize(wire, sizeof(wire), &ok);
    EXPECT_TRUE(ok);
    std::unique_ptr<NetMessage> in = factory_.CreateMessage(wire, len);
    // The factory hands back an object even for bytes it refuses, so refusal shows as a different
    // message type, not as a null pointer.
    if (in->msg_type() != CleanS3LinkMsg::kMsgType) return -1;
    struct sockaddr_storage ss {};
    auto* sa = reinterpret_cast<struct sockaddr_in*>(&ss);
    // The address in the response context is the sender the handler judges. The port stays zero
    // because IsKnownMgrAddr compares addresses alone.
    sa->sin_family = AF_INET;
    inet_pton(AF_INET, from, &sa->sin_addr);
    Sink sink;
    char buf[4096];
    NetMessage::RespCtx ctx(&sink, reinterpret_cast<struct sockaddr*>(&ss), buf, sizeof(buf));
    // Also true for a refused request: a refusal is a normal answer with value 1, not a failure to
    // process.
    EXPECT_TRUE(in->Process(ctx));
    // None or several replies both give -1, which cannot be mistaken for the answers 0 and 1.
    if (sink.sent.size() != 1) return -1;
    std::unique_ptr<NetMessage> reply = factory_.CreateMessage(sink.sent[0].data(), sink.sent[0].size());
    auto* resp = dynamic_cast<CleanS3LinkRespMsg*>(reply.get());
    return resp != nullptr ? static_cast<int64_t>(resp->value()) : -1;
  }
  size_t Queued() { return app_.link_queue->indirect_work_list_size(); }

  // Declared first and so destroyed last: the log capture outlives the engine and the application.
  // The engine, which points into app_, is declared after it for the same reason.
  LogCapture log_{kLogDbg};
  CleanApp app_;
  NetMessageFactory factory_;
  std::atomic<int64_t> ticks_{0};
  std::unique_ptr<s3link::BucketLinkEngine> engine_;
};

TEST_F(CleanS3LinkTest, AKnownLinkWakesTheEngineWhichQueuesItsFlushAtOnce) {
  engine_->Start();
  EXPECT_EQ(Send(kLink), 0);
  EXPECT_TRUE(log_.Contains("Received CleanS3LinkMsg s3link_id=3 peer="));
  EXPECT_TRUE(log_.Contains("Finished to notify clean s3link_id=3"));
  // The engine's periodic pass is a minute away: only the wake-up can queue the scan this soon.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The scan is queued on the engine's thread, so the test polls. The 20 seconds leave room for a
  // slow machine yet stay well under the periodic minute.
  while (Queued() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(Queued(), 1u);
  EXPECT_TRUE(engine_->IsRunning(kLink));
  EXPECT_TRUE(log_.Contains("Will scan s3link=3"));
}

// The engine is never started here, so nothing can consume the flag between the two requests and
// both passes happen exactly where Iterate is called.
TEST_F(CleanS3LinkTest, TwoRequestsBeforeThePassLeaveOneFlag) {
  EXPECT_EQ(Send(kLink), 0);
  EXPECT_EQ(Send(kLink), 0);
  engine_->Iterate();
  EXPECT_EQ(Queued(), 1u);
  // Without this the second pass could pass over the link merely because its scan is still marked
  // as running, and the unchanged count would prove nothing about the flag.
  engine_->RemoveRunning(kLink);
  engine_->Iterate();
  EXPECT_EQ(Queued(), 1u) << "the second request raised the same flag";
}

// Each case spoils one condition and keeps the others good, so the answer 1 can be traced to that
// condition.
TEST_F(CleanS3LinkTest, RefusedRequestsAnswerOneAndRaiseNoFlag) {
  struct Case {
    const char* what;
    uint32_t link;
    const char* from;
    bool engine;
    const char* log;
  } cases[] = {
      {"unknown link", 9, kMgrIp, true, "Cant find s3link_id=9"},
      {"a sender that is no mgr", kLink, kStranger, true, "Refused CleanS3LinkMsg from unknown sender="},
      {"no engine yet", kLink, kMgrIp, false, "Skip clean s3link_id=3,s3_store=0x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    app_.engine = c.engine ? engine_.get() : nullptr;
    EXPECT_EQ(Send(c.link, c.from), 1);
    EXPECT_TRUE(log_.Contains(c.log));
    // Reading the flag also clears it, so it is checked within each case; a flag raised by one
    // case would otherwise be blamed on another.
    EXPECT_FALSE(app_.s3.GetAndResetExecNowByS3LinkId(kLink));
  }
  EXPECT_TRUE(log_.Contains(",engine=0x0"));
  // The last case left app_.engine null, but the fixture still owns the engine, so a pass can
  // confirm that none of the three requests left work behind.
  engine_->Iterate();
  EXPECT_EQ(Queued(), 0u);
}

}  // namespace
