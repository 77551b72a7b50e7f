// Resizing of worker pools at run time. A pool is the workers of one list that serve one queue
// with one work type. Callers serialise every change of a list (the application holds its
// worker-list lock for writing); nothing here takes a list lock. Threads handed out in a gc or
// stopped list are owned by the caller, who joins and deletes them (JoinThreadList).
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

class MultiWorkQueue;
class Thread;
class Worker;
enum class QueueWorkType : int;

namespace ConfigTk {

struct WorkerArgs {
  int count = 0;                          // target size of the pool
  std::list<Worker*>* workers = nullptr;  // the pool's list, creation order
  std::weak_ptr<MultiWorkQueue> queue;
  QueueWorkType work_type{};
  uint32_t buf_size = 0;       // input and output buffer of a new worker
  std::string name_format;     // thread-name pattern; "{}" becomes the worker's number
  uint32_t extra_buf_size = 0;
  int nice_inc = 0;
};

// Brings the pool to args.count gracefully: revives finishing workers before creating new ones,
// marks surplus workers finishing, and moves workers that have ended to gc.
void DynamicAdjustWorkers(WorkerArgs& args, std::list<Thread*>& gc);
// The immediate variant: creates the missing indices or stops surplus workers at once.
void DynamicAdjustWorkersForMgr(WorkerArgs& args, std::list<Thread*>& stopped);
// Resizes a pool a module owns, starting, stopping, joining and deleting workers itself.
void AdjustWorkersOutApp(unsigned count, const std::string& prefix, std::weak_ptr<MultiWorkQueue> queue,
                         QueueWorkType type, std::list<std::unique_ptr<Worker>>& workers);

// Members of the pool, whatever their state.
int QueryWorkers(WorkerArgs& args);
// Running members; adds terminating and finishing ones to the counters and raises max_index to
// the highest pool index seen.
int QueryWorkers(WorkerArgs& args, int& terminating, int& finishing, int& max_index);
// Revives up to n finishing members, front to back; answers how many.
int ResumeWorkers(WorkerArgs& args, int& n);
// Creates the indices first .. count - 1.
void IncreaseWorkers(WorkerArgs& args, unsigned first);
// Creates n workers with the indices max_index + 1 .. max_index + n.
void IncreaseWorkers(WorkerArgs& args, int n, int max_index);
// Asks up to n running members to finish (back to front) and moves ended members to gc.
void ScanWorkers(WorkerArgs& args, int n, std::list<Thread*>& gc);
// Stops up to n members at once (back to front) and moves them to stopped.
void ScanWorkersForMgr(WorkerArgs& args, int n, std::list<Thread*>& stopped);

// Asks the worker's thread to terminate and wakes it; null is ignored.
void StopWorker(Worker* worker);
// Asks the worker to end after its current work and wakes it; true when newly asked.
bool FinishAndStop(Worker* worker);
// Joins a thread, logging when it takes longer than 2 seconds; null is ignored.
void WaitForModuleTermination(Thread* thread);
// Joins every thread of the list, then deletes each and leaves null in its place.
void JoinThreadList(std::list<Thread*>& threads);

}  // namespace ConfigTk
