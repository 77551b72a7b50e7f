// The repair starter with a job double whose thread the test ends.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "mds/kv/DbRepairer.h"

namespace {

// Owned by the test and shared by the jobs it makes, so the counts can still be read after the
// repairer has destroyed a job.
struct JobLog {
  std::mutex mutex;
  std::condition_variable cond;
  bool finish = false;  // lets the running job end
  int made = 0;
  bool last_flag = false;
  int aborted = 0;
  int joined = 0;
};

// Runs no thread of its own: the finish flag stands for the end of the thread, while state_ is set
// apart from it. That lets a job be finished but not yet joinable.
class FakeJob : public kv::RepairJob {
 public:
  FakeJob(JobLog* log, bool repair) : log_(log) {
    std::lock_guard lock(log_->mutex);
    log_->made++;
    log_->last_flag = repair;
  }
  void Start() override { state_ = kRunning; }
  void Join() override {
    std::unique_lock lock(log_->mutex);
    log_->cond.wait(lock, [&] { return log_->finish; });
    log_->joined++;
  }
  // Ignores the timeout and answers at once; false means the thread has not ended.
  bool TimedJoin(int) override {
    std::lock_guard lock(log_->mutex);
    if (!log_->finish) return false;
    log_->joined++;
    return true;
  }
  void Abort() override {
    std::lock_guard lock(log_->mutex);
    log_->aborted++;
    // Releases a blocked Join, so aborting first and joining afterwards cannot hang.
    log_->finish = true;
    log_->cond.notify_all();
  }
  State state() override { return state_; }
  std::atomic<State> state_{kMade};

 private:
  JobLog* log_;
};

TEST(DbRepairerTest, OneJobAtATime) {
  JobLog log;
  FakeJob* current = nullptr;
  DbRepairer repairer([&](bool repair) {
    auto job = std::make_unique<FakeJob>(&log, repair);
    current = job.get();
    return job;
  });
  ASSERT_EQ(repairer.StartRepair(false), OrvuErr::OK);
  EXPECT_EQ(repairer.StartRepair(true), OrvuErr::InUse);
  // A refused start does not call the factory: the flag is still that of the first job and one job
  // was made.
  EXPECT_FALSE(log.last_flag);
  EXPECT_EQ(log.made, 1);

  // Finished, but its thread has not ended yet.
  current->state_ = kv::RepairJob::kFinished;
  EXPECT_EQ(repairer.StartRepair(true), OrvuErr::InUse);
  {
    std::lock_guard lock(log.mutex);
    log.finish = true;
  }
  // The old job's thread can now be joined, so the repairer gives it up and makes a second job.
  ASSERT_EQ(repairer.StartRepair(true), OrvuErr::OK);
  EXPECT_EQ(log.made, 2);
  EXPECT_TRUE(log.last_flag);

  repairer.Shutdown();
  EXPECT_EQ(log.aborted, 1);
  repairer.Shutdown();  // nothing held: returns at once
  EXPECT_EQ(log.aborted, 1);
}

TEST(DbRepairerTest, DestructorStopsARunningJob) {
  JobLog log;
  {
    DbRepairer repairer([&](bool repair) { return std::make_unique<FakeJob>(&log, repair); });
    ASSERT_EQ(repairer.StartRepair(true), OrvuErr::OK);
  }
  // finish was false until the abort, so the destructor could get through Join only by aborting
  // first.
  EXPECT_EQ(log.aborted, 1);
  EXPECT_EQ(log.joined, 1);
}

}  // namespace
