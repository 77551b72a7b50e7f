/*
 * Tests uids and gids against sorted id sets and replaces those sets whole. A new list passes
 * through MakeIdSet before it is swapped in, and the binary searches depend on the order made
 * there. Select maps (type, limit) to the slot that both updates and listings use. No slot is ever
 * null, from the constructor on, because readers and the total dereference them untested.
 */
#include "mds/quota/ExceededQuotaStore.h"

#include <algorithm>
#include <mutex>

namespace {

// One empty set serves all stores; the function-local static is initialised once, even with
// concurrent first calls.
const ExceededQuotaStore::SharedIds& EmptySet() {
  static const ExceededQuotaStore::SharedIds empty = std::make_shared<const ExceededQuotaStore::IdSet>();
  return empty;
}

}  // namespace

ExceededQuotaStore::ExceededQuotaStore() {
  for (SharedIds& set : sets_) set = EmptySet();
}

ExceededQuotaStore::SharedIds ExceededQuotaStore::MakeIdSet(const std::list<uint32_t>& ids) {
  IdSet set(ids.begin(), ids.end());
  // Sorting has to come first, since std::unique drops only adjacent repeats: 7, 3, 7 becomes 3,
  // 7, 7 and then 3, 7.
  std::sort(set.begin(), set.end());
  set.erase(std::unique(set.begin(), set.end()), set.end());
  set.shrink_to_fit();
  return std::make_shared<const IdSet>(std::move(set));
}

int ExceededQuotaStore::Select(QuotaDataType type, QuotaLimitType limit) {
  const bool user = type == QuotaDataType::kUser;
  const bool group = type == QuotaDataType::kGroup;
  if (!user && !group) return -1;
  if (limit == QuotaLimitType::kSize) return user ? kUserSize : kGroupSize;
  if (limit == QuotaLimitType::kInode) return user ? kUserInode : kGroupInode;
  return -1;
}

bool ExceededQuotaStore::IsQuotaExceededUnlocked(uint32_t id, const IdSet& set) {
  return std::binary_search(set.begin(), set.end(), id);
}

QuotaExceededErrorType ExceededQuotaStore::IsQuotaExceeded(uint32_t uid, uint32_t gid) const {
  // One lock spans all four searches, so the answer reflects a single state. With the uid over
  // inode and the gid over size, the result is kUserInode.
  std::shared_lock guard(lock_);
  if (IsQuotaExceededUnlocked(uid, *sets_[kUserSize])) return QuotaExceededErrorType::kUserSize;
  if (IsQuotaExceededUnlocked(uid, *sets_[kUserInode])) return QuotaExceededErrorType::kUserInode;
  if (IsQuotaExceededUnlocked(gid, *sets_[kGroupSize])) return QuotaExceededErrorType::kGroupSize;
  if (IsQuotaExceededUnlocked(gid, *sets_[kGroupInode])) return QuotaExceededErrorType::kGroupInode;
  return QuotaExceededErrorType::kNotExceeded;
}

QuotaExceededErrorType ExceededQuotaStore::IsQuotaExceeded(uint32_t uid, uint32_t gid, QuotaLimitType limit) const {
  std::shared_lock guard(lock_);
  if (limit == QuotaLimitType::kSize) {
    if (IsQuotaExceededUnlocked(uid, *sets_[kUserSize])) return QuotaExceededErrorType::kUserSize;
    if (IsQuotaExceededUnlocked(gid, *sets_[kGroupSize])) return QuotaExceededErrorType::kGroupSize;
  } else if (limit == QuotaLimitType::kInode) {
    if (IsQuotaExceededUnlocked(uid, *sets_[kUserInode])) return QuotaExceededErrorType::kUserInode;
    if (IsQuotaExceededUnlocked(gid, *sets_[kGroupInode])) return QuotaExceededErrorType::kGroupInode;
  }
  return QuotaExceededErrorType::kNotExceeded;
}

void ExceededQuotaStore::GetExceededQuota(std::list<uint32_t>* out, QuotaDataType type, QuotaLimitType limit) const {
  const int index = Select(type, limit);
  if (index < 0) return;
  SharedIds set;
  {
    std::shared_lock guard(lock_);
    // Only the pointer is copied under the lock; this reference keeps the set alive if an update
    // swaps the slot meanwhile.
    set = sets_[index];
  }
  // The set is immutable: copying it out needs no lock.
  out->insert(out->end(), set->begin(), set->end());
}

void ExceededQuotaStore::UpdExceededQuota(const std::list<uint32_t>* ids, QuotaDataType type, QuotaLimitType limit) {
  // For an unknown pair the list is neither read nor converted; the null passed instead is ignored
  // by the other overload.
  UpdExceededQuota(Select(type, limit) < 0 ? SharedIds() : MakeIdSet(*ids), type, limit);
}

void ExceededQuotaStore::UpdExceededQuota(SharedIds ids, QuotaDataType type, QuotaLimitType limit) {
  const int index = Select(type, limit);
  // A null set for a known pair clears the slot, which keeps it safe to dereference.
  if (index >= 0 && !ids) ids = EmptySet();
  std::unique_lock guard(lock_);
  // The former set is released after the lock, by ids' destructor.
  if (index >= 0) sets_[index].swap(ids);
  uint64_t total = 0;
  // Summed anew from all slots: sizes 2, 0, 1 and 0 give 3.
  for (const SharedIds& set : sets_) total += set->size();
  total_.store(total, std::memory_order_relaxed);
}
