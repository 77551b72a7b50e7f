/*
 * Keeps ids sorted into a fixed number of layers and moves them between layers one at a time or
 * replaces all layers at once. Bulk replacement builds the new sets before taking the lock and
 * then swaps them in, so readers wait only for the swap. Single changes rely on an id sitting in
 * at most one layer, which lets a removal stop at the first hit.
 */
#include "common/cluster/NodeCapacityPools.h"

#include <mutex>

#include "common/toolkit/Log.h"

NodeCapacityPools::NodeCapacityPools(bool dynamic_limits, const DynamicPoolLimits& space,
                                     const DynamicPoolLimits& inodes)
    : CapacityPoolsBase(dynamic_limits, space, inodes) {}

void NodeCapacityPools::SyncLayersFromLists(const std::vector<std::list<uint16_t>>& lists,
                                            bool refuse_empty) {
  std::vector<std::set<uint16_t>> fresh(kNumCapacityPoolTypes);
  bool all_empty = true;
  for (size_t type = 0; type < kNumCapacityPoolTypes && type < lists.size(); ++type) {
    fresh[type].insert(lists[type].begin(), lists[type].end());
    all_empty = all_empty && fresh[type].empty();
  }
  // A short or missing list leaves its layer empty, so an empty outer vector is refused here too
  // when refuse_empty is set.
  if (all_empty && refuse_empty) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo,
             "CapacityPool can't be empty unless mgr is restarting or mds is initializing");
    return;
  }
  {
    std::unique_lock guard(lock_);
    layers_.swap(fresh);
  }
  // fresh now holds the former layers and is freed here, outside the lock.
}

bool NodeCapacityPools::AddIfNotExists(uint16_t id, CapacityPoolType layer) {
  if (!IsValidLayer(layer)) return false;
  // Reads layers_ without locking, so each call below is made with lock_ held.
  auto held = [this, id] {
    for (const auto& set : layers_) {
      if (set.count(id)) return true;
    }
    return false;
  };
  {
    std::shared_lock guard(lock_);
    if (held()) return false;
  }
  // A shared lock can't be upgraded, so another writer may add the id before this lock is granted;
  // hence the second look.
  std::unique_lock guard(lock_);
  if (held()) return false;
  layers_[static_cast<size_t>(layer)].insert(id);
  return true;
}

bool NodeCapacityPools::AddOrUpd(uint16_t id, CapacityPoolType layer) {
  if (!IsValidLayer(layer)) return false;
  std::unique_lock guard(lock_);
  bool added = layers_[static_cast<size_t>(layer)].insert(id).second;
  // With id 7 in layer 0, a call for layer 2 inserts it there, erases it from layer 0 and returns
  // true; repeating the call returns false and skips the erase.
  if (added) RmFromOthersUnlocked(id, layer);
  return added;
}

void NodeCapacityPools::RmFromOthersUnlocked(uint16_t id, CapacityPoolType keep) {
  for (uint32_t type = 0; type < kNumCapacityPoolTypes; ++type) {
    if (type == static_cast<uint32_t>(keep)) continue;
    if (layers_[type].erase(id)) return;
  }
}

void NodeCapacityPools::remove(uint16_t id) {
  std::unique_lock guard(lock_);
  for (auto& set : layers_) {
    if (set.erase(id)) return;
  }
}

void NodeCapacityPools::syncPoolsFromSets(std::vector<std::set<uint16_t>>& sets) {
  // Keeps the four-layer invariant the choice relies on.
  sets.resize(kNumCapacityPoolTypes);
  std::unique_lock guard(lock_);
  layers_.swap(sets);
}

void NodeCapacityPools::UpdateNodeCapacityPools(bool dynamic_limits,
                                                const DynamicPoolLimits& space,
                                                const DynamicPoolLimits& inodes) {
  dynamic_limits_ = dynamic_limits;
  space_limits_ = space;
  inodes_limits_ = inodes;
}

std::string NodeCapacityPools::GetStateAsStr() const {
  std::shared_lock guard(lock_);
  std::string s = LimitsStateStrUnlocked();
  for (uint32_t type = 0; type < kNumCapacityPoolTypes; ++type) {
    s += " pool ";
    s += LayerTypeToStr(static_cast<CapacityPoolType>(type));
    s += ":\n";
    for (uint16_t id : layers_[type]) {
      s += "  ";
      s += std::to_string(id);
    }
    s += '\n';
  }
  return s;
}
