/*
 * Checks the cache that hands out one shared FileInode per file id, and the deleter that runs when
 * the last shared pointer goes. A Get looks in memory first, then loads from disk or adopts a
 * record read earlier through the name, and publishes the object. The last drop erases the entry
 * and, if an unlink is pending, finishes the removal on disk and in the key-value store. Several
 * tests steer threads so that loads, changes and drops overlap. The tests share the fixture's
 * store and log, and a spawned thread sets the current app before it uses the cache.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "StoreTestUtil.h"
#include "common/net/message/StripePattern.h"
#include "mds/kv/DisposalEntry.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/DirInodeCache.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/FileInodeCache.h"
#include "mds/storage/OneAtATimeHash.h"
#include "mds/storage/PersistFS.h"
#include "mds/storage/StoreSys.h"

using storetest::StoreTest;

namespace {

class FileInodeCacheTest : public StoreTest {
 protected:
  struct FileSpec {
    bool inlined = true;
    uint64_t project = 0;
    int64_t size = 0;
    uint32_t nlink = 0;
  };

  // A file below "parent": its dentry, and with inlined false its separate inode file as well.
  EntryInfo MakeFile(const std::string& eid, FileSpec spec) {
    std::string dp = MakeDentriesDir("parent", false);
    Dentry d(DirEntryType::kRegularFile, "f-" + eid, eid, 3);
    d.set_feature_flags(spec.inlined ? DiskDentry::kFlagInlined : 0);
    // r refers to the inode inside the dentry, so what is set here is stored by CreateSelf and is
    // also the source of the separate inode file below. It must be complete before either is
    // written.
    DiskFileInode& r = d.mutable_inode();
    r = DiskFileInode(eid);
    std::shared_ptr<StripePattern> p = StripePattern::Create(StripePatternType::kRaid0, 1 << 20, 1, 1);
    p->MutableStripeOsds().push_back(101);
    r.pattern = p;
    r.stat.mode = 0100644;
    r.stat.size = spec.size;
    r.stat.nlink = spec.nlink;
    r.project_id = spec.project;
    r.feature_flags |= DiskFileInode::kFlagProjectId;
    EXPECT_EQ(d.CreateSelf(dp, false), OrvuErr::OK);
    EntryInfo ei(3, "parent", eid, "f-" + eid, DirEntryType::kRegularFile, spec.inlined ? EntryInfo::kFlagInlined : 0);
    if (!spec.inlined) {
      FileInode inode(eid, &r, DirEntryType::kRegularFile, 0);
      char buf[FileInode::kInodeBufLen];
      auto [err, len] = inode.EncodeSelf(buf, sizeof(buf), false, false);
      EXPECT_EQ(err, OrvuErr::OK);
      MakeParents(PersistFS::CalcInodePath(eid, false));
      PersistFS::Context ctx;
      ctx.mirrored = false;
      ctx.buf = buf;
      ctx.buf_len = len;
      EXPECT_EQ(PersistFS::CreateInodeEid(ctx, eid), OrvuErr::OK);
    }
    TakeReports();
    return ei;
  }

  // A recycle record of bin 9 for a file that was still open when it was removed.
  static recycle::RecycleKv Recycled(const std::string& eid, uint64_t size) {
    recycle::RecycleKv r;
    r.eid = eid;
    r.pid = "parent";
    r.recycle_id = 9;
    r.del_time = 1700000000000;
    r.full_path = "/bin/f-" + eid;
    r.in_use = true;
    r.file_size = size;
    return r;
  }

  // The context keeps a pointer to the caller's entry, so ei has to outlive it. With load false,
  // Get answers from memory alone.
  static FileInodeCache::FileRefContext Ref(EntryInfo* ei, bool count, bool load = true) {
    FileInodeCache::FileRefContext ctx;
    ctx.entry = ei;
    ctx.eid = ei->entry_id;
    ctx.count_use = count;
    ctx.load = load;
    return ctx;
  }

  // Counts occurrences in the whole log so far, so a test that cares about one step takes the
  // count before it and compares afterwards. Moving on by one character after a hit lets find
  // reach the next one.
  size_t CountLines(const std::string& text) const {
    size_t n = 0;
    for (size_t at = 0; (at = log_.Read().find(text, at)) != std::string::npos; ++at) ++n;
    return n;
  }

  // An error comes back in angle brackets, such as <DontExist>. One string comparison thus covers
  // a missing key, and a first character other than < tells that the key is there.
  std::string Value(kv::MdsCf cf, const std::string& key) {
    std::string v;
    OrvuErr err = kv_->Get(cf, key, &v);
    return err == OrvuErr::OK ? v : "<" + std::string(OrvuErrToStr(err)) + ">";
  }

  FileInodeCache cache_{4};
};

TEST(OneAtATimeHashTest, SignedBytesPickTheShards) {
  struct Case {
    std::string id;
    uint32_t of128;
  } cases[] = {{"abc", 91}, {"tesk", 28}, {"caf\xC3\xA9", 30}, {"", 0}};
  DirInodeCache dirs(1024000);
  FileInodeCache files4(4);
  FileInodeCache files128(128);
  for (const Case& c : cases) {
    EXPECT_EQ(OneAtATimeHash(c.id) & 127, c.of128) << c.id;
    EXPECT_EQ(dirs.GetHash(c.id), c.of128) << c.id;
    EXPECT_EQ(files128.GetHash(c.id), c.of128) << c.id;
    // 4 divides 128, so the shard in the small cache follows from the low seven bits: 91 gives 3
    // and 30 gives 2.
    EXPECT_EQ(files4.GetHash(c.id), c.of128 % 4) << c.id;
  }
  // Taken as unsigned bytes the same id would land elsewhere.
  uint32_t h = 0;
  for (unsigned char c : std::string("caf\xC3\xA9")) {
    // The bytes 0xC3 and 0xA9 add 195 and 169 here, but -61 and -87 as signed characters, which
    // moves the id from 30 to 114. Plain ASCII ids come out the same either way, so only the
    // accented one tells the two apart.
    h += c;
    h += h << 10;
    h ^= h >> 6;
  }
  h += h << 3;
  h ^= h >> 11;
  h += h << 15;
  EXPECT_EQ(h & 127, 114u);
}

TEST_F(FileInodeCacheTest, OneObjectPerFileWithCountedUses) {
  EntryInfo ei = MakeFile("E-1", {});
  auto ctx = Ref(&ei, true);
  std::shared_ptr<FileInode> first = cache_.Get(ctx);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(ctx.err, OrvuErr::OK);
  EXPECT_FALSE(ctx.in_use);
  EXPECT_EQ(first->nr_counted_refs().load(), 1u);
  EXPECT_NE(LogLine("Loaded file="), "");
  EXPECT_NE(LogLine("from disk eid=E-1 ref=1 used=1"), "");

  auto again = Ref(&ei, true);
  std::shared_ptr<FileInode> second = cache_.Get(again);
  EXPECT_EQ(second, first);
  EXPECT_TRUE(again.in_use);
  EXPECT_EQ(first->nr_counted_refs().load(), 2u);
  EXPECT_NE(LogLine("eid=E-1 ref=2 used=2"), "");

  // Uncounted references, and any reference of a "u" entry, leave the counter alone.
  auto plain = Ref(&ei, false);
  EXPECT_EQ(cache_.Get(plain), first);
  // This flag makes Get switch counting off in the caller's own context: count_use goes in as true
  // and comes back false. The flag is set on a copy, because the unflagged entry is used again
  // below.
  EntryInfo u = ei;
  u.flags |= EntryInfo::kFlagU;
  auto flagged = Ref(&u, true);
  EXPECT_EQ(cache_.Get(flagged), first);
  EXPECT_FALSE(flagged.count_use);
  EXPECT_EQ(first->nr_counted_refs().load(), 2u);

  EXPECT_TRUE(cache_.Contains("E-1"));
  EXPECT_EQ(cache_.GetRefCount("E-1"), 2u);
  // The cache does not keep the object alive. Once both pointers are gone the deleter removes the
  // entry, so Contains turns false without a call to Erase, although the use counter had reached
  // 2.
  second.reset();
  first.reset();
  EXPECT_FALSE(cache_.Contains("E-1"));
  EXPECT_EQ(cache_.GetRefCount("E-1"), 0u);
  EXPECT_NE(LogLine("Erased file="), "");

  // A miss without load; a file nobody wrote.
  auto cachedOnly = Ref(&ei, true, false);
  EXPECT_EQ(cache_.Get(cachedOnly), nullptr);
  EXPECT_EQ(cachedOnly.err, OrvuErr::InternalError);
  EntryInfo missing(3, "parent", "NOPE", "nope", DirEntryType::kRegularFile, EntryInfo::kFlagInlined);
  auto absent = Ref(&missing, true);
  EXPECT_EQ(cache_.Get(absent), nullptr);
  EXPECT_NE(absent.err, OrvuErr::OK);
  EXPECT_FALSE(cache_.Contains("NOPE"));
}

TEST_F(FileInodeCacheTest, LoadsThroughTheDirectoryWithoutAnEntry) {
  EntryInfo ei = MakeFile("E-2", {});
  auto dir = std::make_shared<DirInode>("parent", false);
  // No entry is set, so the file is found by its id through the directory object. The same context
  // serves both lookups, and the second one has to replace the OK left in err.
  FileInodeCache::FileRefContext ctx;
  ctx.dir = dir;
  ctx.eid = "E-2";
  ctx.load = true;
  std::shared_ptr<FileInode> inode = dir->file_inode_cache().Get(ctx);
  ASSERT_NE(inode, nullptr) << OrvuErrToStr(ctx.err);
  EXPECT_EQ(inode->eid(), "E-2");
  ctx.eid = "E-none";
  EXPECT_EQ(dir->file_inode_cache().Get(ctx), nullptr);
  EXPECT_EQ(ctx.err, OrvuErr::DontExist);
}

TEST_F(FileInodeCacheTest, AnotherThreadsExclusiveHoldRefuses) {
  EntryInfo ei = MakeFile("E-3", {});
  auto ctx = Ref(&ei, true);
  std::shared_ptr<FileInode> inode = cache_.Get(ctx);
  ASSERT_NE(inode, nullptr);
  uint64_t owner = 0;
  std::shared_ptr<FileInode> owners;  // the owner's counted reference, held on
  // The hold belongs to the holder's thread id and outlasts the thread, so after the join this
  // thread is refused while the pointer it fetched earlier stays valid. The two counted uses are
  // then inode and owners.
  std::thread holder([&] {
    Thread::SetCurrentApp(&app_);
    ASSERT_TRUE(inode->SetExclusiveTid(FileInode::CurrentTid()));
    owner = FileInode::CurrentTid();
    auto mine = Ref(&ei, true);
    owners = cache_.Get(mine);
    EXPECT_EQ(owners, inode) << "the owner itself gets it";
  });
  holder.join();
  auto other = Ref(&ei, true);
  EXPECT_EQ(cache_.Get(other), nullptr);
  EXPECT_EQ(other.err, OrvuErr::InUse);
  EXPECT_EQ(inode->nr_counted_refs().load(), 2u) << "a refused reference is not counted";
  EXPECT_NE(LogLine("File is exclusive eid=E-3 tid=" + std::to_string(owner) +
                    " curr=" + std::to_string(FileInode::CurrentTid())),
            "");
}

// The first loader is held inside its disk read until the second has published its object.
TEST_F(FileInodeCacheTest, RacingLoadsEndWithOneObject) {
  EntryInfo ei = MakeFile("E-4", {});
  std::mutex m;
  std::condition_variable cv;
  int reads = 0;
  bool secondDone = false;
  // Used as a hook and not to inject errors: it returns 0 on all paths. wait_for releases m while
  // the first reader sleeps, so the second thread's reads get through with reads above 1. The ten
  // seconds keep the test from hanging if the second Get cannot finish.
  storetest::FaultSeam seam([&](storesys::Call call, const std::string& path) {
    if (call != storesys::Call::kGetxattr || path.find("E-4") == std::string::npos) return 0;
    std::unique_lock lock(m);
    if (++reads == 1) cv.wait_for(lock, std::chrono::seconds(10), [&] { return secondDone; });
    return 0;
  });
  std::shared_ptr<FileInode> a;
  std::shared_ptr<FileInode> b;
  FileInodeCache::FileRefContext actx = Ref(&ei, true);
  std::thread first([&] {
    Thread::SetCurrentApp(&app_);
    a = cache_.Get(actx);
  });
  // Started too early, the second thread could become the first reader and swap the roles, so this
  // polls until the hook has seen a read.
  for (;;) {
    std::lock_guard lock(m);
    if (reads >= 1) break;
  }
  std::thread second([&] {
    Thread::SetCurrentApp(&app_);
    auto ctx = Ref(&ei, true);
    b = cache_.Get(ctx);
    std::lock_guard lock(m);
    secondDone = true;
    cv.notify_all();
  });
  second.join();
  first.join();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  // The late loader drops its own copy and returns the published object, which is why its context
  // reports in_use although it went to disk itself.
  EXPECT_TRUE(actx.in_use);
  EXPECT_EQ(a->nr_counted_refs().load(), 2u);
  EXPECT_EQ(CountLines("raced=true"), 1u);
}

TEST_F(FileInodeCacheTest, InsertMovesTheDeleterButKeepsAnExistingEntry) {
  EntryInfo ei = MakeFile("E-5", {});
  FileInodeCache rof(128);
  auto ctx = Ref(&ei, false);
  std::shared_ptr<FileInode> x = cache_.Get(ctx);
  ASSERT_NE(x, nullptr);
  {
    // Both shard locks are held across the move, and the true arguments tell Erase and Insert that
    // the caller has them. x is held throughout as well, so the deleter cannot run between the
    // removal and the insertion.
    std::unique_lock first(cache_.LockOf("E-5"));
    std::unique_lock second(rof.LockOf("E-5"));
    cache_.Erase("E-5", true);
    rof.Insert(x, true);
  }
  EXPECT_FALSE(cache_.Contains("E-5"));
  // GetRefCount reports the shared pointers, not the counted uses: x was fetched uncounted and
  // still gives 1.
  EXPECT_EQ(rof.GetRefCount("E-5"), 1u);
  auto fromRof = Ref(&ei, false, false);
  EXPECT_EQ(rof.Get(fromRof), x);
  x.reset();
  EXPECT_FALSE(rof.Contains("E-5")) << "the deleter works on the cache it was moved to";

  // A cache that already holds the file keeps its own object; the deleter moves regardless.
  FileInodeCache other(4);
  auto octx = Ref(&ei, false);
  std::shared_ptr<FileInode> y = other.Get(octx);
  auto cctx = Ref(&ei, false);
  std::shared_ptr<FileInode> z = cache_.Get(cctx);
  ASSERT_NE(y, z);
  // No lock is held here, hence false. The cache keeps y, yet z's deleter now works on this cache:
  // when z goes it finds y's entry and leaves it alone, and the entry in cache_ stays behind with
  // no live object, so Contains is true and the count is 0.
  other.Insert(z, false);
  auto check = Ref(&ei, false, false);
  EXPECT_EQ(other.Get(check), y);
  z.reset();
  EXPECT_TRUE(cache_.Contains("E-5")) << "z's deleter looked at the other cache only";
  EXPECT_EQ(cache_.GetRefCount("E-5"), 0u);
  EXPECT_TRUE(other.Contains("E-5"));
}

TEST_F(FileInodeCacheTest, AnInodeOutlivesItsCache) {
  EntryInfo ei = MakeFile("E-6", {});
  // Declared outside the block so that it survives the cache. There is no value to compare at the
  // end; the drop itself has to run cleanly after the cache's destructor.
  std::shared_ptr<FileInode> inode;
  {
    FileInodeCache shortLived(4);
    auto ctx = Ref(&ei, true);
    inode = shortLived.Get(ctx);
  }
  ASSERT_NE(inode, nullptr);
  inode.reset();  // the deleter's shard is still alive
}

TEST_F(FileInodeCacheTest, DeleterFinishesAPendingUnlinkWithoutRecycleRecord) {
  EntryInfo ei = MakeFile("E-7", {.inlined = false, .project = 5, .size = 10});
  const std::string inodePath = PersistFS::CalcInodePath("E-7", false);
  ASSERT_TRUE(Exists(inodePath));
  DisposalEntry pending;
  pending.eid = "E-7";
  pending.peid = "parent";
  ASSERT_EQ(kv_->DisposalAppend("E-7", pending, true), OrvuErr::OK);
  // A record of a different file in the same bin. Its total of 100 must not move when a file
  // without a record is finished.
  ASSERT_EQ(kv_->AddRecycleKv(Recycled("E-other", 100), 100, false), OrvuErr::OK);

  auto ctx = Ref(&ei, true);
  std::shared_ptr<FileInode> inode = cache_.Get(ctx);
  ASSERT_NE(inode, nullptr);
  inode->SetPendingUnlink(false);
  // The checks below are all effects of this drop: the inode file is unlinked, the entry moves
  // from the pending table to the disposal table, and the project's file counter goes down by one.
  inode.reset();

  EXPECT_FALSE(Exists(inodePath));
  EXPECT_EQ(Value(kv::kCfPendingDisposal, "E-7"), "<DontExist>");
  EXPECT_NE(Value(kv::kCfDisposal, "E-7").substr(0, 1), "<");
  // No count was stored for project 5 beforehand, so a single decrement yields -1, four 0xFF
  // bytes.
  EXPECT_EQ(Value(kv::kCfProjectQuota, "5:f"), std::string("\xFF\xFF\xFF\xFF", 4));
  EXPECT_EQ(LogLine("Unexpected condition"), "") << "no link left";
  int64_t space = 0, files = 0;
  ASSERT_TRUE(kv_->GetRecycleStat(9, space, files));
  EXPECT_EQ(space, 100);
}

TEST_F(FileInodeCacheTest, DeleterResizesTheRecycleRecord) {
  EntryInfo ei = MakeFile("E-8", {.inlined = false, .project = 5, .size = 4096, .nlink = 1});
  DisposalEntry pending;
  pending.eid = "E-8";
  ASSERT_EQ(kv_->DisposalAppend("E-8", pending, true), OrvuErr::OK);
  // The record says 100 bytes while the file has 4096. The bin's total therefore has to grow by
  // the difference, 3996, and end at 4096; adding the full size would give 4196.
  ASSERT_EQ(kv_->AddRecycleKv(Recycled("E-8", 100), 100, false), OrvuErr::OK);

  auto ctx = Ref(&ei, true);
  std::shared_ptr<FileInode> inode = cache_.Get(ctx);
  ASSERT_NE(inode, nullptr);
  inode->SetPendingUnlink(false);
  inode.reset();

  recycle::RecycleKv stored;
  ASSERT_EQ(kv_->RecycleExist("E-8", stored), OrvuErr::OK);
  EXPECT_EQ(stored.file_size, 4096u);
  EXPECT_FALSE(stored.in_use);
  EXPECT_EQ(stored.full_path, "/bin/f-E-8");
  int64_t space = 0, files = 0;
  ASSERT_TRUE(kv_->GetRecycleStat(9, space, files));
  EXPECT_EQ(space, 4096) << "moved by the difference";
  EXPECT_EQ(files, 1);
  // With a recycle record the deleter stops short of removal: the inode file and the pending entry
  // stay, and the project counter is not touched because the file still exists.
  EXPECT_TRUE(Exists(PersistFS::CalcInodePath("E-8", false))) << "the recycle bin keeps the file";
  EXPECT_NE(Value(kv::kCfPendingDisposal, "E-8").substr(0, 1), "<");
  EXPECT_EQ(Value(kv::kCfProjectQuota, "5:f"), "<DontExist>");
  EXPECT_NE(LogLine("Unexpected condition E-8"), "") << "a link count left over is logged";
}

TEST_F(FileInodeCacheTest, DeleterOnlyDestroysWhenNotDueOrStopping) {
  // The rows are an unlink that is not due, an application that is stopping, and a cache reset
  // before the drop. In all three the object is freed, while the inode file, the pending entry and
  // the project counter stay as they were.
  struct Case {
    const char* eid;
    bool pending;
    bool stopping;
    bool reset;
  } cases[] = {{"E-9", false, false, false}, {"E-10", true, true, false}, {"E-11", true, false, true}};
  for (const Case& c : cases) {
    EntryInfo ei = MakeFile(c.eid, {.inlined = false, .project = 5});
    DisposalEntry pending;
    pending.eid = c.eid;
    ASSERT_EQ(kv_->DisposalAppend(c.eid, pending, true), OrvuErr::OK);
    auto ctx = Ref(&ei, true);
    std::shared_ptr<FileInode> inode = cache_.Get(ctx);
    ASSERT_NE(inode, nullptr);
    if (c.pending) inode->SetPendingUnlink(false);
    // Has to be set before the drop, since that is when the deleter runs, and is cleared again so
    // that it does not affect the next row.
    app_.stopped = c.stopping;
    if (c.reset) cache_.Reset();
    // Reset forgets the entry while the object is still held, so the later drop happens with
    // nothing left in the cache to match it.
    EXPECT_EQ(cache_.Contains(c.eid), !c.reset);
    inode.reset();
    app_.stopped = false;
    EXPECT_FALSE(cache_.Contains(c.eid)) << c.eid;
    EXPECT_TRUE(Exists(PersistFS::CalcInodePath(c.eid, false))) << c.eid;
    EXPECT_NE(Value(kv::kCfPendingDisposal, c.eid).substr(0, 1), "<") << c.eid;
  }
  EXPECT_EQ(Value(kv::kCfProjectQuota, "5:f"), "<DontExist>");
}

// A record read through the name before the caller's lock stands for the file's object only while
// no object of the file was in memory since the read began; otherwise the file is read again (or
// the object there is the one handed out).
TEST_F(FileInodeCacheTest, ANameRecordStandsInOnlyWhileNoObjectWasThere) {
  auto dir = std::make_shared<DirInode>("parent", false);
  FileInodeCache& cache = dir->file_inode_cache();
  const std::string dp = MakeDentriesDir("parent", false);
  auto read = [&](const EntryInfo& ei) {
    NameRecord r;
    r.dir = dir;
    EXPECT_EQ(dir->ReadNameRecord(ei.file_name, r), OrvuErr::OK);
    return r;
  };
  auto get = [&](EntryInfo& ei, const NameRecord& r) {
    auto ctx = Ref(&ei, true);
    ctx.name_record = &r;
    std::shared_ptr<FileInode> inode = cache.Get(ctx);
    EXPECT_EQ(ctx.err, OrvuErr::OK);
    return inode;
  };
  auto links = [](const std::shared_ptr<FileInode>& inode) {
    std::shared_lock lock(inode->inode_lock());
    return inode->disk_inode().stat.nlink;
  };

  // Nothing since: the record is the object, share counters and all; the twin is not read.
  {
    EntryInfo ei = MakeFile("N-1", {.nlink = 1});
    Dentry stored;
    ASSERT_EQ(stored.LoadFromDentryEid(dp, "N-1", nullptr, nullptr), OrvuErr::OK);
    Dentry::CountMap access{{1, 2}}, share{{3, 1}};
    ASSERT_EQ(stored.SaveAsInlined(dp, &access, &share), OrvuErr::OK);
    NameRecord r = read(ei);
    int twin_reads = 0;
    // Counts reads of the twin, the copy stored under the file id. The hook refers to a local
    // variable, so it is removed right after the Get, ahead of the ASSERT that could leave the
    // test early.
    storesys::SetFaultHook([&](storesys::Call call, const std::string& path) {
      if (call == storesys::Call::kGetxattr && path == PersistFS::CalcDentryEidPath(dp, "N-1")) ++twin_reads;
      return 0;
    });
    std::shared_ptr<FileInode> inode = get(ei, r);
    storesys::SetFaultHook(nullptr);
    ASSERT_NE(inode, nullptr);
    EXPECT_EQ(twin_reads, 0);
    EXPECT_NE(LogLine("from its name's record eid=N-1"), "");
    EXPECT_TRUE(inode->is_inlined());
    EXPECT_EQ(links(inode), 1u);
    EXPECT_EQ(inode->granted_flags_map(), (FileInode::FlagsMap{{1, 2}}));
    EXPECT_EQ(inode->shared_flags_map(), (FileInode::FlagsMap{{3, 1}}));
  }

  // What can come between the read and the caller's lock.
  struct Case {
    const char* what;
    uint32_t links;  // what the object handed out must say
    // Plays what may happen between reading the name and taking the file. Returning an empty
    // pointer lets the object go before the next Get; returning the object keeps it in memory.
    std::function<std::shared_ptr<FileInode>(EntryInfo&)> between;  // returns what it holds on
  } cases[] = {
      {"a change through the file's object, which then went", 2,
       [&](EntryInfo& ei) {
         auto ctx = Ref(&ei, true);
         std::shared_ptr<FileInode> inode = cache.Get(ctx);
         EXPECT_EQ(inode->AddNrHardlinks(&ei, 1), OrvuErr::OK);
         return std::shared_ptr<FileInode>();
       }},
      {"a change through the file's object, still held", 2,
       [&](EntryInfo& ei) {
         auto ctx = Ref(&ei, true);
         std::shared_ptr<FileInode> inode = cache.Get(ctx);
         EXPECT_EQ(inode->AddNrHardlinks(&ei, 1), OrvuErr::OK);
         return inode;
       }},
      {"an object loaded and dropped without a change", 1,
       [&](EntryInfo& ei) {
         auto ctx = Ref(&ei, false);
         EXPECT_NE(cache.Get(ctx), nullptr);
         return std::shared_ptr<FileInode>();
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EntryInfo ei = MakeFile("N-C" + std::to_string(n++), {.nlink = 1});
    NameRecord r = read(ei);
    std::shared_ptr<FileInode> held = c.between(ei);
    // An unchanged count shows that the record was not adopted. In the third row its link count of
    // 1 would even have been right: that an object existed since the read is enough to reject it,
    // whether or not something was changed.
    const size_t adopted = CountLines("from its name's record");
    std::shared_ptr<FileInode> inode = get(ei, r);
    ASSERT_NE(inode, nullptr);
    EXPECT_EQ(CountLines("from its name's record"), adopted);
    EXPECT_EQ(links(inode), c.links);
    if (held) {
      EXPECT_EQ(FileInodeCache::Plain(inode), FileInodeCache::Plain(held));
    }
  }

  // A name whose twin went is read again, and that read says so.
  EntryInfo ei = MakeFile("N-T", {.nlink = 1});
  NameRecord r = read(ei);
  ASSERT_EQ(::unlink(PersistFS::CalcDentryEidPath(dp, "N-T").c_str()), 0);
  // Written out because the get helper expects OK, and this lookup has to fail.
  auto ctx = Ref(&ei, true);
  ctx.name_record = &r;
  EXPECT_EQ(cache.Get(ctx), nullptr);
  EXPECT_EQ(ctx.err, OrvuErr::DontExist);

  // A record read from another object of the directory is not this cache's to judge.
  EntryInfo other = MakeFile("N-O", {.nlink = 1});
  NameRecord foreign = read(other);
  // Same directory id but another DirInode object. The record may be perfectly fresh, yet this
  // cache cannot tell, so it loads the file in the normal way and still returns an object.
  foreign.dir = std::make_shared<DirInode>("parent", false);
  const size_t adopted = CountLines("from its name's record");
  EXPECT_NE(get(other, foreign), nullptr);
  EXPECT_EQ(CountLines("from its name's record"), adopted);
}

// A reader that reads the name outside the file's lock and then takes the file under it, while a
// writer changes the link count under that lock: the object the reader gets always says what is
// stored.
TEST_F(FileInodeCacheTest, ANameRecordTakenUnderRacingChangesIsNeverBehind) {
  auto dir = std::make_shared<DirInode>("parent", false);
  FileInodeCache& cache = dir->file_inode_cache();
  const std::string dp = MakeDentriesDir("parent", false);
  EntryInfo ei = MakeFile("R-1", {.nlink = 1});
  // Stands for the lock a caller holds on the file. The reader reads the name before taking it,
  // and that gap is where the writer can slip in.
  std::mutex file_lock;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    Thread::SetCurrentApp(&app_);
    EntryInfo mine = ei;
    for (int i = 0; !done.load() && i < 5000; ++i) {
      std::lock_guard lock(file_lock);
      auto ctx = Ref(&mine, true);
      // Declared after the lock guard and therefore destroyed before it: the object is dropped,
      // and its deleter runs, while file_lock is still held. The next holder then has to load the
      // file or judge a record instead of finding the object in memory.
      std::shared_ptr<FileInode> inode = cache.Get(ctx);
      ASSERT_NE(inode, nullptr);
      // The link count alternates between 2 and 1, so a record that is one change behind shows up
      // as a mismatch. A steady count would hide it.
      ASSERT_EQ(inode->AddNrHardlinks(&mine, i % 2 == 0 ? 1 : -1), OrvuErr::OK);
    }
  });
  int behind = 0;
  for (int round = 0; round < 300; ++round) {
    NameRecord r;
    r.dir = dir;
    ASSERT_EQ(dir->ReadNameRecord(ei.file_name, r), OrvuErr::OK);
    std::lock_guard lock(file_lock);
    auto ctx = Ref(&ei, true);
    ctx.name_record = &r;
    std::shared_ptr<FileInode> inode = cache.Get(ctx);
    ASSERT_NE(inode, nullptr) << OrvuErrToStr(ctx.err);
    Dentry stored;
    ASSERT_EQ(stored.LoadFromDentryEid(dp, "R-1", nullptr, nullptr), OrvuErr::OK);
    // The stored count was read under file_lock, so the writer cannot move it before the
    // comparison. This lock is declared last and so is released before inode can be destroyed.
    std::shared_lock inode_lock(inode->inode_lock());
    behind += inode->disk_inode().stat.nlink != stored.inode().stat.nlink;
  }
  done = true;
  writer.join();
  EXPECT_EQ(behind, 0);
}

// Loads, references and last drops of a few files from several threads at once.
TEST_F(FileInodeCacheTest, ConcurrentReferencesAndDrops) {
  std::vector<EntryInfo> files;
  for (int i = 0; i < 4; ++i) files.push_back(MakeFile("C-" + std::to_string(i), {}));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop variable changes while earlier threads are already
    // running. The files vector is complete by now, so references into it stay valid.
    threads.emplace_back([&, t] {
      Thread::SetCurrentApp(&app_);
      for (int round = 0; round < 200; ++round) {
        // The threads start on different files and go round them in the same order, so they meet
        // as their speeds drift apart. Even rounds take counted references, odd rounds uncounted
        // ones.
        EntryInfo& ei = files[(t + round) % files.size()];
        auto ctx = Ref(&ei, round % 2 == 0);
        std::shared_ptr<FileInode> inode = cache_.Get(ctx);
        ASSERT_NE(inode, nullptr) << OrvuErrToStr(ctx.err);
        // With load false this must succeed from memory alone: as long as inode is held, no drop
        // in another thread may take the entry away.
        auto again = Ref(&ei, false, false);
        std::shared_ptr<FileInode> same = cache_.Get(again);
        EXPECT_EQ(same, inode);
        (void)cache_.GetRefCount(ei.entry_id);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const EntryInfo& ei : files) EXPECT_EQ(cache_.GetRefCount(ei.entry_id), 0u);
}

}  // namespace
