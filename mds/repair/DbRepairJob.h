// The "dbrepairjob" thread of a database repair: parks the normal and direct workers through
// the application, runs one tree walker and four tree repairers over a queue of its own, waits
// until every queued dentries directory is checked, then releases the workers. Owns the queue,
// the walker, the repairers and the barrier; its Run joins the walker and the repairers, and
// the owner (DbRepairer) joins the job's thread before destroying it. The database is not owned.
#pragma once

#include <atomic>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "common/threading/Thread.h"
#include "mds/kv/DbRepairer.h"
#include "mds/repair/TreeRepairer.h"
#include "mds/resync/ManyWriteManyReadQueue.h"
#include "mds/resync/TreeDir.h"
#include "mds/resync/TreeWalker.h"

class MetaKV;
class WorkerBarrier;

class DbRepairJob : public Thread, public kv::RepairJob {
 public:
  static constexpr uint32_t kQueueCapacity = 50000;
  static constexpr uint32_t kQueueWaitMs = 1000;
  static constexpr unsigned kRepairerCount = 4;

  DbRepairJob(bool need_repair, MetaKV* db);
  ~DbRepairJob() override;

  void Run() override;

  // kv::RepairJob
  void Start() override { Thread::Start(); }
  void Join() override { Thread::Join(); }
  bool TimedJoin(int ms) override { return Thread::TimedJoin(ms); }
  // Stops the walk and lets the repairers end without finishing the queue. Also before the
  // threads start: the job then walks nothing.
  void Abort() override;
  State state() override;

  bool StartTreeWalker();
  bool StartTreeRepairers();
  void JoinTreeWalker();
  void JoinTreeRepairers();
  void StopAllWorkersOn();

  TreeWalker& walker() { return *walker_; }
  bool aborted() const { return aborted_.load(); }
#ifdef ORVU_TEST_HOOKS
  // Runs on the job's thread once the workers are parked, before the walk starts.
  std::function<void()> parked_hook;
#endif

 private:
  void SetState(State state);
  void ReleaseWorkers();

  std::mutex state_mutex_;
  State state_ = kMade;
  time_t start_time_ = 0;
  time_t end_time_ = 0;
  ManyWriteManyReadQueue<TreeDir> queue_;
  std::unique_ptr<WorkerBarrier> barrier_;
  std::unique_ptr<TreeWalker> walker_;
  std::vector<std::unique_ptr<TreeRepairer>> repairers_;
  std::atomic<bool> aborted_{false};
};
