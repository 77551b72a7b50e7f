// The registry of the cluster's server nodes of one kind (management nodes, metadata servers or
// storage servers). It admits nodes from heartbeats and downloaded lists, keeps the root owner
// and tells whether a master management node is known. One reader-writer lock guards it; lock
// order: the registry before the mirror-group map, the attached maps and a node's own mutexes.
// The local node (mds registry only) is never an entry of nodes_ but is found and walked in its
// place among the ids.
#pragma once

#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "common/nodes/AbstractNodeMap.h"
#include "common/toolkit/OrvuErr.h"

class GroupMasterLink;
class NodeCapacityLink;
class NodeStateLink;
class OsdNodeLink;

class NodeStoreServers : public AbstractNodeMap {
 public:
  // Ids never exceed this; the maps take node ids as u16.
  static constexpr uint32_t kMaxGeneratedEntries = 0xFFFD;

  NodeStoreServers(NodeType type, bool channels_direct);
  ~NodeStoreServers() override;

  bool AddNode(NodeRef node) override;
  bool AddNodeEx(NodeRef node, uint32_t* out_id) override;
  NodeRef RefFirstNode() const override;
  NodeRef RefNextNode(const NodeRef& current) const override;
  NodeRefs RefAllNodes() const override;
  // Paging is a client-registry feature: always empty and not at the end.
  std::pair<NodeRefs, bool> RefNodesOffset(uint32_t offset, uint32_t count) const override;
  uint64_t GetSize() const override;
  std::string SocketConn(uint32_t id, bool with_conns, bool with_times) const override;

  virtual bool DelNode(uint32_t id);
  virtual bool SetRootNodeID(uint32_t id, bool force, bool mirrored);
  // The caller holds the write lock.
  virtual bool SetRootNodeIDUnlocked(uint32_t id, bool force, bool mirrored);

  void AttachCapacityLayers(NodeCapacityLink* pools);
  void AttachOsdMapper(OsdNodeLink* mapper);
  void AttachStateStore(NodeStateLink* store);
  // Once, during start-up, before other threads use the registry.
  void SetLocalNode(NodeRef node);

  NodeRef RefNode(uint32_t id) const;
  bool IsNodeActive(uint32_t id) const;
  NodeRefs RefNodesByName(const std::string& name) const;
  NodeRefs RefNodesByNameUnlocked(const std::string& name) const;
  // Caller holds the lock; always 0 in the mds and oss registries.
  uint32_t RetrieveNodeIDFromName(const std::string& name) const;
  // Caller holds the lock.
  bool CheckNodeIDCollision(uint32_t id) const;
  uint32_t root_node_id() const;
  bool IsRootMirrored() const;
  // The root owner; a mirrored root is resolved to its group's master through mds_groups.
  NodeRef RefRootNode(const GroupMasterLink* mds_groups) const;
  // The storage server holding a target: err UnknownOsd for an unmapped target, UknownNode for a
  // node this registry does not hold, OK otherwise; err may be null.
  NodeRef RefNodeByOsdID(uint16_t osd_id, const OsdNodeLink* mapper, OrvuErr* err) const;
  // Always printable; "Unknown node: <type> [ID: <id>]" for an id the registry doesn't hold.
  std::string ToStr(uint32_t id) const;

  bool UpdateLastHeartbeatTime(uint32_t id);
  // True once a master management node is registered; false after timeout_ms or at once for
  // timeout_ms <= 0.
  bool WaitForMgr(int timeout_ms) const;

  // Refuses a node without id; uses no registry state.
  bool AddNodePrecheck(Node& node);
  // Caller holds the write lock.
  bool AddNodeUnlocked(NodeRef node, uint32_t* out_id);
  // Caller holds the lock; 0 when no id can be given.
  uint32_t GenerateNodeID(Node& node) const;
  // Makes the registry hold the nodes of list (ascending ids). added/removed receive the ids not
  // registered / no longer listed (the local node is never removed); with update_existing the
  // registered nodes take the listed records' data. With local, the kept nodes' pools learn
  // whether local's NICs offer RDMA.
  void SyncNodes(const NodeRefs& list, std::list<uint32_t>* added, std::list<uint32_t>* removed,
                 bool update_existing, Node* local);

  // What a registered node takes from a newcomer with its id and name: heartbeat time, version,
  // ports and NIC lists, feature bits.
  static void UpdateFromNewcomer(Node& known, Node& newcomer);

 private:
  NodeRef RefNodeUnlocked(uint32_t id) const;
  void PostMasterMgr() const;

  mutable std::shared_mutex rw_lock_;
  mutable std::mutex sem_mutex_;
  mutable std::condition_variable sem_cond_;
  mutable unsigned master_mgr_posts_ = 0;
  uint32_t root_node_id_ = 0;
  bool root_mirrored_ = false;
  std::map<uint32_t, NodeRef> nodes_;
  NodeRef local_node_;
  NodeCapacityLink* capacity_pools_ = nullptr;
  OsdNodeLink* osd_mapper_ = nullptr;
  NodeStateLink* state_store_ = nullptr;
  const bool channels_direct_;
};
