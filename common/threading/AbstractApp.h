// The application object as the threading layer sees it. The application (the main thread)
// implements it and stores itself with Thread::SetCurrentApp before it constructs any module
// thread, so every Thread finds it; lower layers call up through it, never by including the app.
#pragma once

#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/threading/Thread.h"

class ICommonConfig;
class MirrorMapper;
class MultiWorkQueue;
class Node;
class NodeStoreClients;
class QueueConfig;
class TimerQueue;
class Worker;
class WorkerBarrier;
struct WorkInfo;

class AbstractApp : public Thread {
 public:
  // The main thread's object: named "main", kernel name "<executable>/main".
  AbstractApp();
  ~AbstractApp() override;

  // Logs "Thread {} encountered an unrecoverable error: {}" and "Shutting down...", then
  // StopModules().
  virtual void HandleModuleException(std::exception& e);
  // Asks every module thread to terminate; called more than once and from any thread.
  virtual void StopModules() = 0;
  // The configuration object; null while there is none.
  virtual ICommonConfig* common_config() { return nullptr; }
  // The same configuration seen through what workers and queues read; null gives the defaults
  // (queue 500 ms, compute 1500 ms, delay bypass on).
  virtual const QueueConfig* queue_config() { return nullptr; }
  // The CIDR text of a CIDR id; empty when unknown.
  virtual std::string IdToCidr(int id);
  // Starts a worker; the application may place it on a NUMA node.
  virtual void StartWorker(Worker* worker);
  // Starts a stream listener made at run time (number from 0, unused); the application may place
  // it on a NUMA node. The base starts nothing (logs "BUG!!! Run here unexpected").
  virtual void StartListener(Thread* listener, unsigned number);
  // The queue of control requests; null when the application has none.
  virtual MultiWorkQueue* GetControlQueue() const { return nullptr; }
  // The queue of configuration tasks; the base has none (logs "BUG!!! Run here unexpected").
  virtual TimerQueue* GetConfigQueue();
  // Fetches and applies the run-time configuration; the base logs "BUG!!! Run here unexpected".
  virtual void DownloadAndApplyDynamicConfig();
  // Parks the workers of the normal and direct pools (WorkerBarrier::Park) and hands the
  // barrier to the caller, who waits at it twice; the base has no workers to park.
  virtual std::unique_ptr<WorkerBarrier> StopAllWorkersWithBarrier();
  // Whether the application reports itself started; the metadata server never does.
  virtual bool app_start() { return false; }

  // The local node kind; 0 in the base, 1 (mds) in the metadata server.
  virtual uint32_t GetNodeType() { return 0; }
  // The metadata-server mirror-group map; null until it is constructed.
  virtual MirrorMapper* mds_map_general() const { return nullptr; }
  // The client registry; null while there is none.
  virtual NodeStoreClients* getClientNodes() const { return nullptr; }
  // Fetches the client list from the master mgr and brings the client registry in line with it,
  // leaving sessions alone; the fetched list, empty without a master or on failure. The base
  // has no registry to refresh and answers empty.
  virtual std::vector<std::shared_ptr<Node>> DownloadAndSyncClientsWithoutSyncSession();

  // Replaces header with the six column names ("start_time", "name", "op_type", "used_ms",
  // "details", "from") and appends, in the order the workers started, one row per busy work
  // that has run for at least thresholdMs. Records of deleted workers are dropped on the way.
  virtual void GetWorkInfo(unsigned thresholdMs, std::vector<std::string>& header,
                           std::list<std::vector<std::string>>& rows);

  // Registers a worker's record. The registry holds it weakly: it lives as long as its worker.
  void AddWorkInfo(const std::shared_ptr<WorkInfo>& info);
  // The records still alive, in registration order.
  std::list<std::shared_ptr<WorkInfo>> work_infos();
  // Registry entries, expired ones included (they go at the next GetWorkInfo).
  size_t work_info_entries();

 private:
  std::mutex work_infos_mutex_;
  std::list<std::weak_ptr<WorkInfo>> work_infos_;
};
