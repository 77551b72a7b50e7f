/*
 * Keeps three views of a pool's targets under one lock: plain layers, the same layers grouped by
 * node, and the target-to-node map that links them. A bulk sync derives the grouping from the
 * other two and swaps in all three together. Single changes update the views step by step, and the
 * order matters: the map still has to name the old node while the old group entry is being looked
 * up.
 */
#include "common/cluster/OsdCapacityPools.h"

#include <mutex>

OsdCapacityPools::OsdCapacityPools(bool dynamic_limits, const DynamicPoolLimits& space,
                                   const DynamicPoolLimits& inodes)
    : CapacityPoolsBase(dynamic_limits, space, inodes), grouped_layers_(kNumCapacityPoolTypes) {}

void OsdCapacityPools::GroupOsdsByNode(const std::vector<std::set<uint16_t>>& layers,
                                       const std::map<uint16_t, uint32_t>& osd_to_node,
                                       std::vector<Grouping>* grouped) {
  grouped->resize(kNumCapacityPoolTypes);
  for (size_t type = 0; type < kNumCapacityPoolTypes && type < layers.size(); ++type) {
    for (uint16_t osd_id : layers[type]) {
      uint32_t node_id = GetNodeIDFromOsdID(osd_id, osd_to_node);
      // With target 5 on node 10 and target 6 absent from the map, a layer {5, 6} yields the one
      // group 10 -> {5}; target 6 stays in the plain layer only.
      if (node_id != 0) (*grouped)[type][node_id].insert(osd_id);
    }
  }
}

uint32_t OsdCapacityPools::GetNodeIDFromOsdID(uint16_t osd_id,
                                              const std::map<uint16_t, uint32_t>& osd_to_node) {
  auto it = osd_to_node.find(osd_id);
  return it == osd_to_node.end() ? 0 : it->second;
}

void OsdCapacityPools::SyncLayersFromLists(const std::vector<std::list<uint16_t>>& lists,
                                           std::map<uint16_t, uint32_t>& osd_to_node) {
  std::vector<std::set<uint16_t>> fresh(kNumCapacityPoolTypes);
  for (size_t type = 0; type < kNumCapacityPoolTypes && type < lists.size(); ++type) {
    fresh[type].insert(lists[type].begin(), lists[type].end());
  }
  std::vector<Grouping> grouping;
  // Grouping walks every target, so it is done on local data before the lock is taken. Under the
  // lock there are only three swaps, and no reader can see new layers beside an old grouping or
  // map.
  GroupOsdsByNode(fresh, osd_to_node, &grouping);
  {
    std::unique_lock guard(lock_);
    layers_.swap(fresh);
    grouped_layers_.swap(grouping);
    osd_to_node_.swap(osd_to_node);
  }
  // The former layers, grouping and map are freed here, outside the lock.
  osd_to_node.clear();
}

// The result doubles as an index into layers_ and grouped_layers_, so callers compare it with
// kNumCapacityPoolTypes before using it.
uint32_t OsdCapacityPools::FindLayerUnlocked(uint16_t osd_id) const {
  for (uint32_t type = 0; type < kNumCapacityPoolTypes; ++type) {
    if (layers_[type].count(osd_id)) return type;
  }
  return kNumCapacityPoolTypes;
}

bool OsdCapacityPools::AddIfNotExists(uint16_t osd_id, uint32_t node_id, CapacityPoolType layer) {
  if (!IsValidLayer(layer)) return false;
  {
    std::shared_lock guard(lock_);
    // Being in a layer is not enough to stop here: a known target with a different node goes on to
    // the exclusive path, which records the new node.
    if (FindLayerUnlocked(osd_id) != kNumCapacityPoolTypes &&
        GetNodeIDFromOsdID(osd_id, osd_to_node_) == node_id) {
      return false;
    }
  }
  // Another writer may have come between the two looks; the second one decides.
  std::unique_lock guard(lock_);
  uint32_t held = FindLayerUnlocked(osd_id);
  if (held != kNumCapacityPoolTypes) {
    if (GetNodeIDFromOsdID(osd_id, osd_to_node_) == node_id) return false;
    // A target that moves to another node keeps its layer.
    layer = static_cast<CapacityPoolType>(held);
  }
  AddOrUpdUnlocked(osd_id, node_id, layer);
  return true;
}

bool OsdCapacityPools::AddOrUpdUnlocked(uint16_t osd_id, uint32_t node_id,
                                        CapacityPoolType layer) {
  if (!IsValidLayer(layer)) return false;
  const auto type = static_cast<size_t>(layer);
  // The two inserts are separate statements so that both run; joined by || in one expression, the
  // second would be skipped whenever the first added something.
  bool new_in_layer = layers_[type].insert(osd_id).second;
  bool new_in_group = grouped_layers_[type][node_id].insert(osd_id).second;
  if (new_in_layer || new_in_group) {
    // The map must still hold the former node here, so it is overwritten only afterwards. Moving
    // target 5 from layer 0 on node 10 to layer 2 on node 11 looks up 10, clears 5 from layer 0
    // and its group 10, and then records 11.
    RmFromOthersUnlocked(osd_id, GetNodeIDFromOsdID(osd_id, osd_to_node_), layer);
  }
  osd_to_node_[osd_id] = node_id;
  return new_in_layer || new_in_group;
}

bool OsdCapacityPools::AddOrUpd(uint16_t osd_id, uint32_t node_id, CapacityPoolType layer) {
  std::unique_lock guard(lock_);
  return AddOrUpdUnlocked(osd_id, node_id, layer);
}

void OsdCapacityPools::RmFromOthersUnlocked(uint16_t osd_id, uint32_t node_id,
                                            CapacityPoolType keep) {
  for (uint32_t type = 0; type < kNumCapacityPoolTypes; ++type) {
    if (type == static_cast<uint32_t>(keep)) continue;
    // A layer without the target is passed over; the first one that held it ends the search, as a
    // target is expected in at most one other layer.
    if (!layers_[type].erase(osd_id)) continue;
    if (node_id != 0) grouped_layers_[type][node_id].erase(osd_id);
    return;
  }
}

void OsdCapacityPools::remove(uint16_t osd_id) {
  std::unique_lock guard(lock_);
  uint32_t type = FindLayerUnlocked(osd_id);
  if (type == kNumCapacityPoolTypes) return;
  layers_[type].erase(osd_id);
  // Read before the map entry is erased, since the group to clean up can be found only through it.
  uint32_t node_id = GetNodeIDFromOsdID(osd_id, osd_to_node_);
  // A removed target must not linger in the map a pool record carries.
  osd_to_node_.erase(osd_id);
  if (node_id == 0) return;
  Grouping& grouping = grouped_layers_[type];
  // find() is used because operator[] would create an empty group for an unknown node. A group
  // that loses its last target is dropped, so no node is listed without targets after a removal.
  auto group = grouping.find(node_id);
  if (group == grouping.end()) return;
  group->second.erase(osd_id);
  if (group->second.empty()) grouping.erase(group);
}

void OsdCapacityPools::UpdateCapacityPoolsLimitUnlocked(const DynamicPoolLimits& space,
                                                        const DynamicPoolLimits& inodes) {
  space_limits_ = space;
  inodes_limits_ = inodes;
  dynamic_limits_ = false;
}

std::string OsdCapacityPools::GetStateAsStr() const {
  // One shared lock spans the whole dump, so the plain and grouped parts describe the same moment.
  std::shared_lock guard(lock_);
  std::string s = LimitsStateStrUnlocked();
  for (uint32_t type = 0; type < kNumCapacityPoolTypes; ++type) {
    s += " pool ";
    s += LayerTypeToStr(static_cast<CapacityPoolType>(type));
    s += ":\n  plain pool contents:\n   ";
    for (uint16_t id : layers_[type]) {
      s += std::to_string(id);
      s += ' ';
    }
    s += "\n  grouped pool contents:\n";
    for (const auto& [node_id, osds] : grouped_layers_[type]) {
      s += "   nodeID: ";
      s += std::to_string(node_id);
      s += "\n    ";
      for (uint16_t id : osds) {
        s += std::to_string(id);
        s += ' ';
      }
      s += '\n';
    }
    s += '\n';
  }
  return s;
}
