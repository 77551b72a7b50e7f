// What the server registries ask of the cluster maps attached to them. The maps live in a higher
// library, which implements these with small adapters (common/cluster/NodeStoreAdapters.h); the
// registry never owns them. DelNode calls them while holding the registry's write lock, so an
// implementation must not call back into the registry.
#pragma once

#include <cstdint>

// The metadata servers' capacity layers.
class NodeCapacityLink {
 public:
  virtual ~NodeCapacityLink() = default;
  // Puts id into the lowest layer unless a layer holds it.
  virtual void AddIfNotExists(uint16_t id) = 0;
  virtual void Remove(uint16_t id) = 0;
};

// The storage-target to node map.
class OsdNodeLink {
 public:
  virtual ~OsdNodeLink() = default;
  // The node holding the target; 0 when the target is unknown or mapped to no node.
  virtual uint32_t NodeOfOsd(uint16_t osd_id) const = 0;
  virtual void UnmapByNodeID(uint32_t node_id) = 0;
};

// The per-node state store of metadata servers.
class NodeStateLink {
 public:
  virtual ~NodeStateLink() = default;
  virtual void RmNode(uint16_t id) = 0;
};

// The metadata servers' mirror groups.
class GroupMasterLink {
 public:
  virtual ~GroupMasterLink() = default;
  // The master member of the group; 0 when the group is unknown.
  virtual uint16_t GroupMaster(uint16_t group_id) const = 0;
};
