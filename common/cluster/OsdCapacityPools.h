// Capacity layers of the storage targets of one storage pool. Besides the four layers it keeps
// each layer's targets grouped by the node that holds them and the target-to-node map the
// grouping came from; the choice does not use the grouping. Thread-safe.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/cluster/CapacityPoolsBase.h"

class OsdCapacityPools : public CapacityPoolsBase {
 public:
  using Grouping = std::map<uint32_t, std::set<uint16_t>>;  // node id -> its targets

  OsdCapacityPools(bool dynamic_limits, const DynamicPoolLimits& space,
                   const DynamicPoolLimits& inodes);

  // Replaces layers, grouping and target-to-node map. Takes the content of osd_to_node, which is
  // empty afterwards: a caller applying one map to several pools passes each its own copy.
  void SyncLayersFromLists(const std::vector<std::list<uint16_t>>& lists,
                           std::map<uint16_t, uint32_t>& osd_to_node);

  // Fills grouped (resized to one grouping per layer); targets without a node (absent or 0)
  // are in no group.
  static void GroupOsdsByNode(const std::vector<std::set<uint16_t>>& layers,
                              const std::map<uint16_t, uint32_t>& osd_to_node,
                              std::vector<Grouping>* grouped);
  // 0 when absent.
  static uint32_t GetNodeIDFromOsdID(uint16_t osd_id, const std::map<uint16_t, uint32_t>& osd_to_node);

  // Adds the target with its node, or records a new node for it in the layer that holds it;
  // false when a layer holds it with this node already.
  bool AddIfNotExists(uint16_t osd_id, uint32_t node_id, CapacityPoolType layer);
  // Caller holds the lock exclusively.
  bool AddOrUpdUnlocked(uint16_t osd_id, uint32_t node_id, CapacityPoolType layer);
  bool AddOrUpd(uint16_t osd_id, uint32_t node_id, CapacityPoolType layer);
  // Caller holds the lock exclusively.
  void RmFromOthersUnlocked(uint16_t osd_id, uint32_t node_id, CapacityPoolType keep);
  void remove(uint16_t osd_id);

  // Takes no lock: the caller keeps other users away. Turns the dynamic limits off.
  void UpdateCapacityPoolsLimitUnlocked(const DynamicPoolLimits& space,
                                        const DynamicPoolLimits& inodes);

  std::string GetStateAsStr() const;

 private:
  // A pool's record carries the layers, the grouping and the target-to-node map as they are.
  friend class Pool;

  // The first layer holding the target, or kNumCapacityPoolTypes.
  uint32_t FindLayerUnlocked(uint16_t osd_id) const;

  std::vector<Grouping> grouped_layers_;  // index = layer
  std::map<uint16_t, uint32_t> osd_to_node_;
};
