/*
 * Holds the mirror groups as a map from group id to master and slave, guarded by one shared lock
 * that lookups take shared and changes take exclusively. A full list is built into a new map
 * before locking and then swapped in, while MapGroup, UnmapGroup and switchover change one group
 * in place. Groups that come or go are also passed on to the attached capacity layers and pool
 * store under the same lock. Methods ending in Unlocked, and GenerateID, rely on the caller to
 * hold the lock.
 */
#include "common/cluster/MirrorMapper.h"

#include <mutex>

#include "common/cluster/AttachedStores.h"
#include "common/cluster/CapacityPoolType.h"
#include "common/cluster/GroupIdGen.h"
#include "common/cluster/GroupMapText.h"
#include "common/cluster/NodeCapacityPools.h"
#include "common/cluster/OsdMapper.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/StringTk.h"

// The mapper is a plain pointer that is not owned, so it must outlive this object. Its presence
// decides what the ids mean to CheckMembers: storage targets with a mapper, nodes without.
MirrorMapper::MirrorMapper(OsdMapper* osd_mapper, std::shared_ptr<ClusterMapKV> etcd_client)
    : etcd_client_(std::move(etcd_client)), osd_mapper_(osd_mapper) {}

MirrorMapper::MirrorMapper(std::shared_ptr<ClusterMapKV> etcd_client)
    : MirrorMapper(nullptr, std::move(etcd_client)) {}

// Stores the pointer without taking ownership. Groups already in the map are not entered into the
// layers here; only later changes reach them.
void MirrorMapper::AttachMdsCapacityLayers(NodeCapacityPools* layers) {
  std::unique_lock guard(lock_);
  capacity_layers_ = layers;
}

void MirrorMapper::AttachPoolStore(PoolStoreIface* store) {
  std::unique_lock guard(lock_);
  pool_store_ = store;
}

void MirrorMapper::AttachNodeStore(const NodeStoreIface* store) {
  std::unique_lock guard(lock_);
  node_store_ = store;
}

namespace {

// Stops at the shorter list: masters 1, 2, 3 with slaves 4, 5 give two groups. If three ids came
// with them, BuildGroups then logs the difference in length.
std::list<OsdGroup> ZipGroups(const std::list<uint16_t>& masters, const std::list<uint16_t>& slaves) {
  std::list<OsdGroup> groups;
  auto slave = slaves.begin();
  for (auto master = masters.begin(); master != masters.end() && slave != slaves.end(); ++master, ++slave) {
    groups.push_back(OsdGroup{*master, *slave});
  }
  return groups;
}

}  // namespace

// Touches no member data, so it needs no lock and can do the allocating work before one is taken.
// A repeated id keeps its last group.
MirrorMapper::GroupsUpdate MirrorMapper::BuildGroups(const std::list<uint16_t>& ids,
                                                     const std::list<OsdGroup>& groups,
                                                     uint32_t local_node_id) {
  if (ids.size() != groups.size()) {
    ORVU_LOG(LogTopic::kMirroring, kLogErr,
             "Mirror group lists differ in length, extra entries ignored. ids={}, groups={}",
             ids.size(), groups.size());
  }
  GroupsUpdate update;
  auto group = groups.begin();
  for (auto id = ids.begin(); id != ids.end() && group != groups.end(); ++id, ++group) {
    update.groups[*id] = *group;
    // Remembers the group that holds the local node; if several do, the last one in the list
    // counts. 0 remains when none does.
    if (group->master == local_node_id || group->slave == local_node_id) update.local_candidate = *id;
  }
  return update;
}

// A member counts as promoted when it is a candidate, is master in the incoming list and is still
// slave of the same group here. If group 5 is stored as master 1, slave 2 and arrives as master 2,
// slave 1, candidate 2 is appended. Groups not yet stored add nothing. It must run before the new
// groups are installed, since afterwards the old roles are gone.
void MirrorMapper::AppendPromotedUnlocked(const std::list<uint16_t>& ids, const std::list<OsdGroup>& groups,
                                          const std::list<uint16_t>* candidates,
                                          std::list<uint16_t>& promoted) const {
  if (!candidates || candidates->empty()) return;
  auto id = ids.begin();
  for (auto group = groups.begin(); id != ids.end() && group != groups.end(); ++id, ++group) {
    bool candidate = false;
    for (uint16_t c : *candidates) candidate = candidate || c == group->master;
    if (!candidate) continue;
    auto current = groups_.find(*id);
    if (current != groups_.end() && current->second.slave == group->master) promoted.push_back(group->master);
  }
}

void MirrorMapper::InstallGroupsUnlocked(GroupsUpdate& update) {
  // After the swap, update.groups holds the former map, which the loop below compares with the new
  // one. Going from groups 1, 2, 3 to 1, 3 removes only 2 from the layers and the pool store.
  groups_.swap(update.groups);
  // Otherwise a dissolved group stays choosable until the next capacity download.
  for (const auto& [id, group] : update.groups) {
    if (groups_.count(id)) continue;
    if (capacity_layers_) capacity_layers_->remove(id);
    if (pool_store_) pool_store_->RmGroup(id);
  }
  changed_ = true;
  if (update.local_candidate != 0) local_group_id_ = update.local_candidate;
}

void MirrorMapper::SyncGroupsFromLists(const std::list<uint16_t>& ids,
                                       const std::list<OsdGroup>& groups, uint32_t local_node_id,
                                       const std::list<uint16_t>* candidates,
                                       std::list<uint16_t>& promoted) {
  // Building the map before locking keeps readers waiting only for the comparison and the swap.
  GroupsUpdate update = BuildGroups(ids, groups, local_node_id);
  {
    std::unique_lock guard(lock_);
    // Judged against the groups being replaced, under the same lock as the swap.
    AppendPromotedUnlocked(ids, groups, candidates, promoted);
    InstallGroupsUnlocked(update);
  }
  // update holds the former groups and is freed here, outside the lock.
}

void MirrorMapper::SyncGroupsFromLists(const std::list<uint16_t>& ids,
                                       const std::list<uint16_t>& masters,
                                       const std::list<uint16_t>& slaves, uint32_t local_node_id,
                                       const std::list<uint16_t>* candidates,
                                       std::list<uint16_t>& promoted) {
  SyncGroupsFromLists(ids, ZipGroups(masters, slaves), local_node_id, candidates, promoted);
}

// Does the preparing half of SyncGroupsFromLists and changes nothing in this object. The result
// takes effect only through InstallGroupsUnlocked, which needs the exclusive lock. The promoted
// members are judged against the groups stored at the time of this call.
MirrorMapper::GroupsUpdate MirrorMapper::PrepareGroupsFromLists(const std::list<uint16_t>& ids,
                                                                const std::list<uint16_t>& masters,
                                                                const std::list<uint16_t>& slaves,
                                                                uint32_t local_node_id,
                                                                const std::list<uint16_t>* candidates,
                                                                std::list<uint16_t>& promoted) const {
  const std::list<OsdGroup> groups = ZipGroups(masters, slaves);
  GroupsUpdate update = BuildGroups(ids, groups, local_node_id);
  // Without candidates nobody can be promoted, so the lock is not taken at all.
  if (candidates && !candidates->empty()) {
    std::shared_lock guard(lock_);
    AppendPromotedUnlocked(ids, groups, candidates, promoted);
  }
  return update;
}

// Copies the registry pointer under the lock and releases it before asking, so no foreign lock is
// taken while this one is held. The mapper takes precedence over the registry; with neither
// attached, every pair passes unchecked.
OrvuErr MirrorMapper::CheckMembers(uint16_t master, uint16_t slave) const {
  const NodeStoreIface* node_store;
  {
    std::shared_lock guard(lock_);
    node_store = node_store_;
  }
  if (osd_mapper_) {
    if (!osd_mapper_->HasOsd(master) || !osd_mapper_->HasOsd(slave)) return OrvuErr::UnknownOsd;
  } else if (node_store) {
    if (!node_store->HasNode(master) || !node_store->HasNode(slave)) return OrvuErr::UknownNode;
  }
  return OrvuErr::OK;
}

// The order of the checks decides which error is reported: a taken group id without allow_update
// gives AlreadyExist even if master and slave are equal. A call that fails any check leaves the
// map, the attached stores and out_group_id unchanged.
OrvuErr MirrorMapper::MapGroup(uint16_t group_id, uint16_t master, uint16_t slave,
                               uint32_t local_node_id, bool allow_update,
                               uint16_t* out_group_id) {
  // The member check takes the storage-target map's or the registry's lock, which this map never
  // holds its own lock across; its result is reported in its place among the checks below.
  const OrvuErr member_err = master == slave ? OrvuErr::OK : CheckMembers(master, slave);

  // All other checks and the store run under one exclusive hold, so two concurrent changes
  // cannot both pass the checks.
  std::unique_lock guard(lock_);
  if (group_id != 0 && !allow_update && groups_.count(group_id)) return OrvuErr::AlreadyExist;
  if (master == slave) return OrvuErr::InvalidArgument;
  if (member_err != OrvuErr::OK) return member_err;

  // Being in the group under update is allowed for the master. With group_id 0, membership in any
  // group leads to InUse.
  const uint16_t master_group = GetGroupIDUnlocked(master, nullptr);
  if (master_group != 0 && master_group != group_id) return OrvuErr::InUse;
  const uint16_t slave_group = GetGroupIDUnlocked(slave, nullptr);
  // A slave already in this group is accepted only if the master is in it too. With allow_update
  // and group 7 holding master 1 and slave 2, the pair 2, 1 exchanges the roles and 1, 3 replaces
  // the slave, but 3, 2 is refused because 3 is in no group.
  if (slave_group != 0 && (slave_group != group_id || master_group == 0)) return OrvuErr::InUse;

  uint16_t id = group_id;
  if (id == 0) {
    // Id 0 means "no group" to every lookup; a group stored there could never be found.
    id = GenerateID();
    // Leaves before anything is stored, so a full id range does not disturb the existing groups.
    if (id == 0) return OrvuErr::QuantityExceeded;
  }
  if (out_group_id) *out_group_id = id;
  groups_[id] = OsdGroup{master, slave};

  // Entering the group under the same lock as the map entry mirrors the removal in UnmapGroup, so
  // the two cannot interleave.
  if (capacity_layers_) capacity_layers_->AddIfNotExists(id, CapacityPoolType::kLow);
  if (pool_store_) {
    // The group follows its master's pool; the slave's pool is not consulted. Without a pool the
    // group stays mapped, the case is logged and the call still returns OK.
    uint16_t pool_id = pool_store_->GetPoolIdByOsdId(master);
    if (pool_id != 0) {
      pool_store_->AddGroup(id, pool_id, false);
    } else {
      ORVU_LOG(LogTopic::kMirroring, kLogFatal,
               "Master osd of mirror group is not in a pool, group_id={}, master_osd_id={}", id,
               master);
    }
  }
  if (local_node_id == master || local_node_id == slave) local_group_id_ = id;
  changed_ = true;
  return OrvuErr::OK;
}

// An unknown group returns false with nothing changed, and changed_ is not set. Otherwise the map,
// the capacity layers and the pool store lose the group in one exclusive hold.
bool MirrorMapper::UnmapGroup(uint16_t group_id, uint32_t local_node_id) {
  std::unique_lock guard(lock_);
  auto it = groups_.find(group_id);
  if (it == groups_.end()) return false;
  // Must come before the erase, which invalidates the iterator. The local group id is cleared only
  // when the local node belongs to the group being removed.
  if (local_group_id_ != 0 &&
      (it->second.master == local_node_id || it->second.slave == local_node_id)) {
    local_group_id_ = 0;
  }
  groups_.erase(it);
  changed_ = true;
  if (capacity_layers_) capacity_layers_->remove(group_id);
  if (pool_store_) pool_store_->RmGroup(group_id);
  return true;
}

// Exchanges the two roles in place. The group id and its members stay the same, so the local group
// id, the layers and the pool store need no update. An unknown group is only logged.
void MirrorMapper::switchover(uint16_t group_id) {
  std::unique_lock guard(lock_);
  auto it = groups_.find(group_id);
  if (it == groups_.end()) {
    ORVU_LOG(LogTopic::kStates, kLogErr, "Unknown mirror group. group_id={}", group_id);
    return;
  }
  OsdGroup& group = it->second;
  // Logged before the exchange, which is why the present slave is printed as the new master.
  ORVU_LOG(LogTopic::kStates, kLogWarn,
           "Switching mirror group. group_id={}, new_master={}, new_slave={}", group_id,
           group.slave, group.master);
  std::swap(group.master, group.slave);
  changed_ = true;
}

// Takes no lock because MapGroup calls it while holding the exclusive one; locking again here
// would block on itself. Groups 1, 2 and 9 give 10.
uint16_t MirrorMapper::GenerateID() const {
  std::list<uint16_t> ids;
  for (const auto& [id, group] : groups_) ids.push_back(id);
  return GroupIdGen::GenerateID(&ids);
}

// Replaces the whole snapshot and leaves the live groups alone. The caller must hold the lock
// exclusively, since readers of snapshot_ hold it shared.
void MirrorMapper::SyncSnapshotUnlocked(const std::map<std::string, std::string>& entries) {
  snapshot_.clear();
  for (const auto& [key, value] : entries) {
    OsdGroup group;
    // A value with fewer than two ids is logged, yet its key is still entered, with 0 for both
    // members.
    if (!group_text::ParseMembers(value, &group.master, &group.slave)) {
      ORVU_LOG(LogTopic::kGeneral, kLogErr, "Corrupted mirror group mappings snapshot supplied");
    }
    snapshot_[static_cast<uint16_t>(StringTk::StrToUInt(key))] = group;
  }
}

// Appends to the three lists without clearing them. Entries at the same position belong to one
// group.
void MirrorMapper::GetSnapshotMappingAsLists(std::list<uint16_t>& ids,
                                             std::list<uint16_t>& masters,
                                             std::list<uint16_t>& slaves) const {
  std::shared_lock guard(lock_);
  GetSnapshotMappingAsListsUnlocked(ids, masters, slaves);
}

void MirrorMapper::GetSnapshotMappingAsListsUnlocked(std::list<uint16_t>& ids,
                                                     std::list<uint16_t>& masters,
                                                     std::list<uint16_t>& slaves) const {
  for (const auto& [id, group] : snapshot_) {
    ids.push_back(id);
    masters.push_back(group.master);
    slaves.push_back(group.slave);
  }
}

// Returns a copy, so the result stays usable after the lock is released. An unknown id gives a
// default OsdGroup; HasGroup tells whether the id exists.
OsdGroup MirrorMapper::GetGroup(uint16_t group_id) const {
  std::shared_lock guard(lock_);
  auto it = groups_.find(group_id);
  return it == groups_.end() ? OsdGroup{} : it->second;
}

bool MirrorMapper::HasGroup(uint16_t group_id) const {
  std::shared_lock guard(lock_);
  return groups_.count(group_id) != 0;
}

// Looks only at the named group: a member of some other group is reported as kNotMirrored, just as
// for an unknown group.
int MirrorMapper::peer_state(uint16_t id, uint16_t group_id) const {
  std::shared_lock guard(lock_);
  auto it = groups_.find(group_id);
  if (it == groups_.end()) return kNotMirrored;
  if (it->second.master == id) return kMaster;
  if (it->second.slave == id) return kSlave;
  return kNotMirrored;
}

uint16_t MirrorMapper::GetLocalGroupID() const {
  std::shared_lock guard(lock_);
  return local_group_id_;
}

// The map is keyed by group id, so finding a member means walking it, at a cost that grows with
// the number of groups. The iterator is valid only while the caller keeps the lock.
std::map<uint16_t, OsdGroup>::const_iterator MirrorMapper::FindByMemberUnlocked(
    uint16_t id) const {
  for (auto it = groups_.begin(); it != groups_.end(); ++it) {
    if (it->second.master == id || it->second.slave == id) return it;
  }
  return groups_.end();
}

uint16_t MirrorMapper::group_id(uint16_t id) const {
  return group_id(id, nullptr);
}

uint16_t MirrorMapper::group_id(uint16_t id, bool* is_master) const {
  std::shared_lock guard(lock_);
  return GetGroupIDUnlocked(id, is_master);
}

uint16_t MirrorMapper::GetGroupIDUnlocked(uint16_t id, bool* is_master) const {
  auto it = FindByMemberUnlocked(id);
  // Written in either case, so a member without a group yields false and the caller need not
  // preset the flag.
  if (is_master) *is_master = it != groups_.end() && it->second.master == id;
  return it == groups_.end() ? 0 : it->first;
}

uint16_t MirrorMapper::peer_osd_id(uint16_t id, bool* is_master) const {
  std::shared_lock guard(lock_);
  return GetPeerOsdUnlocked(id, is_master);
}

// Returns 0 for a member without a group. In a group of master 1 and slave 2, asking for 2 returns
// 1 and sets is_master to false.
uint16_t MirrorMapper::GetPeerOsdUnlocked(uint16_t id, bool* is_master) const {
  auto it = FindByMemberUnlocked(id);
  if (it == groups_.end()) {
    if (is_master) *is_master = false;
    return 0;
  }
  bool master = it->second.master == id;
  if (is_master) *is_master = master;
  return master ? it->second.slave : it->second.master;
}

int MirrorMapper::peer_state(uint16_t id) const {
  // The cast names the overload that takes a peer pointer, as opposed to the one that takes a
  // group id.
  return peer_state(id, static_cast<uint16_t*>(nullptr));
}

// Reads role and peer under a single lock, so they belong together even if a switchover runs at
// the same time. For a member without a group, peer is left as it was.
int MirrorMapper::peer_state(uint16_t id, uint16_t* peer) const {
  std::shared_lock guard(lock_);
  auto it = FindByMemberUnlocked(id);
  if (it == groups_.end()) return kNotMirrored;
  bool master = it->second.master == id;
  if (peer) *peer = master ? it->second.slave : it->second.master;
  return master ? kMaster : kSlave;
}

void MirrorMapper::GetMappingAsLists(std::list<uint16_t>& ids,
                                     std::list<OsdGroup>& groups) const {
  std::shared_lock guard(lock_);
  GetMappingAsListsUnlocked(ids, groups);
}

// Appends in ascending group id, the order of the map. Callers already holding the lock use this
// form, as the locking one would take it a second time.
void MirrorMapper::GetMappingAsListsUnlocked(std::list<uint16_t>& ids,
                                             std::list<OsdGroup>& groups) const {
  for (const auto& [id, group] : groups_) {
    ids.push_back(id);
    groups.push_back(group);
  }
}

void MirrorMapper::GetMappingAsLists(std::list<uint16_t>& ids, std::list<uint16_t>& masters,
                                     std::list<uint16_t>& slaves) const {
  std::shared_lock guard(lock_);
  GetMappingAsListsUnlocked(ids, masters, slaves);
}

void MirrorMapper::GetMappingAsListsUnlocked(std::list<uint16_t>& ids,
                                             std::list<uint16_t>& masters,
                                             std::list<uint16_t>& slaves) const {
  for (const auto& [id, group] : groups_) {
    ids.push_back(id);
    masters.push_back(group.master);
    slaves.push_back(group.slave);
  }
}

// Inverts the map: group 7 with master 1 and slave 2 adds 1 to 7 in by_master and 2 to 7 in
// by_slave. emplace does not overwrite, so entries already in the caller's maps win.
void MirrorMapper::getMappingAsMap(std::map<uint16_t, uint16_t>& by_master,
                                   std::map<uint16_t, uint16_t>& by_slave) const {
  std::shared_lock guard(lock_);
  for (const auto& [id, group] : groups_) {
    by_master.emplace(group.master, id);
    by_slave.emplace(group.slave, id);
  }
}

// Installing a list sets the flag even if the groups equal the former ones, so true means that
// something was written, not that the content differs.
bool MirrorMapper::IsChanged() const {
  std::shared_lock guard(lock_);
  return changed_;
}
