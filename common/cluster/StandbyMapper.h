// The standby groups of storage targets: group id to master target and standby target. The
// management node owns the groups; the map follows its downloads (SyncGroupsFromLists) and its
// pushed set-standby-group requests (MapStandby). Beside the groups it keeps a snapshot (the
// groups of the last snapshot saved or loaded), which never feeds the groups. The target map, the
// pool store and the key-value client are not owned; the metadata server gives no client.
// Thread-safe: one reader-writer lock over groups, snapshot and changed flag. Lock order: this
// map, then the pool store; the target map's lock is never held with this one.
//
// Stored texts (serde map text): the standby map has key = group id, value = "master,standby",
// all in upper-case hexadecimal ("A=11,12C"); the snapshot the same with the key in decimal
// ("10=11,12C"). A value of fewer than two members is corrupt and loads as group 0/0.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "common/cluster/MirrorMapper.h"
#include "common/toolkit/NodeType.h"
#include "common/toolkit/OrvuErr.h"

class ClusterMapKV;
class OsdMapper;
class PoolStore;

class StandbyMapper {
 public:
  // Role answered by standby_state.
  static constexpr int kNone = 0;
  static constexpr int kMaster = 1;
  static constexpr int kStandby = 2;

  StandbyMapper(OsdMapper* osd_mapper, std::shared_ptr<ClusterMapKV> kv);
  StandbyMapper(const StandbyMapper&) = delete;
  StandbyMapper& operator=(const StandbyMapper&) = delete;

  void AttachPoolStore(PoolStore* store);

  // Replaces all groups as given, without checks (a repeated id keeps its last group; pairs
  // beyond the shorter list are ignored).
  void SyncGroupsFromLists(const std::list<uint16_t>& ids, const std::list<OsdGroup>& groups);
  void SyncGroupsFromLists(const std::list<uint16_t>& ids, const std::list<uint16_t>& masters,
                           const std::list<uint16_t>& standbys);
  // Adds or replaces one group; group_id 0 asks for a new id, written to out_group_id (may be
  // null). The first failing check refuses and nothing changes: AlreadyExist, InvalidArgument
  // (master is standby), UnknownOsd (a member the target map lacks), InUse (a member of another
  // group, or a standby of this group whose new master is in none), QuantityExceeded (no free
  // id). The group is recorded in its master's pool; a master in no pool is logged and accepted.
  OrvuErr MapStandby(uint16_t group_id, uint16_t master_osd, uint16_t standby_osd,
                     bool allow_update, uint16_t* out_group_id);
  // Caller holds the lock. The id by GroupIdGen's rule; 0 when none is free.
  uint16_t GenerateID() const;
  bool UnmapStandby(uint16_t group_id);
  // Caller holds the lock exclusively. Exchanges master and standby.
  void switchover(uint16_t group_id);
  // Caller holds the lock exclusively. Replaces the snapshot from snapshot-text entries.
  void SyncSnapshotUnlocked(const std::map<std::string, std::string>& entries);

  // Without a client every one gives InternalError and changes nothing. The snapshot operations
  // serve storage targets only (InternalError for any other node type).
  OrvuErr LoadFromETCD();
  OrvuErr SaveToETCD();
  OrvuErr LoadSnapshotFromETCD(NodeType node_type);
  // switched_ids: decimal group ids joined by ","; those groups are saved switched over.
  OrvuErr SaveSnapshotToETCD(NodeType node_type, const std::string& switched_ids);

  // Lookups by target answer from the first group in ascending id (master tested first); 0 when
  // none holds it. is_master is always written (false for a standby or no group).
  uint16_t standby_id(uint16_t osd_id) const;
  uint16_t standby_id(uint16_t osd_id, bool* is_master) const;
  uint16_t group_id(uint16_t osd_id, bool* is_master) const;
  uint16_t GetStandbyIDUnlocked(uint16_t osd_id, bool* is_master) const;
  uint16_t GetGroupIDUnlocked(uint16_t osd_id, bool* is_master) const;
  // The other member of the target's group; 0 and false when in none. is_master may be null.
  uint16_t standby_osd_id(uint16_t osd_id, bool* is_master) const;
  int standby_state(uint16_t osd_id) const;
  int standby_state(uint16_t osd_id, uint16_t group_id) const;
  // False when the group does not exist.
  bool GetGroup(uint16_t group_id, OsdGroup& out) const;

  // Append in ascending id; the lists are not cleared.
  void GetMappingAsLists(std::list<uint16_t>& ids, std::list<OsdGroup>& groups) const;
  void GetMappingAsListsUnlocked(std::list<uint16_t>& ids, std::list<OsdGroup>& groups) const;
  void GetMappingAsLists(std::list<uint16_t>& ids, std::list<uint16_t>& masters,
                         std::list<uint16_t>& standbys) const;
  void GetMappingAsListsUnlocked(std::list<uint16_t>& ids, std::list<uint16_t>& masters,
                                 std::list<uint16_t>& standbys) const;
  void GetSnapshotMappingAsLists(std::list<uint16_t>& ids, std::list<uint16_t>& masters,
                                 std::list<uint16_t>& standbys) const;
  void GetSnapshotMappingAsListsUnlocked(std::list<uint16_t>& ids, std::list<uint16_t>& masters,
                                         std::list<uint16_t>& standbys) const;

  // Set by every change of the groups; only a successful save clears it.
  bool IsChanged() const;

  std::shared_mutex& lock() const { return lock_; }

 private:
  std::map<uint16_t, OsdGroup>::const_iterator FindByMemberUnlocked(uint16_t osd_id) const;
  void RecordInPoolUnlocked(uint16_t group_id, uint16_t master_osd, bool accept_existing,
                            bool log_no_pool);

  const std::shared_ptr<ClusterMapKV> kv_;
  OsdMapper* const osd_mapper_;
  PoolStore* pool_store_ = nullptr;
  mutable std::shared_mutex lock_;
  std::map<uint16_t, OsdGroup> groups_;
  std::map<uint16_t, OsdGroup> snapshot_;
  bool changed_ = false;
};
