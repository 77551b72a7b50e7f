/*
 * Checks the directory inode cache at two levels: DirInodeCache, which loads directories from disk
 * and counts hits and misses, and a single DirCache shard, whose two lists can be followed entry
 * by entry. New entries start on the probation list and move to the protected list on their second
 * lookup; trimming works from the tail and passes over directories that are still referenced.
 * Lookups through the whole cache need CreateDir first, or the load fails. The shared pointers a
 * test keeps are part of its set-up, since they decide what can be evicted.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "StoreTestUtil.h"
#include "common/net/message/StripePattern.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/DirInodeCache.h"
#include "mds/storage/FileInode.h"

using storetest::StoreTest;

namespace {

using DirCache = DirInodeCache::DirCache;

// DirInodeCache::Get writes its outcome to err, so its callers keep the context in a variable.
// With cached_only set, a miss neither loads nor adds an entry.
DirInodeCache::DirRefContext DirCtx(const std::string& id, bool mirrored = false, bool cachedOnly = false) {
  DirInodeCache::DirRefContext ctx;
  ctx.id = id;
  ctx.mirrored = mirrored;
  ctx.cached_only = cachedOnly;
  return ctx;
}

class DirInodeCacheTest : public StoreTest {
 protected:
  // The parents of both the dentries path and the inode path are made before CreateOnDisk, and the
  // reports it causes are dropped. The owner is 3, which the concurrent test reads back.
  void CreateDir(const std::string& id, bool mirrored) {
    std::shared_ptr<StripePattern> p = StripePattern::Create(StripePatternType::kRaid0, 1 << 20, 1, 1);
    DirInode d(id, 040755, 1000, 100, 3, 0, 0, *p, mirrored, false, false, 0);
    d.SetParentInfo("root", 3);
    MakeParents(PersistFS::CalcDirDentriesPath(id, mirrored));
    MakeParents(PersistFS::CalcInodePath(id, mirrored));
    ASSERT_EQ(d.CreateOnDisk(), OrvuErr::OK);
    TakeReports();
  }
  // A shard with capacity 2 per list, as the cache's own shards are built.
  std::shared_ptr<DirInode> Lookup(DirCache& shard, const std::string& id, bool create = true) {
    // A shard loads nothing from disk, so ids such as "a" need no directory. With create false,
    // null means that the shard has no entry.
    return shard.Get(id, DirCtx(id), create);
  }
};

TEST_F(DirInodeCacheTest, CapacitiesFollowTheLimit) {
  DirInodeCache cache;
  EXPECT_EQ(cache.limit(), 1024000u);
  for (uint32_t i : {0u, 127u}) {
    // Construction splits the limit over 128 shards with two lists each: 1024000 / 128 / 2 = 4000.
    EXPECT_EQ(cache.shard(i).capacity(), 4000u);
    EXPECT_EQ(cache.shard(i).promote_after(), 1u);
  }
  cache.UpdateCacheSize(256000);
  // An update divides by the shards alone: 256000 / 128 = 2000, and the 512000 further down gives
  // 4000.
  EXPECT_EQ(cache.shard(5).capacity(), 2000u);

  // The pass stores and logs a limit that is too small, but the shards keep their capacity.
  app_.dir_cache_limit = 127999;
  cache.UpdateDirCacheStat();
  EXPECT_EQ(cache.limit(), 127999u);
  // 127999 / 128 rounds down to 999, and each shard keeps the 2000 set before.
  for (uint32_t i = 0; i < DirInodeCache::kShardCount; ++i) ASSERT_EQ(cache.shard(i).capacity(), 2000u) << i;
  EXPECT_NE(LogLine("Update dirinode cache size hits=0 miss=0 size=0 limit=127999"), "") << log_.Read();
  app_.dir_cache_limit = 512000;
  cache.UpdateDirCacheStat();
  EXPECT_EQ(cache.shard(9).capacity(), 4000u);
}

TEST_F(DirInodeCacheTest, StatisticsPassReportsAndClearsTheCounts) {
  CreateDir("S-1", false);
  DirInodeCache cache;
  auto a = DirCtx("S-1");
  ASSERT_NE(cache.Get(a), nullptr);
  ASSERT_NE(cache.Get(a), nullptr);
  auto none = DirCtx("S-none");
  EXPECT_EQ(cache.Get(none), nullptr);
  EXPECT_EQ(none.err, OrvuErr::DontExist);
  cache.UpdateDirCacheStat();
  // The first lookup of S-1 misses, the second hits, and S-none misses. The size is 2 because the
  // failed load keeps its entry.
  EXPECT_NE(LogLine("dirinode cache hits=1 miss=2 size=2 limit=1024000"), "") << log_.Read();
  // The limit has not changed, so the pass logs the counts alone and then restarts them from zero.
  EXPECT_EQ(LogLine("Update dirinode cache size"), "");
  EXPECT_EQ(cache.GetNr(), (std::pair<int64_t, int64_t>{0, 0}));
}

TEST_F(DirInodeCacheTest, LookupsLoadOnceAndCachedOnlyMissesCreateNothing) {
  CreateDir("L-1", false);
  DirInodeCache cache;
  auto ctx = DirCtx("L-1");
  std::shared_ptr<DirInode> dir = cache.Get(ctx);
  ASSERT_NE(dir, nullptr);
  EXPECT_EQ(ctx.err, OrvuErr::OK);
  EXPECT_TRUE(dir->is_loaded());
  EXPECT_EQ(cache.Get(ctx), dir);

  auto cachedOnly = DirCtx("L-2", false, true);
  // Preset to a value that neither a success nor a missing directory would give, so an untouched
  // err can be recognised.
  cachedOnly.err = OrvuErr::TryAgain;
  EXPECT_EQ(cache.Get(cachedOnly), nullptr);
  EXPECT_EQ(cachedOnly.err, OrvuErr::TryAgain) << "left as it was";
  EXPECT_EQ(cache.GetCacheSize(), 1u);
  // The hit is the second lookup of L-1. The misses are its first lookup and the cached-only one,
  // which counts although it adds nothing.
  EXPECT_EQ(cache.GetNr(), (std::pair<int64_t, int64_t>{1, 2}));

  // A failed load keeps its entry; the next reference tries again.
  auto missing = DirCtx("L-3");
  EXPECT_EQ(cache.Get(missing), nullptr);
  EXPECT_EQ(missing.err, OrvuErr::DontExist);
  EXPECT_EQ(cache.GetCacheSize(), 2u);
  CreateDir("L-3", false);
  EXPECT_NE(cache.Get(missing), nullptr);
}

TEST_F(DirInodeCacheTest, SecondLookupPromotesAndProbationObjectsAreReused) {
  // Capacity 2 per list, promotion after 1 hit. A trim acts once a list holds more than 2 entries,
  // so "c" finds 2, trims nothing and becomes the third.
  DirCache shard(2, 1);
  for (const char* id : {"a", "b", "c"}) ASSERT_NE(Lookup(shard, id), nullptr);
  EXPECT_EQ(shard.probation_count(), 3u) << "trims run before the new entry is added";
  for (const char* id : {"a", "b", "c"}) ASSERT_NE(Lookup(shard, id, false), nullptr);
  EXPECT_EQ(shard.protected_count(), 3u);
  EXPECT_EQ(shard.probation_count(), 0u);

  // Promoting d trims the protected tail, a, which nobody holds: it is gone.
  ASSERT_NE(Lookup(shard, "d"), nullptr);
  ASSERT_NE(Lookup(shard, "d", false), nullptr);
  // The list held c b a, which is over 2: the trim drops a, and adding d makes 3 again.
  EXPECT_EQ(shard.protected_count(), 3u);
  EXPECT_EQ(Lookup(shard, "a", false), nullptr);

  // A miss over a full probation list takes the tail's object for the new directory.
  DirInode* e = Lookup(shard, "e").get();
  // e is kept as a raw pointer, so only the shard holds its object. With f and g the list reaches
  // 3, and the miss on h then takes the object at the tail.
  ASSERT_NE(Lookup(shard, "f"), nullptr);
  ASSERT_NE(Lookup(shard, "g"), nullptr);
  std::shared_ptr<DirInode> h = Lookup(shard, "h");
  EXPECT_EQ(h.get(), e);
  EXPECT_EQ(h->disk_inode().eid, "h");
  EXPECT_FALSE(h->is_loaded());
  // The old id must be forgotten with the reuse, or a lookup of e would return the directory h.
  EXPECT_EQ(Lookup(shard, "e", false), nullptr);
  EXPECT_EQ(shard.probation_count(), 3u);
}

TEST_F(DirInodeCacheTest, HeldDirectoriesAreNeverEvicted) {
  DirCache shard(2, 1);
  std::vector<std::shared_ptr<DirInode>> held;
  // The vector's references are what makes these directories held. The list now reads h3 h2 h1,
  // newest first.
  for (const char* id : {"h1", "h2", "h3"}) held.push_back(Lookup(shard, id));
  // u's miss moves h1 and h2 back to the head and runs out of budget: u h2 h1 h3.
  DirInode* u = Lookup(shard, "u").get();
  // The miss looked at two tail entries, found both held and gave up, so the list grows past its
  // capacity instead of evicting a directory in use.
  EXPECT_EQ(shard.probation_count(), 4u);
  // So does n1's (h3, h1): u stays, a new object is made: n1 h1 h3 u h2.
  std::shared_ptr<DirInode> n1 = Lookup(shard, "n1");
  EXPECT_NE(n1.get(), u);
  EXPECT_EQ(shard.probation_count(), 5u);
  held.push_back(n1);
  // h2 goes back to the head, then u's object is reused.
  std::shared_ptr<DirInode> n2 = Lookup(shard, "n2");
  EXPECT_EQ(n2.get(), u);
  // With create false, an equal pointer shows that the entry survived and was not rebuilt.
  for (const auto& dir : held) EXPECT_EQ(Lookup(shard, dir->disk_inode().eid, false), dir);

  // A directory only its files still hold counts as held.
  std::string dp = MakeDentriesDir("n2", false);
  Dentry d(DirEntryType::kRegularFile, "f", "F-1", 3);
  d.set_feature_flags(DiskDentry::kFlagInlined);
  d.mutable_inode() = DiskFileInode("F-1");
  std::shared_ptr<StripePattern> p = StripePattern::Create(StripePatternType::kRaid0, 1 << 20, 1, 1);
  p->MutableStripeOsds().push_back(101);
  d.mutable_inode().pattern = p;
  d.mutable_inode().stat.mode = 0100644;
  ASSERT_EQ(d.CreateSelf(dp, false), OrvuErr::OK);
  // This has to match the dentry written above, and fctx only points to it, so it must outlive the
  // Get below.
  EntryInfo ei(3, "n2", "F-1", "f", DirEntryType::kRegularFile, EntryInfo::kFlagInlined);
  FileInodeCache::FileRefContext fctx;
  fctx.entry = &ei;
  fctx.eid = "F-1";
  fctx.load = true;
  // file stays in scope to the end of the test. Once n2 and held are released, it is what keeps
  // the directory from being evicted.
  std::shared_ptr<FileInode> file = n2->file_inode_cache().Get(fctx);
  ASSERT_NE(file, nullptr) << OrvuErrToStr(fctx.err);
  // A raw pointer identifies the object later without holding it.
  DirInode* n2raw = n2.get();
  n2.reset();
  held.clear();
  // Each new id is a chance to reuse n2's object, which would pull the directory from under its
  // open file.
  for (int i = 0; i < 8; ++i) EXPECT_NE(Lookup(shard, "x" + std::to_string(i)).get(), n2raw);
  EXPECT_EQ(Lookup(shard, "n2", false).get(), n2raw);
  EXPECT_TRUE(n2raw->file_inode_cache().Contains("F-1"));
}

TEST_F(DirInodeCacheTest, RemoveRefusesBusyDirectoriesAndForgetsEmptyOnes) {
  for (const char* id : {"R-1", "R-2"}) CreateDir(id, false);
  DirInodeCache cache;
  auto ctx = DirCtx("R-1");
  std::shared_ptr<DirInode> dir = cache.Get(ctx);
  ASSERT_NE(dir, nullptr);
  // A second reference keeps the object at hand for the check after the removal.
  std::shared_ptr<DirInode> holder = dir;

  dir->disk_inode().nr_subfiles = 1;
  EXPECT_EQ(cache.Remove(dir, false), OrvuErr::NotEmpty);
  dir->disk_inode().nr_subfiles = 0;
  dir->nr_s3_put_works() = 1;
  EXPECT_EQ(cache.Remove(dir, false), OrvuErr::S3WorkerBusy);
  dir->nr_s3_put_works() = 0;
  // Both refusals leave the directory unmarked, so the same object can be removed once the counts
  // are back at 0.
  EXPECT_FALSE(dir->is_removed());

  EXPECT_EQ(cache.Remove(dir, false), OrvuErr::OK);
  EXPECT_FALSE(Exists(PersistFS::CalcInodePath("R-1", false)));
  EXPECT_FALSE(Exists(PersistFS::CalcDirDentriesPath("R-1", false)));
  // A caller still holding the removed directory must not be able to load it again.
  EXPECT_EQ(holder->LoadFromDisk(false, false), OrvuErr::DontExist);
  auto look = DirCtx("R-1", false, true);
  EXPECT_EQ(cache.Get(look), nullptr);
  EXPECT_EQ(cache.GetCacheSize(), 0u);

  // A removal the disk refuses leaves the directory reachable.
  auto ctx2 = DirCtx("R-2");
  std::shared_ptr<DirInode> dir2 = cache.Get(ctx2);
  ASSERT_NE(dir2, nullptr);
  {
    storetest::FaultSeam seam([](storesys::Call call, const std::string&) {
      // Only rmdir fails, so the removal breaks off at the directories. Afterwards the object must
      // still load, and the cache must still return it.
      return call == storesys::Call::kRmdir ? EIO : 0;
    });
    EXPECT_NE(cache.Remove(dir2, false), OrvuErr::OK);
  }
  EXPECT_FALSE(dir2->is_removed());
  EXPECT_EQ(dir2->LoadFromDisk(false, false), OrvuErr::OK);
  EXPECT_EQ(cache.Get(ctx2), dir2);
}

TEST_F(DirInodeCacheTest, InvalidateAllReloadsMirroredDirectoriesOnly) {
  CreateDir("M-1", true);
  CreateDir("P-1", false);
  DirInodeCache cache;
  auto m = DirCtx("M-1", true);
  auto p = DirCtx("P-1", false);
  std::shared_ptr<DirInode> md = cache.Get(m);
  std::shared_ptr<DirInode> pd = cache.Get(p);
  ASSERT_NE(md, nullptr);
  ASSERT_NE(pd, nullptr);
  cache.InvalidateAll();
  // Invalidation marks the object as not loaded but keeps it in the cache, so md stays valid and
  // the next lookup reloads that same object.
  EXPECT_FALSE(md->is_loaded());
  EXPECT_TRUE(pd->is_loaded());
  EXPECT_EQ(cache.Get(m), md);
  EXPECT_TRUE(md->is_loaded());
}

// References, drops, invalidation and statistics from several threads at once.
TEST_F(DirInodeCacheTest, ConcurrentLookupsAgainstInvalidation) {
  // Even numbers are mirrored. The lookups below use the same rule, because the two kinds lie at
  // different paths.
  for (int i = 0; i < 6; ++i) CreateDir("T-" + std::to_string(i), i % 2 == 0);
  DirInodeCache cache(512);  // capacity 2 per list: trims and reuse on every shard
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each new thread sets the app for itself before its first use of the cache.
      Thread::SetCurrentApp(&app_);
      for (int round = 0; round < 300; ++round) {
        // The threads start at directories 0, 1, 2 and 3 (for t = 3, 21 % 6 = 3) and visit each of
        // the six 50 times.
        int i = (t * 7 + round) % 6;
        auto ctx = DirCtx("T-" + std::to_string(i), i % 2 == 0);
        std::shared_ptr<DirInode> dir = cache.Get(ctx);
        ASSERT_NE(dir, nullptr) << OrvuErrToStr(ctx.err);
        // The owner must read as 3 even when another thread has just invalidated the directory.
        EXPECT_EQ(dir->GetOwnerMds(), 3u);
        if (t == 0 && round % 10 == 0) cache.InvalidateAll();
        if (t == 1 && round % 25 == 0) cache.UpdateDirCacheStat();
      }
    });
  }
  for (auto& t : threads) t.join();
}

}  // namespace
