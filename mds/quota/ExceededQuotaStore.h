// The users and groups that the management node reports over their size or inode quota on one
// storage target: four id sets, each replaced whole by the latest list for its (data type,
// limit type). A set is an immutable, shared, ascending vector, so the stores of all targets of a
// pool can hold one copy of a pool's list. Readers take the store's read lock; SomeQuotaExceeded
// takes none and only reads `total`, so the common case (nobody over quota) costs no lock and no
// search. Thread-safe; not copyable.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "common/net/message/QuotaRespMsgs.h"
#include "mds/quota/QuotaData.h"

class ExceededQuotaStore {
 public:
  // Ascending, each id once.
  using IdSet = std::vector<uint32_t>;
  using SharedIds = std::shared_ptr<const IdSet>;

  ExceededQuotaStore();
  ExceededQuotaStore(const ExceededQuotaStore&) = delete;
  ExceededQuotaStore& operator=(const ExceededQuotaStore&) = delete;

  // The set that a list makes, built once and shareable among stores.
  static SharedIds MakeIdSet(const std::list<uint32_t>& ids);

  // First hit of: uid over size, uid over inode, gid over size, gid over inode.
  QuotaExceededErrorType IsQuotaExceeded(uint32_t uid, uint32_t gid) const;
  // Only the sets of one limit type; any other limit gives kNotExceeded.
  QuotaExceededErrorType IsQuotaExceeded(uint32_t uid, uint32_t gid, QuotaLimitType limit) const;
  // Appends the selected set's ids, ascending, without clearing out; an unknown type or limit
  // appends nothing.
  void GetExceededQuota(std::list<uint32_t>* out, QuotaDataType type, QuotaLimitType limit) const;
  // Replaces the selected set; an unknown type or limit changes no set. `total` is recomputed
  // under the write lock either way.
  void UpdExceededQuota(const std::list<uint32_t>* ids, QuotaDataType type, QuotaLimitType limit);
  void UpdExceededQuota(SharedIds ids, QuotaDataType type, QuotaLimitType limit);

  bool SomeQuotaExceeded() const { return total_.load(std::memory_order_relaxed) != 0; }
  // The sum of the four set sizes; an id in two sets counts twice.
  uint64_t total() const { return total_.load(std::memory_order_relaxed); }

 private:
  enum SetIndex { kUserSize = 0, kGroupSize = 1, kUserInode = 2, kGroupInode = 3, kNumSets = 4 };

  // -1 for an unknown (type, limit).
  static int Select(QuotaDataType type, QuotaLimitType limit);
  static bool IsQuotaExceededUnlocked(uint32_t id, const IdSet& set);

  mutable std::shared_mutex lock_;
  SharedIds sets_[kNumSets];
  std::atomic<uint64_t> total_{0};
};
