/*
 * Drives TimerQueue with real threads and real time: order, cancelling, due times, growing and
 * shrinking of the worker set, failing tasks and shutdown. Tasks report through a
 * SynchronizedCounter, and the test thread waits on it before it checks anything. Tasks capture
 * locals by reference, and those declared after the queue die before it, so the queue is stopped
 * and joined while they still exist.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/LogCapture.h"
#include "common/threading/SynchronizedCounter.h"
#include "common/threading/TimerQueue.h"
#include "common/toolkit/ThreadName.h"
#include "tests/common/threading/TestApp.h"

namespace {
// Idle time given to the queues, short enough for the retirement of spare workers to be seen
// within Eventually's limit.
constexpr int kShortIdleMs = 30;

// Polls a condition for at most 10 s.
template <class F>
bool Eventually(F f) {
  for (int i = 0; i < 10000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One last look, for a condition that came true during the final sleep.
  return f();
}

// The application is set before a test builds its queue and cleared before app_ is destroyed.
class TimerQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_unique<LogCapture>(kLogCtx);
    Thread::SetCurrentApp(&app_);
  }
  void TearDown() override {
    Thread::SetCurrentApp(nullptr);
    log_.reset();
  }
  std::string Log() { return log_->Read(); }
  // The 100 ms does not cut off a running task: TimedJoin waits for it, as
  // TimedJoinWaitsForARunningTask shows.
  static void Stop(TimerQueue& q) {
    q.TerminateSelf();
    EXPECT_TRUE(q.TimedJoin(100));
  }
  std::unique_ptr<LogCapture> log_;
  TestApp app_;
};
}  // namespace

TEST_F(TimerQueueTest, DueTasksRunInEnqueueOrderOnAWorker) {
  // A single worker makes the order of running equal to the order of hand-over; with two,
  // neighbours could swap.
  TimerQueue q(1, 1, kShortIdleMs);
  std::mutex m;
  std::vector<int> order;
  std::vector<std::string> threads;
  SynchronizedCounter done;
  for (int i = 0; i < 20; ++i) {
    q.Enqueue(0, [&, i] {
      std::lock_guard<std::mutex> lock(m);
      order.push_back(i);
      threads.push_back(thread_name::Current() ? thread_name::Current() : "");
      // Counted after both pushes, so a count of 20 means that both vectors are complete.
      done.IncCount();
    });
  }
  done.WaitForCount(20);
  Stop(q);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(order[i], i);
  for (const std::string& t : threads) EXPECT_EQ(t, "timerw0");
}

TEST_F(TimerQueueTest, CancelledTaskNeverRunsAndEarlierTaskWakesTheTimer) {
  TimerQueue q(1, 2, kShortIdleMs);
  std::atomic<int> cancelled_ran{0};
  SynchronizedCounter done;
  auto far = q.Enqueue(60000, [&] { ++cancelled_ran; });
  auto near = q.Enqueue(150, [&] { ++cancelled_ran; });
  q.cancel(near);
  q.cancel(near);  // gone already: no effect
  // Shorter than the waiting entry: the timer must not sleep until the far one is due.
  auto start = std::chrono::steady_clock::now();
  auto ran = q.Enqueue(0, [&] { done.IncCount(); });
  done.WaitForCount(1);
  // Lies between the immediate task and the 60 s entry: a timer that slept until the far one would
  // miss it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  q.cancel(ran);  // after hand-over: no effect
  SynchronizedCounter later;
  // Due at 300 ms, after the cancelled entry's 150 ms, so that entry has had its chance to run
  // wrongly before the final check.
  q.Enqueue(300, [&] { later.IncCount(); });
  later.WaitForCount(1);
  q.cancel(far);
  auto huge = q.Enqueue(INT64_MAX, [&] { ++cancelled_ran; });  // clamped, not overflowed
  EXPECT_GT(huge.due, std::chrono::steady_clock::now() + std::chrono::hours(24 * 365));
  q.cancel(huge);
  Stop(q);
  EXPECT_EQ(cancelled_ran.load(), 0);
}

TEST_F(TimerQueueTest, TaskNeverRunsBeforeItsDueTime) {
  TimerQueue q(1, 1, kShortIdleMs);
  SynchronizedCounter done;
  // Read before Enqueue, so the measured span includes the full delay and cannot come out short.
  auto enqueued = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point ran;
  q.Enqueue(40, [&] {
    ran = std::chrono::steady_clock::now();
    done.IncCount();
  });
  done.WaitForCount(1);
  Stop(q);
  EXPECT_GE(ran - enqueued, std::chrono::milliseconds(40));
}

TEST_F(TimerQueueTest, PeriodicTaskEnqueuesItself) {
  TimerQueue q(1, 2, kShortIdleMs);
  SynchronizedCounter runs;
  // A named std::function, since the lambda has to refer to itself; it must outlive the last run.
  std::function<void()> tick = [&] {
    runs.IncCount();
    // Counts first, then decides: the fifth run sees 5 and enqueues nothing, so the chain ends at
    // exactly five.
    if (runs.count() < 5) q.Enqueue(2, tick);
  };
  q.Enqueue(1, tick);
  runs.WaitForCount(5);
  Stop(q);
  EXPECT_EQ(runs.count(), 5u);
}

TEST_F(TimerQueueTest, SpareWorkersRetireWhenIdleAndRestart) {
  TimerQueue q(1, 3, kShortIdleMs);
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  SynchronizedCounter started;
  for (int i = 0; i < 3; ++i) {
    q.Enqueue(0, [&] {
      started.IncCount();
      std::unique_lock<std::mutex> lock(m);
      cv.wait(lock, [&] { return release; });
    });
  }
  started.WaitForCount(3);  // three tasks at once need all three workers
  EXPECT_EQ(q.running_workers(), 3u);
  {
    std::lock_guard<std::mutex> lock(m);
    // Set under the mutex, or a worker between its check and its wait could miss the notification.
    release = true;
  }
  cv.notify_all();
  // Only the one permanent worker stays once the spares have been idle for 30 ms.
  EXPECT_TRUE(Eventually([&] { return q.running_workers() == 1; }));
  std::string log = Log();
  EXPECT_NE(log.find("Start normal thread timerw1"), std::string::npos);
  EXPECT_NE(log.find("Start normal thread timerw2"), std::string::npos);

  // A retired worker is joined and started again when work comes back.
  SynchronizedCounter again;
  std::atomic<bool> hold{true};
  // Two tasks that hold their workers: the permanent one can take just one, so a spare has to
  // start again.
  for (int i = 0; i < 2; ++i) {
    q.Enqueue(0, [&] {
      again.IncCount();
      while (hold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  }
  again.WaitForCount(2);
  EXPECT_GE(q.running_workers(), 2u);
  // Must come before Stop, which waits for running tasks and would otherwise hang.
  hold = false;
  Stop(q);
  EXPECT_EQ(q.running_workers(), 0u);
}

TEST_F(TimerQueueTest, ThrowingTaskGoesToTheFailureHook) {
  TimerQueue q(1, 1, kShortIdleMs);
  SynchronizedCounter done;
  q.Enqueue(0, [] { throw std::runtime_error("task broke"); });
  // Runs on the same and only worker, so its completion proves that the exception did not end the
  // thread.
  q.Enqueue(1, [&] { done.IncCount(); });
  done.WaitForCount(1);  // the worker survived
  Stop(q);
  EXPECT_EQ(app_.stops.load(), 1);
  std::string log = Log();
  EXPECT_NE(log.find("Timer task failed err=task broke"), std::string::npos) << log;
  EXPECT_NE(log.find("Thread timerw0 encountered an unrecoverable error: task broke"), std::string::npos)
      << log;
}

TEST_F(TimerQueueTest, TimedJoinWaitsForARunningTask) {
  TimerQueue q(1, 1, kShortIdleMs);
  std::atomic<bool> finished{false};
  SynchronizedCounter started;
  q.Enqueue(0, [&] {
    started.IncCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    finished = true;
  });
  // Makes sure the task is already running when the stop request comes, and not still queued.
  started.WaitForCount(1);
  q.TerminateSelf();
  // Returns true only after the 150 ms task is done, although the timeout is 1 ms.
  EXPECT_TRUE(q.TimedJoin(1));
  EXPECT_TRUE(finished.load());
}

TEST_F(TimerQueueTest, NoWorkersMeansTasksNeverRun) {
  std::atomic<int> ran{0};
  {
    TimerQueue q(0, 0, kShortIdleMs);
    q.Enqueue(0, [&] { ++ran; });
    q.Enqueue(5, [&] { ++ran; });
    // Longer than both delays, so the two tasks are due and only the lack of workers holds them
    // back.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    Stop(q);
  }
  EXPECT_EQ(ran.load(), 0);
}
