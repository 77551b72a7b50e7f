/*
 * Keeps the standby groups in one ordered map and answers lookups by scanning it, with a second
 * map of the same shape for the snapshot. Changes come in as whole downloads, as single checked
 * requests or from the key-value store, and each sets the changed flag that a successful
 * SaveToETCD clears. Single changes and loads are also passed on to the attached pool store, while
 * downloads are not. Methods named Unlocked, as well as GenerateID and switchover, take no lock
 * themselves, because the shared mutex is not recursive and their callers already hold it.
 */
#include "common/cluster/StandbyMapper.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "common/cluster/ClusterMapKV.h"
#include "common/cluster/GroupIdGen.h"
#include "common/cluster/GroupMapText.h"
#include "common/cluster/OsdMapper.h"
#include "common/cluster/Pool.h"
#include "common/cluster/PoolStore.h"
#include "common/config/Serde.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/StringTk.h"

StandbyMapper::StandbyMapper(OsdMapper* osd_mapper, std::shared_ptr<ClusterMapKV> kv)
    : kv_(std::move(kv)), osd_mapper_(osd_mapper) {}

// The store's constructor takes this map, so the store can only be attached afterwards. Until then
// pool_store_ is null and group changes reach no pool.
void StandbyMapper::AttachPoolStore(PoolStore* store) {
  std::unique_lock guard(lock_);
  pool_store_ = store;
}

// The new map is built before the lock is taken, so readers wait only for the swap. The pool store
// is not told; its pools arrive by their own download.
void StandbyMapper::SyncGroupsFromLists(const std::list<uint16_t>& ids,
                                        const std::list<OsdGroup>& groups) {
  std::map<uint16_t, OsdGroup> fresh;
  auto group = groups.begin();
  for (auto id = ids.begin(); id != ids.end() && group != groups.end(); ++id, ++group) {
    fresh[*id] = *group;
  }
  {
    std::unique_lock guard(lock_);
    groups_.swap(fresh);
    changed_ = true;
  }
  // fresh holds the former groups and is freed here, outside the lock.
}

// Pairs masters with standbys up to the shorter list, then pairs the result with the ids. With ids
// 1, 2, 3, masters 11, 12 and standbys 21, 22, groups 1 and 2 result and id 3 is dropped.
void StandbyMapper::SyncGroupsFromLists(const std::list<uint16_t>& ids,
                                        const std::list<uint16_t>& masters,
                                        const std::list<uint16_t>& standbys) {
  std::list<OsdGroup> groups;
  auto standby = standbys.begin();
  for (auto master = masters.begin(); master != masters.end() && standby != standbys.end();
       ++master, ++standby) {
    groups.push_back(OsdGroup{*master, *standby});
  }
  SyncGroupsFromLists(ids, groups);
}

OrvuErr StandbyMapper::MapStandby(uint16_t group_id, uint16_t master_osd, uint16_t standby_osd,
                                  bool allow_update, uint16_t* out_group_id) {
  // The target map's lock is never held with this map's: its answer is taken first and reported
  // in its place among the checks below.
  OrvuErr member_err = OrvuErr::OK;
  // Equal members skip the lookup, since they are refused with InvalidArgument whatever the target
  // map says. Without a target map every other pair counts as unknown.
  if (master_osd != standby_osd &&
      (!osd_mapper_ || !osd_mapper_->HasOsd(master_osd) || !osd_mapper_->HasOsd(standby_osd))) {
    member_err = OrvuErr::UnknownOsd;
  }

  // The other checks and the store run under one exclusive hold, so two concurrent pushes
  // cannot put one target into two groups.
  std::unique_lock guard(lock_);
  // Id 0 is exempt because it asks for a new group and so cannot collide with an existing one.
  if (group_id != 0 && !allow_update && groups_.count(group_id)) return OrvuErr::AlreadyExist;
  if (master_osd == standby_osd) return OrvuErr::InvalidArgument;
  if (member_err != OrvuErr::OK) return member_err;

  // A master may be free or already in the group being replaced. When group_id is 0, membership in
  // any group refuses the request.
  const uint16_t master_group = GetGroupIDUnlocked(master_osd, nullptr);
  if (master_group != 0 && master_group != group_id) return OrvuErr::InUse;
  const uint16_t standby_group = GetGroupIDUnlocked(standby_osd, nullptr);
  // Suppose group 10 is 11/12. A request for 11/13 passes because 13 is free, and 12/11 passes
  // because both are already in group 10. A request for 13/12 gives InUse: 12 is the group's
  // standby, but its new master 13 is in no group.
  if (standby_group != 0 && (standby_group != group_id || master_group == 0)) {
    return OrvuErr::InUse;
  }

  uint16_t id = group_id;
  if (id == 0) {
    // Id 0 means "no group" to every lookup; a group stored there could never be found.
    id = GenerateID();
    if (id == 0) return OrvuErr::QuantityExceeded;
  }
  // Written only once every check has passed, so a refused request leaves the caller's variable as
  // it was. A given id is echoed back too.
  if (out_group_id) *out_group_id = id;
  groups_[id] = OsdGroup{master_osd, standby_osd};
  RecordInPoolUnlocked(id, master_osd, false, true);
  changed_ = true;
  return OrvuErr::OK;
}

// Runs under this map's lock and takes the store's lock inside, which is the permitted order. The
// result of AddStandby is dropped, so a group that a pool already lists stays there and the
// mapping still succeeds.
void StandbyMapper::RecordInPoolUnlocked(uint16_t group_id, uint16_t master_osd,
                                         bool accept_existing, bool log_no_pool) {
  if (!pool_store_) return;
  std::shared_ptr<Pool> pool = pool_store_->GetPoolByOsdId(master_osd);
  if (pool) {
    pool_store_->AddStandby(group_id, pool->GetId(), accept_existing);
  } else if (log_no_pool) {
    ORVU_LOG(LogTopic::kMirroring, kLogFatal,
             "Master osd of standby group is not in a pool. group_id={}, master_osd_id={}",
             group_id, master_osd);
  }
}

// Collects the ids in use from groups_, so the lock must stay held until the new group is stored.
// Otherwise two callers could be given the same id.
uint16_t StandbyMapper::GenerateID() const {
  std::list<uint16_t> ids;
  for (const auto& [id, group] : groups_) ids.push_back(id);
  return GroupIdGen::GenerateID(&ids);
}

// False means the id was unknown; then neither the changed flag nor the pool store is touched. The
// store call stays under this map's lock, so a concurrent MapStandby of the same id cannot
// interleave with it.
bool StandbyMapper::UnmapStandby(uint16_t group_id) {
  std::unique_lock guard(lock_);
  if (groups_.erase(group_id) == 0) return false;
  changed_ = true;
  if (pool_store_) pool_store_->RmStandby(group_id);
  return true;
}

// Only the roles change, so the group keeps its id and its pool entry. An unknown id is logged and
// changes nothing.
void StandbyMapper::switchover(uint16_t group_id) {
  auto it = groups_.find(group_id);
  if (it == groups_.end()) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Unknown standby group. group_id={}", group_id);
    return;
  }
  ORVU_LOG(LogTopic::kGeneral, kLogWarn,
           "Switching master and slave osd in standby group. group_id={}", group_id);
  std::swap(it->second.master, it->second.slave);
  changed_ = true;
}

// Works on the snapshot alone: neither the groups nor the changed flag are affected. Keys are read
// as decimal here, unlike the hexadecimal keys of the standby map.
void StandbyMapper::SyncSnapshotUnlocked(const std::map<std::string, std::string>& entries) {
  snapshot_.clear();
  for (const auto& [key, value] : entries) {
    OsdGroup group;
    if (!group_text::ParseMembers(value, &group.master, &group.slave)) {
      ORVU_LOG(LogTopic::kGeneral, kLogErr, "Corrupted mirror group mappings snapshot supplied");
    }
    // Reached for a corrupt value as well, so the group's id still appears in the snapshot.
    snapshot_[static_cast<uint16_t>(StringTk::StrToUInt(key))] = group;
  }
}

OrvuErr StandbyMapper::LoadFromETCD() {
  std::unique_lock guard(lock_);
  if (!kv_) return OrvuErr::InternalError;
  std::string value;
  ClusterMapKVStatus status = kv_->Get(kv_->KeyName(ClusterMapKey::kStandbyMap), &value);
  if (!status.ok()) return ClusterMapKVStatusToErr(status.code);
  // A key with an empty value counts as success and leaves the present groups in place.
  if (value.empty()) return OrvuErr::OK;

  std::map<std::string, std::string> entries;
  // The length parameter is an int, so the size is capped before the cast to keep it from turning
  // negative.
  serde::FromBuf(value.data(), static_cast<int>(std::min<size_t>(value.size(), INT32_MAX)),
                 entries);
  // Cleared only after the read has succeeded, so a failed read keeps the former groups.
  groups_.clear();
  for (const auto& [key, text] : entries) {
    const auto id = static_cast<uint16_t>(StringTk::StrHexToUInt(key));
    OsdGroup group;
    if (group_text::ParseMembers(text, &group.master, &group.slave)) {
      groups_[id] = group;
      // A group some pool already lists is accepted as it is.
      RecordInPoolUnlocked(id, group.master, true, false);
    } else {
      ORVU_LOG(LogTopic::kGeneral, kLogErr, "Corrupt standby group mappings supplied");
      // The id stays occupied, so GenerateID still reports it as in use. No pool is told, since
      // there is no valid master to find one by.
      groups_[id] = group;
    }
  }
  changed_ = true;
  return OrvuErr::OK;
}

// The exclusive lock is held across the write, so no change can slip in between collecting the
// groups and clearing the flag. Group 10 with members 17 and 300 is stored as key "A" with value
// "11,12C".
OrvuErr StandbyMapper::SaveToETCD() {
  std::unique_lock guard(lock_);
  if (!kv_) return OrvuErr::InternalError;
  std::map<std::string, std::string> entries;
  for (const auto& [id, group] : groups_) {
    entries[StringTk::UIntToHexStr(id)] = group_text::FormatMembers(group.master, group.slave);
  }
  ClusterMapKVStatus status =
      kv_->Set(kv_->KeyName(ClusterMapKey::kStandbyMap), serde::ToBuf(entries));
  if (!status.ok()) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to save standby group mappings");
    return ClusterMapKVStatusToErr(status.code);
  }
  changed_ = false;
  return OrvuErr::OK;
}

// An empty stored value gives OK and keeps the snapshot already in memory.
OrvuErr StandbyMapper::LoadSnapshotFromETCD(NodeType node_type) {
  std::unique_lock guard(lock_);
  if (node_type != NodeType::kOss || !kv_) return OrvuErr::InternalError;
  std::string value;
  ClusterMapKVStatus status = kv_->Get(kv_->KeyName(ClusterMapKey::kStandbySnapshot), &value);
  if (!status.ok()) return ClusterMapKVStatusToErr(status.code);
  if (!value.empty()) {
    std::map<std::string, std::string> entries;
    serde::FromBuf(value.data(), static_cast<int>(std::min<size_t>(value.size(), INT32_MAX)),
                   entries);
    SyncSnapshotUnlocked(entries);
  }
  return OrvuErr::OK;
}

// Switching happens only in the saved text; groups_ keeps its roles. With switched_ids "10" and
// group 10 as 17/300, the entry becomes key "10" with value "12C,11".
OrvuErr StandbyMapper::SaveSnapshotToETCD(NodeType node_type, const std::string& switched_ids) {
  std::unique_lock guard(lock_);
  if (node_type != NodeType::kOss || !kv_) return OrvuErr::InternalError;
  std::vector<std::string> switched;
  StringTk::explode(switched_ids, ',', &switched);

  std::map<std::string, std::string> entries;
  for (const auto& [id, group] : groups_) {
    const std::string key = StringTk::UIntToStr(id);
    // Ids are compared as text, so a listed "010" does not match group 10. Listed ids that name no
    // group are ignored.
    if (std::find(switched.begin(), switched.end(), key) != switched.end()) {
      entries[key] = group_text::FormatMembers(group.slave, group.master);
      ORVU_LOG(LogTopic::kGeneral, kLogInfo,
               "Switching group: {} into snapshot, new (master/slave): {}/{}", key, group.slave,
               group.master);
    } else {
      entries[key] = group_text::FormatMembers(group.master, group.slave);
      ORVU_LOG(LogTopic::kGeneral, kLogDbg,
               "Save group: {} into snapshot, (master/slave): {}/{}", key, group.master,
               group.slave);
    }
  }
  ClusterMapKVStatus status =
      kv_->Set(kv_->KeyName(ClusterMapKey::kStandbySnapshot), serde::ToBuf(entries));
  if (!status.ok()) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to save mirror group mappings snapshot");
    return ClusterMapKVStatusToErr(status.code);
  }
  // The snapshot in memory follows only after the write succeeded, so a failed save leaves the
  // previous one in place.
  SyncSnapshotUnlocked(entries);
  return OrvuErr::OK;
}

// The map is keyed by group id, so finding a target is a linear scan. Downloads are stored
// unchecked and may put a target into two groups; the lowest group id then wins.
std::map<uint16_t, OsdGroup>::const_iterator StandbyMapper::FindByMemberUnlocked(
    uint16_t osd_id) const {
  for (auto it = groups_.begin(); it != groups_.end(); ++it) {
    if (it->second.master == osd_id || it->second.slave == osd_id) return it;
  }
  return groups_.end();
}

uint16_t StandbyMapper::standby_id(uint16_t osd_id) const { return standby_id(osd_id, nullptr); }

uint16_t StandbyMapper::standby_id(uint16_t osd_id, bool* is_master) const {
  std::shared_lock guard(lock_);
  return GetGroupIDUnlocked(osd_id, is_master);
}

uint16_t StandbyMapper::group_id(uint16_t osd_id, bool* is_master) const {
  return standby_id(osd_id, is_master);
}

uint16_t StandbyMapper::GetStandbyIDUnlocked(uint16_t osd_id, bool* is_master) const {
  return GetGroupIDUnlocked(osd_id, is_master);
}

// The role is written before the return, so a caller gets false, not a stale value, when no group
// holds the target.
uint16_t StandbyMapper::GetGroupIDUnlocked(uint16_t osd_id, bool* is_master) const {
  auto it = FindByMemberUnlocked(osd_id);
  if (is_master) *is_master = it != groups_.end() && it->second.master == osd_id;
  return it == groups_.end() ? 0 : it->first;
}

// For group 10 as 17/300, asking for 17 gives 300 and true, while asking for 300 gives 17 and
// false.
uint16_t StandbyMapper::standby_osd_id(uint16_t osd_id, bool* is_master) const {
  std::shared_lock guard(lock_);
  auto it = FindByMemberUnlocked(osd_id);
  const bool master = it != groups_.end() && it->second.master == osd_id;
  if (is_master) *is_master = master;
  if (it == groups_.end()) return 0;
  return master ? it->second.slave : it->second.master;
}

int StandbyMapper::standby_state(uint16_t osd_id) const {
  std::shared_lock guard(lock_);
  auto it = FindByMemberUnlocked(osd_id);
  if (it == groups_.end()) return kNone;
  return it->second.master == osd_id ? kMaster : kStandby;
}

// Tests the named group only, so for a target listed in two groups it can differ from the overload
// above, which answers from the first.
int StandbyMapper::standby_state(uint16_t osd_id, uint16_t group_id) const {
  std::shared_lock guard(lock_);
  auto it = groups_.find(group_id);
  if (it == groups_.end()) return kNone;
  if (it->second.master == osd_id) return kMaster;
  if (it->second.slave == osd_id) return kStandby;
  return kNone;
}

// Copies the group out under the lock, so the caller's value stays valid after later changes; out
// is untouched when the result is false.
bool StandbyMapper::GetGroup(uint16_t group_id, OsdGroup& out) const {
  std::shared_lock guard(lock_);
  auto it = groups_.find(group_id);
  if (it == groups_.end()) return false;
  out = it->second;
  return true;
}

void StandbyMapper::GetMappingAsLists(std::list<uint16_t>& ids,
                                      std::list<OsdGroup>& groups) const {
  std::shared_lock guard(lock_);
  GetMappingAsListsUnlocked(ids, groups);
}

void StandbyMapper::GetMappingAsListsUnlocked(std::list<uint16_t>& ids,
                                              std::list<OsdGroup>& groups) const {
  for (const auto& [id, group] : groups_) {
    ids.push_back(id);
    groups.push_back(group);
  }
}

void StandbyMapper::GetMappingAsLists(std::list<uint16_t>& ids, std::list<uint16_t>& masters,
                                      std::list<uint16_t>& standbys) const {
  std::shared_lock guard(lock_);
  GetMappingAsListsUnlocked(ids, masters, standbys);
}

namespace {
// Appends one entry to each list per group, so equal positions belong together as long as the
// lists were of equal length before. Shared by the group and snapshot getters, whose callers hold
// the lock.
void SplitInto(const std::map<uint16_t, OsdGroup>& from, std::list<uint16_t>& ids,
               std::list<uint16_t>& masters, std::list<uint16_t>& standbys) {
  for (const auto& [id, group] : from) {
    ids.push_back(id);
    masters.push_back(group.master);
    standbys.push_back(group.slave);
  }
}
}  // namespace

void StandbyMapper::GetMappingAsListsUnlocked(std::list<uint16_t>& ids,
                                              std::list<uint16_t>& masters,
                                              std::list<uint16_t>& standbys) const {
  SplitInto(groups_, ids, masters, standbys);
}

void StandbyMapper::GetSnapshotMappingAsLists(std::list<uint16_t>& ids,
                                              std::list<uint16_t>& masters,
                                              std::list<uint16_t>& standbys) const {
  std::shared_lock guard(lock_);
  GetSnapshotMappingAsListsUnlocked(ids, masters, standbys);
}

void StandbyMapper::GetSnapshotMappingAsListsUnlocked(std::list<uint16_t>& ids,
                                                      std::list<uint16_t>& masters,
                                                      std::list<uint16_t>& standbys) const {
  SplitInto(snapshot_, ids, masters, standbys);
}

// The flag is a plain bool, so even this single read needs the lock.
bool StandbyMapper::IsChanged() const {
  std::shared_lock guard(lock_);
  return changed_;
}
