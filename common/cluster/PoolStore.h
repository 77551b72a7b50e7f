// Every storage pool of the cluster by pool id. The management node is the source: its pool
// downloads replace the whole map (SyncFromVector); between downloads the target and group maps
// add and remove single members. The add operations keep a member in at most one pool;
// downloads and records are taken as they come. Pools are shared with readers, who may keep one
// after it left the map. The attached maps and the key-value client are not owned (the client is
// shared); the metadata server gives no client. Thread-safe.
//
// Lock order: the group and target maps' locks, then the store lock, then a pool's mutex, then
// the pool's layer locks.
//
// Pool list (etcd value): u64 pool count, then the pool records (Pool.h) at format version 6 in
// ascending pool id.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/cluster/AttachedStores.h"
#include "common/toolkit/OrvuErr.h"

class Pool;
class Decoder;
class ClusterMapKV;
class MirrorMapper;
class ECMapper;
class StandbyMapper;
class OsdMapper;

class PoolStore : public PoolStoreIface {
 public:
  static constexpr uint16_t MAX_POOL_ID = 0xFFFF;
  static constexpr uint16_t INVALID_POOL_ID = 0;
  static constexpr uint16_t DEFAULT_POOL_ID = 1;
  static constexpr const char* DEFAULT_POOL_NAME = "Default";
  // The format version the pool list is written in.
  static constexpr int kFormatVersion = 6;

  // Unless without_default_pool, the store starts with pool 1 "Default" and is dirty.
  PoolStore(MirrorMapper* mirror_mapper, ECMapper* ec_mapper, StandbyMapper* standby_mapper,
            OsdMapper* osd_mapper, bool without_default_pool, std::shared_ptr<ClusterMapKV> kv);
  ~PoolStore() override;
  PoolStore(const PoolStore&) = delete;
  PoolStore& operator=(const PoolStore&) = delete;

  // Empty when unknown.
  std::shared_ptr<Pool> GetPool(uint16_t pool_id) const;
  // The group maps given at construction (may be null); new files take only groups they hold.
  const MirrorMapper* mirror_groups() const { return mirror_mapper_; }
  const StandbyMapper* standby_groups() const { return standby_mapper_; }
  std::shared_ptr<Pool> GetPoolUnlocked(uint16_t pool_id) const;
  // The first pool, by ascending id, that holds the target; empty when none.
  std::shared_ptr<Pool> GetPoolByOsdId(uint16_t osd_id) const;
  bool IsPoolExists(uint16_t pool_id) const;
  size_t GetSize() const;
  // Ascending id.
  std::vector<std::shared_ptr<Pool>> GetPoolAsVec() const;
  // Set by every successful membership change and creation; cleared by a successful save.
  bool IsMapperDirty() const { return dirty_.load(); }

  // AlreadyExist when a pool holds the member (OK with accept_existing; the member stays where
  // it is); UnknownPool when pool_id names no pool. The new member enters the pool's layers at
  // "Low". AddOsd tests and inserts under the shared lock only: its caller serialises the adds
  // of one target (the target map holds its own exclusive lock across the call).
  OrvuErr AddOsd(uint16_t osd_id, uint32_t node_id, uint16_t pool_id,
                 bool accept_existing) override;
  OrvuErr AddGroup(uint16_t group_id, uint16_t pool_id, bool accept_existing) override;
  OrvuErr AddStandby(uint16_t group_id, uint16_t pool_id, bool accept_existing);
  OrvuErr AddECGroup(uint16_t group_id, uint16_t pool_id, bool accept_existing);
  // Removes the member from the first pool (ascending id) that holds it and returns that pool's
  // id; 0 when none did.
  uint16_t RmOsd(uint16_t osd_id) override;
  uint16_t RmGroup(uint16_t group_id) override;
  uint16_t RmStandby(uint16_t group_id);
  uint16_t RmECGroup(uint16_t group_id);
  uint16_t GetPoolIdByOsdId(uint16_t osd_id) const override;

  // UnknownPool when unknown; does not make the store dirty.
  OrvuErr SetPoolDescription(uint16_t pool_id, const std::string& description);
  // Replaces the map; a later pool with an id wins over an earlier one. Empty leaves no pool.
  void SyncFromVector(const std::vector<std::shared_ptr<Pool>>& pools);
  // Pool id 0 asks for the lowest free id. Returns the result and the new id (0 when none was
  // created): NoSpaceLeft when no id is free, AlreadyExist when the id is taken. The given
  // members (null: none) are moved out of the default pool, mirror groups and standby groups with
  // their two targets; a member the default pool lacks is logged and gives InvalidArgument with
  // the new id (the pool stays created).
  std::pair<OrvuErr, uint16_t> CreatePool(uint16_t pool_id, const std::string& description,
                                          const std::set<uint16_t>* osds = nullptr,
                                          const std::set<uint16_t>* groups = nullptr,
                                          const std::set<uint16_t>* standbys = nullptr);

  // Moves one member between two pools: UnknownPool when either pool is unknown, InvalidArgument
  // with nothing changed when both ids name one pool, UnknownOsd when the source pool lacks the
  // member (or a group target; the group and the targets moved stay moved). A target takes its node id from the target map; a group
  // its two targets from the mirror or standby map. Those maps are read before the store lock is
  // taken, since they call into the store while holding their own locks.
  OrvuErr MoveOsd(uint16_t from_pool, uint16_t to_pool, uint16_t osd_id);
  OrvuErr MoveGroup(uint16_t from_pool, uint16_t to_pool, uint16_t group_id);
  OrvuErr MoveStandby(uint16_t from_pool, uint16_t to_pool, uint16_t group_id);

  // The only way the store creates pools, so a derived store can create derived pools.
  virtual std::shared_ptr<Pool> MakePool(uint16_t pool_id, const std::string& description) const;
  virtual std::shared_ptr<Pool> MakePool() const;
  // The lowest id from 1 that the map does not hold; 0 when 1 to 0xFFFE are taken. Caller holds
  // the lock.
  uint16_t FindFreeID() const;

  // Replaces the map from a pool list; the caller holds the lock exclusively and tests the
  // decoder afterwards. The pools read before a failed record stay.
  void Decode(Decoder& dec, int format_version);
  // Without a client both give InternalError and change nothing. A failed save keeps the store
  // dirty.
  OrvuErr LoadFromETCD(int format_version);
  OrvuErr SaveToETCD();

  // For callers of the operations named Unlocked.
  std::shared_mutex& lock() const { return lock_; }

 private:
  enum class Kind { kMirror, kStandby, kEC };
  // What a move needs of the other maps, read before the store lock.
  struct GroupMembers {
    uint16_t first = 0;
    uint16_t second = 0;
    uint32_t first_node = 0;
    uint32_t second_node = 0;
  };
  uint32_t NodeOf(uint16_t osd_id) const;
  GroupMembers MembersOf(Kind kind, uint16_t group_id) const;
  // The moves proper; the caller holds the store lock (shared is enough). True when moved.
  bool MoveOsdUnlocked(const std::shared_ptr<Pool>& from, const std::shared_ptr<Pool>& to,
                       uint16_t osd_id, uint32_t node_id);
  bool MoveGroupUnlocked(Kind kind, const std::shared_ptr<Pool>& from,
                         const std::shared_ptr<Pool>& to, uint16_t group_id,
                         const GroupMembers& members);
  OrvuErr AddGroupKind(Kind kind, uint16_t group_id, uint16_t pool_id, bool accept_existing);
  uint16_t RmMember(bool (Pool::*rm)(uint16_t), uint16_t id);

  const std::shared_ptr<ClusterMapKV> kv_;
  mutable std::shared_mutex lock_;
  std::map<uint16_t, std::shared_ptr<Pool>> pools_;
  std::atomic<bool> dirty_{false};
  MirrorMapper* const mirror_mapper_;
  ECMapper* const ec_mapper_;
  StandbyMapper* const standby_mapper_;
  OsdMapper* const osd_mapper_;
};
