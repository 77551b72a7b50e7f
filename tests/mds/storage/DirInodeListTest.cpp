/*
 * Runs directory listing, filtering, recounting and the move to the mirrored tree against real
 * files below a test directory. The fixture creates one directory inode, and its helpers write
 * dentries straight to disk, so the inode's own counters do not follow them until a recount.
 * ListAll asks for every output list and gathers the answers, which the tests compare after
 * sorting. The wall clock is fixed so that idle times are exact. Fault hooks make chosen system
 * calls fail, or count them.
 */
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "StoreTestUtil.h"
#include "common/net/message/StripePattern.h"
#include "common/toolkit/Time.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/FileInode.h"

using storetest::StoreTest;

namespace {

constexpr int64_t kNow = 1800000000;
constexpr int64_t kGiB = int64_t{1} << 30;

// CLOCK_REALTIME reads kNow; the other clocks run as they do.
void FixedRealtime(clockid_t id, struct timespec* ts) {
  // Reading the real clock first fills the result for the other clock ids; the wall-clock value is
  // then overwritten.
  clock_gettime(id, ts);
  if (id == CLOCK_REALTIME) {
    ts->tv_sec = kNow;
    ts->tv_nsec = 0;
  }
}

// Result of one List call. The vectors run in parallel: index i in names, types, ids and the
// others describes the same entry.
struct Listing {
  std::vector<std::string> names;
  std::vector<uint8_t> types;
  std::vector<std::string> ids;
  std::vector<uint32_t> owners;
  std::vector<uint32_t> flags;
  std::vector<int64_t> sizes;
  std::vector<int64_t> hot;
  std::vector<int64_t> offsets;
  // A preset that List is not expected to produce, so a test can tell that the last offset was
  // left unwritten.
  int64_t last = -7;
  OrvuErr err = OrvuErr::OK;

  std::map<std::string, std::string> IdByName() const {
    std::map<std::string, std::string> m;
    for (size_t i = 0; i < names.size(); ++i) m[names[i]] = ids[i];
    return m;
  }
};

// Describes one test file. The setters return the object itself, so calls can be chained on a
// temporary. With the defaults a file is an hour old and in layer 1, so it passes a 60-second idle
// limit.
struct FileSpec {
  int64_t size = 0;
  int64_t idle = 3600;  // seconds since mtime and atime
  uint64_t hot = 0;
  uint32_t layer = 1;
  std::vector<uint64_t> blocks;  // non-empty: a sparse file with these block counts
  FileSpec& Size(int64_t v) { size = v; return *this; }
  FileSpec& Idle(int64_t v) { idle = v; return *this; }
  FileSpec& Hot(uint64_t v) { hot = v; return *this; }
  FileSpec& Layer(uint32_t v) { layer = v; return *this; }
  FileSpec& Blocks(std::vector<uint64_t> v) { blocks = std::move(v); return *this; }
};

class DirInodeListTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Set before the directory is made and cleared in TearDown, because the clock source is shared
    // by the process and would otherwise leak into later tests.
    Time::SetClockSource(&FixedRealtime);
    UseNewDir("D-1");
  }
  // A new plain directory on disk, from now on the one the helpers fill.
  void UseNewDir(const std::string& id) {
    std::unique_ptr<StripePattern> p = StripePattern::Create(StripePatternType::kRaid0, 1 << 20, 1, 1);
    dir_ = std::make_shared<DirInode>(id, 040755, 1000, 100, 7, 0, 0, *p, false, false, false, 0);
    // CreateOnDisk expects the directories above both paths to exist, so they are made first.
    MakeParents(PersistFS::CalcDirDentriesPath(id, false));
    MakeParents(PersistFS::CalcInodePath(id, false));
    ASSERT_EQ(dir_->CreateOnDisk(), OrvuErr::OK);
    // A copy taken at creation. It does not follow the inode when that moves to the mirrored tree;
    // the conversion tests compute the new path themselves.
    dp_ = dir_->dentry_cache().dentries_path();
  }
  void TearDown() override {
    Time::SetClockSource(nullptr);
    dir_.reset();
    StoreTest::TearDown();
  }

  // Writes a dentry with its inode inlined, without telling dir_. The entry id is the name with
  // "E-" in front, so names must be unique within a directory.
  void AddFile(const std::string& name, FileSpec spec = FileSpec(), DirEntryType type = DirEntryType::kRegularFile) {
    const std::string eid = "E-" + name;
    Dentry d(type, name, eid, 7);
    d.set_feature_flags(DiskDentry::kFlagInlined);
    DiskFileInode& r = d.mutable_inode();
    r = DiskFileInode(eid);
    r.stat.mode = 0100644;
    r.stat.size = spec.size;
    // Idle(30) gives 1800000000 - 30 = 1799999970 for both times. Both must be old for a file to
    // count as idle here, so they are set together.
    r.stat.mtime = StatTime{kNow - spec.idle, 0};
    r.stat.atime = StatTime{kNow - spec.idle, 0};
    r.hot_size = spec.hot;
    r.tiering_layer = spec.layer;
    std::shared_ptr<StripePattern> p = StripePattern::Create(StripePatternType::kRaid0, 1 << 20, 1, 1);
    // One target per block count and at least one: two block counts give {101, 101}, no block
    // counts give {101}.
    p->MutableStripeOsds() = std::vector<uint16_t>(std::max<size_t>(spec.blocks.size(), 1), 101);
    r.pattern = p;
    if (!spec.blocks.empty()) {
      // The flag and the block counts go together; the migration policy then judges the file by
      // what is allocated instead of by its size.
      r.stat.flags |= StatData::kFlagSparse;
      r.stat.target_blocks = spec.blocks;
    }
    ASSERT_EQ(d.CreateSelf(dp_, false), OrvuErr::OK) << name;
  }
  // A directory's dentry, or an inlined entry of another type.
  void AddOther(const std::string& name, DirEntryType type) {
    if (type != DirEntryType::kDirectory) return AddFile(name, FileSpec(), type);
    // No inlined flag and no inode here: a directory's dentry refers to an inode that is stored
    // elsewhere.
    Dentry d(type, name, "E-" + name, 7);
    ASSERT_EQ(d.CreateSelf(dp_, false), OrvuErr::OK) << name;
  }

  // Every list asked for.
  Listing ListAll(ListInArgs in, MigratePolicyArgs* policy = nullptr) {
    Listing l;
    ListOutArgs out;
    // The output pointers refer to vectors inside the result, so they are used up before the
    // result is returned.
    out.names = &l.names;
    out.entry_types = &l.types;
    out.entry_ids = &l.ids;
    out.owners = &l.owners;
    out.entry_flags = &l.flags;
    out.sizes = &l.sizes;
    out.hot_sizes = &l.hot;
    out.offsets = &l.offsets;
    out.last_offset = &l.last;
    l.err = dir_->List(in, out, policy);
    return l;
  }
  static ListInArgs In(uint32_t max, bool filterDots = true) {
    ListInArgs in;
    in.max_entries = max;
    in.filter_dots = filterDots;
    return in;
  }
  // Directory order is up to the file system, so names are compared as sorted copies.
  static std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }

  std::shared_ptr<DirInode> dir_;
  std::string dp_;
};

TEST_F(DirInodeListTest, DotsInvalidRecordsAndTheEntryIdDirectory) {
  AddFile("f", FileSpec().Size(4096).Hot(10));
  AddOther("sub", DirEntryType::kDirectory);
  // A name file without record, and one whose record does not decode.
  ASSERT_TRUE(std::filesystem::exists(dp_ + "/#fSiDs#"));
  { std::ofstream(dp_ + "/bare"); }
  { std::ofstream(dp_ + "/junk"); }
  ASSERT_EQ(lsetxattr((dp_ + "/junk").c_str(), PersistFS::kRecordXattr, "\x01\x04zz", 4, 0), 0);

  Listing l = ListAll(In(100, false));
  ASSERT_EQ(l.err, OrvuErr::OK);
  // The entry-id directory was shown to exist above, yet it is missing from the expected names
  // even with the dots let through. Names without a usable record are listed, not dropped.
  EXPECT_EQ(Sorted(l.names), (std::vector<std::string>{".", "..", "bare", "f", "junk", "sub"}));
  for (size_t i = 0; i < l.names.size(); ++i) {
    const std::string& n = l.names[i];
    SCOPED_TRACE(n);
    if (n == "." || n == "..") {
      // Type 1 is a directory, 2 a regular file and 0 an entry whose record gave no type. A size
      // of -1 marks an entry that has no file size.
      EXPECT_EQ(l.types[i], 1);
      EXPECT_EQ(l.ids[i], n);
      EXPECT_EQ(l.sizes[i], -1);
    } else if (n == "bare" || n == "junk") {
      EXPECT_EQ(l.types[i], 0);
      EXPECT_EQ(l.ids[i], "<invalid>");
      EXPECT_EQ(l.owners[i], 0u);
      EXPECT_EQ(l.hot[i], -1);
    } else if (n == "f") {
      EXPECT_EQ(l.types[i], 2);
      EXPECT_EQ(l.ids[i], "E-f");
      EXPECT_EQ(l.owners[i], 7u);
      EXPECT_EQ(l.flags[i], EntryInfo::kFlagInlined);
      EXPECT_EQ(l.sizes[i], 4096);
      EXPECT_EQ(l.hot[i], 10);
    } else {
      EXPECT_EQ(l.types[i], 1);
      EXPECT_EQ(l.ids[i], "E-sub");
      EXPECT_EQ(l.sizes[i], -1);
    }
  }
  EXPECT_EQ(l.last, l.offsets.back());

  // Names only: nothing is read, and the entry-id directory stays hidden all the same. (Reading
  // the name file without record left it for a removal to set aside.)
  std::vector<std::string> names;
  ListOutArgs out;
  out.names = &names;
  { std::ofstream(dp_ + "/bare2"); }
  ASSERT_EQ(dir_->List(In(100, true), out, nullptr), OrvuErr::OK);
  EXPECT_EQ(Sorted(names), (std::vector<std::string>{"bare", "bare2", "f", "junk", "sub"}));

  // Nothing asked, nothing read.
  Listing none = ListAll(In(0));
  EXPECT_EQ(none.err, OrvuErr::OK);
  EXPECT_TRUE(none.names.empty());
  // The preset is still there: with room for zero entries the last offset is not written, so a
  // caller must not read it as a position.
  EXPECT_EQ(none.last, -7);
}

TEST_F(DirInodeListTest, ResumesFromTheLastOffset) {
  for (const char* n : {"a", "b", "c", "d", "e"}) AddFile(n);
  std::vector<std::string> seen;
  int64_t offset = 0;
  std::vector<size_t> batches;
  // Five names in batches of two give 2, 2, 1 and then 0, which ends the loop. The bound of five
  // keeps a stuck offset from looping forever.
  for (int round = 0; round < 5; ++round) {
    ListInArgs in = In(2);
    in.offset = offset;
    Listing l = ListAll(in);
    ASSERT_EQ(l.err, OrvuErr::OK);
    batches.push_back(l.names.size());
    if (l.names.empty()) break;
    seen.insert(seen.end(), l.names.begin(), l.names.end());
    // The last offset of one call is the start of the next; names must neither repeat nor go
    // missing across the seam.
    offset = l.last;
  }
  EXPECT_EQ(batches, (std::vector<size_t>{2, 2, 1, 0}));
  EXPECT_EQ(Sorted(seen), (std::vector<std::string>{"a", "b", "c", "d", "e"}));

  // Skipped names move last_offset without counting: a filter that lists only directories
  // still walks to the end in one call.
  ListInArgs dirsOnly = In(2);
  dirsOnly.entry_type = 1;
  Listing l = ListAll(dirsOnly);
  EXPECT_TRUE(l.names.empty());
  ListInArgs after = In(10);
  // Starting from that offset without a type filter finds nothing, which proves the filtered call
  // had passed all five files.
  after.offset = l.last;
  EXPECT_TRUE(ListAll(after).names.empty());
}

TEST_F(DirInodeListTest, Filters) {
  AddFile("hot0", FileSpec().Hot(0));
  AddFile("hot5", FileSpec().Hot(5));
  AddFile("recent", FileSpec().Idle(30).Hot(5));
  AddFile("old", FileSpec().Idle(120).Hot(5));
  AddOther("sub", DirEntryType::kDirectory);
  AddOther("link", DirEntryType::kSymlink);
  AddOther("fifo", DirEntryType::kFifo);
  // Type 0 and a value of -1 switch a filter off. With a hot size of at least 1, hot0 drops out,
  // while link and fifo stay although their hot size is 0 too: the limit is for regular files.
  // With 60 cold seconds, recent (30) drops out and old (120) stays.
  struct Case {
    const char* what;
    uint32_t type;
    bool invert;
    int64_t min_hot;
    int32_t cold;
    std::vector<std::string> want;
  } cases[] = {
      {"all", 0, false, -1, -1, {"fifo", "hot0", "hot5", "link", "old", "recent", "sub"}},
      {"files", 2, false, -1, -1, {"hot0", "hot5", "old", "recent"}},
      {"not files", 2, true, -1, -1, {"fifo", "link", "sub"}},
      {"min hot 1", 0, false, 1, -1, {"fifo", "hot5", "link", "old", "recent", "sub"}},
      {"min hot 0", 2, false, 0, -1, {"hot0", "hot5", "old", "recent"}},
      {"cold 60", 2, false, -1, 60, {"hot0", "hot5", "old"}},
      {"cold 0 is off", 2, false, -1, 0, {"hot0", "hot5", "old", "recent"}},
  };
  for (const Case& c : cases) {
    ListInArgs in = In(100);
    in.entry_type = c.type;
    in.invert_type = c.invert;
    in.min_hot_size = c.min_hot;
    in.cold_seconds = c.cold;
    Listing l = ListAll(in);
    EXPECT_EQ(l.err, OrvuErr::OK) << c.what;
    EXPECT_EQ(Sorted(l.names), c.want) << c.what;
  }
}

TEST_F(DirInodeListTest, MigrationPolicy) {
  AddFile("big", FileSpec().Size(4 * kGiB));
  AddFile("small", FileSpec().Size(kGiB));
  AddFile("busy", FileSpec().Size(4 * kGiB).Idle(10));
  AddFile("layer2", FileSpec().Size(4 * kGiB).Layer(2));
  // 10 GiB sparse files: 4 GiB allocated is enough for 3 GiB, 2 GiB is not.
  const uint64_t gibBlocks = kGiB / 512;
  AddFile("sparse4", FileSpec().Size(10 * kGiB).Blocks({2 * gibBlocks, 2 * gibBlocks}));
  AddFile("sparse2", FileSpec().Size(10 * kGiB).Blocks({gibBlocks, gibBlocks}));
  AddOther("sub", DirEntryType::kDirectory);
  AddOther("link", DirEntryType::kSymlink);
  AddOther("fifo", DirEntryType::kFifo);
  // At least 3 GiB and idle for 60 seconds. That drops small by size, busy by its 10 idle seconds,
  // layer2 by its layer and sparse2 by its 2 GiB allocated. The directory stays in the result so a
  // walk can descend into it; the symlink and the fifo do not.
  MigratePolicyArgs policy{3 * kGiB, 60};
  Listing l = ListAll(In(100), &policy);
  ASSERT_EQ(l.err, OrvuErr::OK);
  EXPECT_EQ(Sorted(l.names), (std::vector<std::string>{"big", "sparse4", "sub"}));
}

TEST_F(DirInodeListTest, DiskErrors) {
  AddFile("a");
  AddFile("b");
  struct Case {
    int err;
    OrvuErr want;
  } cases[] = {{EIO, OrvuErr::IoError}, {EROFS, OrvuErr::ReadonlyFilesystem}, {EACCES, OrvuErr::InternalError}};
  for (const Case& c : cases) {
    // The hook is in force while the seam object lives, here for one round of the loop. EACCES
    // stands for an error number without a code of its own and ends up as InternalError.
    storetest::FaultSeam seam([&](storesys::Call call, const std::string&) {
      return call == storesys::Call::kOpendir ? c.err : 0;
    });
    EXPECT_EQ(ListAll(In(10)).err, c.want) << c.err;
  }
  EXPECT_NE(LogLine("Failed to opendir dir=" + dp_), "");

  // A dentry that cannot be read for an I/O error stops the listing; what was listed stays.
  Listing first = ListAll(In(1));
  ASSERT_EQ(first.names.size(), 1u);
  // Which file comes first depends on the file system, so the one to fail is chosen from an actual
  // listing.
  const std::string second = first.names[0] == "a" ? "b" : "a";
  storetest::FaultSeam seam([&](storesys::Call call, const std::string& path) {
    return call == storesys::Call::kGetxattr && path == dp_ + "/" + second ? EIO : 0;
  });
  Listing l = ListAll(In(10));
  EXPECT_EQ(l.err, OrvuErr::IoError);
  EXPECT_EQ(l.names, first.names);
}

// The recount reads 128 names per batch and goes on only after a full one.
TEST_F(DirInodeListTest, RecountInBatches) {
  // 290 + 10 = 300 names are read as 128, 128 and 44; the short third batch ends the recount. 120
  // + 8 = 128 names fill the first batch exactly, so the directory is opened a second time and
  // yields 0.
  struct Case {
    const char* id;
    int files;
    int dirs;
    std::vector<int> batches;  // dentry reads per opened directory
  } cases[] = {{"D-300", 290, 10, {128, 128, 44}}, {"D-128", 120, 8, {128, 0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_NO_FATAL_FAILURE(UseNewDir(c.id));
    for (int i = 0; i < c.files; ++i) AddFile("f" + std::to_string(i));
    for (int i = 0; i < c.dirs; ++i) AddOther("d" + std::to_string(i), DirEntryType::kDirectory);
    {
      std::unique_lock lock(dir_->lock());
      // Wrong on purpose, one too low and one too high, so that counters left alone cannot pass.
      dir_->disk_inode().nr_subfiles = 5;
      dir_->disk_inode().nr_subdirs = 5000;
    }
    std::vector<int> batches;
    {
      storetest::FaultSeam seam([&](storesys::Call call, const std::string&) {
        // Each opendir starts a new count and the record reads that follow are added to it; reads
        // before the first opendir are ignored.
        if (call == storesys::Call::kOpendir) batches.push_back(0);
        if (call == storesys::Call::kGetxattr && !batches.empty()) ++batches.back();
        return 0;
      });
      ASSERT_EQ(dir_->RefreshDentNr(), OrvuErr::OK);
    }
    EXPECT_EQ(batches, c.batches);
    // Saved: a fresh load sees the recount.
    DirInode loaded(c.id, false);
    {
      std::unique_lock lock(loaded.lock());
      ASSERT_EQ(loaded.LoadFromDiskUnlocked(), OrvuErr::OK);
    }
    EXPECT_EQ(loaded.disk_inode().nr_subfiles, static_cast<uint32_t>(c.files));
    EXPECT_EQ(loaded.disk_inode().nr_subdirs, static_cast<uint32_t>(c.dirs));
  }
}

TEST_F(DirInodeListTest, RecountCountsUnreadableEntriesAndKeepsCountersOnFailure) {
  AddFile("f");
  { std::ofstream(dp_ + "/bare"); }
  ASSERT_EQ(dir_->RefreshDentNr(), OrvuErr::OK);
  EXPECT_NE(LogLine("Failed to read dent type name=bare dir=D-1"), "");
  {
    std::shared_lock lock(dir_->lock());
    EXPECT_EQ(dir_->disk_inode().nr_subfiles, 1u);
    // Still a name: without an entry-id twin it counts as a directory's.
    EXPECT_EQ(dir_->disk_inode().nr_subdirs, 1u);
  }
  {
    std::unique_lock lock(dir_->lock());
    // Differs from the true count of 1, so a recount that fails but still writes its counters
    // would show.
    dir_->disk_inode().nr_subfiles = 9;
  }
  storetest::FaultSeam seam([](storesys::Call call, const std::string&) {
    return call == storesys::Call::kOpendir ? EIO : 0;
  });
  EXPECT_EQ(dir_->RefreshDentNr(), OrvuErr::IoError);
  EXPECT_NE(LogLine("Failed to fetch dents dir=D-1"), "");
  std::shared_lock lock(dir_->lock());
  EXPECT_EQ(dir_->disk_inode().nr_subfiles, 9u);
}

TEST_F(DirInodeListTest, ConversionToTheMirroredTree) {
  AddFile("f", FileSpec().Size(77));
  AddOther("sub", DirEntryType::kDirectory);
  // Brings the counters up to one file and one directory before the move; the size of 2 expected
  // from the stat at the end rests on this.
  ASSERT_EQ(dir_->RefreshDentNr(), OrvuErr::OK);
  const std::string subRecord = Record(dp_ + "/sub");
  // The caller moves the dentries directory into the mirrored tree before the conversion.
  const std::string mdp = PersistFS::CalcDirDentriesPath("D-1", true);
  MakeParents(mdp);
  MakeParents(PersistFS::CalcInodePath("D-1", true));
  ASSERT_EQ(rename(dp_.c_str(), mdp.c_str()), 0);
  ASSERT_EQ(rename(PersistFS::CalcInodePath("D-1", false).c_str(), PersistFS::CalcInodePath("D-1", true).c_str()), 0);
  TakeReports();

  ASSERT_EQ(dir_->SetIsMirrored(true), OrvuErr::OK);
  EXPECT_TRUE(dir_->IsMirrored());
  EXPECT_EQ(dir_->dentry_cache().dentries_path(), mdp);

  Dentry f;
  ASSERT_EQ(f.LoadFromDentryName(mdp, "f"), OrvuErr::OK);
  EXPECT_EQ(f.feature_flags() & (DiskDentry::kFlagInlined | DiskDentry::kFlagMirrored),
            DiskDentry::kFlagInlined | DiskDentry::kFlagMirrored);
  EntryInfo ei = f.FetchEi("D-1");
  auto [ferr, raw] = FileInode::CreateFromEi(&ei, true, false);
  ASSERT_EQ(ferr, OrvuErr::OK);
  // The raw pointer from CreateFromEi belongs to the caller, so it is handed to an owner at once.
  std::unique_ptr<FileInode> inode(raw);
  EXPECT_NE(inode->disk_inode().feature_flags & DiskFileInode::kFlagMirrored, 0u);
  EXPECT_EQ(inode->disk_inode().stat.size, 77);
  // The subdirectory's dentry must come through byte for byte; the conversion rewrites the file's
  // entry but not this one.
  EXPECT_EQ(Record(mdp + "/sub"), subRecord);

  DirInode loaded("D-1", true);
  {
    std::unique_lock lock(loaded.lock());
    ASSERT_EQ(loaded.LoadFromDiskUnlocked(), OrvuErr::OK);
  }
  EXPECT_TRUE(loaded.IsMirrored());
  EXPECT_NE(loaded.disk_inode().feature_flags & DiskDirInode::kFlagMirror, 0);

  // The uncached stat reads the new tree; an unknown directory does not exist.
  StatData st;
  uint32_t parentMds = 0;
  std::string parentEid;
  EXPECT_EQ(DirInode::Stat("D-1", true, st, &parentMds, &parentEid), OrvuErr::OK);
  EXPECT_EQ(st.size, 2);
  EXPECT_EQ(DirInode::Stat("D-none", true, st, nullptr, nullptr), OrvuErr::DontExist);
}

// A conversion that cannot rewrite an entry stops there; the record on disk keeps its old flag.
TEST_F(DirInodeListTest, ConversionStoppedHalfwayLeavesTheRecord) {
  AddFile("f");
  const std::string mdp = PersistFS::CalcDirDentriesPath("D-1", true);
  MakeParents(mdp);
  MakeParents(PersistFS::CalcInodePath("D-1", true));
  ASSERT_EQ(rename(dp_.c_str(), mdp.c_str()), 0);
  ASSERT_EQ(rename(PersistFS::CalcInodePath("D-1", false).c_str(), PersistFS::CalcInodePath("D-1", true).c_str()), 0);
  {
    storetest::FaultSeam seam([](storesys::Call call, const std::string&) {
      // Both ways of writing an attribute fail, so the conversion cannot get a record through by
      // path or by descriptor.
      return call == storesys::Call::kSetxattr || call == storesys::Call::kFsetxattr ? EIO : 0;
    });
    EXPECT_NE(dir_->SetIsMirrored(true), OrvuErr::OK);
  }
  // Memory and disk now differ: this object counts as mirrored, while a fresh load from the
  // mirrored tree takes the flag from the old record and reports false.
  EXPECT_TRUE(dir_->IsMirrored());
  DirInode moved("D-1", true);
  std::unique_lock lock(moved.lock());
  ASSERT_EQ(moved.LoadFromDiskUnlocked(), OrvuErr::OK);
  EXPECT_FALSE(moved.IsMirrored());
}

}  // namespace
