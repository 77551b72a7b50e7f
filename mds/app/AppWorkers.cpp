// The worker pools and the stream listeners: creation with their names, sizes and priorities,
// NUMA placement, start, stop, join and delete, and the barrier that parks the request workers.
#include <mutex>
#include <shared_mutex>

#include "common/config/Config.h"
#include "common/config/ConfigTkWorkers.h"
#include "common/net/sock/MetaTCPServer.h"
#include "common/threading/MultiWorkQueue.h"
#include "common/threading/Work.h"
#include "common/threading/Worker.h"
#include "common/threading/WorkerBarrier.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/NamedException.h"
#include "common/toolkit/SysInfo.h"
#include "mds/app/App.h"
#include "mds/app/RequestWorkers.h"

namespace {

constexpr unsigned kAllUsers = 0xFFFFFFFF;

// The five lists the stop, join and delete walk, in their order.
template <typename Fn>
void ForEachWorkerList(std::list<Worker*>& request, std::list<Worker*>& background, std::list<Worker*>& control,
                       std::list<Worker*>& close, std::list<Worker*>& migrate, Fn fn) {
  for (std::list<Worker*>* list : {&request, &background, &control, &close, &migrate}) fn(*list);
}

}  // namespace

void App::CreateWorkers(unsigned count, const std::string& prefix, QueueWorkType type,
                        std::weak_ptr<MultiWorkQueue> queue, std::list<Worker*>& list, unsigned bufSize, int nice) {
  for (unsigned i = 0; i < count; ++i) {
    auto* worker = new Worker(prefix + std::to_string(i + 1), queue, type);
    worker->set_pool_index(static_cast<int>(i));
    worker->set_bufin_len(bufSize);
    worker->set_bufout_len(bufSize);
    worker->set_nice_increment(nice);
    list.push_back(worker);
  }
}

void App::CreateWorkers(const std::string& prefix, QueueWorkType type, std::weak_ptr<MultiWorkQueue> queue,
                        std::list<Worker*>& list, unsigned bufSize) {
  CreateWorkers(1, prefix, type, std::move(queue), list, bufSize, 0);
}

unsigned App::RequestWorkersPerQueue() {
  const unsigned nr_queues = config_->nr_work_queues.Val();
  if (nr_queues == 0) return 0;
  // Left to the server while the last text it was given is 0 (Config::InitDynamicValues).
  const bool automatic = config_->nr_workers.set_value.load() == 0;
  const bool member =
      mds_mirror_map_ && mds_mirror_map_->group_id(static_cast<uint16_t>(local_node_id_)) != 0;
  return request_workers::PerQueue(config_->nr_workers.Val() / nr_queues, automatic, member);
}

void App::WorkersInit() {
  const unsigned nr_queues = config_->nr_work_queues.Val();
  const unsigned per_queue = RequestWorkersPerQueue();
  const unsigned buf = config_->worker_bufsize.Val();
  for (unsigned i = 0; i < nr_queues; ++i) {
    std::shared_ptr<MultiWorkQueue>& queue = work_queues_[static_cast<uint16_t>(i)];
    if (!queue) queue = std::make_shared<MultiWorkQueue>(static_cast<uint16_t>(i), 1000);
    CreateWorkers(per_queue, "w" + std::to_string(i) + "-", QueueWorkType::kNormal, queue, request_workers_, buf, 0);
    CreateWorkers("dw" + std::to_string(i) + "-", QueueWorkType::kDirect, queue, request_workers_, buf);
  }
  CreateWorkers(config_->nr_threads_control.Val(), "control", QueueWorkType::kNormal, control_queue_, control_workers_,
                buf, -1);
  CreateWorkers(config_->nr_threads_close.Val(), "close", QueueWorkType::kNormal, close_queue_, close_workers_, buf, -1);
  CreateWorkers(config_->nr_threads_gc.Val(), "gcw", QueueWorkType::kNormal, gc_queue_, background_workers_, buf, 0);
  CreateWorkers(config_->nr_threads_s3_gc.Val(), "gcs3w", QueueWorkType::kNormal, gc_s3_queue_, background_workers_,
                buf, 0);
  CreateWorkers(config_->s3_flush_limit.Val(), "s3w", QueueWorkType::kNormal, s3_queue_, background_workers_, buf, 0);
  CreateWorkers(config_->nr_threads_redo.Val(), "redow", QueueWorkType::kNormal, redo_queue_, background_workers_, buf,
                0);
  CreateWorkers(config_->nr_bucketlink.Val(), "linkw", QueueWorkType::kNormal, link_queue_, background_workers_, buf,
                0);
  CreateWorkers("recycle", QueueWorkType::kNormal, recycle_queue_, background_workers_, buf);
  CreateWorkers(config_->nr_threads_migrate.Val(), "migrate", QueueWorkType::kNormal, migrate_queue_, migrate_workers_,
                buf, 0);
}

void App::commSlavesInit() {
  const unsigned buf = config_->conn_comm_bufsize.Val();
  CreateWorkers(config_->nr_threads_comm.Val(), "commw", QueueWorkType::kDirect, comm_queue_, comm_workers_, buf, 0);
  CreateWorkers(config_->nr_threads_s3_get.Val(), "s3getw", QueueWorkType::kDirect, s3_get_queue_, comm_workers_, buf,
                0);
  CreateWorkers(config_->nr_threads_s3_put.Val(), "s3putw", QueueWorkType::kDirect, s3_put_queue_, comm_workers_, buf,
                0);
  CreateWorkers(config_->nr_threads_unlink.Val(), "unlinkw", QueueWorkType::kDirect, unlink_queue_, comm_workers_, buf,
                0);
  CreateWorkers(config_->nr_threads_s3_unlink.Val(), "unlinks3w", QueueWorkType::kDirect, s3_unlink_queue_,
                comm_workers_, buf, 0);
}

std::unique_ptr<MetaTCPServer> App::MakeListener(unsigned number) {
  MetaWorkQueues queues;
  for (auto& [index, queue] : work_queues_) queues.normal[index] = queue.get();
  queues.close = close_queue_.get();
  queues.control = control_queue_.get();
  queues.migrate = migrate_queue_.get();
  const unsigned nr_queues = config_->nr_work_queues.Val();
  auto listener = std::make_unique<MetaTCPServer>("connlis" + std::to_string(number + 1), this, std::move(queues),
                                                  nr_queues);
  listener->set_nice_increment(-1);
  listener->set_polling_mode(config_->enable_polling_mode.Val());
  return listener;
}

void App::streamListenersInit() {
  // A map without queues would give the listeners nowhere to put a request.
  if (work_queues_.empty()) throw ModuleInitException("No normal work queue");
  nr_conn_listeners_ = config_->nr_conn_listeners.Val();
  for (unsigned n = 0; n < nr_conn_listeners_; ++n) conn_listeners_.push_back(MakeListener(n));
}

// ---- placement and start ----

void App::StartPlaced(Thread* thread, bool place) {
  if (!place) {
    thread->Start();
    return;
  }
  int nodes = SysInfo::NrNUMANode(host_env_.numa_node_root);
  if (nodes <= 0) nodes = 1;
  // Incremented before use: with two nodes the first placed thread goes to node 1.
  const unsigned counter = numa_counter_.fetch_add(1) + 1;
  thread->StartOnNumaNode(counter % static_cast<unsigned>(nodes));
}

void App::StartWorker(Worker* worker) { StartPlaced(worker, config_ && config_->enable_worker_numa_affinity.Val()); }

void App::StartListener(Thread* listener, unsigned number) {
  (void)number;
  StartPlaced(listener, config_ && config_->enable_listener_numa_affinity.Val());
}

// Shared: the first configuration pass may already resize the pools; a thread such a pass made
// has been started by it and is skipped here.
void App::WorkersStart() {
  std::shared_lock<std::shared_mutex> lock(worker_lock_);
  ForEachWorkerList(request_workers_, background_workers_, control_workers_, close_workers_, migrate_workers_,
                    [this](std::list<Worker*>& list) {
                      for (Worker* w : list) {
                        if (!w->started()) StartWorker(w);
                      }
                    });
}

void App::commSlavesStart() {
  std::shared_lock<std::shared_mutex> lock(worker_lock_);
  for (Worker* w : comm_workers_) {
    if (!w->started()) StartWorker(w);
  }
}

void App::streamListenersStart() {
  std::shared_lock<std::shared_mutex> lock(worker_lock_);
  for (unsigned n = 0; n < conn_listeners_.size(); ++n) {
    if (!conn_listeners_[n]->started()) StartListener(conn_listeners_[n].get(), n);
  }
}

// ---- stop, join, delete ----

void App::WorkersStop() {
  ForEachWorkerList(request_workers_, background_workers_, control_workers_, close_workers_, migrate_workers_,
                    [](std::list<Worker*>& list) {
                      for (Worker* w : list) {
                        w->TerminateSelf();
                        // The dummy comes first in the worker's own list, so a waiting worker
                        // wakes, runs it and sees its flag.
                        w->AddPersonalWork(new DummyWork());
                      }
                    });
}

void App::WorkersJoin() {
  ForEachWorkerList(request_workers_, background_workers_, control_workers_, close_workers_, migrate_workers_,
                    [](std::list<Worker*>& list) {
                      for (Worker* w : list) ConfigTk::WaitForModuleTermination(w);
                    });
}

// The deletes run after every thread was joined; the lock only orders them after any reader
// that looked at the lists without being one of those threads.
void App::WorkersDelete() {
  std::unique_lock<std::shared_mutex> lock(worker_lock_);
  ForEachWorkerList(request_workers_, background_workers_, control_workers_, close_workers_, migrate_workers_,
                    [](std::list<Worker*>& list) {
                      for (Worker* w : list) delete w;
                      list.clear();
                    });
}

void App::commSlavesStop() {
  for (Worker* w : comm_workers_) w->TerminateSelf();
  for (Worker* w : comm_workers_) {
    if (std::shared_ptr<MultiWorkQueue> queue = w->queue().lock()) queue->AddDirectWork(new DummyWork(), kAllUsers);
  }
}

void App::commSlavesJoin() {
  for (Worker* w : comm_workers_) ConfigTk::WaitForModuleTermination(w);
}

void App::commSlavesDelete() {
  std::unique_lock<std::shared_mutex> lock(worker_lock_);
  for (Worker* w : comm_workers_) delete w;
  comm_workers_.clear();
}

void App::streamListenersStop() {
  for (auto& listener : conn_listeners_) listener->TerminateSelf();
}

void App::streamListenersJoin() {
  for (auto& listener : conn_listeners_) ConfigTk::WaitForModuleTermination(listener.get());
}

void App::streamListenersDelete() {
  std::unique_lock<std::shared_mutex> lock(worker_lock_);
  conn_listeners_.clear();
}

// ---- shutdown state ----

std::unique_ptr<WorkerBarrier> App::StopAllWorkersWithBarrier() {
  std::shared_lock<std::shared_mutex> lock(worker_lock_);
  // Only workers that will reach the barrier count: one that finishes or terminates leaves its
  // loop before the item, and a barrier waiting for it would wait for ever.
  std::vector<Worker*> parked;
  for (Worker* w : request_workers_) {
    if (!w->finishing() && !w->IsTerminating()) parked.push_back(w);
  }
  return WorkerBarrier::Park(parked);
}

bool App::PassWorkersBarrier() {
  // Stopping workers may never reach the barrier; the caller must not assume they passed it.
  if (stopping_.load()) return false;
  std::unique_ptr<WorkerBarrier> barrier;
  {
    std::shared_lock<std::shared_mutex> lock(worker_lock_);
    Thread* self = Thread::CurrentThread();
    std::vector<Worker*> passing;
    // Not the mirror-communication pools: a request being handled may wait for them.
    for (std::list<Worker*>* list :
         {&request_workers_, &control_workers_, &close_workers_, &background_workers_, &migrate_workers_}) {
      for (Worker* w : *list) {
        if (w != self && !w->finishing() && !w->IsTerminating()) passing.push_back(w);
      }
    }
    barrier = WorkerBarrier::Park(passing);
  }
  barrier->WaitParked();
  barrier->Release();
  return true;
}

bool App::AllWorkersTerminated() {
  for (std::list<Worker*>* list : {&request_workers_, &background_workers_, &control_workers_, &close_workers_}) {
    for (Worker* w : *list) {
      if (!w->joined()) {
        ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Terminated flag is not true. thread_name={}", w->name());
        return false;
      }
    }
  }
  ORVU_LOG(LogTopic::kGeneral, kLogInfo, "All terminated flag is set.");
  return true;
}

// Between start and stop the "commw" pool has its configured workers (0 was resolved to a
// count at load), so a queued chunk work is served.
bool App::comm_workers_running() {
  return modules_started_.load() && !stopping_.load() && config_ && config_->nr_threads_comm.Val() > 0;
}
