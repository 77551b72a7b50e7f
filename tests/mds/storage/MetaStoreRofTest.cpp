// Inodes in the rof area: the move there, hard links inside one directory and the removal of one
// link of a rof inode kept by this server.
#include <gtest/gtest.h>

#include <memory>
#include <shared_mutex>
#include <string>

#include "MetaStoreTestUtil.h"
#include "mds/kv/RecycleKv.h"
#include "mds/storage/PendingDisposals.h"

using storetest::DirSpec;
using storetest::MetaStoreTest;

namespace {

constexpr uint64_t kOpTime = 1700000000123;

class MetaStoreRofTest : public MetaStoreTest {
 protected:
  std::string NamePath(const std::shared_ptr<DirInode>& dir, const std::string& name) {
    return dir->dentry_cache().dentries_path() + "/" + name;
  }
  std::string EidFile(const std::shared_ptr<DirInode>& dir, const std::string& eid) {
    return PersistFS::CalcDentryEidPath(dir->dentry_cache().dentries_path(), eid);
  }
  static uint32_t Links(FileInode& file) {
    std::shared_lock lock(file.inode_lock());
    return file.disk_inode().stat.nlink;
  }
  // The file's inode moved into the rof area with `links` links; the reference is released.
  EntryInfo RofFile(std::shared_ptr<DirInode>& dir, const std::string& name, uint32_t links = 1) {
    EntryInfo e = NewFile(dir, name, 8 << 20);
    MakeParents(PersistFS::CalcRofInodePath(e.entry_id));
    MakeParents(PersistFS::CalcInodePath(e.entry_id, false));
    FileRefOut ref = store_->RefFile(dir, &e, true, false);
    EXPECT_NE(ref.file, nullptr);
    EXPECT_EQ(store_->TransferToRofFiles(dir, ref.file, e), OrvuErr::OK);
    if (links > 1) {
      EXPECT_EQ(ref.file->AddNrHardlinks(&e, static_cast<int>(links) - 1), OrvuErr::OK);
    }
    return e;
  }
  FileRefOut RefRof(EntryInfo& e) { return store_->RefFile(&e, false, false, true, false, true); }
  void TieringRecord(const EntryInfo& e) {
    ASSERT_EQ(kv_->TieringAppendSwitch(kv::S3FileId(e.entry_id, 5, 0), e.parent_entry_id, 1, 2, 3, 1, 100),
              OrvuErr::OK);
    ASSERT_FALSE(Keys(kv::kCfS3File, "5:" + e.entry_id).empty());
  }
};

TEST_F(MetaStoreRofTest, TransferMovesTheInodeBetweenTheCaches) {
  std::shared_ptr<DirInode> dir = NewDir("D-1");
  EntryInfo e = NewFile(dir, "f");
  const std::string rofPath = PersistFS::CalcRofInodePath(e.entry_id);
  FileRefOut ref = store_->RefFile(dir, &e, true, false);
  ASSERT_NE(ref.file, nullptr);

  // Without the rof hash directory the move fails and nothing changes.
  EXPECT_NE(store_->TransferToRofFiles(dir, ref.file, e), OrvuErr::OK);
  EXPECT_TRUE(dir->file_inode_cache().Contains(e.entry_id));
  EXPECT_FALSE(store_->rof_files().Contains(e.entry_id));
  EXPECT_FALSE(ref.file->is_rof());
  EXPECT_TRUE(ref.file->is_inlined());
  EXPECT_TRUE(Exists(EidFile(dir, e.entry_id)));

  MakeParents(rofPath);
  ASSERT_EQ(store_->TransferToRofFiles(dir, ref.file, e), OrvuErr::OK);
  EXPECT_TRUE(Exists(rofPath));
  EXPECT_FALSE(Exists(EidFile(dir, e.entry_id)));
  EXPECT_FALSE(dir->file_inode_cache().Contains(e.entry_id));
  EXPECT_TRUE(store_->rof_files().Contains(e.entry_id));
  EXPECT_TRUE(ref.file->is_rof());
  EXPECT_FALSE(ref.file->is_inlined());
  // The same object is found through the rof area.
  FileRefOut again = RefRof(e);
  EXPECT_EQ(again.file, ref.file);

  // The stored record is a separate inode record with flag 0x10, not inlined.
  again = FileRefOut();
  ref = FileRefOut();
  auto [err, raw] = FileInode::CreateFromEi(&e, false, true);
  ASSERT_EQ(err, OrvuErr::OK);
  std::unique_ptr<FileInode> loaded(raw);
  EXPECT_NE(loaded->disk_inode().feature_flags & DiskFileInode::kFlagOrigPeid, 0u);
  EXPECT_EQ(loaded->disk_inode().orig_peid, "D-1");
  EXPECT_FALSE(loaded->is_inlined());
  EXPECT_TRUE(loaded->is_rof());
}

TEST_F(MetaStoreRofTest, LinkInSameDir) {
  std::shared_ptr<DirInode> dir = NewDir("D-1");
  EntryInfo e = NewFile(dir, "f");
  ASSERT_EQ(store_->LinkInSameDir(dir, &e, "f", "g", "/d/g"), OrvuErr::OK);
  EXPECT_EQ(Nlink(NamePath(dir, "g")), 3u);  // name, second name and entry-id file
  {
    std::shared_lock lock(dir->lock());
    EXPECT_EQ(dir->disk_inode().nr_subfiles, 2u);
  }

  // A full directory: nothing created.
  app_.threshold = 2;
  EXPECT_EQ(store_->LinkInSameDir(dir, &e, "f", "h", "/d/h"), OrvuErr::NoSpaceLeft);
  EXPECT_FALSE(Exists(NamePath(dir, "h")));
  app_.threshold = 10000000;

  // An inode that is not inlined.
  FileRefOut ref = store_->RefFile(dir, &e, true, false);
  ASSERT_NE(ref.file, nullptr);
  ref.file->SetIsInlined(false);
  EXPECT_EQ(store_->LinkInSameDir(dir, &e, "f", "h", "/d/h"), OrvuErr::NotSupported);
  EXPECT_FALSE(Exists(NamePath(dir, "h")));

  EntryInfo missing = e;
  missing.entry_id = "0-0-7";
  EXPECT_EQ(store_->LinkInSameDir(dir, &missing, "f", "h", "/d/h"), OrvuErr::DontExist);
}

TEST_F(MetaStoreRofTest, OneOfThreeLinks) {
  std::shared_ptr<DirInode> dir = NewDir("D-t", DirSpec{.tiering_id = 5});
  EntryInfo e = RofFile(dir, "f", 3);
  TieringRecord(e);
  bool removed = true;
  ASSERT_EQ(store_->UnlinkRofFileInode(&e, 0, "/d", kOpTime, &removed), OrvuErr::OK);
  EXPECT_FALSE(removed);
  EXPECT_TRUE(Exists(PersistFS::CalcRofInodePath(e.entry_id)));
  EXPECT_FALSE(Has(kv::kCfDisposal, e.entry_id));
  EXPECT_FALSE(Has(kv::kCfPendingDisposal, e.entry_id));
  // The remaining names keep the file's S3 record.
  EXPECT_FALSE(Keys(kv::kCfS3File, "5:" + e.entry_id).empty());
  FileRefOut ref = RefRof(e);
  ASSERT_NE(ref.file, nullptr);
  EXPECT_EQ(Links(*ref.file), 2u);
  // The remaining names can still be opened through the same object.
  FileRefOut held = RefRof(e);
  ASSERT_EQ(store_->UnlinkRofFileInode(&e, 0, "/d", kOpTime), OrvuErr::OK);
  EXPECT_EQ(Links(*held.file), 1u);
  EXPECT_TRUE(held.file->MarkOpen(1));
}

TEST_F(MetaStoreRofTest, LastLinkClosedGoesWithADisposalRecord) {
  std::shared_ptr<DirInode> dir = NewDir("D-1", DirSpec{.project_id = 4});
  EntryInfo e = RofFile(dir, "f");
  bool removed = false;
  ASSERT_EQ(store_->UnlinkRofFileInode(&e, 0, "/d", kOpTime, &removed), OrvuErr::OK);
  EXPECT_TRUE(removed);
  EXPECT_FALSE(Exists(PersistFS::CalcRofInodePath(e.entry_id)));
  DisposalEntry rec = Disposal(kv::kCfDisposal, e.entry_id);
  EXPECT_EQ(rec.peid, "D-1");
  EXPECT_EQ(rec.project, 4u);
  EXPECT_FALSE(Has(kv::kCfPendingDisposal, e.entry_id));

  EXPECT_EQ(store_->UnlinkRofFileInode(&e, 0, "/d", kOpTime), OrvuErr::DontExist);
}

TEST_F(MetaStoreRofTest, LastLinkWhileOpenIsSetAside) {
  std::shared_ptr<DirInode> dir = NewDir("D-1");
  EntryInfo e = RofFile(dir, "f");
  FileRefOut open = RefRof(e);
  ASSERT_NE(open.file, nullptr);
  ASSERT_TRUE(open.file->MarkOpen(2));
  bool removed = true;
  ASSERT_EQ(store_->UnlinkRofFileInode(&e, 0, "/d", kOpTime, &removed), OrvuErr::OK);
  EXPECT_FALSE(removed);
  EXPECT_FALSE(Exists(PersistFS::CalcRofInodePath(e.entry_id)));
  EXPECT_TRUE(Exists(PersistFS::CalcInodePath(e.entry_id, false)));
  EXPECT_EQ(Disposal(kv::kCfPendingDisposal, e.entry_id).peid, "D-1");
  EXPECT_FALSE(Has(kv::kCfDisposal, e.entry_id));
  EXPECT_TRUE(open.file->state().pending_unlink);

  // The last close lets it go: the record leaves the inode tree and the disposal becomes due.
  ASSERT_EQ(store_->CloseFile(open.file, &e, 2, 0, false, false), OrvuErr::OK);
  EXPECT_TRUE(Exists(PersistFS::CalcInodePath(e.entry_id, false)));
  open = FileRefOut();
  EXPECT_FALSE(Exists(PersistFS::CalcInodePath(e.entry_id, false)));
  EXPECT_FALSE(Has(kv::kCfPendingDisposal, e.entry_id));
  EXPECT_EQ(Disposal(kv::kCfDisposal, e.entry_id).peid, "D-1");
}

TEST_F(MetaStoreRofTest, LastLinkUnderARecycleBin) {
  std::shared_ptr<DirInode> dir = NewDir("D-t", DirSpec{.tiering_id = 5});
  EntryInfo e = RofFile(dir, "f");
  TieringRecord(e);
  ASSERT_EQ(store_->UnlinkRofFileInode(&e, 9, "/bin/d/f", kOpTime), OrvuErr::OK);
  EXPECT_FALSE(Exists(PersistFS::CalcRofInodePath(e.entry_id)));
  EXPECT_TRUE(Exists(PersistFS::CalcInodePath(e.entry_id, false)));
  recycle::RecycleKv rec;
  ASSERT_EQ(kv_->RecycleExist(e.entry_id, rec), OrvuErr::OK);
  EXPECT_EQ(rec.del_time, kOpTime);
  EXPECT_EQ(rec.recycle_id, 9u);
  EXPECT_EQ(rec.full_path, "/bin/d/f");
  EXPECT_FALSE(rec.in_use);
  EXPECT_TRUE(Keys(kv::kCfS3File, "5:" + e.entry_id).empty());
  EXPECT_FALSE(Has(kv::kCfDisposal, e.entry_id));
  // The record kept in the inode tree counts no link any more.
  EntryInfo separate = e;
  separate.flags &= ~EntryInfo::kFlagInlined;
  auto [err, raw] = FileInode::CreateFromEi(&separate, true, false);
  ASSERT_EQ(err, OrvuErr::OK);
  std::unique_ptr<FileInode> kept(raw);
  EXPECT_EQ(kept->disk_inode().stat.nlink, 0u);
}

// A group secondary's start leaves the group's pending files to its master (SettlePending); once
// the master's state is here (the resync) it ends those the master ended. A file whose pending
// record the master lacks may still be the master's to keep: linked (removed by this member
// alone, as a master that lost its group, and the resync took the removal back), or in a bin
// (this member was killed before its bin record, and its start gave the inode to the collector).
TEST_F(MetaStoreRofTest, AGroupSecondaryEndsOnlyTheKeptFilesItsMasterEnded) {
  std::shared_ptr<DirInode> dir = NewDir("D-m", DirSpec{.mirrored = true});
  EntryInfo linked = RofFile(dir, "linked");
  EntryInfo ended = RofFile(dir, "ended");
  EntryInfo binned = RofFile(dir, "binned");
  MakeParents(PersistFS::CalcInodePath(binned.entry_id, true));
  ASSERT_EQ(store_->UnlinkRofFileInode(&binned, 9, "/bin/d/binned", kOpTime), OrvuErr::OK);
  const std::string bin_inode = PersistFS::CalcInodePath(binned.entry_id, true);
  ASSERT_TRUE(Exists(bin_inode));
  for (EntryInfo* e : {&linked, &ended, &binned}) {
    FileRefOut ref = e == &binned ? store_->RefFile(e, false, true, false, false, false) : RefRof(*e);
    ASSERT_NE(ref.file, nullptr) << e->file_name;
    ASSERT_EQ(store_->DisposalSave(ref.file, "D-m", true, 0, 0), OrvuErr::OK);
    // The master's copy of `linked` still counts its link; `ended` fell to none there.
    if (e == &ended) {
      ASSERT_EQ(ref.file->AddNrHardlinks(e, -1), OrvuErr::OK);
    }
  }
  EXPECT_EQ(disposal::SettlePending(*store_, {}, true), 0u);
  // The master's records came with the resync: none of the three has a pending one any more.
  for (const EntryInfo* e : {&linked, &ended, &binned}) {
    ASSERT_EQ(kv_->Delete(kv::kCfPendingDisposal, e->entry_id, false), OrvuErr::OK);
  }
  EXPECT_EQ(disposal::SettleKept(*store_, {}, false), 1u);
  EXPECT_TRUE(Exists(PersistFS::CalcRofInodePath(linked.entry_id)));
  EXPECT_FALSE(Exists(PersistFS::CalcRofInodePath(ended.entry_id)));
  EXPECT_TRUE(Exists(bin_inode));
  FileRefOut kept = RefRof(linked);
  ASSERT_NE(kept.file, nullptr);
  EXPECT_EQ(Links(*kept.file), 1u);
  // Nothing is left to a later pass.
  EXPECT_EQ(disposal::SettleKept(*store_, {}, false), 0u);
}

// A bin record that cannot be stored must not leave the inode outside both bin and collector.
TEST_F(MetaStoreRofTest, FailedRecycleRecordFallsBackToDisposal) {
  const std::string longPath = "/" + std::string(9000, 'p');  // too long for an op-log entry
  std::shared_ptr<DirInode> dir = NewDir("D-1");
  EntryInfo e = RofFile(dir, "f");
  EntryInfo busy = RofFile(dir, "g");
  FileRefOut open = RefRof(busy);
  ASSERT_NE(open.file, nullptr);
  ASSERT_TRUE(open.file->MarkOpen(2));

  bool removed = false;
  ASSERT_EQ(store_->UnlinkRofFileInode(&e, 9, longPath, kOpTime, &removed), OrvuErr::OK);
  recycle::RecycleKv rec;
  EXPECT_EQ(kv_->RecycleExist(e.entry_id, rec), OrvuErr::DontExist);
  EXPECT_TRUE(Has(kv::kCfDisposal, e.entry_id));
  EXPECT_FALSE(Exists(PersistFS::CalcRofInodePath(e.entry_id)));
  EXPECT_FALSE(Exists(PersistFS::CalcInodePath(e.entry_id, false)));
  EXPECT_TRUE(removed);

  ASSERT_EQ(store_->UnlinkRofFileInode(&busy, 9, longPath, kOpTime, &removed), OrvuErr::OK);
  EXPECT_EQ(kv_->RecycleExist(busy.entry_id, rec), OrvuErr::DontExist);
  EXPECT_TRUE(Has(kv::kCfPendingDisposal, busy.entry_id));
  EXPECT_TRUE(Exists(PersistFS::CalcInodePath(busy.entry_id, false)));
  EXPECT_FALSE(removed);
}

}  // namespace
