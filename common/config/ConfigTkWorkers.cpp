/*
 * Grows and shrinks worker pools by comparing the members found in a shared list with the target
 * count. The graceful path counts members by state, revives or creates what is lacking, then scans
 * from the back to mark surplus workers and collect terminating ones. The immediate path counts
 * members regardless of state and stops the surplus outright. Both leave joining to the caller
 * through JoinThreadList, whereas AdjustWorkersOutApp joins and frees its own workers before it
 * returns. Stopping or finishing a worker means setting its flag and then waking it.
 */
#include "common/config/ConfigTkWorkers.h"

#include <algorithm>

#include "common/threading/AbstractApp.h"
#include "common/threading/MultiWorkQueue.h"
#include "common/threading/Work.h"
#include "common/threading/Worker.h"
#include "common/toolkit/Log.h"

namespace ConfigTk {
namespace {

constexpr int kQuietJoinMs = 2000;

// Two expired references count as the same queue.
bool BelongsToPool(Worker* worker, const WorkerArgs& args) {
  if (worker == nullptr || worker->work_type() != args.work_type) return false;
  return worker->queue().lock().get() == args.queue.lock().get();
}

// Replaces the first "{}" and leaves other text alone: "w{}" with 3 gives "w3". A pattern without
// "{}" gives every worker the same name.
std::string WorkerName(const std::string& format, long number) {
  std::string name = format;
  size_t pos = name.find("{}");
  if (pos != std::string::npos) name.replace(pos, 2, std::to_string(number));
  return name;
}

void CheckNameFormat(const WorkerArgs& args) {
  if (args.name_format.empty()) ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Unexpected condition {}", "");
}

// The calling thread is never stopped (it would wait for itself); it takes the last number.
void RenameCurrentWorker(Worker* worker, const WorkerArgs& args) {
  worker->set_pool_index(args.count);
  std::string name = WorkerName(args.name_format, args.count);
  if (worker->work_info()) {
    std::lock_guard<std::mutex> lock(worker->work_info()->mutex);
    worker->work_info()->worker_name = name;
  }
  Thread::SetCurrentThreadNames(name);
}

void CreateWorker(WorkerArgs& args, int index) {
  // Indices count from 0 and names from 1, so index 0 with "w{}" is "w1". Index, buffers and nice
  // increment are set before the start, so the new thread begins with them in place.
  auto* worker = new Worker(WorkerName(args.name_format, static_cast<long>(index) + 1), args.queue, args.work_type);
  worker->set_pool_index(index);
  worker->set_bufin_len(args.buf_size);
  worker->set_bufout_len(args.buf_size);
  worker->set_extra_buf_len(args.extra_buf_size);
  worker->set_nice_increment(args.nice_inc);
  AbstractApp* app = Thread::CurrentApp();
  if (app != nullptr) {
    app->StartWorker(worker);
  } else {
    worker->Start();
  }
  args.workers->push_back(worker);
}

// A waiting worker only sees a flag once something wakes it: a dummy personal work does.
void Wake(Worker* worker) { worker->AddPersonalWork(new DummyWork()); }

}  // namespace

int QueryWorkers(WorkerArgs& args) {
  return static_cast<int>(std::count_if(args.workers->begin(), args.workers->end(),
                                        [&](Worker* w) { return BelongsToPool(w, args); }));
}

// The counters are added to, not reset, so the caller passes them in zeroed. A worker that is both
// terminating and finishing counts as terminating.
int QueryWorkers(WorkerArgs& args, int& terminating, int& finishing, int& max_index) {
  int running = 0;
  for (Worker* w : *args.workers) {
    if (!BelongsToPool(w, args)) continue;
    max_index = std::max(max_index, w->pool_index());
    if (w->IsTerminating()) {
      terminating++;
    } else if (w->finishing()) {
      finishing++;
    } else {
      running++;
    }
  }
  return running;
}

int ResumeWorkers(WorkerArgs& args, int& n) {
  int revived = 0;
  for (Worker* w : *args.workers) {
    if (revived >= n) break;
    // Only a successful revival counts, so the answer can be lower than n when a worker can no
    // longer be brought back.
    if (BelongsToPool(w, args) && w->ResumeFinishAndTerminal()) revived++;
  }
  return revived;
}

void IncreaseWorkers(WorkerArgs& args, unsigned first) {
  for (long i = first; i < args.count; i++) CreateWorker(args, static_cast<int>(i));
}

void IncreaseWorkers(WorkerArgs& args, int n, int max_index) {
  for (int i = 1; i <= n; i++) CreateWorker(args, max_index + i);
}

// Runs even with n at 0, since terminating members are collected regardless of any surplus.
void ScanWorkers(WorkerArgs& args, int n, std::list<Thread*>& gc) {
  Thread* self = Thread::CurrentThread();
  auto it = args.workers->end();
  while (it != args.workers->begin()) {
    --it;
    Worker* w = *it;
    if (w != nullptr && w == self) {
      // Skipped without lowering n, so an earlier member is asked to finish in its place.
      RenameCurrentWorker(w, args);
      continue;
    }
    if (!BelongsToPool(w, args)) continue;
    if (w->IsTerminating()) {
      ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Add thread to gc list. thread_name={}", w->name());
      gc.push_back(w);
      // erase returns the element after the removed one, and the decrement at the loop head then
      // lands on the one before it. In A B C, erasing C gives end, and the next step visits B.
      it = args.workers->erase(it);
    } else if (n > 0 && FinishAndStop(w)) {
      n--;
    }
  }
}

void ScanWorkersForMgr(WorkerArgs& args, int n, std::list<Thread*>& stopped) {
  Thread* self = Thread::CurrentThread();
  auto it = args.workers->end();
  // Stops as soon as the surplus is gone, so the calling worker is renamed only if the scan
  // reaches it. Shrinking from 5 to 4 on the worker named 5 renames it to 4 and stops the one
  // before it.
  while (n > 0 && it != args.workers->begin()) {
    --it;
    Worker* w = *it;
    if (w != nullptr && w == self) {
      RenameCurrentWorker(w, args);
      continue;
    }
    if (!BelongsToPool(w, args)) continue;
    // Taken off the list before it is stopped; from here the stopped list is what holds the
    // pointer for the later join and delete.
    it = args.workers->erase(it);
    StopWorker(w);
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Add thread to gc list. thread_name={}", w->name());
    stopped.push_back(w);
    n--;
  }
}

void DynamicAdjustWorkers(WorkerArgs& args, std::list<Thread*>& gc) {
  CheckNameFormat(args);
  int terminating = 0;
  int finishing = 0;
  int max_index = 0;
  int running = QueryWorkers(args, terminating, finishing, max_index);
  if (running < args.count) {
    int need = args.count - running;
    int r = std::min(finishing, need);
    if (r > 0) {
      int revived = ResumeWorkers(args, r);
      // Recomputed from the real number revived. With a target of 8, 5 running and 2 finishing,
      // reviving both leaves 1 to create; reviving one leaves 2.
      need = args.count - running - revived;
    }
    // max_index covers terminating and finishing members too, so a new index does not clash with
    // one still listed.
    IncreaseWorkers(args, need, max_index);
  }
  // Uses the running count taken before the changes: 10 running for a target of 8 asks 2 to
  // finish, and a growing pool passes 0.
  ScanWorkers(args, std::max(running - args.count, 0), gc);
}

void DynamicAdjustWorkersForMgr(WorkerArgs& args, std::list<Thread*>& stopped) {
  CheckNameFormat(args);
  int all = QueryWorkers(args);
  if (all < args.count) {
    // The member count serves as the first new index: 3 members and a target of 5 create indices 3
    // and 4, named with 4 and 5.
    IncreaseWorkers(args, static_cast<unsigned>(all));
  } else if (all > args.count) {
    ScanWorkersForMgr(args, all - args.count, stopped);
  }
}

// Names run from prefix1 upwards and shrinking takes from the back, so growing again reuses the
// freed numbers. Must not be called from one of these workers, as it would join itself.
void AdjustWorkersOutApp(unsigned count, const std::string& prefix, std::weak_ptr<MultiWorkQueue> queue,
                         QueueWorkType type, std::list<std::unique_ptr<Worker>>& workers) {
  size_t current = workers.size();
  ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Nr workers changing. name={} curr={} new={}", prefix, current, count);
  for (size_t i = current + 1; i <= count; i++) {
    auto worker = std::make_unique<Worker>(prefix + std::to_string(i), queue, type);
    worker->Start();
    workers.push_back(std::move(worker));
  }
  std::list<std::unique_ptr<Worker>> stopped;
  while (workers.size() > count) {
    std::unique_ptr<Worker> last = std::move(workers.back());
    workers.pop_back();
    StopWorker(last.get());
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Add thread to gc list. thread_name={}", last->name());
    stopped.push_back(std::move(last));
  }
  // All surplus workers are told to stop before the first join, so they wind down side by side;
  // the objects are freed after the last join.
  for (auto& w : stopped) w->Join();
  stopped.clear();
  ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Nr workers changed. name={} curr={}", prefix, count);
}

void StopWorker(Worker* worker) {
  if (worker == nullptr) return;
  // The flag goes first: a worker woken before it was set could go back to waiting without seeing
  // it.
  worker->TerminateSelf();
  Wake(worker);
}

bool FinishAndStop(Worker* worker) {
  if (worker == nullptr) return false;
  bool newly = worker->FinishAndTerminal();
  Wake(worker);
  return newly;
}

void WaitForModuleTermination(Thread* thread) {
  if (thread == nullptr) return;
  // A quick end stays silent; otherwise the wait is logged and the second join has no time limit.
  if (thread->TimedJoin(kQuietJoinMs)) return;
  ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Waiting for module={} to stop", thread->name());
  thread->Join();
  ORVU_LOG(LogTopic::kGeneral, kLogWarn, "module={} stopped", thread->name());
}

void JoinThreadList(std::list<Thread*>& threads) {
  // Joining the whole list before the first delete means no thread object is freed while another
  // thread of the list is still running.
  for (Thread* t : threads) WaitForModuleTermination(t);
  for (Thread*& t : threads) {
    delete t;
    t = nullptr;
  }
}

}  // namespace ConfigTk
