// Tree repairers over real dentry records of a scratch metadata directory and a real database.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mds/repair/DbRepairJob.h"
#include "mds/repair/TreeRepairer.h"
#include "mds/storage/Dentry.h"
#include "tests/mds/storage/StoreTestUtil.h"

namespace {

using storetest::StoreTest;

// Builds a dentry in memory; nothing reaches the disk until CreateSelf. The tests steer the
// repairer through tiering and link: (5, 0) and (0, 9) get an entry written, while (0, 0) and (5,
// 9) are passed over.
std::unique_ptr<Dentry> File(DirEntryType type, const std::string& name, const std::string& eid, uint32_t tiering,
                             uint32_t link) {
  auto d = std::make_unique<Dentry>(type, name, eid, 3);
  d->set_feature_flags(DiskDentry::kFlagInlined | DiskDentry::kFlagMirrored);
  // This is a reference into d, so the assignment that follows replaces the whole inode in place.
  // Fields set before it would be lost, which is why the pattern, stat and ids come after.
  DiskFileInode& in = d->mutable_inode();
  in = DiskFileInode(eid);
  std::shared_ptr<StripePattern> p = StripePattern::Create(StripePatternType::kRaid0, 0x80000, 1, 1);
  p->MutableStripeOsds().assign({101});
  in.pattern = p;
  // The mode has to agree with the dentry type: 0120777 is a symlink with 0777, 0100644 a regular
  // file with 0644.
  in.stat.mode = type == DirEntryType::kSymlink ? 0120777 : 0100644;
  in.stat.size = 4242;
  in.stat.nlink = 1;
  in.stat.atime.sec = 11;
  in.stat.ctime.sec = 22;
  in.stat.mtime.sec = 33;
  in.tiering_id = tiering;
  in.s3link_id = link;
  in.tiering_layer = 2;
  in.feature_flags |= DiskFileInode::kFlagMirrored;
  return d;
}

// Keeps one mirrored directory under two spellings: dp_ is the path the tests write to and find in
// the log, item_ the shorter one that goes into the queue. The queue outlives each Repair call, so
// a test may run several passes over the same records.
class TreeRepairerTest : public StoreTest {
 protected:
  // A mirrored dentries directory of directory PARENT and its queue item.
  void SetUp() override {
    StoreTest::SetUp();
    dp_ = MakeDentriesDir("PARENT", true);
    // Cuts the eight characters of "replica/" off by length, without checking that they are there.
    // The repairer puts the prefix back: an item dentries/00/00/GONE is logged as
    // replica/dentries/00/00/GONE.
    item_ = dp_.substr(std::string("replica/").size());
  }
  // A failed ASSERT returns from this helper and not from the calling test, so the test runs on
  // without the record and reports further failures.
  void Add(std::unique_ptr<Dentry> d) { ASSERT_EQ(d->CreateSelf(dp_, false), OrvuErr::OK); }
  // Runs one repairer over the items until the queue is empty.
  void Repair(bool need_repair, std::vector<TreeDir> items) {
    for (auto& i : items) queue_.Add(i, nullptr);
    // The 2 is the repairer's index and shows up at the end of its name.
    TreeRepairer r(&queue_, 2, need_repair, kv_.get());
    EXPECT_EQ(r.name(), "treerepairer2");
    // Drain has to be set here because the stop is requested before the thread starts. The
    // repairer then works the queue down and ends by itself, so Join is the only wait needed;
    // without the flag the items would stay queued.
    r.set_drain_on_stop(true);
    r.TerminateSelf();
    r.Start();
    r.Join();
    EXPECT_TRUE(queue_.Empty());
  }
  // Lists the keys of the S3 file family from its start, in one read of at most 1000. A complete
  // entry is six keys, so one repaired file gives 6 and two give 12.
  std::vector<std::string> S3Keys() {
    std::string start;
    bool more = false;
    LocalKV::KeyValueList out;
    EXPECT_EQ(kv_->GetBatch(kv::kCfS3File, 1000, start, more, out, ""), OrvuErr::OK);
    std::vector<std::string> keys;
    for (auto& [k, v] : out) keys.push_back(k);
    return keys;
  }
  TreeDir Content() { return TreeDir{item_, TreeDirType::kContent}; }

  std::string dp_;
  std::string item_;
  ManyWriteManyReadQueue<TreeDir> queue_{50000, 1000, 50};
};

// With need_repair false the gap is still reported, but neither a key nor a "Repair eid=" line may
// follow.
TEST_F(TreeRepairerTest, CheckOnlyLogsAndWritesNothing) {
  Add(File(DirEntryType::kRegularFile, "f", "E-1", 5, 0));
  Repair(false, {Content()});
  EXPECT_TRUE(log_.Contains("Found a file which exist in local but not in db. eid=E-1, full_path=" + dp_ +
                       "/f, need_repair=false"));
  EXPECT_TRUE(S3Keys().empty());
  EXPECT_FALSE(log_.Contains("Repair eid="));
}

TEST_F(TreeRepairerTest, RepairWritesTheEntryFromTheInode) {
  Add(File(DirEntryType::kRegularFile, "f", "E-1", 5, 0));
  Add(File(DirEntryType::kRegularFile, "g", "E-2", 0, 9));  // a bucket-link file
  Repair(true, {Content()});
  EXPECT_TRUE(log_.Contains("Repair eid=E-1 full_path=" + dp_ + "/f"));
  EXPECT_TRUE(log_.Contains("Repair eid=E-2 full_path=" + dp_ + "/g"));
  EXPECT_EQ(S3Keys().size(), 12u);
  EXPECT_TRUE(kv_->IsFullEntry(kv::S3FileId("E-1", 5, 0)));
  EXPECT_TRUE(kv_->IsFullEntry(kv::S3FileId("E-2", 0, 9)));
  std::string v;
  // The stored parent is the id of the directory the dentry lies in, not a path.
  ASSERT_EQ(kv_->Get(kv::kCfS3File, MetaKV::GenS3FileParentIDKey(kv::S3FileId("E-1", 5, 0)), &v), OrvuErr::OK);
  EXPECT_EQ(v, "PARENT");

  // Complete now: a second pass finds nothing.
  const size_t found = log_.Count("Found a file which exist");
  // The log still holds the two lines of the first pass, so the count is compared with the earlier
  // one and not with zero.
  Repair(true, {Content()});
  EXPECT_EQ(log_.Count("Found a file which exist"), found);
  EXPECT_EQ(S3Keys().size(), 12u);
}

TEST_F(TreeRepairerTest, OtherEntriesAndItemsAreLeftAlone) {
  Add(File(DirEntryType::kSymlink, "l", "E-3", 5, 0));
  Add(File(DirEntryType::kRegularFile, "none", "E-4", 0, 0));  // no valid identity
  Add(File(DirEntryType::kRegularFile, "both", "E-5", 5, 9));
  // Items of the hash directories point at the same directory: dropped unread.
  Add(File(DirEntryType::kRegularFile, "f", "E-1", 5, 0));
  // Repair also expects an empty queue, so these two items must be taken off even though they lead
  // to no scan.
  Repair(true, {TreeDir{item_, TreeDirType::kInodesHash}, TreeDir{item_, TreeDirType::kDentriesHash}});
  EXPECT_FALSE(log_.Contains("Found a file which exist"));
  Repair(true, {Content()});
  // Four records lie in the directory, and E-1 alone is a regular file with exactly one of the two
  // ids set.
  EXPECT_EQ(log_.Count("Found a file which exist"), 1u);
  EXPECT_EQ(S3Keys().size(), 6u);
  // rfind with position 0 is a starts-with test: keys begin with the tiering id and the entry id.
  for (const std::string& k : S3Keys()) EXPECT_EQ(k.rfind("5:E-1:", 0), 0u) << k;
  EXPECT_FALSE(log_.Contains("Failed to repair file"));
}

TEST_F(TreeRepairerTest, DamagedRecordAndMissingDirectoryAreLoggedAndSkipped) {
  Add(File(DirEntryType::kRegularFile, "f", "E-1", 5, 0));
  // Overwrites the stored record with two bytes. The file keeps its name, so the scan still finds
  // it and the failure comes when the dentry is opened.
  ASSERT_EQ(setxattr((dp_ + "/f").c_str(), PersistFS::kRecordXattr, "\x01\x04", 2, 0), 0);
  // The missing directory goes first, so the messages about f also prove that a failed scan does
  // not end the loop.
  Repair(true, {TreeDir{"dentries/00/00/GONE", TreeDirType::kContent}, Content()});
  EXPECT_TRUE(log_.Contains("Failed to scan the dir. dir_path=replica/dentries/00/00/GONE"));
  EXPECT_TRUE(log_.Contains("Failed to open dentry. full_path=" + dp_ + "/f"));
  EXPECT_TRUE(log_.Contains("Failed to repair file. full_path=" + dp_ + "/f, err=InternalError"));
  EXPECT_TRUE(S3Keys().empty());
}

// The counterpart of Repair: the same early stop, but no drain flag, so all three items remain.
TEST_F(TreeRepairerTest, StopWithoutDrainLeavesTheQueue) {
  for (int i = 0; i < 3; ++i) queue_.Add(Content(), nullptr);
  TreeRepairer r(&queue_, 0, true, kv_.get());
  r.TerminateSelf();
  r.Start();
  r.Join();
  EXPECT_EQ(queue_.Size(), 3u);
}

// Runs of slashes shrink to one and a trailing slash goes, except where the slash is the whole
// path.
TEST(TreeRepairerPathTest, Normalise) {
  const std::pair<std::string, std::string> cases[] = {
      {"replica//dentries///a/", "replica/dentries/a"}, {"a", "a"}, {"/", "/"}, {"a//", "a"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(TreeRepairer::NormalisePath(in), want) << in;
}

}  // namespace

namespace {

using storetest::StoreTest;

class DbRepairJobTest : public StoreTest {};

// The whole job over the server's own tree: walker, four repairers, and the success line.
TEST_F(DbRepairJobTest, WalksTheReplicaTreeAndRepairsEveryFile) {
  const std::string dirs[] = {MakeDentriesDir("D-A", true), MakeDentriesDir("D-B", true)};
  int n = 0;
  for (const std::string& dp : dirs) {
    for (int i = 0; i < 3; ++i) {
      // Names repeat in both directories while n runs on: D-A gets E-0 to E-2 and D-B gets E-3 to
      // E-5. Each id can then be checked by itself below.
      auto d = File(DirEntryType::kRegularFile, "f" + std::to_string(i), "E-" + std::to_string(n++), 5, 0);
      ASSERT_EQ(d->CreateSelf(dp, false), OrvuErr::OK);
    }
  }
  DbRepairJob job(true, kv_.get());
  EXPECT_EQ(job.state(), kv::RepairJob::kMade);
  job.Start();
  job.Join();
  EXPECT_EQ(job.state(), kv::RepairJob::kFinished);
  EXPECT_EQ(job.walker().walker_dirs(), 2u);
  for (int i = 0; i < n; ++i) EXPECT_TRUE(kv_->IsFullEntry(kv::S3FileId("E-" + std::to_string(i), 5, 0))) << i;
  EXPECT_EQ(log_.Count("Repair eid="), 6u);
  EXPECT_TRUE(log_.Contains("Repair Db successfully. elapsed_s="));
}

// An aborted job also ends as kFinished, so the state cannot tell the two outcomes apart; the
// absent success line does.
TEST_F(DbRepairJobTest, AbortBeforeStartWalksNothing) {
  MakeDentriesDir("D-A", true);
  auto d = File(DirEntryType::kRegularFile, "f", "E-1", 5, 0);
  ASSERT_EQ(d->CreateSelf(PersistFS::CalcDirDentriesPath("D-A", true), false), OrvuErr::OK);
  DbRepairJob job(true, kv_.get());
  job.Abort();
  job.Start();
  job.Join();
  EXPECT_EQ(job.state(), kv::RepairJob::kFinished);
  EXPECT_FALSE(log_.Contains("Repair eid="));
  EXPECT_FALSE(log_.Contains("Repair Db successfully"));
}

}  // namespace
