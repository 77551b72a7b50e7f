// The erasure-coding groups of storage targets: group id to mode k+m, master target and member
// targets (ECGroup of the wire records). The management node owns the groups; the map follows
// its downloads (SyncECGroupMapFromLists) and pushed set-EC-group requests (MapECGroup). The
// target map, the pool store and the node registry are not owned and must outlive the map.
// Thread-safe: one reader-writer lock; lookups by target walk all groups (no index). Lock
// order: this map, then the pool store; the target map's lock is never held with this one.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/net/message/PoolRecord.h"
#include "common/toolkit/OrvuErr.h"

class ClusterMapKV;
enum class NodeType : uint32_t;
class OsdMapper;
class PoolStore;
class NodeStoreIface;

// Role of a target in a group.
enum class ECState : uint8_t {
  kNone = 0,    // not in the group, or no such group
  kMaster = 1,  // the group's master (although also a member)
  kMember = 2,
};

// "(mode=4+2 master_osd=17 group_osds=17,18,...)", as log lines print a group.
std::string ECGroupToStr(const ECGroup& group);

class ECMapper {
 public:
  ECMapper(OsdMapper* osd_mapper, std::shared_ptr<ClusterMapKV> kv);
  ECMapper();
  ECMapper(const ECMapper&) = delete;
  ECMapper& operator=(const ECMapper&) = delete;

  void AttachPoolStore(PoolStore* store);
  void AttachNodeStore(const NodeStoreIface* store);

  // Replaces all groups as given, without checks (a repeated id keeps its last group; pairs
  // beyond the shorter list are ignored). The second form appends to promoted each candidate
  // that the new groups make master of a group in which it is a plain member today.
  void SyncECGroupMapFromLists(const std::list<uint16_t>& ids, const std::list<ECGroup>& groups);
  void SyncECGroupMapFromLists(const std::list<uint16_t>& ids, const std::list<ECGroup>& groups,
                               const std::list<uint16_t>& candidates,
                               std::list<uint16_t>& promoted);
  // Adds or replaces one group; group_id 0 asks for a new id, written to out_group_id (may be
  // null). The first failing check refuses and nothing changes: AlreadyExist, InvalidArgument
  // (master not a member, or k + m not the member count), InternalError (no target map), then per
  // member in order UnknownOsd or InUse (in a group with another id), QuantityExceeded (no free
  // id). The group is recorded in its master's pool; a master in no pool is logged and accepted.
  OrvuErr MapECGroup(uint16_t group_id, uint16_t k, uint16_t m, uint16_t master_osd,
                     const std::vector<uint16_t>& osds, bool allow_update, uint16_t* out_group_id);
  bool UnmapECGroup(uint16_t group_id);
  // Sets the master, whether or not it is a member.
  void switchover(uint16_t group_id, uint16_t new_master);
  // Caller holds the lock. The id by GroupIdGen's rule; 0 when none is free.
  uint16_t GenerateID() const;

  // Master 0 and no members for an unknown id.
  ECGroup GetECGroup(uint16_t group_id) const;
  bool HasECGroup(uint16_t group_id) const;
  ECState GetECState(uint16_t osd_id, uint16_t group_id) const;

  // Lookups by target answer from the first group in ascending id that has the target as master
  // or member; nullable out-pointers are skipped.
  uint16_t GetECGroupID(uint16_t osd_id, ECState* state) const;
  bool IsECOsd(uint16_t osd_id) const;
  ECState GetECState(uint16_t osd_id, uint16_t* group_id) const;
  ECState GetECStateUnlocked(uint16_t osd_id, uint16_t* group_id) const;
  uint16_t group_id(uint16_t osd_id, bool* is_master) const;
  // Members of the first group listing the target as a member; empty when none.
  std::vector<uint16_t> GetECGroupOsdIDs(uint16_t osd_id) const;
  // Those members without the target's first occurrence; is_master (nullable) tells whether the
  // target is that group's master.
  std::vector<uint16_t> peer_osd_ids(uint16_t osd_id, bool* is_master) const;
  std::vector<uint16_t> GetPeerOsdIDsUnlocked(uint16_t osd_id, bool* is_master) const;

  // Append in ascending id; the out containers are not cleared.
  void GetMappingAsLists(std::list<uint16_t>& ids, std::list<ECGroup>& groups) const;
  void GetMappingAsListsUnlocked(std::list<uint16_t>& ids, std::list<ECGroup>& groups) const;
  void GetMappingAsLists(std::list<uint16_t>& ids, std::list<uint16_t>& ks,
                         std::list<uint16_t>& ms, std::list<uint16_t>& masters,
                         std::list<std::vector<uint16_t>>& members) const;
  // Ids of the groups of exactly mode k+m.
  void GetECGroupIDs(uint16_t k, uint16_t m, std::vector<uint16_t>* ids) const;
  // out becomes mode ("k,m") to the ids of its groups.
  void ExportToPatternMap(std::map<std::string, std::vector<uint16_t>>& out) const;

  // Set by every change of the groups; only a successful save clears it.
  bool IsChanged() const;

  // Persistence through the holder given at construction (InternalError without one); each
  // holds the lock exclusively across its etcd call. Group text: key the id in hexadecimal,
  // value "k,m,master," then ",member" per member, all hexadecimal.
  OrvuErr SaveToETCD();
  // Replaces the groups with the stored ones and sets changed; an empty stored text changes
  // nothing. A corrupt entry becomes an empty group.
  OrvuErr LoadFromETCD();
  // Caller holds the lock (exclusively for the import and the sync). The export keeps entries
  // of out with other keys.
  void ExportToStringMapUnlocked(std::map<std::string, std::string>& out) const;
  void ImportFromStringMapUnlocked(std::map<std::string, std::string>& in);
  // Storage-target maps only: stores each group's master (decimal "id=master") with the
  // changes in switches ("group:new_master" fields, comma-separated) applied, and on success
  // takes that as the snapshot. Invalid fields are logged and skipped.
  OrvuErr SaveSnapshotToETCD(NodeType type, std::string& switches);
  OrvuErr LoadSnapshotFromETCD(NodeType type);
  void SyncSnapshotUnlocked(std::map<std::string, std::string>& in);
  // The snapshot: group id to master.
  std::map<uint16_t, uint16_t> GetSnapshot() const;

  std::shared_mutex& lock() const { return lock_; }

 private:
  std::map<uint16_t, ECGroup>::const_iterator FindByMemberUnlocked(uint16_t osd_id,
                                                                   bool members_only) const;

  const std::shared_ptr<ClusterMapKV> kv_;
  OsdMapper* const osd_mapper_;
  PoolStore* pool_store_ = nullptr;
  const NodeStoreIface* node_store_ = nullptr;
  mutable std::shared_mutex lock_;
  std::map<uint16_t, ECGroup> groups_;
  std::map<uint16_t, uint16_t> snapshot_;  // group id -> master, as last saved or loaded
  bool changed_ = false;
};
