#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/toolkit/PeerLogLimiter.h"
#include "common/toolkit/Time.h"

namespace {

std::atomic<int64_t> g_peer_log_now_ms{100000};

void PeerLogTestClock(clockid_t id, struct timespec* ts) {
  if (id != CLOCK_MONOTONIC_COARSE) {
    clock_gettime(id, ts);
    return;
  }
  const int64_t now = g_peer_log_now_ms.load();
  ts->tv_sec = now / 1000;
  ts->tv_nsec = (now % 1000) * 1000000;
}

class PeerLogLimiterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = ::testing::TempDir() + "peer_log_limiter_" + std::to_string(getpid()) + ".log";
    std::remove(path_.c_str());
    Logger::logger_ = std::make_unique<Logger>(3, path_);
    Time::SetClockSource(PeerLogTestClock);
    PeerLogLimiter::Reset();
  }
  void TearDown() override {
    Time::SetClockSource(nullptr);
    PeerLogLimiter::Reset();
    Logger::logger_.reset();
    std::remove(path_.c_str());
  }
  size_t Count(const std::string& text) {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string log = ss.str();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  std::string path_;
};

}  // namespace

// One peer's WARN lines beyond the burst are dropped and counted; its first line of the next
// window tells how many. Another peer, another port of the same address, and INFO lines are
// judged apart.
TEST_F(PeerLogLimiterTest, RepeatedWarningsOfOnePeerAreSuppressedWithACount) {
  const uint32_t burst = PeerLogLimiter::kBurst;
  for (uint32_t i = 0; i < burst + 30; ++i) {
    ORVU_LOG_PEER("10.250.0.9:" + std::to_string(4000 + i), LogTopic::kGeneral, kLogWarn, "bad request {}", i);
  }
  ORVU_LOG_PEER("10.250.0.10:1", LogTopic::kGeneral, kLogErr, "other peer");
  for (int i = 0; i < 5; ++i) ORVU_LOG_PEER("10.250.0.9:1", LogTopic::kGeneral, kLogInfo, "info line");
  EXPECT_EQ(Count("bad request"), burst);
  EXPECT_EQ(Count("other peer"), 1u);
  EXPECT_EQ(Count("info line"), 5u);
  EXPECT_EQ(Count("suppressed"), 0u);

  g_peer_log_now_ms += PeerLogLimiter::kWindowMs;
  ORVU_LOG_PEER("10.250.0.9:4000", LogTopic::kGeneral, kLogWarn, "bad request again");
  EXPECT_EQ(Count("suppressed 30 lines from peer=10.250.0.9:4000"), 1u);
  EXPECT_EQ(Count("bad request again"), 1u);
}

// The limiter tracks a bounded number of peers: many peers never grow it without end, and each
// new peer still gets its lines.
TEST_F(PeerLogLimiterTest, ManyPeersStayBounded) {
  for (size_t i = 0; i < PeerLogLimiter::kMaxPeers + 10; ++i) {
    uint64_t suppressed = 0;
    EXPECT_TRUE(PeerLogLimiter::Admit("peer" + std::to_string(i), &suppressed));
    EXPECT_EQ(suppressed, 0u);
  }
}

// Threads writing for the same peers at once: each peer still gets exactly its burst per
// window, and the next window's first line counts every line dropped meanwhile. (The
// ThreadSanitizer stage runs this case.)
TEST_F(PeerLogLimiterTest, ConcurrentWritersShareOnePeersBudget) {
  constexpr int kThreads = 8;
  constexpr int kLinesEach = 200;
  const std::vector<std::string> peers = {"10.250.0.21:1", "10.250.0.22:1", "10.250.0.23:1"};
  std::atomic<uint64_t> admitted{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLinesEach; ++i) {
        uint64_t suppressed = 0;
        if (PeerLogLimiter::Admit(peers[(t + i) % peers.size()], &suppressed)) admitted++;
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(admitted.load(), peers.size() * PeerLogLimiter::kBurst);

  g_peer_log_now_ms += PeerLogLimiter::kWindowMs;
  uint64_t dropped = 0;
  for (const std::string& peer : peers) {
    uint64_t suppressed = 0;
    EXPECT_TRUE(PeerLogLimiter::Admit(peer, &suppressed));
    dropped += suppressed;
  }
  EXPECT_EQ(dropped, uint64_t{kThreads} * kLinesEach - peers.size() * PeerLogLimiter::kBurst);
}
