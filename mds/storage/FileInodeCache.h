// The file inodes in use, by entry id: at most one FileInode object per file while anybody holds
// it. The cache keeps only weak references; the inode lives as long as its holders' shared
// references, and the last one to go runs the Deleter, which takes the entry out of its shard
// and, for a file unlinked while it was open, finishes the unlink (the separate inode record, the
// pending disposal record, the project's file count, or the recycle record's size).
//
// A counted reference (count_use) raises the inode's use counter and is handed out as a reference
// of its own: when its last copy goes, the use is given back. The counter so tells how many
// operations hold the file now, not how many ever did; a file cached for a long time is not busy
// for ever because it was touched twice.
//
// One object per file also while the last one goes: while a deleter finishes a deferred unlink, a
// Get of the file waits instead of loading a second object from records that are being removed;
// an object loaded before the deleter took its shard's lock takes the unlink over.
//
// Locking: one reader-writer lock per shard over its map. A shard's lock comes before an inode's
// lock, which comes before its state lock. Never drop a shared reference that may be the last
// while holding its shard's lock: the deleter takes that lock for writing. A shard lives as long
// as the cache or any inode handed out from it, so an inode may outlive its cache.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/toolkit/OrvuErr.h"

class DirInode;
class EntryInfo;
class FileInode;
struct NameRecord;

class FileInodeCache {
 public:
  struct CacheMap {
    std::unordered_map<std::string, std::weak_ptr<FileInode>> map;
    mutable std::shared_mutex lock;
    // Files whose last object is being finished by its deleter (the deferred unlink), with the
    // finishing thread: a load waits for the end, so that no second object is made of a file
    // whose records are being removed. Guarded by lock; finished is signalled at every end.
    std::unordered_map<std::string, uint64_t> finishing;
    std::condition_variable_any finished;
    // The cache's departure count (see departures()), shared by its shards; raised under lock.
    std::shared_ptr<std::atomic<uint64_t>> departures;
  };

  // The deleter of every shared reference this cache creates.
  struct Deleter {
    std::shared_ptr<CacheMap> shard;
    void operator()(FileInode* inode) const;
  };

  // The deleter of a counted reference: it keeps one plain reference, and when the last copy of
  // the counted reference goes it lowers the use counter and drops that plain reference.
  struct CountedRef {
    mutable std::shared_ptr<FileInode> inode;
    void operator()(FileInode* unused) const;
  };

  struct FileRefContext {
    std::shared_ptr<DirInode> dir;  // loads the entry's descriptor when no entry is given
    EntryInfo* entry = nullptr;     // not owned
    std::string eid;
    bool count_use = false;
    bool load = false;
    bool dentry_only = false;  // FileInode::CreateFromEi's noFallback
    bool rof = false;
    // The file's record as the caller read it through its name before it held the file's lock
    // (not owned; with load): taken instead of a read of the entry-id twin while it is still
    // the file's record.
    const NameRecord* name_record = nullptr;
    // A directory's lookup for an open: a record loaded here that has no name left (its file's
    // last name went while it was open, or into the bin) is refused with DontExist. The one
    // object of such a file is the one that held it then, or after a restart the disposal
    // cache's: a second object here would count its opens apart, and the first close of either
    // would end the file under the other's handles.
    bool named = false;
    // Where a file without names keeps its object once its handles were read back after a
    // restart (the store's disposal cache; not owned): a record without names loaded here is
    // that object when it lives, so that a lookup through the old directory (a stat or a
    // setattr by the handle's entry) changes the file its handles hold, not a copy that their
    // close would overwrite.
    FileInodeCache* nameless_home = nullptr;
    bool in_use = false;  // out: the use counter was above 1 after this reference
    OrvuErr err = OrvuErr::OK;
  };

  explicit FileInodeCache(uint32_t shardCount);
  FileInodeCache(const FileInodeCache&) = delete;
  FileInodeCache& operator=(const FileInodeCache&) = delete;

  // The file of ctx.eid, found or (with load) loaded; empty with ctx.err set: InUse while another
  // thread holds it exclusively, InternalError for a miss without load, or the load's error.
  std::shared_ptr<FileInode> Get(FileRefContext& ctx);
  // Registers an inode made by some FileInodeCache and points its deleter at this cache; an
  // entry already there (even expired) stays. locked: the caller holds the shard's write lock.
  void Insert(std::shared_ptr<FileInode> inode, bool locked);
  // Forgets eid's entry; the inode itself is untouched (its last holder only destroys it).
  void Erase(const std::string& eid, bool locked);
  bool Contains(const std::string& eid) const;
  // Raised whenever an entry leaves the cache (Erase, Reset, a last reference's deleter), under
  // the entry's shard lock. A reader that takes it before reading a record, finds the entry not
  // in the cache after the read and then takes the same count knows the file was held at no
  // moment between: the record it read is not behind an inode in memory.
  uint64_t departures() const { return departures_->load(); }
  // Shared references to eid's inode; 0 when there is no entry or it expired.
  unsigned GetRefCount(const std::string& eid) const;
  // For callers that change two caches together: this cache's shard lock first, then the other's.
  std::shared_mutex& LockOf(const std::string& eid);
  uint32_t GetHash(const std::string& eid) const;
  // Forgets every entry, each shard under its write lock. Inodes still held then go without the
  // deferred unlink.
  void Reset();
  // The plain reference behind one handed out by Get: a counted reference's own, or the reference
  // itself. The caches keep and move plain references only.
  static std::shared_ptr<FileInode> Plain(const std::shared_ptr<FileInode>& ref);
  // Whether some entry's inode is still held; a directory object must not be reused then.
  bool HasLiveInodes() const;

 private:
  CacheMap& ShardOf(const std::string& eid) const { return *shards_[GetHash(eid)]; }
  // Under the shard's lock, with a reference to a live inode: the owner check and the use count.
  // False (err InUse) when another thread owns it; the caller drops the reference after unlocking.
  static bool CheckAndCount(FileInode& inode, FileRefContext& ctx);
  // The reference Get hands out: plain, or a counted reference around it when ctx counted a use.
  static std::shared_ptr<FileInode> HandOut(std::shared_ptr<FileInode> plain, const FileRefContext& ctx);
  // With the shard's lock held: waits (bounded, the lock released meanwhile) while a deleter on
  // another thread finishes the unlink of eid; true when it had to wait.
  template <class Lock>
  static bool WaitForGoingObject(CacheMap& shard, Lock& lock, const std::string& eid);
  // The inode of ctx.name_record, made and entered when that record is still the file's; null
  // (nothing changed) when it is not, or may not be.
  std::shared_ptr<FileInode> AdoptNameRecord(uint32_t index, const EntryInfo& entry, FileRefContext& ctx);
  // With the shard's write lock held: the live object of ctx.eid, counted and handed out with the
  // lock released; null with the lock still held when there is none, null with it released (err
  // InUse) when another thread owns it.
  static std::shared_ptr<FileInode> Existing(CacheMap& shard, std::unique_lock<std::shared_mutex>& lock,
                                             FileRefContext& ctx);
  // With the shard's write lock held (released here) and no entry of the file: enters fresh and
  // hands it out.
  std::shared_ptr<FileInode> Enter(uint32_t index, std::unique_lock<std::shared_mutex>& lock,
                                   std::unique_ptr<FileInode> fresh, FileRefContext& ctx, const char* source);

  std::vector<std::shared_ptr<CacheMap>> shards_;
  uint32_t shard_count_;
  std::shared_ptr<std::atomic<uint64_t>> departures_;
};
