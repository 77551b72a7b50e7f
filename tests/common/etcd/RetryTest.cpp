/*
 * Drives the retry, repair and error paths of etcd::Client against one FakeEtcd. Play queues a
 * code and a duration for the coming kv calls; when the script is used up, the fake answers
 * normally. The client reads the fake's clock, so durations are exact. A new client starts with a
 * broken channel, which Init or a call that may repair it brings up, and reconnects counts the
 * successful repairs, Init included.
 */
#include "common/etcd/Client.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodesApp.h"
#include "tests/common/etcd/EtcdTestSupport.h"

using etcdtest::FakeEtcd;
using etcdtest::TestApp;

namespace {

// A test application whose local node record may carry the master flag.
class MasterApp : public TestApp, public NodesApp {
 public:
  Node* local_node() override { return &node; }
  // Not master until a test calls set_is_master(true), which decides what a call with
  // in_main=false may do.
  Node node{"mds1", 1, 0};
};

using Script = std::deque<std::pair<grpc::StatusCode, int64_t>>;

class RetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake_.ok());
    fake_.state.members = {{3, {fake_.url()}}};
    fake_.state.leader = 3;
  }
  std::unique_ptr<etcd::Client> MakeClient(int retry_limit) {
    auto client = std::make_unique<etcd::Client>(&app_, std::vector<std::string>{fake_.url()}, 2, retry_limit,
                                                 "/master", "mds1");
    client->now_ms = [this] { return fake_.state.clock_ms.load(); };
    return client;
  }
  void Play(Script script) {
    // The fake serves calls on other threads, hence the lock. kv_calls restarts with the script,
    // so a count covers one script only.
    std::lock_guard<std::mutex> lock(fake_.state.mutex);
    fake_.state.kv_script = std::move(script);
    fake_.state.kv_calls = 0;
  }

  LogCapture log_{kLogDbg};
  MasterApp app_;
  FakeEtcd fake_;
};

}  // namespace

TEST_F(RetryTest, ExhaustedPassBreaksTheChannelAndInMainGetsTheLastCode) {
  auto client = MakeClient(4);
  // A retry_limit of 4 gives three attempts, so three copies of the failure fill one pass exactly.
  Play(Script(3, {grpc::StatusCode::UNAVAILABLE, 5}));
  auto [status, value] = client->Get("present", true);
  EXPECT_EQ(status.code, 14);
  EXPECT_TRUE(value.empty());
  EXPECT_TRUE(client->chan_broken.load());
  EXPECT_EQ(fake_.state.kv_calls.load(), 3);
  EXPECT_EQ(log_.Count("Got rpc err=(14, scripted kv failure) leader=" + client->leader_uri + " in_main=true line="),
            3u);
  for (int i = 1; i <= 3; i++) {
    EXPECT_EQ(log_.Count("key=present retry=" + std::to_string(i) + " max_retry=3 used=5ms"), 1u);
  }
  EXPECT_EQ(log_.Count("[WARN]"), 3u);

  // The next in_main call repairs the channel first and succeeds.
  auto [again, bytes] = client->Get("present", true);
  EXPECT_TRUE(again.ok());
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "v");
  // One repair came before the first Get, as Init was not called, and one after the failed pass.
  EXPECT_EQ(client->reconnects.load(), 2);
}

TEST_F(RetryTest, CodesThatAreNotRetriedReturnAfterOneAttempt) {
  auto client = MakeClient(4);
  ASSERT_TRUE(client->Init());
  // These codes are answers from a working server, so the channel stays usable and no rpc error is
  // logged.
  for (auto code : {grpc::StatusCode::NOT_FOUND, grpc::StatusCode::ALREADY_EXISTS,
                    grpc::StatusCode::PERMISSION_DENIED, grpc::StatusCode::FAILED_PRECONDITION}) {
    Play(Script{{code, 0}});
    EXPECT_EQ(client->Get("present", true).first.code, static_cast<int>(code));
    EXPECT_EQ(fake_.state.kv_calls.load(), 1) << code;
  }
  EXPECT_FALSE(client->chan_broken.load());
  EXPECT_EQ(log_.Count("Got rpc err"), 0u);
  // A missing key and an empty prefix are "Key not found".
  Play({});
  auto [missing, value] = client->Get("absent", false);
  // 100 is the client's own code, apart from the gRPC NOT_FOUND (5) passed on above.
  EXPECT_EQ(missing.code, 100);
  EXPECT_EQ(missing.message, "Key not found");
  auto [listed, entries] = client->List("absent/", false);
  EXPECT_EQ(listed.code, 100);
  EXPECT_TRUE(entries.empty());
}

TEST_F(RetryTest, ANodeThatIsNotMasterGivesUpAtOnce) {
  auto client = MakeClient(4);
  ASSERT_TRUE(client->Init());
  Play(Script(3, {grpc::StatusCode::UNAVAILABLE, 0}));
  // Without in_main and the master flag, the first retryable failure ends the call, and -3
  // replaces code 14.
  etcd::Status status = client->Get("present", false).first;
  EXPECT_EQ(status.code, -3);
  EXPECT_EQ(status.message, "MGMT not master");
  EXPECT_EQ(log_.Count("Got rpc err"), 1u);
  EXPECT_EQ(fake_.state.kv_calls.load(), 1);

  client->chan_broken = true;
  Play({});
  EXPECT_EQ(client->SimpleSet("k", "v", 0, false).code, -3);
  EXPECT_EQ(fake_.state.kv_calls.load(), 0);
  EXPECT_EQ(client->reconnects.load(), 1);
}

TEST_F(RetryTest, AMasterCallerRepairsOnceThenReturnsTheLastStatus) {
  app_.node.set_is_master(true);
  // A limit of 3 means two attempts a pass, so four failures cover both passes.
  auto client = MakeClient(3);
  ASSERT_TRUE(client->Init());
  // Two exhausted passes with one repair between them.
  Play(Script(4, {grpc::StatusCode::UNAVAILABLE, 0}));
  EXPECT_EQ(client->Get("present", false).first.code, 14);
  EXPECT_EQ(fake_.state.kv_calls.load(), 4);
  EXPECT_EQ(client->reconnects.load(), 2);
  EXPECT_TRUE(client->chan_broken.load());

  // A repair that fails gives -2.
  {
    // The scope releases the mutex before Play locks it again. The channel is still broken from
    // the last pass, so the next Get has to repair it first, which fails with both codes set here.
    std::lock_guard<std::mutex> lock(fake_.state.mutex);
    fake_.state.member_list_code = grpc::StatusCode::UNAVAILABLE;
    fake_.state.status_code = grpc::StatusCode::UNAVAILABLE;
  }
  Play({});
  etcd::Status failed = client->Get("present", false).first;
  EXPECT_EQ(failed.code, -2);
  EXPECT_EQ(failed.message, "Fake network error");
  EXPECT_EQ(fake_.state.kv_calls.load(), 0);
}

TEST_F(RetryTest, OnlyAnAttemptOverOneSecondIsLoggedAsSlow) {
  auto client = MakeClient(4);
  ASSERT_TRUE(client->Init());
  // Exactly 1000 ms is not slow yet; the limit must be passed.
  Play(Script{{grpc::StatusCode::OK, 1000}});
  EXPECT_TRUE(client->Get("present", true).first.ok());
  EXPECT_EQ(log_.Count("IOTIMEO"), 0u);
  Play(Script{{grpc::StatusCode::OK, 1500}});
  EXPECT_TRUE(client->Get("present", true).first.ok());
  EXPECT_EQ(log_.Count("IOTIMEO \"err=(0, ) leader=" + client->leader_uri +
                       " in_main=true line="),
            1u);
  EXPECT_EQ(log_.Count("key=present retry=1 max_retry=3 used=1500ms\""), 1u);
  const std::string log = log_.Read();
  const size_t at = log.find("IOTIMEO");
  ASSERT_NE(at, std::string::npos);
  EXPECT_NE(log.rfind("[INFO]", at), std::string::npos);
}

TEST_F(RetryTest, LeaseKeepAliveOnABrokenChannelSendsNothing) {
  auto client = MakeClient(4);
  etcd::Status status = client->LeaseKeepAlive(7);
  EXPECT_EQ(status.code, -2);
  EXPECT_EQ(status.message, "Channel has problem");
  EXPECT_TRUE(log_.Contains("Ignore lease keepalive as channel has problem"));
}

TEST(PrefixEndTest, LastByteBelowFFIsRaised) {
  // The end bounds the key range of a prefix: trailing FF bytes are dropped and the last remaining
  // byte is raised, so 'a' followed by FF gives "b". With no byte to raise, the end is one zero
  // byte, which etcd reads as no upper bound.
  const struct {
    std::string key;
    std::string end;
  } cases[] = {
      {"aa", "ab"},
      {std::string("a\xFF", 2), "b"},
      {"/a/b", "/a/c"},
      {"", std::string(1, '\0')},
      {std::string("\xFF\xFF", 2), std::string(1, '\0')},
  };
  for (const auto& c : cases) EXPECT_EQ(etcd::Client::PrefixEnd(c.key), c.end) << c.key;
}
