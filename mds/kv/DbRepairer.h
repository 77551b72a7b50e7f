// The one starter of database repair jobs: keeps at most one job, starts a new one only when
// none has run yet or the last one has finished and its thread ended, refuses while one runs,
// and stops the job when the server shuts down. Jobs come from a factory so that the starter
// drives any job with the interface below.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "common/toolkit/OrvuErr.h"

namespace kv {

// A repair job: a thread the starter starts, aborts and joins, with a state the job's own thread
// keeps under the job's mutex.
class RepairJob {
 public:
  enum State : int { kMade = 0, kRunning = 1, kFinished = 2 };

  virtual ~RepairJob() = default;
  virtual void Start() = 0;
  virtual void Join() = 0;
  // True when the thread ended within `ms` milliseconds.
  virtual bool TimedJoin(int ms) = 0;
  // Asks the job's threads to stop soon; does not wait.
  virtual void Abort() = 0;
  virtual State state() = 0;
};

}  // namespace kv

class DbRepairer {
 public:
  // Makes a job for one start; `repair` true writes the missing entries, false only reports.
  using JobFactory = std::function<std::unique_ptr<kv::RepairJob>(bool repair)>;

  explicit DbRepairer(JobFactory factory);
  // Stops and joins a job that is still held.
  ~DbRepairer();
  DbRepairer(const DbRepairer&) = delete;
  DbRepairer& operator=(const DbRepairer&) = delete;

  // OK when a new job was started; InUse while a job runs or the last one's thread has not ended
  // within 10 ms.
  OrvuErr StartRepair(bool repair);
  // Aborts and joins the job, if any, outside the mutex, and forgets it.
  void Shutdown();
  // Asks a held job to stop without waiting for it: for a stop that runs on one of the job's own
  // threads, which must not join itself. Shutdown joins it later.
  void Abort();

 private:
  static constexpr int kJoinWaitMs = 10;

  JobFactory factory_;
  std::unique_ptr<kv::RepairJob> job_;
  std::mutex mutex_;
};
