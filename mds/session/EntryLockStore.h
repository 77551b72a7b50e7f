// The entry lock tables that serialise concurrent changes of the same namespace entries:
// (parent entry id, name), file entry id, directory entry id (shared or exclusive) and the pair of
// hash-directory indices of an entry's records. Each table is keyed by value over 1024 buckets.
//
// Locks are not recursive and the store imposes no order between keys: a caller never asks for a
// key it already holds, in any mode, and takes the keys of one request in the order its handler
// fixes. An entry returned by lock or TimedLock is the handle of the lock; it must be passed once
// to unlock of the same store. The holder classes below do that on destruction.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "mds/session/RwTimedMutex.h"
#include "mds/session/ValueLockStore.h"

class EntryLockStore {
 public:
  static constexpr size_t kBuckets = 1024;
  static constexpr uint32_t kMaxFreeLocks = 32;

  using ParentNameKey = std::pair<std::string, std::string>;
  using HashDirKey = std::pair<uint32_t, uint32_t>;

  using ParentNameTable = ValueLockStore<ParentNameKey, std::timed_mutex, kBuckets, kMaxFreeLocks>;
  using FileIDTable = ValueLockStore<std::string, std::timed_mutex, kBuckets, kMaxFreeLocks>;
  using DirIDTable = ValueLockStore<std::string, RwTimedMutex, kBuckets, kMaxFreeLocks>;
  using HashDirTable = ValueLockStore<HashDirKey, std::timed_mutex, kBuckets, kMaxFreeLocks>;

  using ParentNameLockEntry = ParentNameTable::ValueLock;
  using FileIDLockEntry = FileIDTable::ValueLock;
  using DirIDLockEntry = DirIDTable::ValueLock;
  using HashDirLockEntry = HashDirTable::ValueLock;

  EntryLockStore() = default;
  EntryLockStore(const EntryLockStore&) = delete;
  EntryLockStore& operator=(const EntryLockStore&) = delete;

  // Bucket of a key: the low 10 bits of the table's hash.
  static uint32_t BucketOf(const std::string& key);
  static uint32_t BucketOf(const ParentNameKey& key);
  static uint32_t BucketOf(const HashDirKey& key);

  // A time-out of 0 waits without limit; the timed forms return null when the time-out passed,
  // holding nothing then.
  HashDirLockEntry* lock(const HashDirKey& key);
  HashDirLockEntry* TimedLock(const HashDirKey& key, uint64_t timeoutMs);

  // The exclusive flag must be a real bool, so that a (parent id, name) call with a literal name
  // never lands here through the pointer-to-bool conversion.
  template <typename B, std::enable_if_t<std::is_same_v<B, bool>, int> = 0>
  DirIDLockEntry* lock(const std::string& dirId, B exclusive) {
    return LockDir(dirId, exclusive);
  }
  template <typename B, std::enable_if_t<std::is_same_v<B, bool>, int> = 0>
  DirIDLockEntry* TimedLock(const std::string& dirId, B exclusive, uint64_t timeoutMs) {
    return TimedLockDir(dirId, exclusive, timeoutMs);
  }

  FileIDLockEntry* lock(const std::string& fileId);
  FileIDLockEntry* TimedLock(const std::string& fileId, uint64_t timeoutMs);

  ParentNameLockEntry* lock(const std::string& parentId, const std::string& name);
  ParentNameLockEntry* TimedLock(const std::string& parentId, const std::string& name, uint64_t timeoutMs);

  // A directory entry is released alike whether it was held shared or exclusively.
  void unlock(HashDirLockEntry* entry);
  void unlock(DirIDLockEntry* entry);
  void unlock(FileIDLockEntry* entry);
  void unlock(ParentNameLockEntry* entry);

  ParentNameTable parentNameLocks;
  FileIDTable fileIDLocks;
  DirIDTable dirIDLocks;
  HashDirTable hashDirLocks;

 private:
  DirIDLockEntry* LockDir(const std::string& dirId, bool exclusive);
  DirIDLockEntry* TimedLockDir(const std::string& dirId, bool exclusive, uint64_t timeoutMs);
};

// Scope-bound holder of one entry lock: releases it on destruction. Moved, never copied; moving
// hands the entry over and leaves the source empty. An empty holder releases nothing.
template <typename Entry>
class EntryLockHolder {
 public:
  EntryLockHolder() = default;
  EntryLockHolder(const EntryLockHolder&) = delete;
  EntryLockHolder& operator=(const EntryLockHolder&) = delete;

  EntryLockHolder(EntryLockHolder&& other) noexcept : store_(other.store_), entry_(other.entry_) {
    other.store_ = nullptr;
    other.entry_ = nullptr;
  }

  EntryLockHolder& operator=(EntryLockHolder&& other) noexcept {
    if (this != &other) {
      EntryLockStore* oldStore = store_;
      Entry* oldEntry = entry_;
      store_ = other.store_;
      entry_ = other.entry_;
      other.store_ = nullptr;
      other.entry_ = nullptr;
      if (oldEntry) oldStore->unlock(oldEntry);
    }
    return *this;
  }

  ~EntryLockHolder() {
    if (entry_) store_->unlock(entry_);
  }

  // False for an empty holder, e.g. a timed holder whose time-out passed.
  bool IsLocked() const { return entry_ != nullptr; }
  explicit operator bool() const { return IsLocked(); }
  Entry* entry() const { return entry_; }

 protected:
  EntryLockHolder(EntryLockStore* store, Entry* entry) : store_(entry ? store : nullptr), entry_(entry) {}

 private:
  EntryLockStore* store_ = nullptr;
  Entry* entry_ = nullptr;
};

class HashDirLock : public EntryLockHolder<EntryLockStore::HashDirLockEntry> {
 public:
  HashDirLock() = default;
  HashDirLock(EntryLockStore* store, const EntryLockStore::HashDirKey& key)
      : EntryLockHolder(store, store->lock(key)) {}
};

class HashDirTimedLock : public EntryLockHolder<EntryLockStore::HashDirLockEntry> {
 public:
  HashDirTimedLock() = default;
  HashDirTimedLock(EntryLockStore* store, const EntryLockStore::HashDirKey& key, uint64_t timeoutMs)
      : EntryLockHolder(store, store->TimedLock(key, timeoutMs)) {}
};

class DirIDLock : public EntryLockHolder<EntryLockStore::DirIDLockEntry> {
 public:
  DirIDLock() = default;
  DirIDLock(EntryLockStore* store, const std::string& dirId, bool exclusive)
      : EntryLockHolder(store, store->lock(dirId, exclusive)) {}
};

class DirIDTimedLock : public EntryLockHolder<EntryLockStore::DirIDLockEntry> {
 public:
  DirIDTimedLock() = default;
  DirIDTimedLock(EntryLockStore* store, const std::string& dirId, bool exclusive, uint64_t timeoutMs)
      : EntryLockHolder(store, store->TimedLock(dirId, exclusive, timeoutMs)) {}
};

class FileIDLock : public EntryLockHolder<EntryLockStore::FileIDLockEntry> {
 public:
  FileIDLock() = default;
  FileIDLock(EntryLockStore* store, const std::string& fileId) : EntryLockHolder(store, store->lock(fileId)) {}
};

class FileIDTimedLock : public EntryLockHolder<EntryLockStore::FileIDLockEntry> {
 public:
  FileIDTimedLock() = default;
  FileIDTimedLock(EntryLockStore* store, const std::string& fileId, uint64_t timeoutMs)
      : EntryLockHolder(store, store->TimedLock(fileId, timeoutMs)) {}
};

class ParentNameLock : public EntryLockHolder<EntryLockStore::ParentNameLockEntry> {
 public:
  ParentNameLock() = default;
  ParentNameLock(EntryLockStore* store, const std::string& parentId, const std::string& name)
      : EntryLockHolder(store, store->lock(parentId, name)) {}
};

class ParentNameTimedLock : public EntryLockHolder<EntryLockStore::ParentNameLockEntry> {
 public:
  ParentNameTimedLock() = default;
  ParentNameTimedLock(EntryLockStore* store, const std::string& parentId, const std::string& name,
                      uint64_t timeoutMs)
      : EntryLockHolder(store, store->TimedLock(parentId, name, timeoutMs)) {}
};
