/*
 * Holds the target-to-node map and passes its changes on to whichever stores are attached. Pushed
 * changes, whole downloads and the copy kept in etcd all end up in the same map, guarded by one
 * lock, and changed_ records that the map differs from what was last saved. Store calls are made
 * while that lock is held, so a store must not call back into this map from them: the lock is not
 * recursive. Stores should therefore be attached before the map is filled, as attaching does not
 * replay existing targets.
 */
#include "common/cluster/OsdMapper.h"

#include <mutex>

#include "common/cluster/AttachedStores.h"
#include "common/cluster/ClusterMapKV.h"
#include "common/cluster/PoolStore.h"
#include "common/cluster/OsdStateStore.h"
#include "common/config/Serde.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/StringTk.h"

OsdMapper::OsdMapper(std::shared_ptr<ClusterMapKV> holder) : etcd_client_(std::move(holder)) {}

std::pair<OrvuErr, bool> OsdMapper::MapOsd(uint16_t osd_id, uint32_t node_id, uint16_t pool_id,
                                           bool* existed) {
  // Target 0 means "no target" wherever a mapping is read (GetNodeID answers 0 for an unmapped
  // one): mapped, it became a pool member new files could be striped over.
  if (osd_id == 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Refused to map target id 0 to node={}", node_id);
    if (existed) *existed = false;
    return {OrvuErr::InvalidArgument, false};
  }
  std::unique_lock guard(lock_);
  // The entry goes in before the pool store is asked, and the iterator is kept to take it out
  // again on refusal. The exclusive lock hides this interim state from readers.
  auto [it, added] = osd_to_node_.insert_or_assign(osd_id, node_id);
  if (!added) {
    if (existed) *existed = true;
    // Set even when node_id equals the former node, because insert_or_assign does not tell the two
    // cases apart.
    changed_ = true;
    return {OrvuErr::OK, false};
  }
  if (existed) *existed = false;

  if (pool_store_) {
    OrvuErr err = pool_store_->AddOsd(osd_id, node_id, pool_id, true);
    if (err != OrvuErr::OK) {
      // Undoes the insert. changed_ is left alone, and the state and quota stores have not heard
      // of the target yet, so nothing else needs undoing.
      osd_to_node_.erase(it);
      return {err, false};
    }
  }
  // A newly mapped target has not been reported by the management node yet.
  if (state_store_) {
    state_store_->AddIfNotExists(osd_id, CombinedOsdState(OsdReachState::kPend,
                                                          OsdConsistencyState::kClean));
  }
  if (exceeded_quota_stores_) exceeded_quota_stores_->AddOsdStore(osd_id, false);
  changed_ = true;
  return {OrvuErr::OK, true};
}

// Caller holds lock_ exclusively and has already erased the target from the map.
void OsdMapper::DropFromStoresUnlocked(uint16_t osd_id) {
  if (pool_store_) pool_store_->RmOsd(osd_id);
  if (state_store_) state_store_->RmOsd(osd_id);
  if (exceeded_quota_stores_) exceeded_quota_stores_->RemoveOsdStore(osd_id);
}

bool OsdMapper::UnmapOsd(uint16_t osd_id) {
  std::unique_lock guard(lock_);
  if (osd_to_node_.erase(osd_id) == 0) return false;
  DropFromStoresUnlocked(osd_id);
  changed_ = true;
  return true;
}

bool OsdMapper::UnmapByNodeID(uint32_t node_id) {
  std::unique_lock guard(lock_);
  bool removed = false;
  for (auto it = osd_to_node_.begin(); it != osd_to_node_.end();) {
    if (it->second != node_id) {
      ++it;
      continue;
    }
    // Copied first, because erasing the entry invalidates the iterator that the id is read from.
    uint16_t osd_id = it->first;
    it = osd_to_node_.erase(it);
    DropFromStoresUnlocked(osd_id);
    changed_ = true;
    removed = true;
  }
  return removed;
}

void OsdMapper::SyncOsdsFromLists(const std::list<uint16_t>& osd_ids,
                                  const std::list<uint32_t>& node_ids) {
  if (osd_ids.size() != node_ids.size()) {
    ORVU_LOG(LogTopic::kS3, kLogErr, "osd_id_size={}, node_id_size={}", osd_ids.size(),
             node_ids.size());
  }
  std::map<uint16_t, uint32_t> fresh;
  auto node = node_ids.begin();
  // Stops at the end of the shorter list. Ids {3, 0, 5} with nodes {10, 11} give only 3 -> 10: the
  // 0 is skipped along with its node, and 5 has no partner. A repeated id keeps its last node.
  for (auto osd = osd_ids.begin(); osd != osd_ids.end() && node != node_ids.end(); ++osd, ++node) {
    if (*osd != 0) fresh[*osd] = *node;  // 0 is no target (as MapOsd refuses it)
  }

  {
    std::shared_lock guard(lock_);
    // An unchanged download ends here under the shared lock, without blocking readers, setting
    // changed_ or touching the stores.
    if (fresh == osd_to_node_) return;
  }
  {
    std::unique_lock guard(lock_);
    osd_to_node_.swap(fresh);
    changed_ = true;
  }
  fresh.clear();  // the former map, freed outside the lock

  // The lock was released after the swap, so the map may have changed again; the loop registers
  // the targets mapped now, not necessarily those just downloaded.
  std::shared_lock guard(lock_);
  for (const auto& [osd_id, node_id] : osd_to_node_) {
    // Targets the state store knows keep their state.
    if (state_store_) {
      state_store_->AddIfNotExists(osd_id, CombinedOsdState(OsdReachState::kDown,
                                                            OsdConsistencyState::kClean));
    }
    if (exceeded_quota_stores_) exceeded_quota_stores_->AddOsdStore(osd_id, true);
  }
}

uint32_t OsdMapper::GetNodeID(uint16_t osd_id) const {
  std::shared_lock guard(lock_);
  auto it = osd_to_node_.find(osd_id);
  return it == osd_to_node_.end() ? 0 : it->second;
}

bool OsdMapper::HasOsd(uint16_t osd_id) const {
  std::shared_lock guard(lock_);
  return osd_to_node_.count(osd_id) != 0;
}

size_t OsdMapper::GetSize() const {
  std::shared_lock guard(lock_);
  return osd_to_node_.size();
}

void OsdMapper::GetMapping(std::map<uint16_t, uint32_t>& out) const {
  std::shared_lock guard(lock_);
  out = osd_to_node_;
}

void OsdMapper::GetMappingAsLists(std::list<uint16_t>& osd_ids,
                                  std::list<uint32_t>& node_ids) const {
  std::shared_lock guard(lock_);
  // Both lists grow in step, so equal positions form a pair, the shape SyncOsdsFromLists takes.
  for (const auto& [osd_id, node_id] : osd_to_node_) {
    osd_ids.push_back(osd_id);
    node_ids.push_back(node_id);
  }
}

void OsdMapper::GetOsdsByNode(uint32_t node_id, std::list<uint16_t>& out) const {
  std::shared_lock guard(lock_);
  for (const auto& [osd_id, node] : osd_to_node_) {
    if (node == node_id) out.push_back(osd_id);
  }
}

void OsdMapper::AttachStateStore(OsdStateStore* store) {
  std::unique_lock guard(lock_);
  state_store_ = store;
}

void OsdMapper::AttachPoolStore(PoolStoreIface* store) {
  std::unique_lock guard(lock_);
  pool_store_ = store;
}

void OsdMapper::AttachExceededQuotaStores(ExceededQuotaIface* stores) {
  std::unique_lock guard(lock_);
  exceeded_quota_stores_ = stores;
}

bool OsdMapper::IsChanged() const {
  std::shared_lock guard(lock_);
  return changed_;
}

OrvuErr OsdMapper::SaveToETCD() {
  // Exclusive although the map is only read: a change slipping in between building the entries and
  // clearing changed_ would be marked as saved without having been written.
  std::unique_lock guard(lock_);
  if (!etcd_client_) return OrvuErr::InternalError;
  std::map<std::string, std::string> entries;
  for (const auto& [osd_id, node_id] : osd_to_node_) {
    entries[StringTk::UIntToHexStr(osd_id)] = StringTk::UIntToHexStr(node_id);
  }
  ClusterMapKVStatus status =
      etcd_client_->Set(etcd_client_->KeyName(ClusterMapKey::kOsdMap), serde::ToBuf(entries));
  // changed_ stays set on failure, so IsChanged() keeps reporting that a save is due.
  if (!status.ok()) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to save osd mappings");
    return ClusterMapKVStatusToErr(status.code);
  }
  changed_ = false;
  return OrvuErr::OK;
}

OrvuErr OsdMapper::LoadFromETCD() {
  std::unique_lock guard(lock_);
  if (!etcd_client_) return OrvuErr::InternalError;
  const std::string key = etcd_client_->KeyName(ClusterMapKey::kOsdMap);
  std::string value;
  ClusterMapKVStatus status = etcd_client_->Get(key, &value);
  // Only a missing key leads to the legacy one; other errors are returned further down.
  if (status.code == ClusterMapKVStatus::kKeyNotFound) {
    const std::string legacy_key = etcd_client_->KeyName(ClusterMapKey::kLegacyOsdMap);
    value.clear();
    status = etcd_client_->Get(legacy_key, &value);
    // The legacy key is removed only once its value is stored under the new key, so a failed write
    // leaves it for the next load. The value already read is used either way, since status still
    // holds the result of the Get.
    if (status.ok() && etcd_client_->Set(key, value).ok()) etcd_client_->Remove(legacy_key);
  }
  if (!status.ok()) return ClusterMapKVStatusToErr(status.code);
  if (value.empty()) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Found empty osd map file");
    return OrvuErr::OK;
  }

  std::map<std::string, std::string> entries;
  serde::FromBuf(value.data(), static_cast<int>(value.size()), entries);
  // Cleared only after the early returns, so a failed read or an empty value leaves the mapping in
  // memory as it was.
  osd_to_node_.clear();
  for (const auto& [osd_text, node_text] : entries) {
    osd_to_node_[static_cast<uint16_t>(StringTk::StrHexToUInt(osd_text))] = StringTk::StrHexToUInt(node_text);
  }
  for (const auto& [osd_id, node_id] : osd_to_node_) {
    CombinedOsdState known;
    // A target the state store already knows keeps its state; the default is only for those it
    // can't find.
    if (state_store_ && !state_store_->GetState(osd_id, known)) {
      const CombinedOsdState fresh(OsdReachState::kPend, OsdConsistencyState::kClean);
      ORVU_LOG(LogTopic::kGeneral, kLogWarn,
               "Failed to find osd in osd_state, consistency state is lost. osd={}", osd_id);
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Adding default state. osd={}, state={}", osd_id,
               OsdStateStore::StateToStr(fresh));
      state_store_->AddIfNotExists(osd_id, fresh);
    }
    if (exceeded_quota_stores_) exceeded_quota_stores_->AddOsdStore(osd_id, true);
    // The stored text holds no pool, so each target is offered to the default pool.
    if (pool_store_) pool_store_->AddOsd(osd_id, node_id, PoolStore::DEFAULT_POOL_ID, true);
  }
  return OrvuErr::OK;
}
