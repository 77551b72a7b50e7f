/*
 * Keeps a map from target id to shared store and forwards quota lists to the stores. Updates first
 * take their own reference through get() and then work on the store without the map. An update
 * that races with remove() may therefore still reach a store that later lookups no longer find.
 */
#include "mds/quota/ExceededQuotaPerOsd.h"

#include <mutex>

#include "common/toolkit/Log.h"

std::shared_ptr<ExceededQuotaStore> ExceededQuotaPerOsd::get(uint16_t osd_id) const {
  std::shared_lock guard(lock_);
  auto it = stores_.find(osd_id);
  return it == stores_.end() ? nullptr : it->second;
}

std::shared_ptr<ExceededQuotaStore> ExceededQuotaPerOsd::add(uint16_t osd_id, bool quiet) {
  // Built outside the lock, so the lock is held for the insertion only.
  auto fresh = std::make_shared<ExceededQuotaStore>();
  std::shared_ptr<ExceededQuotaStore> held;
  bool existed = false;
  {
    std::unique_lock guard(lock_);
    // An existing entry is left untouched, and fresh is then dropped when the function returns.
    auto [it, added] = stores_.try_emplace(osd_id, fresh);
    existed = !added;
    // Copied under the lock, because a concurrent remove() could invalidate the iterator
    // afterwards.
    held = it->second;
  }
  if (existed && !quiet) {
    ORVU_LOG(LogTopic::kQuota, kLogInfo, "Tried to add exceeded quota store, which already exists.osd_id={}", osd_id);
  }
  return held;
}

void ExceededQuotaPerOsd::remove(uint16_t osd_id) {
  // Declared before guard and filled by the move, so a last reference is destroyed after the
  // unlock and not while other threads wait for the map.
  std::shared_ptr<ExceededQuotaStore> gone;
  std::unique_lock guard(lock_);
  auto it = stores_.find(osd_id);
  if (it == stores_.end()) return;
  gone = std::move(it->second);
  stores_.erase(it);
  guard.unlock();
}

bool ExceededQuotaPerOsd::UpdExceededQuota(uint16_t osd_id, const std::list<uint32_t>& ids, QuotaDataType type,
                                           QuotaLimitType limit) {
  std::shared_ptr<ExceededQuotaStore> store = get(osd_id);
  if (!store) return false;
  store->UpdExceededQuota(&ids, type, limit);
  return true;
}

bool ExceededQuotaPerOsd::UpdExceededQuotaOfOsds(const std::set<uint16_t>& osd_ids, const std::list<uint32_t>& ids,
                                                 QuotaDataType type, QuotaLimitType limit, uint16_t* missing) {
  ExceededQuotaStore::SharedIds shared;
  for (uint16_t osd_id : osd_ids) {
    std::shared_ptr<ExceededQuotaStore> store = get(osd_id);
    if (!store) {
      if (missing != nullptr) *missing = osd_id;
      return false;
    }
    // Built at the first target that has a store. MakeIdSet returns a non-null pointer even for an
    // empty list, so this happens once per call.
    if (!shared) shared = ExceededQuotaStore::MakeIdSet(ids);
    store->UpdExceededQuota(shared, type, limit);
  }
  return true;
}
