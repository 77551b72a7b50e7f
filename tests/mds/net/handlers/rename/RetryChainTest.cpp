#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "mds/net/handlers/rename/RenameDirTk.h"
#include "mds/net/handlers/rename/RetryChain.h"

namespace {

using rename_dir::RetryChain;

// A timer on a clock the test moves: tasks run when the clock passes their due time.
class RetryChainTestTimer {
 public:
  RetryChain::Scheduler scheduler() {
    return [this](uint64_t ms, std::function<void()> task) {
      if (refuse) return false;
      delays.push_back(ms);
      tasks_.emplace(std::make_pair(now_ + ms, seq_++), std::move(task));
      return true;
    };
  }
  // Runs every task due up to now + ms, in due order, tasks they add included.
  void Advance(uint64_t ms) {
    const uint64_t until = now_ + ms;
    while (!tasks_.empty() && tasks_.begin()->first.first <= until) {
      auto it = tasks_.begin();
      now_ = it->first.first;
      std::function<void()> task = std::move(it->second);
      tasks_.erase(it);
      task();
    }
    now_ = until;
  }
  size_t waiting() const { return tasks_.size(); }
  uint64_t now() const { return now_; }

  std::vector<uint64_t> delays;
  bool refuse = false;

 private:
  uint64_t now_ = 0;
  uint64_t seq_ = 0;
  std::map<std::pair<uint64_t, uint64_t>, std::function<void()>> tasks_;
};

// A resolver whose peer is down until the test says otherwise; counts and times its passes.
struct RetryChainTestResolver {
  explicit RetryChainTestResolver(RetryChainTestTimer* t) : timer(t) {}
  RetryChainTestTimer* timer;
  bool peer_up = false;
  std::vector<uint64_t> passes;
  RetryChain::Resolve resolve() {
    return [this] {
      passes.push_back(timer->now());
      return peer_up ? 0u : 1u;
    };
  }
};

TEST(RetryChainTest, FailuresWhileAChainIsPendingAddNoChain) {
  RetryChainTestTimer timer;
  RetryChainTestResolver r(&timer);
  RetryChain chain(&rename_dir::RetryDelayMs);
  // Many moves fail while the peer is down: each asks for a retry.
  for (int i = 0; i < 5; ++i) chain.Arm(timer.scheduler(), r.resolve(), nullptr, false);
  EXPECT_EQ(timer.waiting(), 1u);
  EXPECT_TRUE(chain.pending());
  timer.Advance(1000);
  for (int i = 0; i < 5; ++i) chain.Arm(timer.scheduler(), r.resolve(), nullptr, false);
  timer.Advance(5000 + 30000);
  EXPECT_EQ(r.passes, (std::vector<uint64_t>{1000, 6000, 36000}));
  EXPECT_EQ(timer.delays, (std::vector<uint64_t>{1000, 5000, 30000, 60000}));
  EXPECT_EQ(timer.waiting(), 1u);
  r.peer_up = true;
  timer.Advance(60000);
  EXPECT_FALSE(chain.pending());
  EXPECT_EQ(timer.waiting(), 0u);
  // Done, the next failure starts a chain from the first step.
  chain.Arm(timer.scheduler(), r.resolve(), nullptr, false);
  EXPECT_EQ(timer.delays.back(), 1000u);
}

// The peer comes back at 7 s, while the chain waits for its 30 s step: the pass runs then, not at
// 36 s, and the stale step does nothing when it comes due.
TEST(RetryChainTest, APeerBackRunsThePassAtOnceAndRestartsTheBackOff) {
  RetryChainTestTimer timer;
  RetryChainTestResolver r(&timer);
  RetryChain chain(&rename_dir::RetryDelayMs);
  std::vector<std::pair<unsigned, unsigned>> notes;
  const RetryChain::Note note = [&](unsigned left, unsigned retry) { notes.emplace_back(left, retry); };
  chain.Arm(timer.scheduler(), r.resolve(), note, false);
  timer.Advance(7000);
  ASSERT_EQ(r.passes, (std::vector<uint64_t>{1000, 6000}));
  // Two wakes before the first runs: one pass.
  chain.Arm(timer.scheduler(), r.resolve(), note, true);
  chain.Arm(timer.scheduler(), r.resolve(), note, true);
  timer.Advance(0);
  EXPECT_EQ(r.passes, (std::vector<uint64_t>{1000, 6000, 7000}));
  // Still down (a false alarm): the back-off starts over at its first step.
  timer.Advance(1000);
  EXPECT_EQ(r.passes.back(), 8000u);
  r.peer_up = true;
  timer.Advance(100000);
  EXPECT_EQ(r.passes, (std::vector<uint64_t>{1000, 6000, 7000, 8000, 13000}));
  EXPECT_FALSE(chain.pending());
  EXPECT_EQ(timer.waiting(), 0u);
  EXPECT_EQ(notes, (std::vector<std::pair<unsigned, unsigned>>{{1, 2}, {1, 3}, {1, 1}, {1, 2}}));
}

TEST(RetryChainTest, AWakeDuringAPassRunsAnotherAfterIt) {
  RetryChainTestTimer timer;
  RetryChain chain(&rename_dir::RetryDelayMs);
  int passes = 0;
  bool up = false;
  RetryChain::Resolve resolve = [&]() -> unsigned {
    ++passes;
    if (passes == 1) {
      // The peer's pool recovers while this pass still talks to the other peers.
      up = true;
      chain.Arm(timer.scheduler(), [&]() -> unsigned { ++passes; return up ? 0u : 1u; }, nullptr, true);
      return 1;
    }
    return 0;
  };
  chain.Arm(timer.scheduler(), resolve, nullptr, true);
  timer.Advance(0);
  EXPECT_EQ(passes, 2);
  EXPECT_EQ(timer.delays, (std::vector<uint64_t>{0, 0}));
  EXPECT_FALSE(chain.pending());
}

// A request path held an entry while a pass went by (the pass left nothing it could see), then
// failed on it and told the chain before that pass ended: the entry is tried again on the
// back-off, and the chain ends once a pass leaves nothing and nobody told it of a failure.
TEST(RetryChainTest, AFailureToldDuringAPassThatLeftNothingIsRetried) {
  RetryChainTestTimer timer;
  RetryChain chain(&rename_dir::RetryDelayMs);
  std::vector<uint64_t> passes;
  std::vector<std::pair<unsigned, unsigned>> notes;
  const RetryChain::Note note = [&](unsigned left, unsigned retry) { notes.emplace_back(left, retry); };
  bool held = true;
  bool peer_up = false;
  RetryChain::Resolve resolve;
  resolve = [&]() -> unsigned {
    passes.push_back(timer.now());
    if (held) {
      held = false;
      chain.Arm(timer.scheduler(), resolve, note, false);
      return 0;
    }
    return peer_up ? 0u : 1u;
  };
  chain.Arm(timer.scheduler(), resolve, note, false);
  timer.Advance(1000);
  ASSERT_EQ(passes, (std::vector<uint64_t>{1000}));
  EXPECT_TRUE(chain.pending());
  EXPECT_EQ(timer.waiting(), 1u);
  // The back-off goes on from where it was; the pass that saw nothing is not logged as leaving any.
  timer.Advance(5000);
  EXPECT_EQ(passes, (std::vector<uint64_t>{1000, 6000}));
  EXPECT_EQ(notes, (std::vector<std::pair<unsigned, unsigned>>{{1, 3}}));
  // A wake from the peer while the chain waits still finds it pending.
  peer_up = true;
  chain.Arm(timer.scheduler(), resolve, note, true);
  timer.Advance(100000);
  EXPECT_EQ(passes, (std::vector<uint64_t>{1000, 6000, 6000}));
  EXPECT_FALSE(chain.pending());
  EXPECT_EQ(timer.waiting(), 0u);
}

TEST(RetryChainTest, ARefusedScheduleLeavesNothingPending) {
  RetryChainTestTimer timer;
  RetryChainTestResolver r(&timer);
  RetryChain chain(&rename_dir::RetryDelayMs);
  timer.refuse = true;
  chain.Arm(timer.scheduler(), r.resolve(), nullptr, false);
  EXPECT_FALSE(chain.pending());
  chain.Arm(timer.scheduler(), r.resolve(), nullptr, true);
  EXPECT_FALSE(chain.pending());
  timer.refuse = false;
  chain.Arm(timer.scheduler(), r.resolve(), nullptr, false);
  EXPECT_TRUE(chain.pending());
  // A reset (the timer's tasks were dropped) makes the old task a no-op.
  chain.Reset();
  timer.Advance(1000);
  EXPECT_TRUE(r.passes.empty());
  EXPECT_FALSE(chain.pending());
}

}  // namespace
