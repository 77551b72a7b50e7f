// Runs delayed tasks. A timer thread ("timerq") keeps waiting tasks in due-time order and moves
// due ones to a work list; a pool of "timerw<n>" workers runs them. Workers start only when due
// tasks wait; the first `permanent` stay, the others retire after an idle period. Periodic work
// is a task that enqueues itself again. The owner calls TerminateSelf and Join before destroying
// the queue; tasks still waiting then are destroyed unrun.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/threading/Thread.h"

class TimerQueue;

class TimerWorkList {
 public:
  using Task = std::function<void()>;
  void Enqueue(Task task);
  // The first task; waits once, at most `ms`, when the list is empty.
  std::optional<Task> Deque(int ms);
  size_t WaitingItems();

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  std::deque<Task> tasks_;
};

class TimerWorker : public Thread {
 public:
  enum RunState : int { kIdle = 0, kRunning = 1, kEnded = 2 };

  TimerWorker(TimerQueue& queue, TimerWorkList& list, unsigned number, bool permanent);
  ~TimerWorker() override;

  // Starts the thread unless it runs, joining an ended one first; the state goes back to kIdle
  // when starting throws.
  void Start();
  // Joins an ended or ending thread; state kIdle afterwards.
  void Stop();
  void Run() override;

  int run_state() const { return state_.load(); }
  unsigned number() const { return number_; }
  bool permanent() const { return permanent_; }

 private:
  friend class TimerQueue;
  void StartLocked();

  TimerQueue& queue_;
  TimerWorkList& list_;
  bool permanent_;
  unsigned number_;
  std::atomic<int> state_{kIdle};
};

class TimerQueue : public Thread {
 public:
  using Task = std::function<void()>;
  using Clock = std::chrono::steady_clock;
  static constexpr int kIdleWorkerMs = 10000;

  struct EntryHandle {
    TimerQueue* queue;
    Clock::time_point due;
    uint64_t seq;
  };

  // Starts the timer thread; no worker runs until a task comes due. idle_worker_ms is how long
  // a spare worker waits for a task before it retires.
  TimerQueue(unsigned permanent_workers, unsigned workers, int idle_worker_ms = kIdleWorkerMs);
  ~TimerQueue() override;

  EntryHandle Enqueue(int64_t ms, Task task);
  // Removes the task if it still waits for its due time; no effect once handed over.
  void cancel(const EntryHandle& handle);

  // Starts up to `count` idle workers, lowest number first; false when one cannot start.
  // Called with the queue mutex held.
  bool RequestWorkers(unsigned count);
  void DeactivateWorker(TimerWorker& worker);

  void Run() override;
  void TerminateSelf() override;
  void Join() override;
  // Joins without a limit (a running task is waited for) and answers true.
  bool TimedJoin(int ms) override;

  int idle_worker_ms() const { return idle_worker_ms_; }
  unsigned running_workers();

 private:
  using Key = std::pair<Clock::time_point, uint64_t>;

  std::mutex mutex_;
  std::condition_variable cond_;
  uint64_t next_seq_ = 0;
  std::map<Key, Task> entries_;
  TimerWorkList list_;
  std::map<unsigned, std::shared_ptr<TimerWorker>> workers_;
  std::map<unsigned, TimerWorker*> idle_;
  int idle_worker_ms_;
};
