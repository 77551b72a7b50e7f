/*
 * Keeps pools in a map ordered by id, and finds, fills, moves, loads and saves them. The store
 * lock guards the map, while each pool guards its own contents, so several member changes run
 * under the shared lock; inserting or replacing pools takes it exclusively. Locks are taken store
 * first, then pool, and the mappers are asked before either. Member changes set dirty_, which a
 * successful SaveToETCD clears. Loading and saving pass through pool records, so both must use the
 * same format version.
 */
#include "common/cluster/PoolStore.h"

#include <mutex>

#include "common/cluster/ClusterMapKV.h"
#include "common/cluster/MirrorMapper.h"
#include "common/cluster/OsdMapper.h"
#include "common/cluster/Pool.h"
#include "common/cluster/StandbyMapper.h"
#include "common/net/message/Decoder.h"
#include "common/net/message/Encoder.h"
#include "common/net/message/PoolRecord.h"
#include "common/toolkit/Log.h"

// The pointers may be null. Without kv, loading and saving return InternalError; without
// osd_mapper, node ids are 0; without the mapper of its kind, a group moves without its osds.
PoolStore::PoolStore(MirrorMapper* mirror_mapper, ECMapper* ec_mapper,
                     StandbyMapper* standby_mapper, OsdMapper* osd_mapper,
                     bool without_default_pool, std::shared_ptr<ClusterMapKV> kv)
    : kv_(std::move(kv)),
      mirror_mapper_(mirror_mapper),
      ec_mapper_(ec_mapper),
      standby_mapper_(standby_mapper),
      osd_mapper_(osd_mapper) {
  // New pools draw their members from the default pool only. In a store without one, CreatePool
  // answers InvalidArgument to any requested member until a load or sync brings that pool in.
  if (!without_default_pool) CreatePool(DEFAULT_POOL_ID, DEFAULT_POOL_NAME);
}

PoolStore::~PoolStore() = default;

std::shared_ptr<Pool> PoolStore::GetPool(uint16_t pool_id) const {
  std::shared_lock guard(lock_);
  return GetPoolUnlocked(pool_id);
}

// The caller holds lock_, shared or exclusive. Methods that already hold it must come here rather
// than to GetPool, because locking a shared_mutex twice in one thread is undefined. Gives null for
// an unknown id.
std::shared_ptr<Pool> PoolStore::GetPoolUnlocked(uint16_t pool_id) const {
  auto it = pools_.find(pool_id);
  return it == pools_.end() ? nullptr : it->second;
}

// Walks the pools in ascending id and takes each pool's mutex in turn, so the cost grows with the
// number of pools.
std::shared_ptr<Pool> PoolStore::GetPoolByOsdId(uint16_t osd_id) const {
  std::shared_lock guard(lock_);
  for (const auto& [id, pool] : pools_) {
    if (pool->HasOsd(osd_id)) return pool;
  }
  return nullptr;
}

// The store lock is already released when the id is read; the shared_ptr keeps the pool alive even
// if a sync has just dropped it.
uint16_t PoolStore::GetPoolIdByOsdId(uint16_t osd_id) const {
  std::shared_ptr<Pool> pool = GetPoolByOsdId(osd_id);
  return pool ? pool->GetId() : INVALID_POOL_ID;
}

bool PoolStore::IsPoolExists(uint16_t pool_id) const {
  std::shared_lock guard(lock_);
  return pools_.count(pool_id) != 0;
}

size_t PoolStore::GetSize() const {
  std::shared_lock guard(lock_);
  return pools_.size();
}

// A snapshot of the list, not of the pools: a pool created later is missing from it, but later
// member changes show through the shared pointers.
std::vector<std::shared_ptr<Pool>> PoolStore::GetPoolAsVec() const {
  std::shared_lock guard(lock_);
  std::vector<std::shared_ptr<Pool>> out;
  out.reserve(pools_.size());
  for (const auto& [id, pool] : pools_) out.push_back(pool);
  return out;
}

// With accept_existing, membership in any pool counts as success, not just in the one asked for.
// If osd 7 is in pool 1, adding it to pool 2 returns OK and leaves it in pool 1. The search comes
// before the lookup of pool_id, so an osd already held never yields UnknownPool.
OrvuErr PoolStore::AddOsd(uint16_t osd_id, uint32_t node_id, uint16_t pool_id,
                          bool accept_existing) {
  std::shared_lock guard(lock_);
  for (const auto& [id, pool] : pools_) {
    if (!pool->HasOsd(osd_id)) continue;
    if (accept_existing) return OrvuErr::OK;
    ORVU_LOG(LogTopic::kPool, kLogErr,
             "Requested to add osd to pool store, but osd is already member of a pool. "
             "osd_id={}, pool_id={}",
             osd_id, id);
    return OrvuErr::AlreadyExist;
  }
  std::shared_ptr<Pool> pool = GetPoolUnlocked(pool_id);
  if (!pool) {
    ORVU_LOG(LogTopic::kPool, kLogErr,
             "Request to add a osd to a pool, which doesn't exist. osd_id={}, pool_id={}", osd_id,
             pool_id);
    return OrvuErr::UnknownPool;
  }
  pool->AddOsd(osd_id, node_id);
  dirty_ = true;
  return OrvuErr::OK;
}

// Shared body of AddGroup, AddStandby and AddECGroup. Only sets of the same kind are compared, so
// group 5 can be a mirror group in one pool and a standby group in another. As in AddOsd, an id
// already held is answered before pool_id is looked up.
OrvuErr PoolStore::AddGroupKind(Kind kind, uint16_t group_id, uint16_t pool_id,
                                bool accept_existing) {
  // Exclusive, so that no second add can run between the search through all pools and the insert
  // and leave one group in two pools.
  std::unique_lock guard(lock_);
  for (const auto& [id, pool] : pools_) {
    const bool held = kind == Kind::kMirror    ? pool->HasGroup(group_id)
                      : kind == Kind::kStandby ? pool->HasStandby(group_id)
                                               : pool->HasECGroup(group_id);
    if (!held) continue;
    if (accept_existing) return OrvuErr::OK;
    switch (kind) {
      case Kind::kMirror:
        ORVU_LOG(LogTopic::kPool, kLogInfo,
                 "Requested to add mirror group to pool store, but mirror group is already "
                 "member of a pool. group_id={}, pool_id={}",
                 group_id, id);
        break;
      case Kind::kStandby:
        ORVU_LOG(LogTopic::kPool, kLogErr,
                 "Requested to add standby group to pool store, but standby group is already "
                 "member of a pool. group_id={}, pool_id={}",
                 group_id, id);
        break;
      case Kind::kEC:
        ORVU_LOG(LogTopic::kPool, kLogErr,
                 "Requested to add ec group to pool store, but ec group is already member of a "
                 "pool. ec_group_id={}, pool_id={}",
                 group_id, id);
        break;
    }
    return OrvuErr::AlreadyExist;
  }
  std::shared_ptr<Pool> pool = GetPoolUnlocked(pool_id);
  if (!pool) {
    switch (kind) {
      case Kind::kMirror:
        ORVU_LOG(LogTopic::kPool, kLogErr,
                 "Request to add a mirror group to a pool, which doesn't exist. group_id={}, "
                 "pool_id={}",
                 group_id, pool_id);
        break;
      case Kind::kStandby:
        ORVU_LOG(LogTopic::kPool, kLogErr,
                 "Request to add a standby group to a pool, which doesn't exist. group_id={}, "
                 "pool_id={}",
                 group_id, pool_id);
        break;
      case Kind::kEC:
        ORVU_LOG(LogTopic::kPool, kLogErr,
                 "Request to add a ec group to a pool, which doesn't exist. ec_group_id={}, "
                 "pool_id={}",
                 group_id, pool_id);
        break;
    }
    return OrvuErr::UnknownPool;
  }
  // These calls take the pool mutex themselves, so it must not be held here.
  switch (kind) {
    case Kind::kMirror:
      pool->AddGroup(group_id);
      break;
    case Kind::kStandby:
      pool->AddStandby(group_id);
      break;
    case Kind::kEC:
      pool->AddECGroup(group_id);
      break;
  }
  dirty_ = true;
  return OrvuErr::OK;
}

OrvuErr PoolStore::AddGroup(uint16_t group_id, uint16_t pool_id, bool accept_existing) {
  return AddGroupKind(Kind::kMirror, group_id, pool_id, accept_existing);
}

OrvuErr PoolStore::AddStandby(uint16_t group_id, uint16_t pool_id, bool accept_existing) {
  return AddGroupKind(Kind::kStandby, group_id, pool_id, accept_existing);
}

OrvuErr PoolStore::AddECGroup(uint16_t group_id, uint16_t pool_id, bool accept_existing) {
  return AddGroupKind(Kind::kEC, group_id, pool_id, accept_existing);
}

// Takes a pointer to one of Pool's removal methods, so the four wrappers below share one walk. It
// stops at the first pool that held the id and returns that pool's id. INVALID_POOL_ID means that
// no pool held it, and dirty_ is then left alone.
uint16_t PoolStore::RmMember(bool (Pool::*rm)(uint16_t), uint16_t member_id) {
  std::shared_lock guard(lock_);
  for (const auto& [id, pool] : pools_) {
    if (((*pool).*rm)(member_id)) {
      dirty_ = true;
      return id;
    }
  }
  return INVALID_POOL_ID;
}

uint16_t PoolStore::RmOsd(uint16_t osd_id) { return RmMember(&Pool::RmOsd, osd_id); }
uint16_t PoolStore::RmGroup(uint16_t group_id) { return RmMember(&Pool::RmGroup, group_id); }
uint16_t PoolStore::RmStandby(uint16_t group_id) { return RmMember(&Pool::RmStandby, group_id); }
uint16_t PoolStore::RmECGroup(uint16_t group_id) { return RmMember(&Pool::RmECGroup, group_id); }

// The map does not change, so the lock is only shared; set_description takes the pool mutex for
// the string.
OrvuErr PoolStore::SetPoolDescription(uint16_t pool_id, const std::string& description) {
  std::shared_lock guard(lock_);
  std::shared_ptr<Pool> pool = GetPoolUnlocked(pool_id);
  if (!pool) return OrvuErr::UnknownPool;
  pool->set_description(description);
  return OrvuErr::OK;
}

// Replaces the whole map. Null entries are skipped, and of two pools with the same id the later
// one in the vector wins. The new map is built before locking, so readers wait only for the swap.
void PoolStore::SyncFromVector(const std::vector<std::shared_ptr<Pool>>& pools) {
  std::map<uint16_t, std::shared_ptr<Pool>> fresh;
  for (const auto& pool : pools) {
    if (pool) fresh[pool->GetId()] = pool;
  }
  {
    std::unique_lock guard(lock_);
    pools_.swap(fresh);
  }
  // The former pools are released here, outside the lock (readers may still hold some).
}

// INVALID_POOL_ID as pool_id asks for a generated id. Members that cannot be moved do not undo the
// creation. With groups 3 and 9 requested and only 3 in the default pool, group 3 moves, 9 is
// counted as a failure, and the result is InvalidArgument together with the id of the new,
// existing pool. When no pool was made, the returned id is INVALID_POOL_ID.
std::pair<OrvuErr, uint16_t> PoolStore::CreatePool(uint16_t pool_id,
                                                   const std::string& description,
                                                   const std::set<uint16_t>* osds,
                                                   const std::set<uint16_t>* groups,
                                                   const std::set<uint16_t>* standbys) {
  // The other maps are read before the store lock (they call into the store under their own).
  std::map<uint16_t, GroupMembers> group_members;
  std::map<uint16_t, GroupMembers> standby_members;
  std::map<uint16_t, uint32_t> osd_nodes;
  // A null set asks for no members of that kind. The map keys repeat the requested ids, so the
  // loops under the lock need neither the sets nor the mappers.
  if (groups) {
    for (uint16_t id : *groups) group_members[id] = MembersOf(Kind::kMirror, id);
  }
  if (standbys) {
    for (uint16_t id : *standbys) standby_members[id] = MembersOf(Kind::kStandby, id);
  }
  if (osds) {
    for (uint16_t id : *osds) osd_nodes[id] = NodeOf(id);
  }

  std::unique_lock guard(lock_);
  if (pool_id == INVALID_POOL_ID) {
    pool_id = FindFreeID();
    if (pool_id == INVALID_POOL_ID) {
      ORVU_LOG(LogTopic::kPool, kLogWarn,
               "Failed to generate pool id. Probably all valid id are in use");
      return {OrvuErr::NoSpaceLeft, INVALID_POOL_ID};
    }
    ORVU_LOG(LogTopic::kPool, kLogDbg, "Generated new osd pool. pool_id={}", pool_id);
  }
  if (pools_.count(pool_id)) {
    ORVU_LOG(LogTopic::kPool, kLogWarn,
             "Failed to insert new pool, because a pool with the given id already exists. "
             "pool_id={}",
             pool_id);
    return {OrvuErr::AlreadyExist, INVALID_POOL_ID};
  }
  std::shared_ptr<Pool> pool = MakePool(pool_id, description);
  // Inserted before it is filled; the exclusive lock keeps lookups from finding it until the moves
  // are done.
  pools_.emplace(pool_id, pool);

  uint32_t failures = 0;
  // When the default pool itself is being created, the lookup would return the pool just inserted,
  // so there is no source and every requested member counts as a failure.
  std::shared_ptr<Pool> from = pool_id == DEFAULT_POOL_ID ? nullptr : GetPoolUnlocked(DEFAULT_POOL_ID);
  // Groups go before single osds because a moved group takes its two osds along; the osd loop sees
  // only what the groups left in the default pool.
  for (const auto& [id, members] : group_members) {
    if (from && from->HasGroup(id)) {
      MoveGroupUnlocked(Kind::kMirror, from, pool, id, members);
    } else {
      ORVU_LOG(LogTopic::kPool, kLogWarn,
               "Failed to move mirror group to newly created pool, because mirror group id is "
               "not a member of the default pool. new_pool_id={}, mirror_group_id={}",
               pool_id, id);
      ++failures;
    }
  }
  for (const auto& [id, members] : standby_members) {
    if (from && from->HasStandby(id)) {
      MoveGroupUnlocked(Kind::kStandby, from, pool, id, members);
    } else {
      ORVU_LOG(LogTopic::kPool, kLogWarn,
               "Failed to move standby group to newly created pool, because standby group id is "
               "not a member of the default pool. new_pool_id={}, standby_group_id={}",
               pool_id, id);
      ++failures;
    }
  }
  for (const auto& [id, node_id] : osd_nodes) {
    if (from && from->HasOsd(id)) {
      MoveOsdUnlocked(from, pool, id, node_id);
    } else {
      ORVU_LOG(LogTopic::kPool, kLogWarn,
               "Failed to move osd to newly created pool, because osd id is not a member of the "
               "default pool. new_pool_id={}, osd_id={}",
               pool_id, id);
      ++failures;
    }
  }
  dirty_ = true;
  return {failures == 0 ? OrvuErr::OK : OrvuErr::InvalidArgument, pool_id};
}

// Calls into the mapper, so it belongs before lock_ is taken. The result is handed to the osd
// layers of the pool that receives the osd.
uint32_t PoolStore::NodeOf(uint16_t osd_id) const {
  return osd_mapper_ ? osd_mapper_->GetNodeID(osd_id) : 0;
}

// Collects everything MoveGroupUnlocked needs to know about a group's two osds, so that no mapper
// is called under the store lock. For an erasure-coding group, or without the mapper of its kind,
// first and second keep their initial values.
PoolStore::GroupMembers PoolStore::MembersOf(Kind kind, uint16_t group_id) const {
  GroupMembers out;
  if (kind == Kind::kMirror && mirror_mapper_) {
    OsdGroup group = mirror_mapper_->GetGroup(group_id);
    out.first = group.master;
    out.second = group.slave;
  } else if (kind == Kind::kStandby && standby_mapper_) {
    OsdGroup group;
    if (standby_mapper_->GetGroup(group_id, group)) {
      out.first = group.master;
      out.second = group.slave;
    }
  }
  out.first_node = NodeOf(out.first);
  out.second_node = NodeOf(out.second);
  return out;
}

// UnknownPool when either pool is missing, InvalidArgument when both ids name the same pool,
// UnknownOsd when the osd is not in from_pool. The node id is fetched first, ahead of the lock.
OrvuErr PoolStore::MoveOsd(uint16_t from_pool, uint16_t to_pool, uint16_t osd_id) {
  const uint32_t node_id = NodeOf(osd_id);
  std::shared_lock guard(lock_);
  std::shared_ptr<Pool> from = GetPoolUnlocked(from_pool);
  std::shared_ptr<Pool> to = GetPoolUnlocked(to_pool);
  if (!from || !to) return OrvuErr::UnknownPool;
  if (from == to) return OrvuErr::InvalidArgument;
  return MoveOsdUnlocked(from, to, osd_id, node_id) ? OrvuErr::OK : OrvuErr::UnknownOsd;
}

// UnknownOsd covers two outcomes: the group was not in from_pool and nothing changed, or the group
// moved but at least one of its osds was not there to follow. A caller cannot take this error to
// mean that both pools are unchanged.
OrvuErr PoolStore::MoveGroup(uint16_t from_pool, uint16_t to_pool, uint16_t group_id) {
  const GroupMembers members = MembersOf(Kind::kMirror, group_id);
  std::shared_lock guard(lock_);
  std::shared_ptr<Pool> from = GetPoolUnlocked(from_pool);
  std::shared_ptr<Pool> to = GetPoolUnlocked(to_pool);
  if (!from || !to) return OrvuErr::UnknownPool;
  if (from == to) return OrvuErr::InvalidArgument;
  return MoveGroupUnlocked(Kind::kMirror, from, to, group_id, members) ? OrvuErr::OK
                                                                       : OrvuErr::UnknownOsd;
}

// Same steps and same meaning of the results as MoveGroup, with the osds taken from the standby
// mapper.
OrvuErr PoolStore::MoveStandby(uint16_t from_pool, uint16_t to_pool, uint16_t group_id) {
  const GroupMembers members = MembersOf(Kind::kStandby, group_id);
  std::shared_lock guard(lock_);
  std::shared_ptr<Pool> from = GetPoolUnlocked(from_pool);
  std::shared_ptr<Pool> to = GetPoolUnlocked(to_pool);
  if (!from || !to) return OrvuErr::UnknownPool;
  if (from == to) return OrvuErr::InvalidArgument;
  return MoveGroupUnlocked(Kind::kStandby, from, to, group_id, members) ? OrvuErr::OK
                                                                        : OrvuErr::UnknownOsd;
}

// Unlocked refers to the store lock, which the caller holds. The pool mutexes must be free, since
// RmOsd and AddOsd each take one. The removal comes first and decides: an osd that was not in the
// old pool is not added to the new one.
bool PoolStore::MoveOsdUnlocked(const std::shared_ptr<Pool>& from, const std::shared_ptr<Pool>& to,
                                uint16_t osd_id, uint32_t node_id) {
  // A pool onto itself would only shuffle its layers.
  if (from == to) return false;
  if (!from->RmOsd(osd_id)) {
    ORVU_LOG(LogTopic::kPool, kLogWarn,
             "Failed to move osd from one pool to another. Osd does not exist in old pool. "
             "osd_pool_id={}, new_pool_id={}, osd_id={}",
             from->GetId(), to->GetId(), osd_id);
    return false;
  }
  to->AddOsd(osd_id, node_id);
  dirty_ = true;
  return true;
}

// Moves a group and then its two osds. The caller holds the store lock but neither pool mutex.
// Each kind other than kMirror is handled as standby, so kEC must not be passed. False is returned
// both when the group was not found and when an osd could not follow; in the second case the group
// stays in the new pool.
bool PoolStore::MoveGroupUnlocked(Kind kind, const std::shared_ptr<Pool>& from,
                                  const std::shared_ptr<Pool>& to, uint16_t group_id,
                                  const GroupMembers& members) {
  const bool mirror = kind == Kind::kMirror;
  // Has to come before the locks: with one pool on both sides, scoped_lock would be given the same
  // mutex twice.
  if (from == to) return false;
  // Both pools are locked at once, so neither shows a half-moved group. scoped_lock avoids
  // deadlock when another thread moves a group the opposite way, from pool 2 to 1 while this one
  // goes from 1 to 2. From here on only the Unlocked methods may be used, as std::mutex cannot be
  // taken again by its holder.
  std::scoped_lock pools(from->mutex(), to->mutex());
  const bool removed = mirror ? from->removeMirrorGroupUnlocked(group_id)
                              : from->removeStandbyGroupUnlocked(group_id);
  if (!removed) {
    if (mirror) {
      // GetId takes no lock and can be called here; description() would wait for a mutex this
      // thread already holds.
      ORVU_LOG(LogTopic::kPool, kLogWarn,
               "Failed to move mirror group from one pool to another, because mirror group "
               "doesn't exist in old pool. osd_pool_id={}, new_pool_id={}, group_id={}",
               from->GetId(), to->GetId(), group_id);
    } else {
      ORVU_LOG(LogTopic::kPool, kLogWarn,
               "Failed to move standby group from one pool to another, because standby group "
               "doesn't exist in old pool. old_pool_id={}, new_pool_id={}, group_id={}",
               from->GetId(), to->GetId(), group_id);
    }
    return false;
  }
  if (mirror) {
    to->addMirrorGroupUnlocked(group_id);
  } else {
    to->addStandbyGroupUnlocked(group_id);
  }
  dirty_ = true;
  // Without the mapper the osds of the group are unknown, so moving the group alone counts as
  // success.
  if (mirror ? !mirror_mapper_ : !standby_mapper_) return true;

  bool both = true;
  // Each osd is tried on its own. If the first is in the old pool and the second is not, the first
  // still moves, both becomes false and the call ends in a warning. An osd is added to the new
  // pool only after its removal succeeded, so one that sits in a third pool is not duplicated.
  for (auto [osd_id, node_id] : {std::pair{members.first, members.first_node},
                                 std::pair{members.second, members.second_node}}) {
    if (from->removeOsdUnlocked(osd_id)) {
      to->addOsdUnlocked(osd_id, node_id);
    } else {
      both = false;
    }
  }
  if (both) return true;
  if (mirror) {
    ORVU_LOG(LogTopic::kPool, kLogWarn,
             "Failed to move osds of mirror group from one pool to another, because at least one "
             "osd doesn't exist in old pool. osd_pool_id={}, new_pool_id={}, mirror_group_id={}, "
             "master_osd_id={}, slave_osd_id={}",
             from->GetId(), to->GetId(), group_id, members.first, members.second);
  } else {
    ORVU_LOG(LogTopic::kPool, kLogWarn,
             "Could not move osds of standby group from one pool to another, because at least "
             "one osd doesn't exist in old pool. old_pool_id={}, new_pool_id={}, group_id={}, "
             "master_osd_id={}, slave_osd_id={}",
             from->GetId(), to->GetId(), group_id, members.first, members.second);
  }
  return false;
}

std::shared_ptr<Pool> PoolStore::MakePool(uint16_t pool_id, const std::string& description) const {
  return std::make_shared<Pool>(pool_id, description);
}

// A blank pool for Decode to read into; id 0 only stands until the record supplies the real one.
std::shared_ptr<Pool> PoolStore::MakePool() const { return std::make_shared<Pool>(0, ""); }

// Smallest unused id from 1 upwards, or INVALID_POOL_ID when none is left. The caller holds lock_
// and keeps it until the id is in the map, otherwise two creations could be given the same one.
uint16_t PoolStore::FindFreeID() const {
  // 0xFFFF is never given out.
  uint32_t candidate = 1;
  // A pool with id 0 is left out of the count, because numbering starts at 1.
  const size_t numbered = pools_.size() - pools_.count(0);
  // The keys are distinct and ordered, so n ids from 1 upwards whose largest is n leave no gap.
  // With 0, 1, 2 and 3 taken, numbered is 3, the last key is 3, and the answer is 4.
  if (numbered != 0 && pools_.rbegin()->first == numbered) {
    // Ids 1 to n all taken: no walk needed.
    candidate = static_cast<uint32_t>(numbered) + 1;
  } else {
    // Stops at the first gap. With 1, 2 and 4 taken, the candidate goes from 1 to 2 to 3, the next
    // key is 4, and 3 is returned.
    for (auto it = pools_.lower_bound(1); it != pools_.end() && it->first == candidate; ++it) {
      ++candidate;
    }
  }
  // The candidate has 32 bits, so stepping past the largest 16-bit id gives 65536 rather than
  // wrapping to 0, and the range check catches it.
  return candidate < MAX_POOL_ID ? static_cast<uint16_t>(candidate) : INVALID_POOL_ID;
}

// The caller holds lock_ exclusively. The old pools are dropped before the first record is read,
// and pools read ahead of a damaged record stay in the map, so the caller has to look at
// dec.Good() afterwards. If an id occurs twice, the later record replaces the earlier.
void PoolStore::Decode(Decoder& dec, int format_version) {
  uint64_t count = 0;
  dec % count;
  pools_.clear();
  // Every record takes bytes, so a forged count ends at the first record that is not there.
  for (uint64_t i = 0; i < count && dec.Good(); ++i) {
    std::shared_ptr<Pool> pool = MakePool();
    if (!pool->InitFromDesBuf(dec, format_version)) break;
    pools_[pool->GetId()] = std::move(pool);
  }
}

OrvuErr PoolStore::LoadFromETCD(int format_version) {
  std::unique_lock guard(lock_);
  if (!kv_) return OrvuErr::InternalError;
  const std::string key = kv_->KeyName(ClusterMapKey::kPools);
  std::string value;
  ClusterMapKVStatus status = kv_->Get(key, &value);
  // Moves a value stored under the former key to the current one. The former key is removed only
  // after the new one was written, so a failed write loses nothing and the next load tries again.
  // Such a failure does not stop this load either, since status still holds the result of the
  // read.
  if (status.code == ClusterMapKVStatus::kKeyNotFound) {
    const std::string former_key = kv_->KeyName(ClusterMapKey::kFormerPools);
    value.clear();
    status = kv_->Get(former_key, &value);
    if (status.ok() && kv_->Set(key, value).ok()) kv_->Remove(former_key);
  }
  if (!status.ok()) return ClusterMapKVStatusToErr(status.code);
  // Nothing stored is not an error; the pools already in the map, such as the default pool, stay.
  if (value.empty()) return OrvuErr::OK;

  Decoder dec(value.data(), value.size());
  Decode(dec, format_version);
  if (!dec.Good()) {
    ORVU_LOG(LogTopic::kPool, kLogErr, "Failed to decode pool mappings");
    return OrvuErr::InternalError;
  }
  return OrvuErr::OK;
}

// The shared lock lets member changes go on during the save. Each pool is copied under its own
// mutex, so a record is consistent in itself, while two records may come from slightly different
// moments.
OrvuErr PoolStore::SaveToETCD() {
  std::shared_lock guard(lock_);
  if (!kv_) return OrvuErr::InternalError;
  // One snapshot of each pool serves both the measuring and the writing pass.
  std::vector<PoolRecord> records;
  records.reserve(pools_.size());
  for (const auto& [id, pool] : pools_) records.push_back(pool->ToRecord());

  auto write = [&records](Encoder& enc) {
    enc % static_cast<uint64_t>(records.size());
    for (const PoolRecord& rec : records) PoolRecordCodec(kFormatVersion > 5, rec, enc);
  };
  // The first pass, into an encoder without a buffer, only finds the length; the second writes
  // into a string of exactly that size. Encoding live pools twice could give two different lengths
  // if a member were added in between.
  Encoder measure;
  write(measure);
  std::string bytes(measure.position(), '\0');
  Encoder enc(bytes.data(), static_cast<uint32_t>(bytes.size()));
  write(enc);
  // Catches a write past the end as well as a second pass shorter than the first; in either case
  // the stored value is left as it was.
  if (!enc.Ok() || enc.position() != bytes.size()) {
    ORVU_LOG(LogTopic::kPool, kLogErr, "Failed to encode pool mappings");
    return OrvuErr::InternalError;
  }

  ClusterMapKVStatus status = kv_->Set(kv_->KeyName(ClusterMapKey::kPools), bytes);
  if (!status.ok()) {
    ORVU_LOG(LogTopic::kPool, kLogErr, "Failed to save pool mappings");
    return ClusterMapKVStatusToErr(status.code);
  }
  // Reached only after the store accepted the value, so a failed save leaves dirty_ as it was.
  dirty_ = false;
  return OrvuErr::OK;
}
