/*
 * Exercises an in-process connection worker from its client end: raw request bytes go in, the
 * worker's own thread decodes and answers them, and the tests check replies, log text and what the
 * handlers recorded. The fixture puts an application with the test message factory on the calling
 * thread and installs a clock that a handler can push forward. Handler records live in
 * process-wide objects, so a test reads them after the reply has arrived. The last test checks
 * only the names a cache worker gives itself and its client end.
 */
#include "common/net/sock/LocalConnWorker.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "common/net/sock/CacheConnWorker.h"
#include "tests/common/net/sock/MsgServerTestUtil.h"
#include "tests/common/net/sock/SockTestUtil.h"

using namespace msgsrv_test;

namespace {

class TestLocalWorker : public LocalConnWorker {
 public:
  using LocalConnWorker::LocalConnWorker;
  using UnixConnWorker::set_wait_ms;
  // The thread is joined here, before any base class part of the worker is destroyed. A test that
  // has already joined skips the disconnect and the second join.
  ~TestLocalWorker() override {
    TerminateSelf();
    if (started() && !joined()) {
      // As the pool drops a worker: the client end's shutdown wakes it.
      try {
        // An exception must not leave a destructor, and Join() has to run even if the disconnect
        // fails.
        client_endpoint()->ShutdownAndRecvDisconnect(1500);
      } catch (SocketException&) {
      }
      Join();
    }
  }
};

class LocalConnWorkerTest : public ::testing::Test {
 protected:
  // The clock offset and the delay are shared by the whole process, so values left by an earlier
  // test are reset before a worker starts.
  void SetUp() override {
    FakeClockOffsetNs() = 0;
    Time::SetClockSource(&FakeClock);
    EchoMsg::slow_by_us = 0;
  }
  void TearDown() override { Time::SetClockSource(nullptr); }

  // The caller owns the worker. As a local of the test body it is destroyed, and so joined, before
  // TearDown() removes the clock.
  std::unique_ptr<TestLocalWorker> StartWorker(const std::string& id) {
    auto worker = std::make_unique<TestLocalWorker>(id, std::list<NicAddress>{});
    worker->set_wait_ms(20);
    worker->Start();
    return worker;
  }

  ScopedTestLog log_;
  MsgTestApp app_;
};

TEST_F(LocalConnWorkerTest, ServesRequestsOnItsOwnThread) {
  auto worker = StartWorker("1");
  EXPECT_EQ(worker->name(), "localconnw1");
  StandardSocket* client = worker->client_endpoint();
  // Sends 0, 10 and 20 and expects 1, 11 and 21. The handler records its thread name before it
  // answers, so the last entry belongs to the reply just read.
  for (uint32_t i = 0; i < 3; i++) {
    EchoMsg req(kEchoType, 10 * i);
    SendAll(client, Wire(req));
    EXPECT_EQ(ReadIntReply(client), 10 * i + 1);
    EXPECT_EQ(Handled().Get().back(), "localconnw1");
  }
  // A header of exactly 40 bytes is read without a payload read (and refused here: an echo
  // needs its value).
  SendAll(client, HeaderOnly(kEchoType, 40));
  EXPECT_TRUE(PeerClosed(client));
  client->Shutdown();
  worker->Join();
  EXPECT_TRUE(log_.Contains("Failed to decode msg=7001 payload=0"));
  // A refused request ends this worker only; the application is not asked to stop.
  EXPECT_EQ(app_.stops.load(), 0);
}

// Requests on the in-process connection are flagged so in their reply context, and counted in a
// record of their own, without an extra buffer.
TEST_F(LocalConnWorkerTest, ReplyContextIsInProcess) {
  // Cleared first, so that nothing recorded by an earlier test can satisfy the checks.
  LastContext() = SeenContext{};
  auto worker = StartWorker("1");
  StandardSocket* client = worker->client_endpoint();
  SimpleIntMsg req(kContextType, 1);
  SendAll(client, Wire(req));
  EXPECT_EQ(ReadIntReply(client), 2u);
  const SeenContext& seen = LastContext();
  EXPECT_TRUE(seen.in_process);
  EXPECT_NE(seen.stats, nullptr);
  EXPECT_EQ(seen.extra_buf, nullptr);
  EXPECT_EQ(seen.extra_buf_len, 0u);
}

TEST_F(LocalConnWorkerTest, RefusedRequestEndsTheConnectionAndTheWorker) {
  struct Case {
    const char* name;
    std::string wire;
    std::string line;
    const char* level;
  };
  // Wire() takes a non-const reference, so the message needs a name.
  FailMsg fail;
  // The sizes sit just outside the limits: one byte over the buffer, and 39 where a header takes
  // 40. Type 2011 falls to the factory's default branch, which returns a message of type 0.
  const Case cases[] = {
      {"too large", HeaderOnly(kEchoType, UnixConnWorker::kBufLen + 1),
       "Received a msg that is too large. Disconnecting to node. peer=Localhost:PeerFD#", "[WARN]"},
      {"shorter than its header", HeaderOnly(kEchoType, 39),
       "Received an invalid msg. Disconnecting to node. peer=Localhost:PeerFD#", "[WARN]"},
      {"unknown type", HeaderOnly(2011, 40), "Received an invalid msg. Disconnecting to node. peer=Localhost:PeerFD#",
       "[WARN]"},
      {"handler fails", Wire(fail), "Failed to handle msg=7003 peer=Localhost:PeerFD#", "[INFO]"},
  };
  int id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh log per case is needed because two cases expect the same text.
    ScopedTestLog log;
    auto worker = StartWorker(std::to_string(id++));
    SendAll(worker->client_endpoint(), c.wire);
    EXPECT_TRUE(PeerClosed(worker->client_endpoint()));
    worker->client_endpoint()->Shutdown();  // ends the worker's wait for our close
    // Joining before the log is read ensures the worker has finished writing.
    EXPECT_TRUE(worker->TimedJoin(5000));
    std::string text = log.Read();
    size_t at = text.find(c.line);
    ASSERT_NE(at, std::string::npos) << c.line;
    // Steps back from the match to the start of its line, where the level stands. With a newline
    // at 9 the line starts at 10; with none before the match it starts at 0.
    size_t lineStart = text.rfind('\n', at);
    lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
    EXPECT_EQ(text.compare(lineStart, std::strlen(c.level), c.level), 0) << text.substr(lineStart, at - lineStart);
  }
}

TEST_F(LocalConnWorkerTest, ClientCloseEndsTheWorker) {
  auto worker = StartWorker("2");
  worker->client_endpoint()->Shutdown();
  EXPECT_TRUE(worker->TimedJoin(5000));
  EXPECT_TRUE(log_.Contains("err=Soft disconnect"));
}

TEST_F(LocalConnWorkerTest, IdleWorkerStopsOnRequest) {
  auto worker = StartWorker("3");
  // Nothing was sent and the client end stays open, so the request to stop is what ends the
  // thread.
  worker->TerminateSelf();
  EXPECT_TRUE(worker->TimedJoin(5000));
  EXPECT_TRUE(log_.Contains("Ready (thread_id="));
}

TEST_F(LocalConnWorkerTest, SlowHandlerIsLogged) {
  auto worker = StartWorker("4");
  StandardSocket* client = worker->client_endpoint();
  // No real time is spent: the handler moves the fake clock by 900000 us, or 900 ms, which must
  // not be logged, while the later 1100 ms must be.
  EchoMsg::slow_by_us = 900000;
  EchoMsg fast(kSlowType, 1);
  SendAll(client, Wire(fast));
  ReadIntReply(client);
  EchoMsg::slow_by_us = 1100000;
  EchoMsg slow(kSlowType, 1);
  SendAll(client, Wire(slow));
  ReadIntReply(client);
  // The line follows the reply; the fast request's would have come before the slow one was read.
  for (int i = 0; i < 500 && !log_.Contains("Processed used="); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(log_.Count("Processed used="), 1u);
  // The fake clock still includes real running time, so only the leading digits are compared: 1100
  // to 1199 ms all match.
  EXPECT_TRUE(log_.Contains("Processed used=11"));
  EXPECT_TRUE(log_.Contains("ms msg=7007"));
}

TEST(CacheConnWorker, WorksOverOneNamedSocket) {
  ScopedTestLog log;
  MsgTestApp app;
  std::string name = "/tmp/cache_conn_worker_" + std::to_string(getpid());
  // The worker is never started. The process id in the path keeps parallel runs apart.
  CacheConnWorker worker("5", name, {});
  EXPECT_EQ(worker.name(), "CacheConnWorker5");
  EXPECT_EQ(worker.client_endpoint()->peer_name_, "localhost:" + name);
}

}  // namespace
