// The process's NIC detector, the module thread "NicDetectorV2" with its own direct work queue
// served by "nicdw1".."nicdwN". It keeps the up/down state of the local NICs (and, on servers,
// the sync NICs) current by checking each one every period (5000 ms, 2000 ms on an mgr), and
// re-probes the NIC pairs that pools recorded as failed: a pool handed over (AddDetectPool) is
// probed at the next pool pass by one work per failed pair (one per peer NIC for RDMA), and a
// pool whose probes do not all succeed waits for the pass after. Pool passes are skipped while
// any probe work is outstanding, so one pass is in flight at most.
//
// Nodes removed from a registry are handed over (BackupDelNode) and kept, with their pools,
// until no work in flight maps to one of those pools and nobody else holds them.
//
// detect_mutex guards the pending pools, the works in flight and the removed nodes; it is held
// only for a set or map operation or a copy, never together with a pool, NIC or queue lock, so
// the pool code may take it under a pool's mutex. The works share the set, map and mutex, which
// therefore outlive the detector while works are queued.
// Stop with TerminateSelf and join before destroying; the destructor stops and joins the workers.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "common/net/sock/NicAddress.h"
#include "common/threading/Thread.h"
#include "common/toolkit/Time.h"

class MultiWorkQueue;
class Node;
class NodeConnPool;
class NodeStoreServers;
class Work;
class Worker;

class NicDetectorV2 : public Thread {
 public:
  static constexpr unsigned kPeriodMs = 5000;
  static constexpr unsigned kMgrPeriodMs = 2000;
  static constexpr unsigned kWaitMs = 1000;
  // Probe buffers of a worker: one mirror ping and its pong.
  static constexpr uint64_t kWorkerBufLen = 65536;

  explicit NicDetectorV2(unsigned count);
  ~NicDetectorV2() override;

  void Run() override;
  // The loop's set-up (both stamps to now) and one iteration after its wait.
  void BeginLoop();
  void LoopStep();

  void DetectLocal();
  void DetectLocalNics(const std::shared_ptr<std::list<NicAddress>>& nics);
  // The state a local NIC should have (0 up, 1 down); does not change the NIC.
  static uint32_t DetectLocalNic(const std::list<NicAddress>& nics, NicAddress& nic);
  static bool CheckLocalTcp(const std::list<NicAddress>& nics, NicAddress& nic);
  static bool CheckLocalRDMA(const std::list<NicAddress>& nics, NicAddress& nic);

  void DetectPool(NodeConnPool* pool);
  // The same probe on the caller's thread; stops early when the detector is asked to stop.
  void SyncDetectPool(NodeConnPool* pool);
  // Acquires (and gives back) a socket of the node's sync or connection pool without waiting.
  // The pool's SocketConnectException reaches the caller.
  static bool CheckIfPeerIsReachable(std::shared_ptr<Node> node, bool is_sync);

  void AddDetectPool(NodeConnPool* pool);
  void BackupDelNode(std::shared_ptr<Node> node);
  void ClearDelNodePools();
  // Low-priority streams expired over both pools of every node of the registry but the local one.
  static int ExpireLowPriorityStreamsByRole(NodeStoreServers* store);

  // The period of local checks and pool passes; 0 restores the node-type default.
  void set_period_ms(unsigned ms) { period_ms_ = ms; }
  unsigned PeriodMs();
  void set_wait_ms(unsigned ms) { wait_ms_ = ms; }

  // For tests and the dump commands.
  const std::vector<std::unique_ptr<Worker>>& workers() const { return workers_; }
  const std::shared_ptr<MultiWorkQueue>& work_queue() const { return work_queue_; }
  std::set<NodeConnPool*> pending_pools();
  size_t works_in_flight();
  size_t del_node_count();
  bool WorksOutstanding() const { return detect_mutex_.use_count() > 1; }

 private:
  void QueueWork(NodeConnPool* pool, const std::shared_ptr<std::list<NicAddress>>& peer_nics, NicAddress* peer,
                 const NicAddress* local);

  std::vector<std::unique_ptr<Worker>> workers_;
  std::shared_ptr<MultiWorkQueue> work_queue_;
  std::shared_ptr<std::set<NodeConnPool*>> detect_pools_;
  std::shared_ptr<std::map<Work*, NodeConnPool*>> detecting_works_;
  std::shared_ptr<std::mutex> detect_mutex_;
  std::list<std::shared_ptr<Node>> del_nodes_;

  unsigned period_ms_ = 0;
  unsigned wait_ms_ = kWaitMs;
  Time last_local_check_;
  Time last_pool_pass_;
};
