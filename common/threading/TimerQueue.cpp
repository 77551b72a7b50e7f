/*
 * Moves tasks from a due-time map to a shared list, from which worker threads take and run them.
 * Enqueue fills the map and wakes the timer thread in TimerQueue::Run, which hands over due
 * entries and starts idle workers for them. A worker that ends puts itself back into idle_ and can
 * be started again. The queue's mutex_ guards the map and idle_, while the list has its own mutex;
 * where both are held, the queue's is taken first. Tasks run with neither held, so a task may call
 * Enqueue.
 */
#include "common/threading/TimerQueue.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "common/threading/AbstractApp.h"
#include "common/toolkit/Log.h"

void TimerWorkList::Enqueue(Task task) {
  std::lock_guard<std::mutex> lock(mutex_);
  tasks_.push_back(std::move(task));
  cond_.notify_one();
}

std::optional<TimerWorkList::Task> TimerWorkList::Deque(int ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (tasks_.empty()) {
    // One wait only: a wake-up whose task another worker took returns nothing. A task that
    // arrived as the wait timed out is still taken, so a retiring worker strands nothing.
    cond_.wait_for(lock, std::chrono::milliseconds(ms));
    if (tasks_.empty()) return std::nullopt;
  }
  Task task = std::move(tasks_.front());
  tasks_.pop_front();
  return task;
}

size_t TimerWorkList::WaitingItems() {
  std::lock_guard<std::mutex> lock(mutex_);
  return tasks_.size();
}

TimerWorker::TimerWorker(TimerQueue& queue, TimerWorkList& list, unsigned number, bool permanent)
    : Thread("timerw" + std::to_string(number)),
      queue_(queue),
      list_(list),
      permanent_(permanent),
      number_(number) {
  // Timer tasks are periodic or retried at the next start; none is worth a stop held behind a
  // peer that does not answer.
  set_stop_cuts_reply_waits(true);
}

TimerWorker::~TimerWorker() {
  if (state_.load() != kIdle) Thread::Join();
}

// RequestWorkers calls this with the queue mutex held. The join cannot deadlock there, because a
// worker re-enters idle_ in DeactivateWorker, its last use of that mutex.
void TimerWorker::StartLocked() {
  if (state_.load() == kRunning) return;
  if (state_.load() == kEnded) {
    Thread::Join();
    ClearJoined();
  }
  // Set before the thread exists: a store after Start could overwrite the kEnded of a worker that
  // finished quickly.
  state_.store(kRunning);
  try {
    Thread::Start();
  } catch (...) {
    state_.store(kIdle);
    throw;
  }
}

void TimerWorker::Start() {
  StartLocked();
}

void TimerWorker::Stop() {
  if (state_.load() == kIdle) return;
  Thread::Join();
  state_.store(kIdle);
}

void TimerWorker::Run() {
  Thread::RegSignalHandler();
  for (;;) {
    if (IsTerminating()) break;
    std::optional<TimerWorkList::Task> task = list_.Deque(0);
    if (!task) task = list_.Deque(queue_.idle_worker_ms());
    if (task) {
      if (!*task) continue;  // the stop wake-up
      // A failing task must not end the process: it stops the server in order instead.
      try {
        (*task)();
      } catch (std::exception& e) {
        ORVU_LOG(LogTopic::kGeneral, kLogErr, "Timer task failed err={}", e.what());
        if (app()) app()->HandleModuleException(e);
      } catch (...) {
        std::runtime_error e("unknown exception");
        ORVU_LOG(LogTopic::kGeneral, kLogErr, "Timer task failed err={}", e.what());
        if (app()) app()->HandleModuleException(e);
      }
      continue;
    }
    // Reached only when the wait brought no task, so a spare worker that keeps getting tasks does
    // not retire.
    if (!permanent_) break;
  }
  // kEnded must precede the return to idle_; otherwise RequestWorkers could find the worker still
  // marked kRunning, and StartLocked would start nothing.
  state_.store(kEnded);
  queue_.DeactivateWorker(*this);
}

TimerQueue::TimerQueue(unsigned permanent_workers, unsigned workers, int idle_worker_ms)
    : Thread("timerq"), idle_worker_ms_(idle_worker_ms) {
  for (unsigned i = 0; i < workers; ++i) {
    // With 2 permanent of 5 workers, numbers 0 and 1 stay and 2 to 4 may retire.
    auto worker = std::make_shared<TimerWorker>(*this, list_, i, i < permanent_workers);
    idle_[i] = worker.get();
    workers_[i] = std::move(worker);
  }
  // Comes last because the maps above are filled without the lock.
  Thread::Start();
}

TimerQueue::~TimerQueue() {
  // Owners stop and join first; a queue destroyed while running would leave its threads
  // using freed memory.
  if (started() && !joined()) {
    TerminateSelf();
    Join();
  }
}

TimerQueue::EntryHandle TimerQueue::Enqueue(int64_t ms, Task task) {
  // Far beyond any real delay, and keeps the due-time arithmetic from overflowing.
  constexpr int64_t kMaxDelayMs = int64_t{100} * 365 * 24 * 3600 * 1000;
  ms = std::clamp(ms, -kMaxDelayMs, kMaxDelayMs);
  std::lock_guard<std::mutex> lock(mutex_);
  Clock::time_point due = Clock::now() + std::chrono::milliseconds(ms);
  uint64_t seq = next_seq_++;
  // The sequence number keeps keys unique and hands over tasks with equal due times in Enqueue
  // order.
  entries_.emplace(Key(due, seq), std::move(task));
  cond_.notify_one();
  return EntryHandle{this, due, seq};
}

void TimerQueue::cancel(const EntryHandle& handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.erase(Key(handle.due, handle.seq));
}

bool TimerQueue::RequestWorkers(unsigned count) {
  if (count == 0) return true;
  // Running out of idle workers still answers true: the running ones will take the remaining
  // tasks.
  while (!idle_.empty() && count > 0) {
    auto it = idle_.begin();
    TimerWorker* worker = it->second;
    try {
      worker->StartLocked();
    } catch (...) {
      worker->state_.store(TimerWorker::kIdle);
      return false;
    }
    // Erased only after a successful start, so a worker that failed to start stays available for
    // the next try.
    idle_.erase(it);
    --count;
  }
  return true;
}

void TimerQueue::DeactivateWorker(TimerWorker& worker) {
  std::lock_guard<std::mutex> lock(mutex_);
  idle_[worker.number()] = &worker;
}

void TimerQueue::Run() {
  Thread::RegSignalHandler();
  std::unique_lock<std::mutex> lock(mutex_);
  int64_t bound_ms = 60000;
  for (;;) {
    if (IsTerminating()) return;
    if (!entries_.empty()) {
      int64_t ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(entries_.begin()->first.first - Clock::now())
              .count();
      if (ns > 0) {
        // Rounds up, so 1,500,000 ns waits 2 ms; rounding down would turn the last fraction of a
        // millisecond into a busy loop of zero waits.
        int64_t ms = ns / 1000000 + (ns % 1000000 > 0 ? 1 : 0);
        cond_.wait_for(lock, std::chrono::milliseconds(std::min(ms, bound_ms)));
      }
    } else {
      cond_.wait_for(lock, std::chrono::milliseconds(bound_ms));
    }
    if (IsTerminating()) return;

    size_t waiting = list_.WaitingItems();
    if (waiting > 0) {
      // When a worker cannot start, the next attempt follows within 10 ms instead of a minute.
      bound_ms = RequestWorkers(static_cast<unsigned>(waiting)) ? 60000 : 10;
    } else {
      bound_ms = 60000;
    }

    size_t n = entries_.size();
    size_t handed = 0;
    for (size_t i = 0; i < n; ++i) {
      auto first = entries_.begin();
      if (first->first.first > Clock::now()) break;
      Task task = std::move(first->second);
      entries_.erase(first);
      list_.Enqueue(std::move(task));
      ++handed;
    }
    // A zero bound makes the next pass skip its wait, count the tasks just handed over and start
    // workers for them.
    if (handed > 0) bound_ms = 0;
  }
}

void TimerQueue::TerminateSelf() {
  Thread::TerminateSelf();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Notifying under the mutex closes the gap between Run's stop check and its wait, both made
    // with the mutex held; the flag is already set by then.
    cond_.notify_one();
  }
  for (auto& [number, worker] : workers_) worker->TerminateSelf();
  // One empty task per worker is enough, since a worker that takes one sees its stop flag and
  // ends. The flags are set first, or a worker could use up its wake-up and sleep again.
  for (size_t i = 0; i < workers_.size(); ++i) list_.Enqueue(Task());
}

void TimerQueue::Join() {
  // The timer thread goes first, so that it cannot start a worker again while the loop below stops
  // them.
  Thread::Join();
  for (auto& [number, worker] : workers_) worker->Stop();
}

bool TimerQueue::TimedJoin(int) {
  Join();
  return true;
}

unsigned TimerQueue::running_workers() {
  std::lock_guard<std::mutex> lock(mutex_);
  unsigned running = 0;
  for (auto& [number, worker] : workers_) {
    if (worker->run_state() == TimerWorker::kRunning) ++running;
  }
  return running;
}
