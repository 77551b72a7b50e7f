/*
 * Takes and releases entry locks in two steps: getLockFor yields the key's entry together with a
 * reference to it, then the caller waits for that entry's mutex. A wait that ends without the
 * mutex, by time-out or exception, gives the reference back at once. Otherwise the entry pointer
 * stands for both the held mutex and the reference until unlock gives them up. The timed forms
 * hand a time-out of 0 to the untimed ones, since a deadline of now would hardly wait at all.
 */
#include "mds/session/EntryLockStore.h"

#include <algorithm>

namespace {

constexpr uint32_t kBucketMask = EntryLockStore::kBuckets - 1;

// Clamped so that a huge time-out cannot overflow the time point (it waits for decades instead).
constexpr uint64_t kMaxTimeoutMs = 1000ull * 3600 * 24 * 365 * 30;

std::chrono::system_clock::time_point DeadlineAfter(uint64_t timeoutMs) {
  auto ms = static_cast<int64_t>(std::min(timeoutMs, kMaxTimeoutMs));
  return std::chrono::system_clock::now() + std::chrono::milliseconds(ms);
}

// Takes an entry's mutex without limit; a failure of the mutex gives the reference back before
// the exception leaves, so the entry can still become idle.
template <typename Table, typename Acquire>
typename Table::ValueLock* AcquireOrGiveBack(Table& table, typename Table::ValueLock* entry, Acquire acquire) {
  try {
    acquire(entry->mutex);
  } catch (...) {
    table.returnLock(entry);
    throw;
  }
  return entry;
}

// Takes an exclusive mutex of a table entry, waiting at most until the deadline.
template <typename Table>
typename Table::ValueLock* TimedAcquire(Table& table, typename Table::ValueLock* entry, uint64_t timeoutMs) {
  if (entry->mutex.try_lock_until(DeadlineAfter(timeoutMs))) return entry;
  // Null tells the caller that it holds nothing, so the reference must go back here: nobody will
  // pass this entry to unlock later.
  table.returnLock(entry);
  return nullptr;
}

}  // namespace

uint32_t EntryLockStore::BucketOf(const std::string& key) {
  // One-at-a-time hash; bytes are read as signed chars, as peers compute it.
  uint32_t h = 0;
  for (char c : key) {
    // The sign extension matters for bytes above 0x7f: 0xff adds 0xffffffff, which is the same as
    // subtracting 1, where an unsigned read would add 255 and give another hash.
    h += static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
    h += h << 10;
    h ^= h >> 6;
  }
  h += h << 3;
  h ^= h >> 11;
  return h & kBucketMask;
}

uint32_t EntryLockStore::BucketOf(const ParentNameKey& key) {
  // Both parts are already below 1024, so their XOR is too and needs no mask.
  return BucketOf(key.first) ^ BucketOf(key.second);
}

// Only the two lowest bits of the first index survive the mask: {1, 5} gives 261, and {5, 5} gives
// 1285, which is masked to 261 as well.
uint32_t EntryLockStore::BucketOf(const HashDirKey& key) { return ((key.first << 8) | key.second) & kBucketMask; }

EntryLockStore::HashDirLockEntry* EntryLockStore::lock(const HashDirKey& key) {
  return AcquireOrGiveBack(hashDirLocks, hashDirLocks.getLockFor(key, BucketOf(key)), [](auto& m) { m.lock(); });
}

EntryLockStore::HashDirLockEntry* EntryLockStore::TimedLock(const HashDirKey& key, uint64_t timeoutMs) {
  if (timeoutMs == 0) return lock(key);
  return TimedAcquire(hashDirLocks, hashDirLocks.getLockFor(key, BucketOf(key)), timeoutMs);
}

EntryLockStore::DirIDLockEntry* EntryLockStore::LockDir(const std::string& dirId, bool exclusive) {
  // The mode matters only while the lock is taken; unlock releases either mode with the same call
  // on the mutex.
  return AcquireOrGiveBack(dirIDLocks, dirIDLocks.getLockFor(dirId, BucketOf(dirId)), [exclusive](RwTimedMutex& m) {
    if (exclusive) {
      m.lock();
    } else {
      m.lock_shared();
    }
  });
}

EntryLockStore::DirIDLockEntry* EntryLockStore::TimedLockDir(const std::string& dirId, bool exclusive,
                                                             uint64_t timeoutMs) {
  if (timeoutMs == 0) return LockDir(dirId, exclusive);
  DirIDLockEntry* entry = dirIDLocks.getLockFor(dirId, BucketOf(dirId));
  auto deadline = DeadlineAfter(timeoutMs);
  bool locked = exclusive ? entry->mutex.try_lock_until(deadline) : entry->mutex.try_lock_shared_until(deadline);
  if (locked) return entry;
  dirIDLocks.returnLock(entry);
  return nullptr;
}

EntryLockStore::FileIDLockEntry* EntryLockStore::lock(const std::string& fileId) {
  return AcquireOrGiveBack(fileIDLocks, fileIDLocks.getLockFor(fileId, BucketOf(fileId)), [](auto& m) { m.lock(); });
}

EntryLockStore::FileIDLockEntry* EntryLockStore::TimedLock(const std::string& fileId, uint64_t timeoutMs) {
  if (timeoutMs == 0) return lock(fileId);
  return TimedAcquire(fileIDLocks, fileIDLocks.getLockFor(fileId, BucketOf(fileId)), timeoutMs);
}

EntryLockStore::ParentNameLockEntry* EntryLockStore::lock(const std::string& parentId, const std::string& name) {
  ParentNameKey key(parentId, name);
  return AcquireOrGiveBack(parentNameLocks, parentNameLocks.getLockFor(key, BucketOf(key)), [](auto& m) { m.lock(); });
}

EntryLockStore::ParentNameLockEntry* EntryLockStore::TimedLock(const std::string& parentId, const std::string& name,
                                                               uint64_t timeoutMs) {
  if (timeoutMs == 0) return lock(parentId, name);
  ParentNameKey key(parentId, name);
  return TimedAcquire(parentNameLocks, parentNameLocks.getLockFor(key, BucketOf(key)), timeoutMs);
}

void EntryLockStore::unlock(HashDirLockEntry* entry) {
  // The order holds for all four overloads: the mutex is released while the reference still keeps
  // the entry, since after returnLock this caller has no claim on it and must not touch it.
  entry->mutex.unlock();
  hashDirLocks.returnLock(entry);
}

void EntryLockStore::unlock(DirIDLockEntry* entry) {
  entry->mutex.unlock();
  dirIDLocks.returnLock(entry);
}

void EntryLockStore::unlock(FileIDLockEntry* entry) {
  entry->mutex.unlock();
  fileIDLocks.returnLock(entry);
}

void EntryLockStore::unlock(ParentNameLockEntry* entry) {
  entry->mutex.unlock();
  parentNameLocks.returnLock(entry);
}
