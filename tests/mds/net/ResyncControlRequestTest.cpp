// The resync abort (1107) and statistics (2117) requests on a stream connection through the
// request work and this server's factory, against the application's resync holder.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "common/net/message/MdsResyncMsgs.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/toolkit/SocketTk.h"
#include "mds/net/NetMessageFactory.h"
#include "mds/resync/MirrorResyncJob.h"
#include "mds/resync/MirrorResyncer.h"
#include "mds/resync/ResyncApp.h"
#include "tests/common/net/sock/MsgServerTestUtil.h"
#include "tests/common/net/sock/SockTestUtil.h"
#include "tests/support/ResyncAppDefaults.h"

using namespace msgsrv_test;

namespace {

// Combines the test server's application with the resync defaults, so that the handlers reach the
// holder the tests inspect directly.
class ControlApp : public MsgTestApp, public testsupport::ResyncAppDefaults {
 public:
  MirrorResyncer* mirror_resyncer() override { return &holder; }
  MirrorResyncer holder;
};

// Runs until aborted: a job in the middle of its walk.
class WalkingJob : public MirrorResyncJob {
 public:
  WalkingJob() : MirrorResyncJob(true) {}
  void Run() override {
    set_state_for_test(kRunning);
    std::unique_lock lock(mutex_);
    // The flag is tested under the mutex before sleeping, so an abort that arrives before the wait
    // begins is not lost.
    cond_.wait(lock, [this] { return aborted_; });
  }
  void Abort() override {
    // The base class records the abort first; the flag and the notification then release Run.
    MirrorResyncJob::Abort();
    std::lock_guard lock(mutex_);
    aborted_ = true;
    cond_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  bool aborted_ = false;
};

class ResyncControlRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.factory = &factory_;
    app_.ring.Set({&endpoint_});
    // The argument is ignored: WalkingJob passes true to its base itself, so the statistics report
    // a full resync.
    app_.holder.set_job_factory([](bool) { return std::make_unique<WalkingJob>(); });
    // A real TCP connection over loopback, because the abort's permission depends on who the peer
    // is.
    StandardSocket listener(AF_INET, SOCK_STREAM, 0, {});
    IpAddr lo;
    SocketTk::IpstrToAddr("127.0.0.1", &lo);
    // Port 0 lets the system choose a free port, which getsockname reads back below.
    listener.Bind(lo, 0);
    listener.Listen();
    struct sockaddr_in sa {};
    socklen_t len = sizeof(sa);
    getsockname(listener.GetFD(), reinterpret_cast<struct sockaddr*>(&sa), &len);
    client_ = std::make_unique<StandardSocket>(AF_INET, SOCK_STREAM, 0, std::list<NicAddress>{});
    // Connecting before Accept works on one thread, as the kernel completes the handshake for a
    // listening socket.
    client_->Connect(lo, ntohs(sa.sin_port));
    server_ = listener.Accept(nullptr, nullptr);
    // An authenticated channel while channel authentication is on: an administrative sender.
    server_->authenticated_ = true;
    app_.auth_hash = 1;
  }
  void TearDown() override {
    // A test may end with its job still waiting in Run, so the holder is shut down while the
    // fixture's members still exist.
    app_.holder.Shutdown();
    delete server_;
  }

  // Sends the request, runs its work and returns the reply's payload.
  std::string Run(NetMessage& req, uint16_t expectType) {
    std::string wire = Wire(req);
    NetMessageHeader header = NetMessageHeader::Parse(wire.data(), wire.size());
    SendAll(client_.get(), wire.substr(kMsgHeaderLen));
    // Read before the work gets the connection and put back afterwards, so a test's next request
    // comes from the same kind of sender.
    const bool authenticated = server_->authenticated_;
    IncomingPreprocessedMsgWork work(&app_, server_, header);
    // The work has the connection now. With null here TearDown cannot free it a second time,
    // should the test end before it comes back.
    server_ = nullptr;
    char in[512], out[1024];
    work.Process(in, sizeof(in), out, sizeof(out));
    char buf[1024];
    // The reply is read in two steps, since its full length is known from the header alone.
    client_->RecvExactT(buf, kMsgHeaderLen, 0, 5000);
    NetMessageHeader h = NetMessageHeader::Parse(buf, kMsgHeaderLen);
    EXPECT_EQ(h.msg_type, expectType);
    EXPECT_LE(h.msg_len, sizeof(buf));
    client_->RecvExactT(buf + kMsgHeaderLen, h.msg_len - kMsgHeaderLen, 0, 5000);
    SockHandoverPipe::Record rec{};
    EXPECT_TRUE(endpoint_.Next(&rec));
    // Takes the connection back for the next request or for TearDown.
    server_ = static_cast<StandardSocket*>(rec.sock);
    server_->authenticated_ = authenticated;
    return std::string(buf + kMsgHeaderLen, h.msg_len - kMsgHeaderLen);
  }
  uint32_t Abort() {
    AbortResyncingMsg req;
    const std::string p = Run(req, AbortResyncingRespMsg::kMsgType);
    // Preset to a value that is not OK, so a reply shorter than four bytes cannot pass for
    // success.
    uint32_t v = 0xFFFFFFFF;
    if (p.size() >= 4) std::memcpy(&v, p.data(), 4);
    return v;
  }
  MdsResyncJobStats Stats() {
    GetMdsResyncStatsMsg req;
    const std::string p = Run(req, GetMdsResyncStatsRespMsg::kMsgType);
    EXPECT_EQ(p.size(), MdsResyncJobStats::kWireSize);
    GetMdsResyncStatsRespMsg reply;
    EXPECT_TRUE(reply.DecodePayload(p.data(), p.size()));
    return reply.stats;
  }
  // Polls up to 5000 times with 2 ms between, so it gives up after ten seconds or a little more.
  bool WaitForState(int s) {
    for (int i = 0; i < 5000; ++i) {
      if (app_.holder.job_state() == s) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  ScopedTestLog log_;
  NetMessageFactory factory_;
  ControlApp app_;
  RecordingEndpoint endpoint_;
  StandardSocket* server_ = nullptr;
  std::unique_ptr<StandardSocket> client_;
};

TEST_F(ResyncControlRequestTest, WithoutAJobAbortAnswersOkAndStatsAreZero) {
  EXPECT_EQ(Abort(), 0u);
  const MdsResyncJobStats s = Stats();
  EXPECT_EQ(s.state, 0u);
  EXPECT_EQ(s.start_time, 0);
  // The holder reports -1 when it has no job, while the statistics reply shows state 0.
  EXPECT_EQ(app_.holder.job_state(), -1);
  EXPECT_TRUE(log_.Contains("Received AbortResyncingMsg from="));
}

TEST_F(ResyncControlRequestTest, AbortDuringAWalkAnswersAtOnceAndStatsFollow) {
  ASSERT_EQ(app_.holder.StartResync(true), OrvuErr::OK);
  // The job runs on another thread, so StartResync may return before it has reached the running
  // state.
  ASSERT_TRUE(WaitForState(MirrorResyncJob::kRunning));
  EXPECT_EQ(Stats().state, 1u);
  EXPECT_EQ(Stats().full_resync, 1u);
  EXPECT_EQ(Abort(), 0u);
  // Read with no waiting: the job must already count as interrupted when the answer arrives. The
  // statistics then give that state as 3, where the running job gave 1.
  EXPECT_EQ(app_.holder.job_state(), MirrorResyncJob::kInterrupted);
  EXPECT_EQ(Stats().state, 3u);
}

TEST_F(ResyncControlRequestTest, AbortFromAnUnknownSenderChangesNothing) {
  ASSERT_EQ(app_.holder.StartResync(true), OrvuErr::OK);
  ASSERT_TRUE(WaitForState(MirrorResyncJob::kRunning));
  // No channel authentication, and the loopback peer is no management node.
  app_.auth_hash = 0;
  // Run carries this value over, so the statistics request below is also sent unauthenticated.
  server_->authenticated_ = false;
  EXPECT_EQ(Abort(), static_cast<uint32_t>(OrvuErr::PermissionDenied));
  EXPECT_TRUE(log_.Contains("AbortResyncingMsg"));
  // The refusal must come before the job is touched, so the walk goes on.
  EXPECT_EQ(app_.holder.job_state(), MirrorResyncJob::kRunning);
  // Statistics are read-only and answer anyone.
  EXPECT_EQ(Stats().state, 1u);
}

}  // namespace
