/*
 * Spreads directory objects over hashed LRU shards and ties their cache life to their state on
 * disk. A lookup takes the object from its shard first and loads the record afterwards, so a slow
 * disk read does not block the shard. Removal marks the object, deletes its files and only then
 * erases the shard entry. The statistics pass drains the shard counters and carries a changed
 * limit setting into the shards.
 */
#include "mds/storage/DirInodeCache.h"

#include <mutex>
#include <shared_mutex>

#include "mds/storage/OneAtATimeHash.h"
#include "mds/storage/StoreApp.h"
#include "mds/storage/StoreLog.h"

using storelog::Esc;

namespace {

uint32_t ConfiguredLimit() {
  StoreApp* app = StoreApp::OfCurrentThread();
  return app != nullptr ? app->meta_dir_cache_limit() : DirInodeCache::kDefaultLimit;
}

}  // namespace

std::shared_ptr<DirInode> DirInodeCache::DirCache::MakeShared(const DirRefContext& ctx) {
  return std::make_shared<DirInode>(ctx.id, ctx.mirrored);
}

void DirInodeCache::DirCache::Reset(std::shared_ptr<DirInode> dir, const DirRefContext& ctx) {
  dir->ReuseFor(ctx.id, ctx.mirrored);
}

// The argument is a reference and adds no count, so a count of 1 is the cache's own pointer.
bool DirInodeCache::DirCache::Held(const std::shared_ptr<DirInode>& dir) {
  return dir.use_count() > 1 || dir->file_inode_cache().HasLiveInodes();
}

DirInodeCache::DirInodeCache() : DirInodeCache(ConfiguredLimit()) {}

DirInodeCache::DirInodeCache(uint32_t limit) : limit_(limit) {
  shards_.reserve(kShardCount);
  for (uint32_t i = 0; i < kShardCount; ++i) shards_.push_back(std::make_shared<DirCache>(limit >> 8, 1));
}

// The mask equals a modulo only because the shard count is a power of two: hash 300 gives 300 &
// 127 = 44.
uint32_t DirInodeCache::GetHash(const std::string& id) const { return OneAtATimeHash(id) & (kShardCount - 1); }

std::shared_ptr<DirInode> DirInodeCache::Get(DirRefContext& ctx) {
  std::shared_ptr<DirInode> dir = shards_[GetHash(ctx.id)]->Get(ctx.id, ctx, !ctx.cached_only);
  if (!dir) {
    if (ctx.cached_only) return nullptr;
    storelog::Assert(Esc(ctx.id));
    ctx.err = OrvuErr::InternalError;
    return nullptr;
  }
  // Runs on hits too: a loaded object returns at once, an invalidated one is read again and a
  // removed one answers DontExist.
  ctx.err = dir->LoadFromDisk(ctx.check_mirrored, ctx.mirrored);
  if (ctx.err != OrvuErr::OK) return nullptr;
  return dir;
}

OrvuErr DirInodeCache::Remove(std::shared_ptr<DirInode>& dir, bool mirrored) {
  {
    std::shared_lock lock(dir->lock());
    const DiskDirInode& d = dir->disk_inode();
    // Widened before adding, since a 32-bit sum of 4294967295 and 1 would wrap to 0 and pass for
    // empty.
    if (uint64_t{d.nr_subdirs} + d.nr_subfiles != 0) return OrvuErr::NotEmpty;
  }
  if (dir->nr_s3_put_works().load() > 0) return OrvuErr::S3WorkerBusy;
  std::string id;
  bool wasRemoved = false;
  {
    std::unique_lock lock(dir->lock());
    id = dir->disk_inode().eid;
    wasRemoved = dir->is_removed();
    if (wasRemoved) storelog::Assert(Esc(id));
    // Set before the files go, so a holder that loads meanwhile gets DontExist.
    dir->set_is_removed(true);
  }
  OrvuErr err = dir->UnlinkSelf(id, mirrored);
  if (err != OrvuErr::OK) {
    // What is left on disk is still the directory: its holders must keep reaching it.
    std::unique_lock lock(dir->lock());
    // Restores the earlier mark, not false: a directory already removed stays removed when a
    // repeated removal fails.
    dir->set_is_removed(wasRemoved);
    return err;
  }
  shards_[GetHash(id)]->Erase(id, dir.get());
  return OrvuErr::OK;
}

void DirInodeCache::Forget(const std::string& id) {
  DirRefContext ctx;
  ctx.id = id;
  DirCache& cache = *shards_[GetHash(id)];
  // Find only: a miss must not create an object just to drop it.
  std::shared_ptr<DirInode> dir = cache.Get(id, ctx, false);
  if (!dir) return;
  {
    std::unique_lock lock(dir->lock());
    dir->set_is_removed(true);
  }
  cache.Erase(id, dir.get());
}

void DirInodeCache::InvalidateAll() {
  for (const auto& shard : shards_) {
    shard->ForEach([](const std::shared_ptr<DirInode>& dir) {
      std::unique_lock lock(dir->lock());
      // The object stays cached and its holders keep their pointers; only the record is reread.
      if (dir->IsMirrored()) dir->set_is_loaded(false);
    });
  }
}

void DirInodeCache::UpdateCacheSize(unsigned limit) {
  if (limit < kMinLimit) return;
  const uint32_t capacity = limit >> 7;
  for (const auto& shard : shards_) {
    const uint32_t old = shard->capacity();
    shard->SetCapacity(capacity, capacity > old);
  }
}

size_t DirInodeCache::GetCacheSize() const {
  size_t size = 0;
  for (const auto& shard : shards_) size += shard->Size();
  return size;
}

std::pair<int64_t, int64_t> DirInodeCache::GetNr() {
  int64_t hits = 0;
  int64_t misses = 0;
  for (const auto& shard : shards_) {
    hits += shard->TakeHits();
    misses += shard->TakeMisses();
  }
  return {hits, misses};
}

void DirInodeCache::UpdateDirCacheStat() {
  auto [hits, misses] = GetNr();
  const size_t size = GetCacheSize();
  const uint32_t current = ConfiguredLimit();
  // A setting below kMinLimit is stored as well, though the capacities stay, so later passes do
  // not retry it.
  if (current != limit_.load(std::memory_order_relaxed)) {
    limit_.store(current, std::memory_order_relaxed);
    UpdateCacheSize(current);
    STORE_LOG("UpdateDirCacheStat", kLogInfo, "Update dirinode cache size hits={} miss={} size={} limit={}", hits,
              misses, size, current);
  }
  STORE_LOG("UpdateDirCacheStat", kLogDbg, "dirinode cache hits={} miss={} size={} limit={}", hits, misses, size,
            current);
}
