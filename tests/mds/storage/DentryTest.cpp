/*
 * Exercises Dentry by writing entries into a dentries directory, reading them back into other
 * objects and checking both the fields and the files on disk. An inlined file is one record
 * reachable through two hard links, the entry-id file under "#fSiDs#" and the name file, so link
 * counts and paths show which half an operation touched. Changes to mirrored entries can also
 * leave reports, which TakeReports returns and empties, so tests drain them before the step they
 * want to check. The last test reads the same kind of files through DentryCache.
 */
#include "mds/storage/Dentry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "StoreTestUtil.h"
#include "common/net/message/StripePattern.h"
#include "mds/storage/DentryCache.h"

using storetest::Report;
using storetest::StoreTest;

namespace {

constexpr uint16_t kInlined = DiskDentry::kFlagInlined;
constexpr uint16_t kMirrored = DiskDentry::kFlagMirrored;

std::shared_ptr<StripePattern> Raid0() {
  std::shared_ptr<StripePattern> p = StripePattern::Create(StripePatternType::kRaid0, 0x80000, 1, 2);
  p->MutableStripeOsds().assign({101, 102});
  return p;
}

// A regular file whose inode lives in its dentry.
std::unique_ptr<Dentry> InlinedFile(const std::string& name, const std::string& eid, uint32_t owner, bool mirrored) {
  auto d = std::make_unique<Dentry>(DirEntryType::kRegularFile, name, eid, owner);
  // Mirroring is recorded twice, here for the dentry and below for the inode, so both flags are
  // set from the one argument.
  d->set_feature_flags(kInlined | (mirrored ? kMirrored : 0));
  DiskFileInode& in = d->mutable_inode();
  in = DiskFileInode(eid);
  in.pattern = Raid0();
  in.stat.mode = 0100644;
  in.stat.size = 4242;
  in.stat.nlink = 1;
  in.stat.uid = 1000;
  in.s3_key = "bucket/key";
  if (mirrored) in.feature_flags |= DiskFileInode::kFlagMirrored;
  return d;
}

class DentryTest : public StoreTest {};

TEST_F(DentryTest, FileDentryRoundTripsThroughItsFiles) {
  std::string dp = MakeDentriesDir("parent", true);
  auto d = InlinedFile("file.txt", "E-1", 3, true);
  // With false as the second argument an inlined file gets both links, hence the link count of 2
  // below.
  ASSERT_EQ(d->CreateSelf(dp, false), OrvuErr::OK);
  EXPECT_EQ(Nlink(dp + "/file.txt"), 2u);
  // A report holds a path, a type (0 for the entry-id file and 1 for the name file) and whether
  // the path was removed. The order is checked too: the entry-id file comes first, then its name.
  EXPECT_EQ(TakeReports(), (std::vector<Report>{{dp + "/#fSiDs#/E-1", 0, false}, {dp + "/file.txt", 1, false}}));
  EXPECT_EQ(d->CreateSelf(dp, false), OrvuErr::AlreadyExist);

  // A fresh object, so the values compared below can come only from the disk.
  Dentry byName;
  ASSERT_EQ(byName.LoadFromDentryName(dp, "file.txt"), OrvuErr::OK);
  EXPECT_EQ(byName.name(), "file.txt");
  EXPECT_EQ(byName.eid(), "E-1");
  EXPECT_EQ(byName.type(), DirEntryType::kRegularFile);
  EXPECT_EQ(byName.owner(), 3u);
  EXPECT_EQ(byName.feature_flags(), kInlined | kMirrored | DiskDentry::kFlagOwner32) << "the writer adds 0x10";
  EXPECT_EQ(byName.inode().stat.size, 4242);
  EXPECT_EQ(byName.inode().s3_key, "bucket/key");
  // The inlined and mirrored flags carry over into the EntryInfo, while kFlagOwner32 does not.
  EXPECT_EQ(byName.FetchEi("parent"),
            EntryInfo(3, "parent", "E-1", "file.txt", DirEntryType::kRegularFile,
                      EntryInfo::kFlagInlined | EntryInfo::kFlagMirrored));

  // The stale {9, 9} shows that a load replaces what the caller's map held instead of adding to
  // it.
  Dentry::CountMap access{{9, 9}}, share;
  Dentry byEid;
  ASSERT_EQ(byEid.LoadFromDentryEid(dp, "E-1", &access, &share), OrvuErr::OK);
  EXPECT_EQ(byEid.inode().stat.size, 4242);
  EXPECT_TRUE(access.empty() && share.empty()) << "a fresh dentry stores empty counters";

  // Save rewrites both links; without log_name a mirrored dentry is not reported.
  byName.mutable_inode().stat.size = 1;
  ASSERT_EQ(byName.Save(dp, false), OrvuErr::OK);
  EXPECT_TRUE(TakeReports().empty());
  // Both paths name one inode on disk, so the size saved through byName is seen by a load through
  // the entry id.
  ASSERT_EQ(byEid.LoadFromDentryEid(dp, "E-1", nullptr, nullptr), OrvuErr::OK);
  EXPECT_EQ(byEid.inode().stat.size, 1);
  ASSERT_EQ(byName.Save(dp, true), OrvuErr::OK);
  EXPECT_EQ(TakeReports(), (std::vector<Report>{{dp + "/file.txt", 1, false}}));

  // Counters written through the entry-id file come back with a load by id.
  Dentry::CountMap a2{{1, 2}}, s2{{3, 4}};
  ASSERT_EQ(byName.SaveAsInlined(dp, &a2, &s2), OrvuErr::OK);
  // SaveAsInlined goes through the entry-id file, so the report carries that path and type 0,
  // where Save with log_name reported the name file.
  EXPECT_EQ(TakeReports(), (std::vector<Report>{{dp + "/#fSiDs#/E-1", 0, false}}));
  Dentry::CountMap a3, s3;
  ASSERT_EQ(byEid.LoadFromDentryEid(dp, "E-1", &a3, &s3), OrvuErr::OK);
  EXPECT_EQ(a3, a2);
  EXPECT_EQ(s3, s2);
}

TEST_F(DentryTest, DirectoryAndRofDentriesAndRefusals) {
  std::string dp = MakeDentriesDir("p2", false);
  Dentry dir(DirEntryType::kDirectory, "sub", "D-1", 7);
  dir.set_link_id(55);
  ASSERT_EQ(dir.CreateSelf(dp, false), OrvuErr::OK);
  // A directory gets no entry-id file, so its name file has a single link.
  EXPECT_EQ(Nlink(dp + "/sub"), 1u);
  EXPECT_FALSE(Exists(dp + "/#fSiDs#/D-1"));
  Dentry loaded;
  ASSERT_EQ(loaded.LoadFromDentryName(dp, "sub"), OrvuErr::OK);
  EXPECT_EQ(loaded.link_id(), 55u);
  EXPECT_EQ(loaded.FetchEi("p2").flags, 0u);

  auto rof = InlinedFile("moved", "R-1", 7, false);
  // True stores even an inlined regular file under its name alone.
  ASSERT_EQ(rof->CreateSelf(dp, true), OrvuErr::OK);
  EXPECT_EQ(Nlink(dp + "/moved"), 1u);
  EXPECT_FALSE(Exists(dp + "/#fSiDs#/R-1"));
  EXPECT_TRUE(TakeReports().empty()) << "plain entries are never reported";

  // Not inlined: SaveAsInlined writes nothing.
  Dentry plain(DirEntryType::kRegularFile, "p", "P-1", 7);
  EXPECT_EQ(plain.SaveAsInlined(dp, nullptr, nullptr), OrvuErr::InodeNotInlined);
  EXPECT_FALSE(Exists(dp + "/#fSiDs#/P-1"));
  // A file record without a stripe pattern cannot be encoded: nothing is written.
  EXPECT_NE(plain.CreateSelf(dp, false), OrvuErr::OK);
  EXPECT_FALSE(Exists(dp + "/p"));
}

TEST_F(DentryTest, RecordsBeyondTheBufferAreNeitherWrittenNorRead) {
  std::string dp = MakeDentriesDir("p3", false);
  auto big = InlinedFile("big", "B-1", 7, false);
  // The key alone takes 4096 bytes, so the encoded record does not fit. The failed creation must
  // leave neither of the two links behind.
  big->mutable_inode().s3_key = std::string(4096, 'k');
  EXPECT_EQ(big->CreateSelf(dp, false), OrvuErr::InternalError);
  EXPECT_FALSE(Exists(dp + "/big"));
  EXPECT_TRUE(List(dp + "/#fSiDs#").empty());
  // This entry has the same name and id but a normal size. It gives Save an existing file to work
  // on, so the error below comes from the record's size and not from a missing file.
  auto small = InlinedFile("big", "B-1", 7, false);
  ASSERT_EQ(small->CreateSelf(dp, false), OrvuErr::OK);
  EXPECT_EQ(big->Save(dp, true), OrvuErr::InternalError);

  // A longer record (a file system with larger attributes than ext4 takes): there, but not
  // readable into the buffer.
  {
    // ERANGE is what getxattr returns when the value is longer than the buffer. The load has to
    // pass it on as an error instead of decoding a partial record.
    storetest::FaultSeam seam([](storesys::Call call, const std::string&) {
      return call == storesys::Call::kGetxattr ? ERANGE : 0;
    });
    Dentry d;
    EXPECT_EQ(d.LoadFromDentryName(dp, "big"), OrvuErr::NumericalValueOutOfRange);
  }
  EXPECT_TRUE(Exists(dp + "/big"));
}

TEST_F(DentryTest, DecodeFillsAMissingOwnerFromTheLocalNode) {
  std::string dp = MakeDentriesDir("p4", true);
  // Owner 0 in a stored record counts as missing. Both entries are written with 0, and mirroring
  // decides which local id fills it on load: group 4 for "m", node 21 for "p".
  app_.node_id = 21;
  app_.group_id = 4;
  auto mirrored = InlinedFile("m", "O-1", 0, true);
  auto plain = InlinedFile("p", "O-2", 0, false);
  ASSERT_EQ(mirrored->CreateSelf(dp, false), OrvuErr::OK);
  ASSERT_EQ(plain->CreateSelf(dp, false), OrvuErr::OK);
  Dentry a, b;
  ASSERT_EQ(a.LoadFromDentryName(dp, "m"), OrvuErr::OK);
  ASSERT_EQ(b.LoadFromDentryName(dp, "p"), OrvuErr::OK);
  EXPECT_EQ(a.owner(), 4u) << "a mirrored inode belongs to the local group";
  EXPECT_EQ(b.owner(), 21u);

  // Unknown dentry feature bits are refused by the decoder.
  char buf[Dentry::kRecordBufLen];
  // The raw record is fetched through PersistFS so that one bit can be changed before Dentry
  // decodes it.
  PersistFS::Context ctx;
  ctx.dentries_path = dp;
  ctx.buf = buf;
  ctx.buf_len = sizeof(buf);
  ASSERT_EQ(PersistFS::LoadFromDentryName(ctx, "p"), OrvuErr::OK);
  buf[2] |= 0x20;
  Dentry c;
  EXPECT_EQ(c.DecodeToSelf(buf, ctx.buf_len, nullptr, nullptr), OrvuErr::NotSupported);
  EXPECT_NE(c.DecodeToSelf(buf, 5, nullptr, nullptr), OrvuErr::OK) << "a cut record";
}

TEST_F(DentryTest, UnlinkAndBusyFileRemoval) {
  std::string dp = MakeDentriesDir("p5", true);
  auto d = InlinedFile("a", "U-1", 2, true);
  ASSERT_EQ(d->CreateSelf(dp, false), OrvuErr::OK);
  TakeReports();
  // name_only ignores the flags.
  ASSERT_EQ(d->UnlinkSelf(dp, Dentry::kUnlinkEidFile, true), OrvuErr::OK);
  EXPECT_FALSE(Exists(dp + "/a"));
  EXPECT_TRUE(Exists(dp + "/#fSiDs#/U-1"));
  EXPECT_EQ(TakeReports(), (std::vector<Report>{{dp + "/a", 1, true}}));
  // The same flag now takes effect, and the removal works although the name is already gone.
  ASSERT_EQ(d->UnlinkSelf(dp, Dentry::kUnlinkEidFile, false), OrvuErr::OK);
  EXPECT_FALSE(Exists(dp + "/#fSiDs#/U-1"));

  // An open file: the name goes, the record moves to the separate inode path.
  auto busy = InlinedFile("b", "U-2", 2, true);
  ASSERT_EQ(busy->CreateSelf(dp, false), OrvuErr::OK);
  std::string inode = PersistFS::CalcInodePath("U-2", true);
  // The record is moved to this path, so its parent directories have to exist first.
  MakeParents(inode);
  TakeReports();
  // A failed name removal leaves the entry-id file in place.
  EXPECT_EQ(busy->RemoveBusyFile(dp, "U-2", "nope", 3), OrvuErr::DontExist);
  EXPECT_TRUE(Exists(dp + "/#fSiDs#/U-2"));
  ASSERT_EQ(busy->RemoveBusyFile(dp, "U-2", "b", 3), OrvuErr::OK);
  EXPECT_FALSE(Exists(dp + "/b"));
  EXPECT_FALSE(Exists(dp + "/#fSiDs#/U-2"));
  // One link remains: the name was unlinked, and the entry-id file was moved rather than linked a
  // second time.
  EXPECT_EQ(Nlink(inode), 1u);
  // The order follows the steps: the name goes, then the entry-id path, and the inode path appears
  // last.
  EXPECT_EQ(TakeReports(), (std::vector<Report>{
                               {dp + "/b", 1, true}, {dp + "/#fSiDs#/U-2", 0, true}, {inode, 0, false}}));
  // No flags ask for no removal, so the call succeeds although both files are gone.
  EXPECT_EQ(busy->RemoveBusyFile(dp, "U-2", "b", 0), OrvuErr::OK);
  EXPECT_EQ(busy->RemoveBusyFile(dp, "../x", "b", 3), OrvuErr::InvalidArgument);
}

TEST_F(DentryTest, ConcurrentCreationOfOneDentryMakesItOnce) {
  std::string dp = MakeDentriesDir("p6", false);
  auto d = InlinedFile("race", "C-1", 2, false);
  std::atomic<int> ok{0}, exists{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; i++) {
    threads.emplace_back([&] {
      // The threads share one Dentry object, so CreateSelf has to bear concurrent calls on it as
      // well as the race for the files. An error other than AlreadyExist would leave the sums
      // below short of 1 and 3.
      OrvuErr err = d->CreateSelf(dp, false);
      if (err == OrvuErr::OK) ok++;
      if (err == OrvuErr::AlreadyExist) exists++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(exists.load(), 3);
  // The losers must neither add a link nor undo the winner's.
  EXPECT_EQ(Nlink(dp + "/race"), 2u);
}

// ---- the per-directory dentry lookup ----

TEST_F(DentryTest, CacheReadsEveryLookupFromDiskIntoANewObject) {
  // One directory id gives two paths, one for each mirrored value. The same name with different
  // entry ids shows which of them a lookup has read.
  std::string plainPath = MakeDentriesDir("dirX", false);
  std::string mirroredPath = MakeDentriesDir("dirX", true);
  auto p = InlinedFile("n", "X-plain", 2, false);
  auto m = InlinedFile("n", "X-mirrored", 2, true);
  ASSERT_EQ(p->CreateSelf(plainPath, false), OrvuErr::OK);
  ASSERT_EQ(m->CreateSelf(mirroredPath, false), OrvuErr::OK);

  DentryCache cache("dirX", false);
  EXPECT_EQ(cache.dentries_path(), plainPath);
  auto [e1, d1] = cache.Get("n");
  auto [e2, d2] = cache.Get("n");
  ASSERT_EQ(e1, OrvuErr::OK);
  ASSERT_EQ(e2, OrvuErr::OK);
  // d1 is still held, so a new object cannot reuse its address, and differing pointers prove a
  // second object.
  EXPECT_NE(d1.get(), d2.get());
  EXPECT_EQ(d1->eid(), "X-plain");
  EXPECT_EQ(d2->eid(), d1->eid());
  EXPECT_EQ(d1->name(), "n");
  EXPECT_TRUE(log_.Contains("Loaded dentry from disk dir=dirX name=n eid=X-plain ref=1 owner=2"));

  auto [e3, d3] = cache.Get("missing");
  EXPECT_EQ(e3, OrvuErr::DontExist);
  EXPECT_EQ(d3, nullptr);

  // The switch takes effect at once: the next Get reads "n" from the mirrored path.
  cache.SetParentInfo("dirX", true);
  EXPECT_EQ(cache.dentries_path(), mirroredPath);
  auto [e4, d4] = cache.Get("n");
  ASSERT_EQ(e4, OrvuErr::OK);
  EXPECT_EQ(d4->eid(), "X-mirrored");

  cache.Clear();
  EXPECT_TRUE(cache.dentries_path().empty() && cache.dir_id().empty() && !cache.mirrored());
  auto [e5, d5] = cache.Get("n");
  EXPECT_NE(e5, OrvuErr::OK) << "a cleared cache reads nothing";
  EXPECT_EQ(d5, nullptr);
}

}  // namespace
