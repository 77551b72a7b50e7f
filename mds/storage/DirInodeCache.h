// The directory inodes of this server in memory, in 128 shards of a two-segment LRU cache. A
// lookup finds or makes the directory object and loads its record once; eviction never drops a
// directory somebody still holds (a reference outside the cache, or a file of it in use), and an
// object evicted from probation is reused for the next new directory. The capacity follows the
// "meta_dir_cache_limit" setting: limit/256 per list at construction, limit/128 after a change.
//
// Locking: a shard's mutex comes before a directory's lock; no operation holds two shard mutexes,
// and loading runs after the shard's mutex is released.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/toolkit/OrvuErr.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/LruCache.h"

class DirInodeCache {
 public:
  static constexpr uint32_t kShardCount = 128;
  static constexpr uint32_t kDefaultLimit = 1024000;
  // Limits below this leave the capacities as they are.
  static constexpr uint32_t kMinLimit = 128000;

  struct DirRefContext {
    std::string id;
    bool mirrored = false;
    bool cached_only = false;     // find only; a miss makes nothing and is no error
    bool check_mirrored = false;  // a directory known as mirrored stays mirrored
    OrvuErr err = OrvuErr::OK;
  };

  class DirCache : public LruCache<std::string, DirInode, DirRefContext> {
   public:
    using LruCache::LruCache;
    std::shared_ptr<DirInode> MakeShared(const DirRefContext& ctx) override;
    void Reset(std::shared_ptr<DirInode> dir, const DirRefContext& ctx) override;
    // A directory whose file cache still holds a live inode must keep its object: a new one would
    // hand out a second inode object for that file.
    bool Held(const std::shared_ptr<DirInode>& dir) override;
  };

  // The limit from the application's setting (the default without one).
  DirInodeCache();
  explicit DirInodeCache(uint32_t limit);
  DirInodeCache(const DirInodeCache&) = delete;
  DirInodeCache& operator=(const DirInodeCache&) = delete;

  // The loaded directory of ctx.id; empty with ctx.err set on failure, or empty with ctx.err
  // untouched for a cached_only miss.
  std::shared_ptr<DirInode> Get(DirRefContext& ctx);
  // Removes an empty directory from disk and from the cache: NotEmpty, S3WorkerBusy while an
  // upload of one of its files runs, or UnlinkSelf's error (the directory then stays usable).
  // Afterwards every holder's LoadFromDisk of the object answers DontExist.
  OrvuErr Remove(std::shared_ptr<DirInode>& dir, bool mirrored);
  // Drops directory id, whose records left the tree another way (set aside as damaged), from
  // the cache: its holders' LoadFromDisk answers DontExist, and a new reference reads the disk.
  void Forget(const std::string& id);
  // Mirrored directories are read from disk again on their next reference.
  void InvalidateAll();
  void UpdateCacheSize(unsigned limit);
  // The periodic statistics pass: hits and misses since the last pass, and the limit follow-up.
  void UpdateDirCacheStat();
  // Both lists of all shards, read without locks.
  size_t GetCacheSize() const;
  // Sums of hits and misses over the shards, which are set back to 0.
  std::pair<int64_t, int64_t> GetNr();
  uint32_t GetHash(const std::string& id) const;

  uint32_t limit() const { return limit_.load(std::memory_order_relaxed); }
  DirCache& shard(uint32_t index) { return *shards_[index]; }

 private:
  std::vector<std::shared_ptr<DirCache>> shards_;
  std::atomic<uint32_t> limit_;
};
