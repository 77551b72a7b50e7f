// The entry of a name with its dentry's inlined inode, as the lookup with intents reads it: the
// entry's address and flags, the image, the outdated mark of an inode held in memory, the rof
// mark, and a missing name; a file let go between the read of its name and the check.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "MetaStoreTestUtil.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/StoreSyncPoint.h"

using storetest::DirSpec;
using storetest::MetaStoreTest;

namespace {

class DirInodeEiAndDfiTest : public MetaStoreTest {};

TEST_F(DirInodeEiAndDfiTest, EntryImageAndOutdatedMark) {
  std::shared_ptr<DirInode> dir = NewDir("D-1", DirSpec{.mirrored = true});
  EntryInfo file = NewFile(dir, "f");

  bool rof = true;
  auto [err, entry, image] = dir->GetEiAndDfi("f", rof);
  ASSERT_EQ(err, OrvuErr::OK);
  EXPECT_FALSE(rof);
  EXPECT_EQ(entry.entry_id, file.entry_id);
  EXPECT_EQ(entry.parent_entry_id, "D-1");
  EXPECT_EQ(entry.file_name, "f");
  EXPECT_EQ(entry.entry_type, DirEntryType::kRegularFile);
  EXPECT_TRUE(entry.IsInlined());
  EXPECT_TRUE(entry.IsMirrored());
  EXPECT_EQ(image.stat.mode & 0777, 0644u);
  EXPECT_EQ(image.eid, file.entry_id);

  // Held in memory: the dentry's copy may be behind.
  {
    FileRefOut ref = store_->RefFile(dir, &file, true, true);
    ASSERT_NE(ref.file, nullptr);
    auto [held, held_entry, held_image] = dir->GetEiAndDfi("f", rof);
    EXPECT_EQ(held, OrvuErr::AttrOutdated);
    EXPECT_EQ(held_entry.entry_id, file.entry_id);
  }

  // Marked as a renamed open file.
  {
    auto [derr, dentry] = dir->GetDentry("f");
    ASSERT_EQ(derr, OrvuErr::OK);
    dentry->set_rof(true);
    ASSERT_EQ(dentry->UnlinkSelf(dir->dentry_cache().dentries_path(), 0, true), OrvuErr::OK);
    ASSERT_EQ(dentry->CreateSelf(dir->dentry_cache().dentries_path(), true), OrvuErr::OK);
  }
  auto [marked, marked_entry, marked_image] = dir->GetEiAndDfi("f", rof);
  EXPECT_EQ(marked, OrvuErr::OK);
  EXPECT_TRUE(rof);

  auto [missing, none, empty] = dir->GetEiAndDfi("gone", rof);
  EXPECT_EQ(missing, OrvuErr::DontExist);
  EXPECT_TRUE(none.entry_id.empty());
  EXPECT_TRUE(empty.eid.empty());
}

// A file held in memory while its name is read, stored anew by its holder and let go before the
// check: the answer is the record as its holder left it, not the first read.
TEST_F(DirInodeEiAndDfiTest, FileLetGoDuringTheReadGivesTheStoredRecord) {
  std::shared_ptr<DirInode> dir = NewDir("D-2", DirSpec{.mirrored = false});
  EntryInfo file = NewFile(dir, "f");
  FileRefOut ref = store_->RefFile(dir, &file, true, true);
  ASSERT_NE(ref.file, nullptr);

  int reads = 0;
  storesync::SetHook([&](const char* point) {
    if (std::strcmp(point, "DirInode::GetEiAndDfi:Read") != 0) return;
    if (++reads != 1) return;
    // What a last holder does: its inode's newer copy goes to the name's record, then it lets go.
    auto [derr, dentry] = dir->GetDentry("f");
    ASSERT_EQ(derr, OrvuErr::OK);
    dentry->mutable_inode().stat.mode = (dentry->inode().stat.mode & ~0777u) | 0600u;
    ASSERT_EQ(dentry->Save(dir->dentry_cache().dentries_path(), false), OrvuErr::OK);
    ref.file.reset();
  });
  bool rof = true;
  auto [err, entry, image] = dir->GetEiAndDfi("f", rof);
  storesync::SetHook(nullptr);
  ASSERT_EQ(err, OrvuErr::OK);
  EXPECT_EQ(image.stat.mode & 0777, 0600u) << "the record its holder stored";
  EXPECT_EQ(entry.entry_id, file.entry_id);
}

}  // namespace
