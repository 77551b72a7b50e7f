// The file inodes in use, by entry id: at most one FileInode object per file while anybody holds
// it. The cache keeps only weak references; the inode lives as long as its holders' shared
// references, and the last one to go runs the Deleter, which takes the entry out of its shard
// and, for a file unlinked while it was open, finishes the unlink (the separate inode record, the
// pending disposal record, the project's file count, or the recycle record's size).
//
// Locking: one reader-writer lock per shard over its map. A shard's lock comes before an inode's
// lock, which comes before its state lock. Never drop a shared reference that may be the last
// while holding its shard's lock: the deleter takes that lock for writing. A shard lives as long
// as the cache or any inode handed out from it, so an inode may outlive its cache.
#pragma once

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

class FileInodeCache {
 public:
  struct CacheMap {
    std::unordered_map<std::string, std::weak_ptr<FileInode>> map;
    mutable std::shared_mutex lock;
  };

  // The deleter of every shared reference this cache creates.
  struct Deleter {
    std::shared_ptr<CacheMap> shard;
    void operator()(FileInode* inode) const;
  };

  struct FileRefContext {
    std::shared_ptr<DirInode> dir;  // loads the entry's descriptor when no entry is given
    EntryInfo* entry = nullptr;     // not owned
    std::string eid;
    bool count_use = false;
    bool load = false;
    bool dentry_only = false;  // FileInode::CreateFromEi's noFallback
    bool rof = false;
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
  // Shared references to eid's inode; 0 when there is no entry or it expired.
  unsigned GetRefCount(const std::string& eid) const;
  // For callers that change two caches together: this cache's shard lock first, then the other's.
  std::shared_mutex& LockOf(const std::string& eid);
  uint32_t GetHash(const std::string& eid) const;
  // Forgets every entry, each shard under its write lock. Inodes still held then go without the
  // deferred unlink.
  void Reset();
  // Whether some entry's inode is still held; a directory object must not be reused then.
  bool HasLiveInodes() const;

 private:
  CacheMap& ShardOf(const std::string& eid) const { return *shards_[GetHash(eid)]; }
  // Under the shard's lock, with a reference to a live inode: the owner check and the use count.
  // False (err InUse) when another thread owns it; the caller drops the reference after unlocking.
  static bool CheckAndCount(FileInode& inode, FileRefContext& ctx);

  std::vector<std::shared_ptr<CacheMap>> shards_;
  uint32_t shard_count_;
};
