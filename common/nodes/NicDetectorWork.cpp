/*
 * Runs CheckPair for the NIC pairs a work was made for and reports back through the shared set and
 * map. Process goes by the peer NIC's type: for RDMA it reads the recorded local NICs when it
 * runs, not when it was queued, while the other form uses the one it was given.
 */
#include "common/nodes/NicDetectorWork.h"

#include <vector>

#include "common/nodes/NodeConnPool.h"

NicDetectorWork::NicDetectorWork(std::shared_ptr<WorkMap> works, std::shared_ptr<PoolSet> failed_pools,
                                 std::shared_ptr<std::mutex> works_mutex, NodeConnPool* pool,
                                 std::shared_ptr<std::list<NicAddress>> peer_nics, NicAddress* peer_nic,
                                 const NicAddress* local_nic)
    : works_(std::move(works)),
      failed_pools_(std::move(failed_pools)),
      works_mutex_(std::move(works_mutex)),
      pool_(pool),
      peer_nics_(std::move(peer_nics)),
      peer_nic_(peer_nic),
      local_nic_(local_nic) {}

NicDetectorWork::~NicDetectorWork() = default;

void NicDetectorWork::Process(char* bufIn, unsigned lenIn, char* bufOut, unsigned lenOut) {
  bool ok = true;
  // The recorded local NICs are elements of the application's local NIC lists, which live as
  // long as the process; CheckPair only binds to them.
  if (peer_nic_->type == NICADDRTYPE_RDMA) {
    std::vector<const NicAddress*> locals;
    {
      std::lock_guard<std::mutex> lock(peer_nic_->unreachable_mutex());
      for (const auto& entry : peer_nic_->unreachable()) locals.push_back(entry.first);
    }
    for (const NicAddress* local : locals) {
      // The probe comes before ok in the expression, so one failure does not cut the rest short.
      ok = pool_->CheckPair(peer_nics_, *peer_nic_, const_cast<NicAddress*>(local), bufIn, lenIn, bufOut, lenOut) &&
           ok;
    }
  } else {
    ok = pool_->CheckPair(peer_nics_, *peer_nic_, const_cast<NicAddress*>(local_nic_), bufIn, lenIn, bufOut, lenOut);
  }
  if (!ok) {
    std::lock_guard<std::mutex> lock(*works_mutex_);
    // Must precede the erase below: once the work is out of the map the detector may free the pool
    // with its node, and a later insert would leave a dangling pointer in the set.
    failed_pools_->insert(pool_);
  }
  std::lock_guard<std::mutex> lock(*works_mutex_);
  works_->erase(this);
}
