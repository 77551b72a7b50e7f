/*
 * Takes a file inode through open, close, unlink, exclusive ownership and the rof area, with its
 * dentry stored on disk. The fixture writes an inlined file and loads it through CreateFromEi. The
 * tests then compare the state held in memory, the dentry flags read back from disk and the list
 * of reported path changes. Order matters, since a close or a save rewrites the stored record and
 * TakeReports empties the list it returns.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "StoreTestUtil.h"
#include "common/net/message/StripePattern.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/FileInode.h"

using storetest::Report;
using storetest::StoreTest;

namespace {

class FileInodeStateTest : public StoreTest {
 protected:
  // An inlined file below "parent" with its dentry on disk, loaded as the cache would.
  std::unique_ptr<FileInode> Load(const std::string& eid, bool mirrored, EntryInfo* ei) {
    std::string dp = MakeDentriesDir("parent", mirrored);
    Dentry d(DirEntryType::kRegularFile, "f-" + eid, eid, 3);
    d.set_feature_flags(DiskDentry::kFlagInlined | (mirrored ? DiskDentry::kFlagMirrored : 0));
    d.mutable_inode() = DiskFileInode(eid);
    std::shared_ptr<StripePattern> p = StripePattern::Create(StripePatternType::kRaid0, 1 << 20, 1, 1);
    p->MutableStripeOsds().push_back(101);
    d.mutable_inode().pattern = p;
    d.mutable_inode().stat.mode = 0100644;
    // The mirrored mark has to agree in the dentry, the inode record and the entry info;
    // StoredDentryFlags picks its directory from the entry info alone.
    if (mirrored) d.mutable_inode().feature_flags |= DiskFileInode::kFlagMirrored;
    EXPECT_EQ(d.CreateSelf(dp, false), OrvuErr::OK);
    *ei = EntryInfo(3, "parent", eid, "f-" + eid, DirEntryType::kRegularFile,
                    EntryInfo::kFlagInlined | (mirrored ? EntryInfo::kFlagMirrored : 0));
    auto [err, raw] = FileInode::CreateFromEi(ei, true, false);
    EXPECT_EQ(err, OrvuErr::OK);
    TakeReports();
    // The caller owns the raw pointer from CreateFromEi. It can be null after a failed load, so
    // the tests assert on it before use.
    return std::unique_ptr<FileInode>(raw);
  }
  static uint16_t StoredDentryFlags(const EntryInfo& ei) {
    Dentry d;
    EXPECT_EQ(d.LoadFromDentryEid(PersistFS::CalcDirDentriesPath("parent", ei.IsMirrored()), ei.entry_id, nullptr,
                                  nullptr),
              OrvuErr::OK);
    return d.feature_flags();
  }
};

TEST_F(FileInodeStateTest, PendingUnlinkRefusesOpensAfterTheLastClose) {
  EntryInfo ei;
  auto inode = Load("E-1", false, &ei);
  ASSERT_NE(inode, nullptr);
  ASSERT_TRUE(inode->MarkOpen(1));
  EXPECT_EQ(inode->IsUnlinkable(false), OrvuErr::InUse);
  EXPECT_FALSE(inode->state().unlinking);
  // The false argument does not clear the mark: the log text expected below has pending_unlink=1.
  inode->SetPendingUnlink(false);
  EXPECT_TRUE(inode->MarkOpen(3)) << "one handle still open: not unlinked yet";
  EXPECT_EQ(inode->state().nr_writes, 1u);
  ASSERT_EQ(inode->MarkClose(&ei, 3), OrvuErr::OK);
  // A close also saves, and that save carries the pending bit to the dentry while one reader is
  // still open.
  EXPECT_EQ(StoredDentryFlags(ei) & DiskDentry::kFlagPendingUnlink, DiskDentry::kFlagPendingUnlink);
  // Reads and writes are now both 0 with an unlink pending. That is enough to refuse new opens,
  // although unlinking is still 0 in the logged state.
  ASSERT_EQ(inode->MarkClose(&ei, 1), OrvuErr::OK);
  EXPECT_TRUE(inode->IsUnlinked());
  EXPECT_FALSE(inode->MarkOpen(1));
  EXPECT_FALSE(inode->MarkTiering(true));
  EXPECT_NE(LogLine("File is unlinked already eid=E-1 state=(reads=0 writes=0 resync=0 tiering=0 unlinking=0 "
                    "pending_unlink=1)"),
            "");
  EXPECT_NE(LogLine("Cant set tiering eid=E-1"), "");

  // Closing more than was opened stays at 0 and still saves.
  ASSERT_EQ(inode->MarkClose(&ei, 2), OrvuErr::OK);
  EXPECT_NE(LogLine("nr_writes is already zero eid=E-1"), "");
  EXPECT_EQ(inode->state().nr_writes, 0u);

  // Once unlinking, the saved dentry loses the pending bit; a reload starts without it in memory
  // but sees it in its entry flags.
  auto reloaded = FileInode::CreateFromEi(&ei, true, false);
  std::unique_ptr<FileInode> again(reloaded.second);
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again->entry_flags() & FileInode::kEntryFlagPendingUnlink, 0u);
  EXPECT_FALSE(again->state().pending_unlink);
  // IsUnlinkable is more than a query: on OK it sets unlinking, which changes what the next save
  // writes. The reload has to come before this, because the save takes the pending bit off the
  // disk.
  EXPECT_EQ(inode->IsUnlinkable(false), OrvuErr::OK);
  ASSERT_EQ(inode->SaveToDisk(&ei, false), OrvuErr::OK);
  EXPECT_EQ(StoredDentryFlags(ei) & DiskDentry::kFlagPendingUnlink, 0);
}

TEST_F(FileInodeStateTest, UnlinkChecksAndExclusiveOwner) {
  EntryInfo ei;
  auto inode = Load("E-1", false, &ei);
  ASSERT_NE(inode, nullptr);
  ASSERT_TRUE(inode->MarkOpen(2));
  EXPECT_EQ(inode->IsUnlinkable(false), OrvuErr::InUse);
  ASSERT_EQ(inode->MarkClose(&ei, 2), OrvuErr::OK);

  ASSERT_TRUE(inode->SetExclusiveTid(FileInode::CurrentTid()));
  ASSERT_TRUE(inode->SetExclusiveTid(FileInode::CurrentTid())) << "the owner renews freely";
  // Both start at values the thread is expected to change. A second thread is needed because
  // ownership is judged by the calling thread.
  OrvuErr other = OrvuErr::OK;
  bool released = true;
  std::thread t([&] {
    other = inode->IsUnlinkable(false);
    released = inode->SetExclusiveTid(0);
  });
  t.join();
  EXPECT_EQ(other, OrvuErr::DontExist);
  EXPECT_FALSE(released);
  EXPECT_NE(LogLine("File is exclusive eid=E-1"), "");
  EXPECT_TRUE(inode->MarkTiering(true));
  EXPECT_EQ(inode->IsUnlinkable(false), OrvuErr::OK) << "the owner itself, tiering or not";
  EXPECT_TRUE(inode->state().unlinking);
  ASSERT_TRUE(inode->SetExclusiveTid(0));
  EXPECT_EQ(inode->exclusive_tid(), 0u);
}

TEST_F(FileInodeStateTest, RofFilesMoveBackWhileOpenAndGoWhenClosed) {
  for (bool open : {true, false}) {
    SCOPED_TRACE(open ? "open" : "closed");
    std::string eid = open ? "E-open" : "E-closed";
    EntryInfo ei;
    auto inode = Load(eid, true, &ei);
    ASSERT_NE(inode, nullptr);
    std::string dp = PersistFS::CalcDirDentriesPath("parent", true);
    std::string eid_path = PersistFS::CalcDentryEidPath(dp, eid);
    std::string rof_path = PersistFS::CalcRofInodePath(eid);
    std::string inode_path = PersistFS::CalcInodePath(eid, true);
    // The record is moved into these directories later, so they have to exist first.
    MakeParents(rof_path);
    MakeParents(inode_path);
    ASSERT_EQ(unlink((dp + "/f-" + eid).c_str()), 0) << "the name goes first";
    ASSERT_EQ(inode->RenameRofFile(dp), OrvuErr::OK);
    EXPECT_TRUE(inode->is_rof());
    // The last field of a report is true for a path that is gone. A move reports the old path
    // first, then the new one.
    EXPECT_EQ(TakeReports(), (std::vector<Report>{{eid_path, 0, true}, {rof_path, 0, false}}));
    ASSERT_EQ(inode->SaveToDisk(&ei, false), OrvuErr::OK);
    EXPECT_EQ(TakeReports(), (std::vector<Report>{{rof_path, 0, false}}));
    if (open) {
      ASSERT_TRUE(inode->MarkOpen(2));
    }

    // An open file keeps its record, which moves to the inode path. A closed one loses it, and the
    // rof path is the only one reported.
    ASSERT_EQ(inode->UnlinkRofInode(&ei, true), OrvuErr::OK);
    EXPECT_FALSE(Exists(rof_path));
    if (open) {
      EXPECT_FALSE(inode->is_rof());
      EXPECT_TRUE(Exists(inode_path));
      EXPECT_EQ(TakeReports(),
                (std::vector<Report>{{rof_path, 0, true}, {inode_path, 0, false}, {inode_path, 0, false}}));
      // The record at its new place loads as the separate record it now is.
      EntryInfo separate = ei;
      // With the flag set the loader would start at the dentry, whose file was moved away above.
      separate.flags &= ~EntryInfo::kFlagInlined;
      auto loaded = FileInode::CreateFromEi(&separate, true, false);
      std::unique_ptr<FileInode> back(loaded.second);
      ASSERT_EQ(loaded.first, OrvuErr::OK);
      EXPECT_FALSE(back->is_rof());
      EXPECT_EQ(inode->MarkClose(&ei, 2), OrvuErr::OK);
    } else {
      EXPECT_FALSE(Exists(inode_path));
      EXPECT_EQ(TakeReports(), (std::vector<Report>{{rof_path, 0, true}}));
    }
  }
}

}  // namespace
