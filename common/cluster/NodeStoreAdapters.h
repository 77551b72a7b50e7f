// The links through which the server registries reach the cluster maps, and the registry seen
// as the node store the group maps check members against. The application owns one of each
// next to the map it wraps; each adapter only forwards and must not outlive its map.
#pragma once

#include "common/cluster/AttachedStores.h"
#include "common/cluster/CapacityPoolType.h"
#include "common/cluster/MirrorMapper.h"
#include "common/cluster/NodeCapacityPools.h"
#include "common/cluster/OsdMapper.h"
#include "common/cluster/OsdStateStore.h"
#include "common/nodes/NodeStoreLinks.h"
#include "common/nodes/NodeStoreServers.h"

class NodeCapacityAdapter : public NodeCapacityLink {
 public:
  explicit NodeCapacityAdapter(NodeCapacityPools& pools) : pools_(pools) {}
  void AddIfNotExists(uint16_t id) override { pools_.AddIfNotExists(id, CapacityPoolType::kLow); }
  void Remove(uint16_t id) override { pools_.remove(id); }

 private:
  NodeCapacityPools& pools_;
};

class OsdNodeAdapter : public OsdNodeLink {
 public:
  explicit OsdNodeAdapter(OsdMapper& mapper) : mapper_(mapper) {}
  uint32_t NodeOfOsd(uint16_t osd_id) const override { return mapper_.GetNodeID(osd_id); }
  void UnmapByNodeID(uint32_t node_id) override { mapper_.UnmapByNodeID(node_id); }

 private:
  OsdMapper& mapper_;
};

class NodeStateAdapter : public NodeStateLink {
 public:
  explicit NodeStateAdapter(OsdStateStore& store) : store_(store) {}
  void RmNode(uint16_t id) override { store_.RmOsd(id); }

 private:
  OsdStateStore& store_;
};

class GroupMasterAdapter : public GroupMasterLink {
 public:
  explicit GroupMasterAdapter(const MirrorMapper& groups) : groups_(groups) {}
  uint16_t GroupMaster(uint16_t group_id) const override { return groups_.GetGroup(group_id).master; }

 private:
  const MirrorMapper& groups_;
};

class ServerNodeStoreAdapter : public NodeStoreIface {
 public:
  explicit ServerNodeStoreAdapter(const NodeStoreServers& store) : store_(store) {}
  bool HasNode(uint32_t node_id) const override { return store_.IsNodeActive(node_id); }

 private:
  const NodeStoreServers& store_;
};
