// The expiry of a recycle bin and the disposal of one file, on a real database with the file
// side of the metadata store faked: the cut-off, the order of the disposal record and the inode
// removal, open files, failures that keep a file in its bin, and the stop conditions.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "RecycleTestUtil.h"
#include "mds/session/EntryLockStore.h"

using recycle::RecycleKv;
using recycletest::Bin;
using recycletest::FileState;
using recycletest::Record;

namespace {

constexpr uint64_t kDayMs = 86400000;

class RecycleExpiryTest : public recycletest::RecycleDbTest {
 protected:
  void Retention(uint32_t bin, int64_t days) { renv_.bins.SyncRecycleInfo({{bin, Bin(bin, days)}}); }
  FileState& File(const std::string& eid) { return store_->files[eid]; }
};

TEST_F(RecycleExpiryTest, TheCutOffItselfExpiresOneMillisecondLaterEndsTheWalk) {
  Retention(1, 1);
  const uint64_t cutoff = renv_.now_ms - kDayMs;
  FileState withProject;
  withProject.project = 7;
  AddFile(Record("old", 1, cutoff - 5, "/a", 10), withProject);
  AddFile(Record("edge", 1, cutoff, "/b", 20));
  AddFile(Record("young", 1, cutoff + 1, "/c", 40));
  AddFile(Record("younger", 1, cutoff + 100, "/d", 80));
  AddFile(Record("otherbin", 2, 0, "/e", 1));

  EXPECT_TRUE(kv_->ScanRecycleKeyTimeAndDisposal(1));
  for (const char* eid : {"old", "edge"}) {
    SCOPED_TRACE(eid);
    EXPECT_FALSE(InBin(eid));
    EXPECT_TRUE(HasDisposal(kv::kCfDisposal, eid));
    EXPECT_TRUE(File(eid).unlinked);
  }
  for (const char* eid : {"young", "younger", "otherbin"}) {
    SCOPED_TRACE(eid);
    EXPECT_TRUE(InBin(eid));
    EXPECT_FALSE(HasDisposal(kv::kCfDisposal, eid));
    EXPECT_TRUE(File(eid).refs.empty());
  }
  EXPECT_EQ(Stat(1), std::make_pair(int64_t{120}, int64_t{2}));
  std::string quota;
  ASSERT_EQ(kv_->Get(kv::kCfProjectQuota, "7:f", &quota), OrvuErr::OK);
  EXPECT_EQ(quota, std::string("\xFF\xFF\xFF\xFF", 4));
  EXPECT_EQ(File("old").owner, 0u);  // ownership given back
  // The disposal record carries the parent kept in the inode and the buckets of the record.
  std::string value;
  ASSERT_EQ(kv_->Get(kv::kCfDisposal, "old", &value), OrvuErr::OK);
  DisposalEntry entry;
  Decoder dec(value.data(), value.size());
  DisposalEntry::Encode(&entry, dec);
  ASSERT_TRUE(dec.Good());
  EXPECT_EQ(entry.peid, "parent");
}

TEST_F(RecycleExpiryTest, RetentionZeroUnknownAndUnsetBins) {
  AddFile(Record("now", 1, renv_.now_ms, "/a"));
  AddFile(Record("future", 1, renv_.now_ms + 1, "/b"));
  EXPECT_FALSE(kv_->ScanRecycleKeyTimeAndDisposal(1));
  EXPECT_TRUE(log_->Has("Recycle is not exist id=1"));
  EXPECT_TRUE(InBin("now"));
  // A bin whose retention was never set keeps its files, as does one longer than the clock's age.
  for (int64_t days : {int64_t{-1}, int64_t{INT64_MAX}}) {
    Retention(1, days);
    EXPECT_TRUE(kv_->ScanRecycleKeyTimeAndDisposal(1));
    EXPECT_TRUE(InBin("now"));
  }
  Retention(1, 0);
  EXPECT_TRUE(kv_->ScanRecycleKeyTimeAndDisposal(1));
  EXPECT_FALSE(InBin("now"));
  EXPECT_TRUE(InBin("future"));
}

TEST_F(RecycleExpiryTest, AnotherBinsRecordChangesNothing) {
  AddFile(Record("e1", 1, 5, "/a", 3));
  const LocalKV::KeyValueList before = All(kv::kCfRecycle);
  RecycleKv kv;
  kv.eid = "e1";
  EXPECT_EQ(kv_->DisposalRecycleFile(kv, 2), OrvuErr::NotSupported);
  EXPECT_EQ(kv.recycle_id, 1u);  // re-read in place
  EXPECT_EQ(All(kv::kCfRecycle), before);
  EXPECT_TRUE(All(kv::kCfDisposal).empty());
  EXPECT_FALSE(File("e1").unlinked);
  EXPECT_EQ(File("e1").owner, 0u);
  // An entry the bin does not hold: nothing to do.
  kv.eid = "nobody";
  EXPECT_EQ(kv_->DisposalRecycleFile(kv, 1), OrvuErr::OK);
  EXPECT_TRUE(store_->files.count("nobody") == 0);
}

TEST_F(RecycleExpiryTest, AnOpenFileGetsAPendingRecordAndPendingUnlink) {
  Retention(1, 0);
  RecycleKv kv = Record("open", 1, 5, "/a", 3);
  kv.in_use = true;
  FileState open;
  open.unlink_result = OrvuErr::InUse;
  open.pending_unlink = true;  // its holder, marked at the unlink into the bin
  AddFile(kv, open);
  renv_.mirrored = true;
  EXPECT_TRUE(kv_->ScanRecycleKeyTimeAndDisposal(1));
  EXPECT_TRUE(HasDisposal(kv::kCfPendingDisposal, "open"));
  EXPECT_FALSE(HasDisposal(kv::kCfDisposal, "open"));
  EXPECT_TRUE(File("open").pending_unlink);
  EXPECT_FALSE(File("open").unlinked);
  EXPECT_FALSE(InBin("open"));
  EXPECT_EQ(Stat(1), std::make_pair(int64_t{0}, int64_t{0}));
  // In use: first referenced as a file with its dentry.
  EXPECT_EQ(File("open").refs, std::vector<bool>{false});
  EXPECT_TRUE(store_->last_mirrored);
}

// Open when binned, its directory removed since: what the lookup without it finds is a copy read
// afresh (the holder may sit in the cache of the directory that is gone). Ending the file through
// that copy would take the data from under the open handles, and marking it would let its release
// end the file. Left to the holder.
TEST_F(RecycleExpiryTest, AFileOpenWhenBinnedIsLeftToItsHolderWhateverTheLookupFound) {
  Retention(1, 0);
  RecycleKv kv = Record("copy", 1, 5, "/a", 3);
  kv.in_use = true;
  FileState copy;
  copy.unlink_result = OrvuErr::OK;
  copy.dir_gone = true;
  AddFile(kv, copy);
  EXPECT_TRUE(kv_->ScanRecycleKeyTimeAndDisposal(1));
  EXPECT_FALSE(File("copy").unlinked);
  EXPECT_FALSE(File("copy").pending_unlink);
  EXPECT_TRUE(HasDisposal(kv::kCfPendingDisposal, "copy"));
  EXPECT_FALSE(HasDisposal(kv::kCfDisposal, "copy"));
  EXPECT_FALSE(InBin("copy"));
}

TEST_F(RecycleExpiryTest, FailuresKeepTheFileInItsBinAndTheWalkGoesOn) {
  Retention(1, 0);
  FileState unlinkFails;
  unlinkFails.unlink_result = OrvuErr::IoError;
  FileState owned;
  owned.owner = 12345;
  AddFile(Record("a-unlink", 1, 1, "/a"), unlinkFails);
  AddFile(Record("b-owned", 1, 2, "/b"), owned);
  AddFile(Record("c-save", 1, 3, "/c"));
  AddFile(Record("d-fine", 1, 4, "/d"));
  store_->save_fails_at = 2;  // the first save is a-unlink's, the second c-save's
  EXPECT_TRUE(kv_->ScanRecycleKeyTimeAndDisposal(1));

  // The record stored before the failed removal went again.
  EXPECT_TRUE(InBin("a-unlink"));
  EXPECT_FALSE(HasDisposal(kv::kCfDisposal, "a-unlink"));
  EXPECT_TRUE(InBin("b-owned"));
  EXPECT_EQ(File("b-owned").owner, 12345u);
  EXPECT_TRUE(InBin("c-save"));
  EXPECT_FALSE(File("c-save").unlinked);
  EXPECT_FALSE(InBin("d-fine"));
  EXPECT_TRUE(HasDisposal(kv::kCfDisposal, "d-fine"));
  EXPECT_TRUE(log_->Has("DisposalRecycleFile err=InUse eid=b-owned"));
  EXPECT_EQ(log_->Count("DisposalRecycleFile err="), 3u);
}

TEST_F(RecycleExpiryTest, AFileWithoutInode) {
  AddFile(Record("gone", 1, 1, "/a"));
  File("gone").exists = false;
  RecycleKv kv;
  kv.eid = "gone";
  EXPECT_EQ(kv_->DisposalRecycleFile(kv, 1), OrvuErr::OK);
  EXPECT_FALSE(InBin("gone"));
  // Looked for as an orphan, under the root's mirrored flag and then under the other.
  EXPECT_EQ(File("gone").refs, (std::vector<bool>{true, true}));

  AddFile(Record("unreadable", 1, 1, "/a"));
  File("unreadable").exists = false;
  store_->missing_error = OrvuErr::IoError;
  kv.eid = "unreadable";
  EXPECT_EQ(kv_->DisposalRecycleFile(kv, 1), OrvuErr::IoError);
  EXPECT_TRUE(InBin("unreadable"));
  EXPECT_TRUE(log_->Has("Failed to ref file err="));
}

TEST_F(RecycleExpiryTest, NonMasterOrUnhealthyStopsBeforeTheFirstKey) {
  Retention(1, 0);
  AddFile(Record("e1", 1, 1, "/a"));
  env_.master = false;
  EXPECT_TRUE(kv_->ScanRecycleKeyTimeAndDisposal(1));
  env_.master = true;
  env_.up_clean = false;
  EXPECT_TRUE(kv_->ScanRecycleKeyTimeAndDisposal(1));
  EXPECT_TRUE(InBin("e1"));
  EXPECT_TRUE(File("e1").refs.empty());
}

TEST_F(RecycleExpiryTest, AnEntryLockedElsewhereIsWaitedFor) {
  Retention(1, 0);
  AddFile(Record("e1", 1, 1, "/a"));
  auto* held = renv_.entry_locks().lock("e1");
  std::atomic<bool> done{false};
  std::thread expiry([&] {
    kv_->ScanRecycleKeyTimeAndDisposal(1);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done.load());
  EXPECT_TRUE(InBin("e1"));
  renv_.entry_locks().unlock(held);
  expiry.join();
  EXPECT_FALSE(InBin("e1"));
}

}  // namespace

namespace {

// A user's deletion: only uid 0 or the owner; anyone else changes nothing.
TEST_F(RecycleExpiryTest, OnlyRootOrTheOwnerMayDeleteForAUser) {
  struct Case {
    std::optional<uint32_t> uid;
    OrvuErr want;
  };
  const Case cases[] = {{std::nullopt, OrvuErr::OK}, {0u, OrvuErr::OK}, {42u, OrvuErr::OK},
                        {7u, OrvuErr::PermissionDenied}, {0xFFFFFFFFu, OrvuErr::PermissionDenied}};
  int i = 0;
  for (const Case& c : cases) {
    const std::string eid = "u" + std::to_string(i++);
    FileState owned;
    owned.uid = 42;
    AddFile(Record(eid, 1, 5, "/" + eid, 3), owned);
    RecycleKv kv;
    kv.eid = eid;
    EXPECT_EQ(kv_->DisposalRecycleFile(kv, 1, false, c.uid), c.want) << eid;
    const bool refused = c.want != OrvuErr::OK;
    EXPECT_EQ(InBin(eid), refused) << eid;
    EXPECT_EQ(HasDisposal(kv::kCfDisposal, eid), !refused) << eid;
    EXPECT_EQ(File(eid).unlinked, !refused) << eid;
    EXPECT_EQ(File(eid).owner, 0u) << "ownership given back " << eid;
  }
}

// A file restored into its directory meanwhile is found by the ordinary lookup: its data is
// live, so only the stale records go.
TEST_F(RecycleExpiryTest, ALiveInodeStaysAndItsStaleRecordsGo) {
  RecycleKv rec = Record("back", 1, 5, "/a", 3);
  rec.in_use = true;
  FileState linked;
  linked.linked = true;
  AddFile(rec, linked);
  RecycleKv kv;
  kv.eid = "back";
  EXPECT_EQ(kv_->DisposalRecycleFile(kv, 1), OrvuErr::OK);
  EXPECT_FALSE(InBin("back"));
  EXPECT_FALSE(HasDisposal(kv::kCfDisposal, "back"));
  EXPECT_FALSE(HasDisposal(kv::kCfPendingDisposal, "back"));
  EXPECT_FALSE(File("back").unlinked);
  EXPECT_FALSE(File("back").pending_unlink);
  EXPECT_EQ(Stat(1), std::make_pair(int64_t{0}, int64_t{0}));

  // Still pending-unlink (open when it was unlinked): disposed of as usual.
  rec = Record("pending", 1, 5, "/b", 3);
  rec.in_use = true;
  linked.pending_unlink = true;
  linked.unlink_result = OrvuErr::InUse;
  AddFile(rec, linked);
  kv.eid = "pending";
  EXPECT_EQ(kv_->DisposalRecycleFile(kv, 1), OrvuErr::OK);
  EXPECT_TRUE(HasDisposal(kv::kCfPendingDisposal, "pending"));
  EXPECT_FALSE(InBin("pending"));
}

}  // namespace
