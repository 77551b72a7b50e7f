// The buddy-mirror groups of one node kind (storage targets or metadata servers): group id to
// master and slave. The management node owns the groups; the map follows its downloads and pushed
// changes. Attached objects (storage-target map, capacity layers, pool store, node registry) are
// not owned and must outlive the map. Thread-safe: one reader-writer lock over the groups (striped
// per reader thread).
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "common/threading/StripedLock.h"
#include "common/toolkit/OrvuErr.h"

class ClusterMapKV;
enum class NodeType : uint32_t;
class OsdMapper;
class NodeCapacityPools;
class PoolStoreIface;
class NodeStoreIface;

// master 0 and slave 0 in a lookup result: no such group.
struct OsdGroup {
  uint16_t master = 0;
  uint16_t slave = 0;

  bool operator==(const OsdGroup&) const = default;
};

class MirrorMapper {
 public:
  // Member role answered by peer_state.
  static constexpr int kNotMirrored = 0;
  static constexpr int kMaster = 1;
  static constexpr int kSlave = 2;

  // Groups of storage targets; members must be targets of osd_mapper.
  MirrorMapper(OsdMapper* osd_mapper, std::shared_ptr<ClusterMapKV> etcd_client);
  // Groups of metadata servers.
  explicit MirrorMapper(std::shared_ptr<ClusterMapKV> etcd_client);
  MirrorMapper(const MirrorMapper&) = delete;
  MirrorMapper& operator=(const MirrorMapper&) = delete;

  void AttachMdsCapacityLayers(NodeCapacityPools* layers);
  void AttachPoolStore(PoolStoreIface* store);
  void AttachNodeStore(const NodeStoreIface* store);

  // Replaces all groups from parallel lists (pairs beyond the shorter list are ignored; a
  // repeated id keeps its last group). Appends to promoted each master in candidates that is the
  // current slave of its group.
  void SyncGroupsFromLists(const std::list<uint16_t>& ids, const std::list<OsdGroup>& groups,
                           uint32_t local_node_id, const std::list<uint16_t>* candidates,
                           std::list<uint16_t>& promoted);
  void SyncGroupsFromLists(const std::list<uint16_t>& ids, const std::list<uint16_t>& masters,
                           const std::list<uint16_t>& slaves, uint32_t local_node_id,
                           const std::list<uint16_t>* candidates, std::list<uint16_t>& promoted);

  // The two halves of SyncGroupsFromLists, for a caller that must swap the groups together with
  // other state. Prepare builds the replacement without the lock and appends the promoted masters
  // (judged against the current groups under a short shared hold); Install, with lock() held
  // exclusively by the caller, swaps it in, sets the local group id when a group holds the local
  // node and sets changed. After Install the update holds the former groups: free them outside
  // the lock.
  struct GroupsUpdate {
    std::map<uint16_t, OsdGroup> groups;
    uint16_t local_candidate = 0;
  };
  GroupsUpdate PrepareGroupsFromLists(const std::list<uint16_t>& ids, const std::list<uint16_t>& masters,
                                      const std::list<uint16_t>& slaves, uint32_t local_node_id,
                                      const std::list<uint16_t>* candidates, std::list<uint16_t>& promoted) const;
  // A group no longer listed leaves the attached capacity layers and pool store as by UnmapGroup.
  void InstallGroupsUnlocked(GroupsUpdate& update);

  // Adds or replaces one group; group_id 0 asks for a new id, written to out_group_id (may be
  // null). AlreadyExist, InvalidArgument, UnknownOsd, UknownNode, InUse and QuantityExceeded (no
  // free id) refuse and change nothing.
  OrvuErr MapGroup(uint16_t group_id, uint16_t master, uint16_t slave, uint32_t local_node_id,
                   bool allow_update, uint16_t* out_group_id);
  // True when a group was removed.
  bool UnmapGroup(uint16_t group_id, uint32_t local_node_id);
  // Exchanges master and slave.
  void switchover(uint16_t group_id);
  // Caller holds the lock. The id by GroupIdGen's rule; 0 when no id is free.
  uint16_t GenerateID() const;
  // Caller holds the lock exclusively. Replaces the snapshot from its text entries: key the group
  // id in decimal, value "master,slave" in hexadecimal; a value of fewer than two members is
  // logged and kept as group 0/0.
  void SyncSnapshotUnlocked(const std::map<std::string, std::string>& entries);

  OsdGroup GetGroup(uint16_t group_id) const;
  bool HasGroup(uint16_t group_id) const;
  int peer_state(uint16_t id, uint16_t group_id) const;
  uint16_t GetLocalGroupID() const;

  // Lookups by member answer from the first group in ascending id; 0 when none holds it.
  uint16_t group_id(uint16_t id) const;
  uint16_t group_id(uint16_t id, bool* is_master) const;
  uint16_t GetGroupIDUnlocked(uint16_t id, bool* is_master) const;
  // The other member of the member's group; is_master may be null.
  uint16_t peer_osd_id(uint16_t id, bool* is_master) const;
  uint16_t GetPeerOsdUnlocked(uint16_t id, bool* is_master) const;
  int peer_state(uint16_t id) const;
  // peer is written only when the member is in a group.
  int peer_state(uint16_t id, uint16_t* peer) const;

  // Append in ascending group id; the lists are not cleared.
  void GetMappingAsLists(std::list<uint16_t>& ids, std::list<OsdGroup>& groups) const;
  void GetMappingAsListsUnlocked(std::list<uint16_t>& ids, std::list<OsdGroup>& groups) const;
  void GetMappingAsLists(std::list<uint16_t>& ids, std::list<uint16_t>& masters,
                         std::list<uint16_t>& slaves) const;
  void GetMappingAsListsUnlocked(std::list<uint16_t>& ids, std::list<uint16_t>& masters,
                                 std::list<uint16_t>& slaves) const;
  // The same three lists over the snapshot (the groups last saved or loaded as a snapshot).
  void GetSnapshotMappingAsLists(std::list<uint16_t>& ids, std::list<uint16_t>& masters,
                                 std::list<uint16_t>& slaves) const;
  void GetSnapshotMappingAsListsUnlocked(std::list<uint16_t>& ids, std::list<uint16_t>& masters,
                                         std::list<uint16_t>& slaves) const;
  // Member to group id; a member in two groups maps to the lower id.
  void getMappingAsMap(std::map<uint16_t, uint16_t>& by_master,
                       std::map<uint16_t, uint16_t>& by_slave) const;

  // Set by every change of the groups; only a successful save clears it.
  bool IsChanged() const;

  // Persistence through the holder given at construction (InternalError without one). Each holds
  // the lock exclusively across its etcd calls; only mds and oss maps have keys. A save of another
  // type writes nothing and clears changed.
  OrvuErr SaveToETCD(NodeType type);
  // Replaces the groups with the stored ones (moving an older installation's key once) and sets
  // changed; an empty stored text changes nothing. A corrupt entry becomes group 0/0.
  OrvuErr LoadFromETCD(NodeType type);
  // Storage-target maps only: stores the groups with the groups listed in switches (decimal ids,
  // comma-separated) switched over, and on success takes that as the snapshot.
  OrvuErr SaveSnapshotToETCD(NodeType type, std::string& switches);
  OrvuErr LoadSnapshotFromETCD(NodeType type);

  // For callers of the operations named Unlocked.
  StripedLock<std::shared_mutex>& lock() const { return lock_; }

 private:
  static GroupsUpdate BuildGroups(const std::list<uint16_t>& ids, const std::list<OsdGroup>& groups,
                                  uint32_t local_node_id);
  // Caller holds the lock (shared is enough).
  void AppendPromotedUnlocked(const std::list<uint16_t>& ids, const std::list<OsdGroup>& groups,
                              const std::list<uint16_t>* candidates, std::list<uint16_t>& promoted) const;
  // The first group (ascending id) whose master or slave is id.
  std::map<uint16_t, OsdGroup>::const_iterator FindByMemberUnlocked(uint16_t id) const;
  // Member existence per the attached storage-target map or node registry; takes their locks.
  OrvuErr CheckMembers(uint16_t master, uint16_t slave) const;

  std::shared_ptr<ClusterMapKV> etcd_client_;
  OsdMapper* const osd_mapper_;
  NodeCapacityPools* capacity_layers_ = nullptr;
  PoolStoreIface* pool_store_ = nullptr;
  const NodeStoreIface* node_store_ = nullptr;

  // Striped: every request reads the groups (its own group id), a change is rare.
  mutable StripedLock<std::shared_mutex> lock_;
  std::map<uint16_t, OsdGroup> groups_;
  std::map<uint16_t, OsdGroup> snapshot_;
  bool changed_ = false;
  uint16_t local_group_id_ = 0;
};
