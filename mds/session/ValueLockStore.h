// A table of locks keyed by value: an entry exists only while somebody holds or waits for its
// key, so any key can be locked without registering it first and memory follows the number of
// keys in use. Keys spread over NumBuckets buckets, each guarded by a small mutex that is held only
// while an entry is found or given back, never while a caller waits for an entry's own mutex.
// Each bucket keeps up to MaxFree idle entries for reuse.
//
// The store only manages entries and their reference counts; taking and releasing an entry's
// mutex is left to the caller (see EntryLockStore), since the mode depends on the table.
// An entry returned by getLockFor stays valid until the same caller passes it to returnLock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>

template <typename Key, typename Mutex, size_t NumBuckets, uint32_t MaxFree>
class ValueLockStore {
 public:
  struct LockBucket;

  struct ValueLock {
    ValueLock(const Key& k, LockBucket* b) : key(k), bucket(b) {}
    ValueLock(const ValueLock&) = delete;
    ValueLock& operator=(const ValueLock&) = delete;

    Mutex mutex;
    Key key;  // an idle entry keeps its last key until it is reused
    LockBucket* const bucket;
    typename std::list<ValueLock*>::iterator position;  // node in activeLocks or freeLocks
    int32_t refCount = 0;                               // holders and waiters; guarded by bucket->mutex
  };

  struct LockBucket {
    LockBucket() = default;
    LockBucket(const LockBucket&) = delete;
    LockBucket& operator=(const LockBucket&) = delete;
    ~LockBucket() {
      for (ValueLock* lock : activeLocks) delete lock;
      for (ValueLock* lock : freeLocks) delete lock;
    }

    std::mutex mutex;
    std::list<ValueLock*> activeLocks;
    std::list<ValueLock*> freeLocks;  // most recently released first
    uint32_t freeCount = 0;
  };

  struct BucketStats {
    size_t active;
    uint32_t free;
  };

  static constexpr size_t kNumBuckets = NumBuckets;
  static constexpr uint32_t kMaxFree = MaxFree;

  ValueLockStore() = default;
  ValueLockStore(const ValueLockStore&) = delete;
  ValueLockStore& operator=(const ValueLockStore&) = delete;

  // Finds or creates the key's entry and counts the caller in, without locking the entry.
  // bucketIndex must be the key's bucket (the hash depends on the table, see EntryLockStore).
  ValueLock* getLockFor(const Key& key, size_t bucketIndex) {
    LockBucket& bucket = buckets[bucketIndex % NumBuckets];
    std::lock_guard<std::mutex> guard(bucket.mutex);

    ValueLock* found = nullptr;
    for (ValueLock* lock : bucket.activeLocks) {
      if (lock->key == key) {
        found = lock;
        break;
      }
    }

    if (!found && bucket.freeCount > 0) {
      found = bucket.freeLocks.front();
      bucket.activeLocks.splice(bucket.activeLocks.begin(), bucket.freeLocks, bucket.freeLocks.begin());
      bucket.freeCount--;
      found->key = key;
      found->position = bucket.activeLocks.begin();
    }

    if (!found) {
      found = new ValueLock(key, &bucket);
      bucket.activeLocks.push_front(found);
      found->position = bucket.activeLocks.begin();
    }

    found->refCount++;
    return found;
  }

  // Counts the caller out; an entry nobody uses any more becomes idle or is destroyed when its
  // bucket already keeps MaxFree idle entries. The entry's mutex must already be released.
  void returnLock(ValueLock* lock) {
    LockBucket& bucket = *lock->bucket;
    std::lock_guard<std::mutex> guard(bucket.mutex);

    if (--lock->refCount > 0) return;

    if (bucket.freeCount >= MaxFree) {
      bucket.activeLocks.erase(lock->position);
      delete lock;
      return;
    }
    bucket.freeLocks.splice(bucket.freeLocks.begin(), bucket.activeLocks, lock->position);
    lock->position = bucket.freeLocks.begin();
    bucket.freeCount++;
  }

  // For inspection and tests: the sizes of one bucket's lists.
  BucketStats Stats(size_t bucketIndex) {
    LockBucket& bucket = buckets[bucketIndex % NumBuckets];
    std::lock_guard<std::mutex> guard(bucket.mutex);
    return BucketStats{bucket.activeLocks.size(), bucket.freeCount};
  }

  int32_t RefCount(ValueLock* lock) {
    std::lock_guard<std::mutex> guard(lock->bucket->mutex);
    return lock->refCount;
  }

  std::array<LockBucket, NumBuckets> buckets;
};
