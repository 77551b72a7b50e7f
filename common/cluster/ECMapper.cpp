/*
 * Keeps the map from group id to erasure-coding group in memory and answers which group a storage
 * target belongs to and in what role. Groups arrive as a whole replacement from parallel lists or
 * as one checked group at a time, and both mark the map changed. Lookups by target end in one
 * linear scan; the Unlocked variants serve callers that already hold the lock, which must not be
 * taken twice by one thread. Adding or removing a single group also updates an attached pool
 * store, while a whole replacement does not.
 */
#include "common/cluster/ECMapper.h"

#include <algorithm>
#include <mutex>

#include "common/cluster/ClusterMapKV.h"
#include "common/cluster/GroupIdGen.h"
#include "common/cluster/OsdMapper.h"
#include "common/cluster/Pool.h"
#include "common/cluster/PoolStore.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/StringTk.h"

namespace {
bool HasMember(const ECGroup& group, uint16_t osd_id) {
  return std::find(group.group_osds.begin(), group.group_osds.end(), osd_id) !=
         group.group_osds.end();
}
}  // namespace

std::string ECGroupToStr(const ECGroup& group) {
  return fmt::format("(mode={}+{} master_osd={} group_osds={})", group.mode_k, group.mode_m,
                     group.master_osd, StringTk::UInt16VecToStr(&group.group_osds));
}

ECMapper::ECMapper(OsdMapper* osd_mapper, std::shared_ptr<ClusterMapKV> kv)
    : kv_(std::move(kv)), osd_mapper_(osd_mapper) {}

// Without a target map MapECGroup cannot succeed, and without a kv holder saving and loading
// return InternalError; replacing from lists and lookups still work.
ECMapper::ECMapper() : ECMapper(nullptr, nullptr) {}

void ECMapper::AttachPoolStore(PoolStore* store) {
  std::unique_lock guard(lock_);
  pool_store_ = store;
}

void ECMapper::AttachNodeStore(const NodeStoreIface* store) {
  std::unique_lock guard(lock_);
  node_store_ = store;
}

void ECMapper::SyncECGroupMapFromLists(const std::list<uint16_t>& ids,
                                       const std::list<ECGroup>& groups) {
  std::list<uint16_t> promoted;
  SyncECGroupMapFromLists(ids, groups, {}, promoted);
}

void ECMapper::SyncECGroupMapFromLists(const std::list<uint16_t>& ids,
                                       const std::list<ECGroup>& groups,
                                       const std::list<uint16_t>& candidates,
                                       std::list<uint16_t>& promoted) {
  // Built and logged before the lock is taken, so readers wait only for the comparison and the
  // swap.
  std::map<uint16_t, ECGroup> fresh;
  auto group = groups.begin();
  for (auto id = ids.begin(); id != ids.end() && group != groups.end(); ++id, ++group) {
    fresh[*id] = *group;
    ORVU_LOG(LogTopic::kGeneral, kLogCtx, "DUMP group_id={} info={}", *id, ECGroupToStr(*group));
  }
  {
    std::unique_lock guard(lock_);
    // Judged against the groups being replaced, under the same lock as the swap.
    if (!candidates.empty()) {
      group = groups.begin();
      for (auto id = ids.begin(); id != ids.end() && group != groups.end(); ++id, ++group) {
        const uint16_t master = group->master_osd;
        if (std::find(candidates.begin(), candidates.end(), master) == candidates.end()) continue;
        auto current = groups_.find(*id);
        // Example: group 7 has master 17 and members 17 and 18; the new lists make 18 its master
        // and 18 is a candidate, so 18 is appended. A group id not known before, a target that is
        // already master and one that was no member are passed over.
        if (current != groups_.end() && current->second.master_osd != master &&
            HasMember(current->second, master)) {
          promoted.push_back(master);
        }
      }
    }
    groups_.swap(fresh);
    changed_ = true;
  }
  // fresh holds the former groups and is freed here, outside the lock.
}

OrvuErr ECMapper::MapECGroup(uint16_t group_id, uint16_t k, uint16_t m, uint16_t master_osd,
                             const std::vector<uint16_t>& osds, bool allow_update,
                             uint16_t* out_group_id) {
  // The target map's lock is never held with this map's: its answers are taken first and
  // reported in their places among the checks below.
  std::vector<bool> known(osds.size(), false);
  if (osd_mapper_) {
    for (size_t i = 0; i < osds.size(); ++i) known[i] = osd_mapper_->HasOsd(osds[i]);
  }

  // The other checks and the store run under one exclusive hold, so two concurrent pushes
  // cannot put one target into two groups.
  std::unique_lock guard(lock_);
  // Id 0 skips this check because it asks for a new group. With allow_update an existing id passes
  // and its entry is overwritten further down.
  if (group_id != 0 && !allow_update && groups_.count(group_id)) return OrvuErr::AlreadyExist;
  if (std::find(osds.begin(), osds.end(), master_osd) == osds.end()) {
    return OrvuErr::InvalidArgument;
  }
  if (static_cast<size_t>(k) + m != osds.size()) return OrvuErr::InvalidArgument;
  if (!osd_mapper_) return OrvuErr::InternalError;
  for (size_t i = 0; i < osds.size(); ++i) {
    if (!known[i]) return OrvuErr::UnknownOsd;
    auto holder = FindByMemberUnlocked(osds[i], false);
    // A member of the group being replaced is no conflict, so an update may keep its targets. For
    // a new group group_id is still 0 here, so a holder with a nonzero id refuses the request.
    if (holder != groups_.end() && holder->first != 0 && holder->first != group_id) {
      return OrvuErr::InUse;
    }
  }

  uint16_t id = group_id;
  if (id == 0) {
    // Id 0 means "no group" to every lookup; a group stored there could never be found.
    id = GenerateID();
    if (id == 0) return OrvuErr::QuantityExceeded;
  }
  // Reached after the last check, so a refused request leaves the caller's variable untouched.
  if (out_group_id) *out_group_id = id;
  groups_[id] = ECGroup{k, m, master_osd, osds};
  // Runs with this map's lock held, so pool store code that called back into this map's locking
  // methods would deadlock.
  if (pool_store_) {
    std::shared_ptr<Pool> pool = pool_store_->GetPoolByOsdId(master_osd);
    if (pool) {
      pool_store_->AddECGroup(id, pool->GetId(), false);
    } else {
      ORVU_LOG(LogTopic::kMirroring, kLogFatal,
               "Master osd of mirror group is not in a pool, group_id={}, master_osd_id={}", id,
               master_osd);
    }
  }
  changed_ = true;
  return OrvuErr::OK;
}

bool ECMapper::UnmapECGroup(uint16_t group_id) {
  std::unique_lock guard(lock_);
  if (groups_.erase(group_id) == 0) return false;
  changed_ = true;
  if (pool_store_) pool_store_->RmECGroup(group_id);
  return true;
}

// An unknown group is logged and the caller is not told. The member list stays as it is, so a new
// master outside it is seen by GetECState but not by the lookups that match members alone.
void ECMapper::switchover(uint16_t group_id, uint16_t new_master) {
  std::unique_lock guard(lock_);
  auto it = groups_.find(group_id);
  if (it == groups_.end()) {
    ORVU_LOG(LogTopic::kStates, kLogErr, "Unknown ec group. group_id={}", group_id);
    return;
  }
  ORVU_LOG(LogTopic::kStates, kLogInfo, "Switching ec group. group_id={}, new_master={} old_master={}",
           group_id, new_master, it->second.master_osd);
  it->second.master_osd = new_master;
  changed_ = true;
}

// Reads groups_ without locking, since MapECGroup calls it under the exclusive lock and locking
// again would deadlock. The id is not reserved: the lock must stay held until the group is stored,
// or two callers could get the same id.
uint16_t ECMapper::GenerateID() const {
  std::list<uint16_t> ids;
  for (const auto& [id, group] : groups_) ids.push_back(id);
  return GroupIdGen::GenerateID(&ids);
}

ECGroup ECMapper::GetECGroup(uint16_t group_id) const {
  std::shared_lock guard(lock_);
  auto it = groups_.find(group_id);
  return it == groups_.end() ? ECGroup{} : it->second;
}

bool ECMapper::HasECGroup(uint16_t group_id) const {
  std::shared_lock guard(lock_);
  return groups_.count(group_id) != 0;
}

ECState ECMapper::GetECState(uint16_t osd_id, uint16_t group_id) const {
  std::shared_lock guard(lock_);
  auto it = groups_.find(group_id);
  if (it == groups_.end()) return ECState::kNone;
  // Tested before membership, because a master that is also in the member list would otherwise be
  // reported as kMember.
  if (it->second.master_osd == osd_id) return ECState::kMaster;
  return HasMember(it->second, osd_id) ? ECState::kMember : ECState::kNone;
}

// Stops at the first match, at a cost of up to groups times members. With members_only a master
// missing from its own list does not match. The iterator is good only while the caller holds the
// lock.
std::map<uint16_t, ECGroup>::const_iterator ECMapper::FindByMemberUnlocked(
    uint16_t osd_id, bool members_only) const {
  for (auto it = groups_.begin(); it != groups_.end(); ++it) {
    if ((!members_only && it->second.master_osd == osd_id) || HasMember(it->second, osd_id)) {
      return it;
    }
  }
  return groups_.end();
}

uint16_t ECMapper::GetECGroupID(uint16_t osd_id, ECState* state) const {
  uint16_t id = 0;
  ECState found = GetECState(osd_id, &id);
  if (state) *state = found;
  return id;
}

bool ECMapper::IsECOsd(uint16_t osd_id) const { return GetECGroupID(osd_id, nullptr) != 0; }

ECState ECMapper::GetECState(uint16_t osd_id, uint16_t* group_id) const {
  std::shared_lock guard(lock_);
  return GetECStateUnlocked(osd_id, group_id);
}

ECState ECMapper::GetECStateUnlocked(uint16_t osd_id, uint16_t* group_id) const {
  auto it = FindByMemberUnlocked(osd_id, false);
  if (group_id) *group_id = it == groups_.end() ? 0 : it->first;
  if (it == groups_.end()) return ECState::kNone;
  // The scan matched on master or member, so a target that is not the master must be a member.
  return it->second.master_osd == osd_id ? ECState::kMaster : ECState::kMember;
}

uint16_t ECMapper::group_id(uint16_t osd_id, bool* is_master) const {
  uint16_t id = 0;
  ECState state = GetECState(osd_id, &id);
  if (is_master) *is_master = state == ECState::kMaster;
  return id;
}

std::vector<uint16_t> ECMapper::GetECGroupOsdIDs(uint16_t osd_id) const {
  std::shared_lock guard(lock_);
  auto it = FindByMemberUnlocked(osd_id, true);
  return it == groups_.end() ? std::vector<uint16_t>{} : it->second.group_osds;
}

std::vector<uint16_t> ECMapper::peer_osd_ids(uint16_t osd_id, bool* is_master) const {
  std::shared_lock guard(lock_);
  return GetPeerOsdIDsUnlocked(osd_id, is_master);
}

std::vector<uint16_t> ECMapper::GetPeerOsdIDsUnlocked(uint16_t osd_id, bool* is_master) const {
  auto it = FindByMemberUnlocked(osd_id, true);
  if (is_master) *is_master = it != groups_.end() && it->second.master_osd == osd_id;
  if (it == groups_.end()) return {};
  std::vector<uint16_t> peers = it->second.group_osds;
  // The find always succeeds, because the scan above matched on the member list. With members_only
  // false it could return end(), and erasing that is undefined. For members 17, 18, 19 and target
  // 18 the result is 17, 19.
  peers.erase(std::find(peers.begin(), peers.end(), osd_id));
  return peers;
}

void ECMapper::GetMappingAsLists(std::list<uint16_t>& ids, std::list<ECGroup>& groups) const {
  std::shared_lock guard(lock_);
  GetMappingAsListsUnlocked(ids, groups);
}

void ECMapper::GetMappingAsListsUnlocked(std::list<uint16_t>& ids,
                                         std::list<ECGroup>& groups) const {
  for (const auto& [id, group] : groups_) {
    ids.push_back(id);
    groups.push_back(group);
  }
}

void ECMapper::GetMappingAsLists(std::list<uint16_t>& ids, std::list<uint16_t>& ks,
                                 std::list<uint16_t>& ms, std::list<uint16_t>& masters,
                                 std::list<std::vector<uint16_t>>& members) const {
  std::shared_lock guard(lock_);
  // One entry goes onto each list per group, so equal positions describe the same group if the
  // lists had equal lengths on entry.
  for (const auto& [id, group] : groups_) {
    ids.push_back(id);
    ks.push_back(group.mode_k);
    ms.push_back(group.mode_m);
    masters.push_back(group.master_osd);
    members.push_back(group.group_osds);
  }
}

void ECMapper::GetECGroupIDs(uint16_t k, uint16_t m, std::vector<uint16_t>* ids) const {
  std::shared_lock guard(lock_);
  for (const auto& [id, group] : groups_) {
    if (group.mode_k == k && group.mode_m == m) ids->push_back(id);
  }
}

// The keys sort as text, so "10,2" comes before "4,2"; the ids under one key are ascending.
void ECMapper::ExportToPatternMap(std::map<std::string, std::vector<uint16_t>>& out) const {
  std::shared_lock guard(lock_);
  out.clear();
  for (const auto& [id, group] : groups_) {
    out[fmt::format("{},{}", group.mode_k, group.mode_m)].push_back(id);
  }
}

bool ECMapper::IsChanged() const {
  std::shared_lock guard(lock_);
  return changed_;
}
