/*
 * Looks up directory and file inodes through the store's RefDir and RefFile overloads and checks
 * the returned pointers, the error codes and the log line a failed lookup leaves. Each test first
 * builds the state it needs with the fixture's helpers, then feeds hits, misses or a moved inode
 * to the lookups. A null pointer and an error are checked apart, since a miss can come with either
 * OK or an error. The log level tells which of two neighbouring bool arguments reached the lookup.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "MetaStoreTestUtil.h"

using storetest::MetaStoreTest;

namespace {

class MetaStoreRefTest : public MetaStoreTest {};

TEST_F(MetaStoreRefTest, RefDirMissesAndTheirLogLevels) {
  std::shared_ptr<DirInode> dir = NewDir("D-1");

  // Found from the cache, also with cached_only.
  DirRefOut hit = store_->RefDir("D-1", false, false, true);
  EXPECT_EQ(hit.dir, dir);
  EXPECT_EQ(hit.err, OrvuErr::OK);

  // A miss with cached_only is no failure: err stays OK and nothing is logged, although the third
  // argument asks for a warning. A caller has to test dir, not err.
  DirRefOut cachedMiss = store_->RefDir("D-none", false, true, true);
  EXPECT_EQ(cachedMiss.dir, nullptr);
  EXPECT_EQ(cachedMiss.err, OrvuErr::OK);
  EXPECT_EQ(LogLine("Failed to ref dir=D-none"), "");

  DirRefOut quiet = store_->RefDir("D-none", false, false, false);
  EXPECT_EQ(quiet.dir, nullptr);
  EXPECT_EQ(quiet.err, OrvuErr::DontExist);
  // rfind(level, 0) can match only at position 0, so the line has to begin with the level. An
  // empty line gives npos, so a missing log line fails the check too.
  EXPECT_EQ(LogLine("Failed to ref dir=D-none err=DontExist").rfind("[DBG]", 0), 0u) << log_.Read();

  // The id differs from the one above, so the search cannot hit the debug line that lookup left.
  DirRefOut loud = store_->RefDir("D-gone", false, true, false);
  EXPECT_EQ(loud.err, OrvuErr::DontExist);
  EXPECT_EQ(LogLine("Failed to ref dir=D-gone err=DontExist").rfind("[WARN]", 0), 0u) << log_.Read();

  // A context of the caller's own, answered with its error.
  DirInodeCache::DirRefContext ctx;
  ctx.id = "bad/id";
  DirRefOut bad = store_->RefDir(ctx, false);
  EXPECT_EQ(bad.dir, nullptr);
  EXPECT_EQ(bad.err, OrvuErr::DontExist);
  EXPECT_EQ(ctx.err, bad.err);
  EXPECT_EQ(LogLine("Failed to ref dir=bad/id").rfind("[DBG]", 0), 0u) << log_.Read();
}

// Every form reaches the same inode through the first; forms 1 and 2 take dentry_only and
// warn_missing_dir in opposite order, which the log level of a missing parent shows.
TEST_F(MetaStoreRefTest, FiveFormsMapOntoTheFirst) {
  std::shared_ptr<DirInode> dir = NewDir("D-1");
  EntryInfo file = NewFile(dir, "f");
  // held stays in scope through the whole table, so each form is compared with the same inode and
  // finds the file already in use.
  FileRefOut held = store_->RefFile(dir, &file, true, false);
  ASSERT_NE(held.file, nullptr);

  using Form = std::function<FileRefOut(MetaStore&, EntryInfo*, std::shared_ptr<DirInode>&)>;
  struct Case {
    const char* name;
    Form form;
    bool dir_set;
  } found[] = {
      {"first", [](MetaStore& s, EntryInfo* e, std::shared_ptr<DirInode>&) {
         return s.RefFile(nullptr, e, e->parent_entry_id, e->entry_id, false, true, false, false, true, false);
       }, true},
      {"entry", [](MetaStore& s, EntryInfo* e, std::shared_ptr<DirInode>&) {
         return s.RefFile(e, true, false, true, false, false);
       }, true},
      {"dir+entry", [](MetaStore& s, EntryInfo* e, std::shared_ptr<DirInode>& d) {
         return s.RefFile(d, e, true, false);
       }, true},
      {"dir+eid", [](MetaStore& s, EntryInfo* e, std::shared_ptr<DirInode>& d) {
         return s.RefFile(d, e->entry_id, false, true);
       }, true},
      {"ids", [](MetaStore& s, EntryInfo* e, std::shared_ptr<DirInode>&) {
         return s.RefFile(e->parent_entry_id, e->entry_id, false, true);
       }, true},
  };
  for (const Case& c : found) {
    FileRefOut out = c.form(*store_, &file, dir);
    EXPECT_EQ(out.err, OrvuErr::OK) << c.name;
    EXPECT_EQ(out.file, held.file) << c.name;
    EXPECT_EQ(out.dir, dir) << c.name;
    EXPECT_TRUE(out.in_use) << c.name;
  }

  // Each case has a parent id of its own, so its log search finds only the line its own lookup
  // wrote.
  struct Missing {
    const char* dir_id;
    std::function<FileRefOut(MetaStore&, EntryInfo*)> form;
    const char* level;
  } missing[] = {
      // first form: (..., disposal, dentry_only, warn_missing_dir, rof)
      {"M-1", [](MetaStore& s, EntryInfo* e) {
         return s.RefFile(nullptr, e, e->parent_entry_id, e->entry_id, false, true, false, true, false, false);
       }, "[DBG]"},
      {"M-2", [](MetaStore& s, EntryInfo* e) {
         // M-1 and M-2 differ only in the two swapped bools. M-3 passes true, false in the same
         // two places as M-1 and yet must warn: the entry form takes warn_missing_dir first, so
         // handing the two on in the order given would log [DBG].
         return s.RefFile(nullptr, e, e->parent_entry_id, e->entry_id, false, true, false, false, true, false);
       }, "[WARN]"},
      // entry form: (count_use, disposal, warn_missing_dir, dentry_only, rof)
      {"M-3", [](MetaStore& s, EntryInfo* e) { return s.RefFile(e, true, false, true, false, false); }, "[WARN]"},
      {"M-4", [](MetaStore& s, EntryInfo* e) { return s.RefFile(e, true, false, false, true, false); }, "[DBG]"},
      // the id forms warn
      {"M-5", [](MetaStore& s, EntryInfo* e) { return s.RefFile(e->parent_entry_id, e->entry_id, false, true); },
       "[WARN]"},
  };
  for (const Missing& m : missing) {
    // Neither the parent nor E-x was created. The lookup ends at the parent, so both pointers are
    // null and the log line names the directory, not the file.
    EntryInfo e(7, m.dir_id, "E-x", "x", DirEntryType::kRegularFile, EntryInfo::kFlagInlined);
    FileRefOut out = m.form(*store_, &e);
    EXPECT_EQ(out.err, OrvuErr::DontExist) << m.dir_id;
    EXPECT_EQ(out.dir, nullptr) << m.dir_id;
    EXPECT_EQ(out.file, nullptr) << m.dir_id;
    EXPECT_EQ(LogLine(std::string("Failed to ref dir=") + m.dir_id).rfind(m.level, 0), 0u) << m.dir_id << log_.Read();
  }
}

TEST_F(MetaStoreRefTest, MissingFileKeepsTheParentAndCountUseHonoursFlagU) {
  std::shared_ptr<DirInode> dir = NewDir("D-1");
  EntryInfo absent(7, "D-1", "E-none", "none", DirEntryType::kRegularFile, EntryInfo::kFlagInlined);
  FileRefOut out = store_->RefFile(dir, &absent, true, true);
  EXPECT_EQ(out.err, OrvuErr::DontExist);
  // The parent handed in comes back even though the file is missing, so a set dir does not mean
  // success.
  EXPECT_EQ(out.dir, dir);
  EXPECT_EQ(out.file, nullptr);
  EXPECT_EQ(LogLine("Failed to ref file=E-none err=DontExist").rfind("[DBG]", 0), 0u) << log_.Read();

  EntryInfo file = NewFile(dir, "f");
  file.flags |= EntryInfo::kFlagU;
  FileRefOut a = store_->RefFile(dir, &file, true, false);
  FileRefOut b = store_->RefFile(dir, &file, true, false);
  ASSERT_NE(b.file, nullptr);
  // Two references are held with count_use true, yet kFlagU keeps the count at 0, and the second
  // does not see the first as a use.
  EXPECT_EQ(b.file->nr_counted_refs().load(), 0u);
  EXPECT_FALSE(b.in_use);
}

// A file whose inode moved into the rof area is found on the retry; a disposal lookup is final.
TEST_F(MetaStoreRefTest, EntryFormRetriesInTheRofArea) {
  std::shared_ptr<DirInode> dir = NewDir("D-1");
  EntryInfo file = NewFile(dir, "f");
  const std::string dentries = dir->dentry_cache().dentries_path();
  {
    auto [err, raw] = FileInode::CreateFromEi(&file, true, false);
    ASSERT_EQ(err, OrvuErr::OK);
    std::unique_ptr<FileInode> inode(raw);
    // A rename does not create directories, so the target's parents must be there first.
    MakeParents(PersistFS::CalcRofInodePath(file.entry_id));
    ASSERT_EQ(inode->RenameRofFile(dentries), OrvuErr::OK);
    inode->SetIsInlined(false);
    ASSERT_EQ(inode->SaveToDisk(&file, false), OrvuErr::OK);
  }
  // With the name gone, the OK below cannot come from reading the record under it.
  ASSERT_EQ(unlink((dentries + "/f").c_str()), 0);

  // The retry and the disposal lookup must leave the caller's entry as it was; this copy is what
  // they are compared with.
  const EntryInfo before = file;
  FileRefOut out = store_->RefFile(&file, true, false, true, false, false);
  EXPECT_EQ(out.err, OrvuErr::OK);
  ASSERT_NE(out.file, nullptr);
  EXPECT_EQ(out.file->eid(), file.entry_id);
  // A file found in the rof area comes without a parent directory; the store's rof_files() holds
  // it instead.
  EXPECT_EQ(out.dir, nullptr);
  EXPECT_EQ(file, before);
  EXPECT_TRUE(store_->rof_files().Contains(file.entry_id));

  FileRefOut disposal = store_->RefFile(&file, true, true, true, false, false);
  EXPECT_EQ(disposal.err, OrvuErr::DontExist);
  EXPECT_EQ(disposal.file, nullptr);
  EXPECT_EQ(file, before);
  // rof=false shows that the lookup did not go on to the rof area, where the file is still loaded.
  // The line gives the parent as "disposal" while the caller's entry still equals its copy.
  EXPECT_NE(LogLine("Failed to ref file rof=false ei=(owner=7 peid=disposal"), "") << log_.Read();

  FileRefOut noEntry = store_->RefFile(nullptr, true, true, true, false, false);
  EXPECT_EQ(noEntry.err, OrvuErr::InvalidArgument);
  EXPECT_NE(LogLine("Unexpected condition ei cant be null when check orphan files"), "");
}

}  // namespace
