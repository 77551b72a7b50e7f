// One probe of the NIC detector, run on a "nicdw" worker: re-probes the failed pairs of one peer
// NIC of a pool with NodeConnPool::CheckPair (for an RDMA peer NIC every local NIC recorded in
// its unreachable map, for a TCP peer NIC its one pair), books the pool as failed when a probe
// fails, and removes itself from the detector's map of works in flight as its last action.
// The work shares the detector's map, set and mutex and the pool's peer NIC list, so it finishes
// safely after the detector or a NIC-list replacement; the pool and the NIC records are borrowed
// and kept alive by the detector while the work is in its map.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "common/net/sock/NicAddress.h"
#include "common/threading/Work.h"

class NodeConnPool;

class NicDetectorWork : public Work {
 public:
  using WorkMap = std::map<Work*, NodeConnPool*>;
  using PoolSet = std::set<NodeConnPool*>;

  // local_nic is null in the RDMA form.
  NicDetectorWork(std::shared_ptr<WorkMap> works, std::shared_ptr<PoolSet> failed_pools,
                  std::shared_ptr<std::mutex> works_mutex, NodeConnPool* pool,
                  std::shared_ptr<std::list<NicAddress>> peer_nics, NicAddress* peer_nic, const NicAddress* local_nic);
  ~NicDetectorWork() override;

  void Process(char* bufIn, unsigned lenIn, char* bufOut, unsigned lenOut) override;

  NodeConnPool* pool() const { return pool_; }
  const NicAddress* peer_nic() const { return peer_nic_; }
  const NicAddress* local_nic() const { return local_nic_; }

 private:
  std::shared_ptr<WorkMap> works_;
  std::shared_ptr<PoolSet> failed_pools_;
  std::shared_ptr<std::mutex> works_mutex_;
  NodeConnPool* pool_;
  std::shared_ptr<std::list<NicAddress>> peer_nics_;
  NicAddress* peer_nic_;
  const NicAddress* local_nic_;
};
