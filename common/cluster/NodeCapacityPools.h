// Capacity layers of members named by a 16-bit id: metadata servers, metadata mirror groups, and
// a storage pool's mirror, standby and erasure-coding groups. The management node's download
// replaces the layers whole; between downloads single members come and go. Thread-safe.
#pragma once

#include <cstdint>
#include <list>
#include <set>
#include <string>
#include <vector>

#include "common/cluster/CapacityPoolsBase.h"

class NodeCapacityPools : public CapacityPoolsBase {
 public:
  NodeCapacityPools(bool dynamic_limits, const DynamicPoolLimits& space,
                    const DynamicPoolLimits& inodes);

  // lists[i] becomes layer i; missing lists count as empty, extra ones are ignored. With
  // refuse_empty an all-empty download is refused and the current layers kept.
  void SyncLayersFromLists(const std::vector<std::list<uint16_t>>& lists, bool refuse_empty);

  // Adds id to layer when no layer holds it; true when added.
  bool AddIfNotExists(uint16_t id, CapacityPoolType layer);
  // Adds id to layer and, when it was not there, takes it out of the layer that held it.
  bool AddOrUpd(uint16_t id, CapacityPoolType layer);
  // Caller holds the lock exclusively.
  void RmFromOthersUnlocked(uint16_t id, CapacityPoolType keep);
  void remove(uint16_t id);

  // Swaps the layers with sets (which must hold one set per layer; missing ones count as empty);
  // the caller gets the former layers.
  void syncPoolsFromSets(std::vector<std::set<uint16_t>>& sets);
  // Takes no lock: the caller keeps other users away.
  void UpdateNodeCapacityPools(bool dynamic_limits, const DynamicPoolLimits& space,
                               const DynamicPoolLimits& inodes);

  std::string GetStateAsStr() const;

 private:
  // A pool's record carries the layers as they are.
  friend class Pool;
};
