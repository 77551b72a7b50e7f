// The stale-directory cleaners of a mirror secondary. A resync stream that replaces a directory
// of the mirrored tree only renames the old one into the stale directory (".stale" in the
// metadata directory, the working directory) with moveToStale; a pool of "staleclean<i>"
// threads removes the renamed trees in the background. Whatever an earlier run left there is
// queued at construction. The App owns one StaleCleaners for the life of the process.
//
// Paths are relative to the working directory. Removals never follow symbolic links: a link in
// the stale directory is removed, not what it points to. The pool is changed only by the
// constructor, AdjustNrThreadsStaleClean and the destructor, never by the cleaners; each queued
// path is fetched by exactly one cleaner. Stop asks every cleaner to end and wakes the idle
// ones; a cleaner in the middle of a removal finishes that tree first. Paths still queued at
// destruction are dropped: the next start finds them again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/threading/Thread.h"
#include "common/toolkit/OrvuErr.h"

class Path;

// The FIFO of trees waiting for removal.
class StaleQueue {
 public:
  static constexpr std::chrono::milliseconds kFetchWait{5000};

  explicit StaleQueue(std::chrono::milliseconds fetchWait = kFetchWait) : fetch_wait_(fetchWait) {}
  StaleQueue(const StaleQueue&) = delete;
  StaleQueue& operator=(const StaleQueue&) = delete;

  // Appends and wakes every waiting cleaner.
  void add(std::string path);
  // The oldest path, or the empty string when none arrived within the fetch wait.
  std::string fetch();
  // Wakes every waiting fetch (the stop path).
  void WakeAll();
  size_t size();
  std::list<std::string> paths();

 private:
  const std::chrono::milliseconds fetch_wait_;
  std::mutex mutex_;
  std::condition_variable cond_;
  std::list<std::string> paths_;
};

class StaleCleaner : public Thread {
 public:
  static constexpr const char* kThreadPrefix = "staleclean";

  StaleCleaner(unsigned index, StaleQueue& queue);

  // Until asked to terminate: fetches a path and removes its tree.
  void Run() override;
  unsigned index() const { return index_; }

 private:
  const unsigned index_;
  StaleQueue& queue_;  // not owned; outlives the cleaner
};

class StaleCleaners {
 public:
  static constexpr const char* kStaleDir = ".stale";
  // Same-second moves of trees with one last component get a counter suffix; this bounds it.
  static constexpr unsigned kMaxSuffix = 1000;

  using TimeFn = std::function<time_t()>;

  // Builds the queue and nr_threads cleaners (not started), then queues what stale_dir holds.
  // Throws ModuleInitException "Unable to initialize the stale cleaners" when that fails.
  StaleCleaners(std::string stale_dir, unsigned nr_threads,
                std::chrono::milliseconds fetchWait = StaleQueue::kFetchWait);
  // Stops and joins whatever still runs.
  ~StaleCleaners();
  StaleCleaners(const StaleCleaners&) = delete;
  StaleCleaners& operator=(const StaleCleaners&) = delete;

  // Queues every entry of dir; OK, or the stat, type or listing failure.
  OrvuErr gather(const std::string& dir);
  // Renames "replica/" + path into the stale directory and queues it: 0 on success and when the
  // source does not exist (nothing queued); 1 on failure (a missing stale directory included) or
  // for a path that is empty, absolute or holds a "." or ".." component (nothing renamed).
  int moveToStale(Path& path);
  // Grows or shrinks the pool to count; retired cleaners, asked to terminate and not joined,
  // go to retired, whose owner joins and deletes them.
  void AdjustNrThreadsStaleClean(unsigned count, std::list<Thread*>& retired);

  void Start();
  void Stop();
  // Joins every cleaner; logs "elapsed_ms={}" when that took more than 999 ms.
  void Join();

  StaleQueue& queue() { return queue_; }
  const std::string& stale_dir() const { return stale_dir_; }
  std::vector<std::string> cleaner_names();
  void set_time_fn(TimeFn fn) { now_ = std::move(fn); }

 private:
  std::string stale_dir_;
  StaleQueue queue_;
  std::mutex pool_mutex_;
  std::vector<std::unique_ptr<StaleCleaner>> cleaners_;
  bool started_ = false;
  TimeFn now_;
};
