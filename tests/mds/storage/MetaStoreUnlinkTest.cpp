/*
 * Drives UnlinkFile, DisposalSave, RecycleSave and RemoveDir of the store and checks what each
 * leaves behind. A test usually makes a directory and a file, fills an UnlinkContext through Ctx,
 * runs the unlink and reads the outcome from three places: the fields the store set in the
 * context, the paths on disk, and the disposal, pending, S3 and recycle records. A file held open
 * ends in two steps: the unlink writes a pending record, and the close followed by the release of
 * the last reference turns it into a due one. Both the context and the test hold references, so
 * each must be dropped before the final state is checked.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MetaStoreTestUtil.h"
#include "mds/kv/RecycleKv.h"
#include "mds/storage/StoreSyncPoint.h"

using storetest::DirSpec;
using storetest::MetaStoreTest;

namespace {

// Handed to each unlink as its operation time. It must come back unchanged as del_time in a bin
// record, so a fixed value allows an exact comparison.
constexpr uint64_t kOpTime = 1700000000123;

class MetaStoreUnlinkTest : public MetaStoreTest {
 protected:
  // Asks for the whole unlink, entry-id file and name. The store narrows this itself when another
  // link remains: OneOfTwoLinksOnlyLowersTheCount finds unlink_flags cut down to kUnlinkName
  // afterwards. dir_path stays unset here; tests that want a bin fill it in.
  MetaStore::UnlinkContext Ctx(std::shared_ptr<DirInode>& dir, const std::string& name) {
    MetaStore::UnlinkContext ctx(dir, name, MetaStore::kUnlinkEidFile | MetaStore::kUnlinkName, true, 0, kOpTime);
    ctx.save_disposal = true;
    // This alone does not force a bin lookup: with recycle_id_given set as well, the lookup count
    // stays where it was (UnderARecycleBin).
    ctx.check_recycle = true;
    return ctx;
  }
  std::string NamePath(const std::shared_ptr<DirInode>& dir, const std::string& name) {
    return dir->dentry_cache().dentries_path() + "/" + name;
  }
  // For an inlined file this is a further hard link to the same on-disk file as the name, so one
  // can vanish without the other and tests look at both.
  std::string EidFile(const std::shared_ptr<DirInode>& dir, const std::string& eid) {
    return PersistFS::CalcDentryEidPath(dir->dentry_cache().dentries_path(), eid);
  }
  // The file's S3 tiering record of rule 5, as the tiering engine would have written it.
  void TieringRecord(const EntryInfo& e) {
    ASSERT_EQ(kv_->TieringAppendSwitch(kv::S3FileId(e.entry_id, 5, 0), e.parent_entry_id, 1, 2, 3, 1, 100),
              OrvuErr::OK);
    // Proves the record is there first, so that an empty key list after the unlink means the
    // unlink removed it. A failed ASSERT in this helper leaves only the helper, not the calling
    // test.
    ASSERT_FALSE(Keys(kv::kCfS3File, "5:" + e.entry_id).empty());
  }
  // Reads the count kept in the inode object, not the link count of a path on disk, and takes the
  // inode lock because the store's threads share the object. The name hides the path-based Nlink
  // inside this class.
  uint32_t Nlink(FileInode& file) {
    std::shared_lock lock(file.inode_lock());
    return file.disk_inode().stat.nlink;
  }
};

TEST_F(MetaStoreUnlinkTest, ClosedFileGoesWithADisposalRecord) {
  std::shared_ptr<DirInode> dir = NewDir("D-t", DirSpec{.tiering_id = 5, .project_id = 4});
  EntryInfo e = NewFile(dir, "f", 8 << 20);
  TieringRecord(e);
  MetaStore::UnlinkContext ctx = Ctx(dir, "f");
  ASSERT_EQ(store_->UnlinkFile(ctx), OrvuErr::OK);
  // True only when the inode is already gone on return; it stays false for an open file, a
  // remaining link and a file kept by a bin.
  EXPECT_TRUE(ctx.inode_freed);
  EXPECT_TRUE(ctx.last_inlined_link);
  EXPECT_TRUE(ctx.inlined);
  EXPECT_EQ(ctx.entry, nullptr);  // its own descriptor did not leak out
  EXPECT_FALSE(Exists(NamePath(dir, "f")));
  EXPECT_FALSE(Exists(EidFile(dir, e.entry_id)));
  EXPECT_FALSE(dir->file_inode_cache().Contains(e.entry_id));
  EXPECT_TRUE(Keys(kv::kCfS3File, "5:" + e.entry_id).empty());

  // Tiering rule 5 and project 4 come down from the directory's DirSpec, target 101 is the default
  // of Raid0, and uid 1000 is set by FileInfo.
  DisposalEntry rec = Disposal(kv::kCfDisposal, e.entry_id);
  EXPECT_EQ(rec.eid, e.entry_id);
  EXPECT_EQ(rec.peid, "D-t");
  EXPECT_EQ(rec.tiering, 5u);
  EXPECT_EQ(rec.layer, 1u);
  EXPECT_EQ(rec.pattern, 1);
  EXPECT_EQ(rec.osds, (std::vector<uint16_t>{101}));
  EXPECT_EQ(rec.project, 4u);
  EXPECT_EQ(rec.uid, 1000u);
  EXPECT_EQ(rec.path_info.orig_parent_eid, "D-t");
  // Rule 5 is unknown to the S3 store.
  EXPECT_EQ(rec.binfo, (S3BucketInfo{0, 0, 3, 0}));
  EXPECT_FALSE(Has(kv::kCfPendingDisposal, e.entry_id));
  EXPECT_NE(LogLine("Inserted disposal entry eid=" + e.entry_id + " pending=false"), "");
}

TEST_F(MetaStoreUnlinkTest, DisposalRecordBuckets) {
  // The record's bucket is looked up by the directory's tiering rule: rule 6 is registered here,
  // so its four values appear whole in the record. Rule 5 of the test above has no entry and
  // yields 0, 0, 3, 0.
  app_.tiering_buckets[6] = S3BucketInfo{11, 12, 1, 2};
  std::shared_ptr<DirInode> dir = NewDir("D-t", DirSpec{.tiering_id = 6});
  EntryInfo e = NewFile(dir, "f", 8 << 20);
  FileRefOut ref = store_->RefFile(dir, &e, false, false);
  ASSERT_NE(ref.file, nullptr);
  ASSERT_EQ(store_->DisposalSave(ref.file, "P", false, 0, 0), OrvuErr::OK);
  EXPECT_EQ(Disposal(kv::kCfDisposal, e.entry_id).binfo, (S3BucketInfo{11, 12, 1, 2}));
  // The third argument picks the family: true writes the pending record, false the due one. A
  // bucket id given by the caller wins over the rule: 21 is stored and 11, 12, 1, 2 are not used.
  ASSERT_EQ(store_->DisposalSave(ref.file, "P", true, 21, 0), OrvuErr::OK);
  DisposalEntry pending = Disposal(kv::kCfPendingDisposal, e.entry_id);
  EXPECT_EQ(pending.binfo, (S3BucketInfo{21, 0, 3, 0}));
  EXPECT_EQ(pending.peid, "P");

  // A bucket-link file of layer 1 is recorded as layer 2.
  {
    std::unique_lock lock(ref.file->inode_lock());
    // The store shares this inode object, so the field is changed under the exclusive lock. The
    // next save under the same entry id replaces the due record, which now reads layer 2.
    ref.file->disk_inode().s3link_id = 3;
  }
  ASSERT_EQ(store_->DisposalSave(ref.file, "P", false, 0, 0), OrvuErr::OK);
  EXPECT_EQ(Disposal(kv::kCfDisposal, e.entry_id).layer, 2u);
}

// Open at the unlink: the name goes, the inode waits in the inode tree with a pending record
// until the last close.
TEST_F(MetaStoreUnlinkTest, OpenFileTakesTheBusyRoad) {
  std::shared_ptr<DirInode> dir = NewDir("D-1");
  EntryInfo e = NewFile(dir, "f");
  // The unlink moves the inlined inode out of the dentry into a file of its own, and NewFile has
  // not made the parent directory that file needs.
  MakeParents(PersistFS::CalcInodePath(e.entry_id, false));
  FileRefOut open = store_->RefFile(dir, &e, true, false);
  ASSERT_NE(open.file, nullptr);
  ASSERT_TRUE(open.file->MarkOpen(2));

  MetaStore::UnlinkContext ctx = Ctx(dir, "f");
  // With the caller's entry given, the store works on it instead of looking up one of its own; the
  // same entry is handed to MarkClose later.
  ctx.entry = &e;
  ASSERT_EQ(store_->UnlinkFile(ctx), OrvuErr::OK);
  EXPECT_FALSE(ctx.inode_freed);
  // Although the last name went, this is false: the inode did not go with it but lives on in the
  // inode tree.
  EXPECT_FALSE(ctx.last_inlined_link);
  EXPECT_FALSE(Exists(NamePath(dir, "f")));
  EXPECT_FALSE(Exists(EidFile(dir, e.entry_id)));
  EXPECT_TRUE(Exists(PersistFS::CalcInodePath(e.entry_id, false)));
  // The parent stays D-1 because the inode was inlined until now. A file whose inode already had
  // its own record gets "disposal" here, see SeparateInodeFile.
  EXPECT_EQ(Disposal(kv::kCfPendingDisposal, e.entry_id).peid, "D-1");
  EXPECT_FALSE(Has(kv::kCfDisposal, e.entry_id));
  EXPECT_EQ(Nlink(*open.file), 0u);
  // rfind with position 0 matches only at the start of the line, so a result of 0 means that the
  // line begins with this level.
  EXPECT_EQ(LogLine("Unlinked busy file eid=" + e.entry_id + " peid=D-1 filename=f").rfind("[INFO]", 0), 0u)
      << log_.Read();

  // The last close and the last reference finish it.
  e.flags &= ~EntryInfo::kFlagInlined;
  // The inode is no longer in the dentry, so the entry's inlined flag is cleared before it is used
  // for the close.
  EXPECT_EQ(open.file->MarkClose(&e, 2), OrvuErr::OK);
  // The context holds a reference of its own. The clean-up runs when the last one goes, so with
  // only `open` released the inode file and the pending record would still be there.
  ctx.file.reset();
  open = FileRefOut();
  EXPECT_FALSE(Exists(PersistFS::CalcInodePath(e.entry_id, false)));
  EXPECT_TRUE(Has(kv::kCfDisposal, e.entry_id));
  EXPECT_FALSE(Has(kv::kCfPendingDisposal, e.entry_id));
}

// The last reference of an unlinked open file is held inside its clean-up (erased from the
// disposal cache, its inode record about to go) while a lookup through the disposal road runs:
// the lookup waits for the clean-up and finds nothing, instead of a second object of a file
// whose record is being removed.
TEST_F(MetaStoreUnlinkTest, LookupDuringTheLastReferencesCleanUpGetsNoSecondObject) {
  std::shared_ptr<DirInode> dir = NewDir("D-1");
  EntryInfo e = NewFile(dir, "f");
  Separate(dir, e);  // an inode of its own goes to the disposal cache at its last name
  FileRefOut open = store_->RefFile(dir, &e, true, false);
  ASSERT_NE(open.file, nullptr);
  ASSERT_TRUE(open.file->MarkOpen(2));
  MetaStore::UnlinkContext ctx = Ctx(dir, "f");
  ctx.entry = &e;
  ASSERT_EQ(store_->UnlinkFile(ctx), OrvuErr::OK);
  // Leaves `open` as the last reference, so that releasing it in the thread below starts the
  // clean-up.
  ctx.file.reset();
  e.flags &= ~EntryInfo::kFlagInlined;
  ASSERT_EQ(open.file->MarkClose(&e, 2), OrvuErr::OK);
  // The lookup below goes through this cache; if the object were not in it, the race would not be
  // tested at all.
  ASSERT_TRUE(store_->disposal_files().Contains(e.entry_id));

  // Guards the four flags below, which the hook, the lookup thread and the test body use to put
  // the steps in a fixed order.
  std::mutex m;
  std::condition_variable cv;
  bool finishing = false;
  bool waiting = false;
  bool release = false;
  bool looked = false;
  // The store calls this from whichever thread reaches a named point. At the deleter's point it
  // holds the clean-up until `release` is set, giving up after ten seconds so that a broken run
  // does not hang. wait_for frees the mutex meanwhile, which lets the other threads report.
  storesync::SetHook([&](const char* point) {
    std::unique_lock lock(m);
    if (std::strcmp(point, "FileInodeCache::Deleter:Finishing") == 0) {
      finishing = true;
      cv.notify_all();
      cv.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
    } else if (std::strcmp(point, "FileInodeCache::Get:WaitGoing") == 0) {
      waiting = true;
      cv.notify_all();
    }
  });
  std::thread last([&] {
    Thread::SetCurrentApp(&app_);
    open = FileRefOut();  // the last reference: its deleter finishes the unlink
  });
  {
    std::unique_lock lock(m);
    // The lookup may start only once the deleter is inside its clean-up; earlier it could still
    // find the living object and take a reference.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return finishing; }));
  }
  FileRefOut found;
  std::thread lookup([&] {
    Thread::SetCurrentApp(&app_);
    // RefFile takes a pointer to a non-const entry, so the thread works on a copy and leaves `e`
    // to the test body.
    EntryInfo copy = e;
    FileRefOut r = store_->RefFile(&copy, false, true, true, false, false);
    std::lock_guard lock(m);
    found = std::move(r);
    looked = true;
    cv.notify_all();
  });
  bool lookedWhileFinishing = false;
  {
    std::unique_lock lock(m);
    // Waits for either outcome: the lookup reached its wait point, or it returned without waiting.
    // Accepting both lets a wrong lookup fail the expectation below instead of running into the
    // timeout.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return waiting || looked; }));
    // Must be read before `release` is set, since after that `looked` turns true in a good run
    // too.
    lookedWhileFinishing = looked;
    release = true;
    cv.notify_all();
  }
  last.join();
  lookup.join();
  // The hook refers to local variables, so it is taken out before they end, and only after both
  // threads are joined and can no longer be inside it.
  storesync::SetHook(nullptr);

  EXPECT_FALSE(lookedWhileFinishing) << "the lookup waited for the clean-up";
  EXPECT_FALSE(Exists(PersistFS::CalcInodePath(e.entry_id, false)));
  EXPECT_TRUE(Has(kv::kCfDisposal, e.entry_id));
  EXPECT_EQ(found.file, nullptr) << "no object of a file whose record is gone";
  EXPECT_EQ(found.err, OrvuErr::DontExist);
  EXPECT_FALSE(store_->disposal_files().Contains(e.entry_id));
}

TEST_F(MetaStoreUnlinkTest, OneOfTwoLinksOnlyLowersTheCount) {
  std::shared_ptr<DirInode> dir = NewDir("D-1");
  EntryInfo e = NewFile(dir, "f");
  PersistFS::Context link;
  link.dentries_path = dir->dentry_cache().dentries_path();
  link.mirrored = false;
  // A second link takes two steps: this makes the name on disk, and AddNrHardlinks below raises
  // the inode's count to 2. The unlink goes by the count, so without the second step "f" would
  // pass for the last link.
  ASSERT_EQ(PersistFS::LinkDentryNames(link, "f", "g"), OrvuErr::OK);
  {
    FileRefOut ref = store_->RefFile(dir, &e, false, false);
    ASSERT_EQ(ref.file->AddNrHardlinks(&e, 1), OrvuErr::OK);
  }
  MetaStore::UnlinkContext ctx = Ctx(dir, "f");
  ASSERT_EQ(store_->UnlinkFile(ctx), OrvuErr::OK);
  EXPECT_FALSE(ctx.inode_freed);
  EXPECT_FALSE(ctx.last_inlined_link);
  EXPECT_EQ(ctx.unlink_flags, MetaStore::kUnlinkName);
  EXPECT_FALSE(Exists(NamePath(dir, "f")));
  EXPECT_TRUE(Exists(NamePath(dir, "g")));
  EXPECT_TRUE(Exists(EidFile(dir, e.entry_id)));
  EXPECT_FALSE(Has(kv::kCfDisposal, e.entry_id));
  // Loads the inode afresh from disk, which shows that the lowered count was stored and not just
  // changed in memory.
  auto [err, raw] = FileInode::CreateFromEi(&e, false, false);
  ASSERT_EQ(err, OrvuErr::OK);
  std::unique_ptr<FileInode> inode(raw);
  EXPECT_EQ(inode->disk_inode().stat.nlink, 1u);

  // Only the name asked for: the name goes, nothing else changes.
  MetaStore::UnlinkContext nameOnly(dir, "g", MetaStore::kUnlinkName, true, 0, kOpTime);
  ASSERT_EQ(store_->UnlinkFile(nameOnly), OrvuErr::OK);
  // Although "g" was the last name, nothing is freed: this context asks for the name alone and was
  // not built by Ctx, so save_disposal was not switched on.
  EXPECT_FALSE(nameOnly.inode_freed);
  EXPECT_TRUE(Exists(EidFile(dir, e.entry_id)));
  EXPECT_FALSE(Has(kv::kCfDisposal, e.entry_id));
}

TEST_F(MetaStoreUnlinkTest, UnderARecycleBin) {
  // Bins are found by directory path: ctx.dir_path below equals this key, so the lookup yields bin
  // 9.
  app_.recycle_bins["/bin/d"] = 9;
  std::shared_ptr<DirInode> dir = NewDir("D-t", DirSpec{.tiering_id = 5});
  EntryInfo e = NewFile(dir, "f", 8 << 20);
  MakeParents(PersistFS::CalcInodePath(e.entry_id, false));
  TieringRecord(e);
  MetaStore::UnlinkContext ctx = Ctx(dir, "f");
  ctx.dir_path = "/bin/d";
  ASSERT_EQ(store_->UnlinkFile(ctx), OrvuErr::OK);
  EXPECT_EQ(ctx.recycle_id, 9u);
  EXPECT_EQ(app_.recycle_lookups, 1);
  // The bin still needs the inode: it was moved to the inode tree, and no disposal record may
  // exist beside the bin record.
  EXPECT_FALSE(ctx.inode_freed);
  EXPECT_FALSE(Exists(NamePath(dir, "f")));
  EXPECT_TRUE(Exists(PersistFS::CalcInodePath(e.entry_id, false)));
  EXPECT_TRUE(Keys(kv::kCfS3File, "5:" + e.entry_id).empty());
  EXPECT_FALSE(Has(kv::kCfDisposal, e.entry_id));
  recycle::RecycleKv rec;
  ASSERT_EQ(kv_->RecycleExist(e.entry_id, rec), OrvuErr::OK);
  EXPECT_EQ(rec.del_time, kOpTime);
  EXPECT_EQ(rec.recycle_id, 9u);
  EXPECT_EQ(rec.pid, "D-t");
  // The path stored is the one given in dir_path, here that of the directory without the file
  // name.
  EXPECT_EQ(rec.full_path, "/bin/d");
  EXPECT_FALSE(rec.in_use);
  EXPECT_EQ(rec.mds_id, 7u);

  // On the mirror secondary the primary's bin is taken as it is: no lookup. An open file is
  // recycled too, marked in use, and keeps its inode object in the directory's cache.
  EntryInfo e2 = NewFile(dir, "g", 8 << 20);
  MakeParents(PersistFS::CalcInodePath(e2.entry_id, false));
  FileRefOut open = store_->RefFile(dir, &e2, true, false);
  ASSERT_TRUE(open.file->MarkOpen(1));
  MetaStore::UnlinkContext given = Ctx(dir, "g");
  given.dir_path = "/elsewhere";
  given.recycle_id = 9;
  // "/elsewhere" is not among the registered bins, so a lookup would not have found bin 9; the
  // unchanged count of 1 shows that none was made.
  given.recycle_id_given = true;
  ASSERT_EQ(store_->UnlinkFile(given), OrvuErr::OK);
  EXPECT_EQ(app_.recycle_lookups, 1);
  ASSERT_EQ(kv_->RecycleExist(e2.entry_id, rec), OrvuErr::OK);
  EXPECT_TRUE(rec.in_use);
  EXPECT_EQ(rec.full_path, "/elsewhere");
  // An open file that goes to a bin is not handed to the disposal cache and gets no pending
  // record: the bin record, marked in use, accounts for it.
  EXPECT_TRUE(dir->file_inode_cache().Contains(e2.entry_id));
  EXPECT_FALSE(Has(kv::kCfPendingDisposal, e2.entry_id));
}

// A bin record that cannot be stored must not leave the inode outside both bin and collector.
TEST_F(MetaStoreUnlinkTest, FailedRecycleRecordFallsBackToDisposal) {
  const std::string longPath = "/" + std::string(9000, 'p');  // too long for an op-log entry
  // The bin is registered under the long path too, so the lookup succeeds and it is the storing of
  // the record that fails.
  app_.recycle_bins[longPath] = 9;
  std::shared_ptr<DirInode> dir = NewDir("D-1");
  EntryInfo e = NewFile(dir, "f");
  EntryInfo e2 = NewFile(dir, "g");
  MakeParents(PersistFS::CalcInodePath(e.entry_id, false));
  MakeParents(PersistFS::CalcInodePath(e2.entry_id, false));

  MetaStore::UnlinkContext ctx = Ctx(dir, "f");
  ctx.dir_path = longPath;
  ASSERT_EQ(store_->UnlinkFile(ctx), OrvuErr::OK);
  recycle::RecycleKv rec;
  EXPECT_EQ(kv_->RecycleExist(e.entry_id, rec), OrvuErr::DontExist);
  EXPECT_NE(LogLine("Failed to insert recycle kv="), "");
  EXPECT_TRUE(Has(kv::kCfDisposal, e.entry_id));
  // Falling back has to take the inode file along as well; a due disposal record next to a
  // leftover inode would count the file twice.
  EXPECT_FALSE(Exists(PersistFS::CalcInodePath(e.entry_id, false)));
  EXPECT_TRUE(ctx.inode_freed);

  FileRefOut open = store_->RefFile(dir, &e2, true, false);
  ASSERT_TRUE(open.file->MarkOpen(2));
  MetaStore::UnlinkContext busy = Ctx(dir, "g");
  busy.dir_path = longPath;
  ASSERT_EQ(store_->UnlinkFile(busy), OrvuErr::OK);
  EXPECT_TRUE(Has(kv::kCfPendingDisposal, e2.entry_id));
  // The same failure with an open file ends in a pending record instead of a due one, and this
  // mark leaves the rest to the last close.
  EXPECT_TRUE(open.file->state().pending_unlink);
}

TEST_F(MetaStoreUnlinkTest, SeparateInodeFile) {
  std::shared_ptr<DirInode> dir = NewDir("D-1");
  EntryInfo closed = NewFile(dir, "c");
  // Takes the inode out of the dentry and clears the inlined flag both in the stored dentry and in
  // this entry, so the unlink now has three files to remove: name, entry-id file and inode file.
  Separate(dir, closed);
  MetaStore::UnlinkContext ctx = Ctx(dir, "c");
  ASSERT_EQ(store_->UnlinkFile(ctx), OrvuErr::OK);
  EXPECT_FALSE(ctx.inlined);
  EXPECT_TRUE(ctx.inode_freed);
  EXPECT_FALSE(Exists(NamePath(dir, "c")));
  EXPECT_FALSE(Exists(EidFile(dir, closed.entry_id)));
  EXPECT_FALSE(Exists(PersistFS::CalcInodePath(closed.entry_id, false)));
  EXPECT_EQ(Disposal(kv::kCfDisposal, closed.entry_id).peid, "D-1");

  // Open at its last link: count 0, parent "disposal", a pending record until the last close.
  EntryInfo e = NewFile(dir, "o");
  Separate(dir, e);
  FileRefOut open = store_->RefFile(dir, &e, true, false);
  ASSERT_NE(open.file, nullptr);
  ASSERT_TRUE(open.file->MarkOpen(2));
  // The unlink rewrites the parent in the entry it is given. The copy takes that change and is
  // used for the close, while `e` keeps its old state.
  EntryInfo entry = e;
  MetaStore::UnlinkContext busy = Ctx(dir, "o");
  busy.entry = &entry;
  ASSERT_EQ(store_->UnlinkFile(busy), OrvuErr::OK);
  EXPECT_FALSE(busy.inode_freed);
  EXPECT_EQ(entry.parent_entry_id, "disposal");
  EXPECT_EQ(Nlink(*open.file), 0u);
  EXPECT_TRUE(Exists(PersistFS::CalcInodePath(e.entry_id, false)));
  EXPECT_EQ(Disposal(kv::kCfPendingDisposal, e.entry_id).peid, "disposal");
  EXPECT_FALSE(Has(kv::kCfDisposal, e.entry_id));
  // The object changed caches together with its parent id: it left the directory's cache for the
  // store-wide disposal cache, where lookups by the new parent find it.
  EXPECT_FALSE(dir->file_inode_cache().Contains(e.entry_id));
  EXPECT_TRUE(store_->disposal_files().Contains(e.entry_id));

  EXPECT_EQ(open.file->MarkClose(&entry, 2), OrvuErr::OK);
  busy.file.reset();
  open = FileRefOut();
  EXPECT_FALSE(Exists(PersistFS::CalcInodePath(e.entry_id, false)));
  EXPECT_TRUE(Has(kv::kCfDisposal, e.entry_id));
  EXPECT_FALSE(Has(kv::kCfPendingDisposal, e.entry_id));
}

TEST_F(MetaStoreUnlinkTest, FailedNameRemovalWritesNoRecord) {
  std::shared_ptr<DirInode> dir = NewDir("D-1");
  EntryInfo e = NewFile(dir, "f");
  MetaStore::UnlinkContext ctx = Ctx(dir, "f");
  {
    // Makes each unlink call on a path ending in "/f" fail with EIO; 0 lets other calls through.
    // The block ends the seam, so the later steps run without the fault.
    storetest::FaultSeam seam([](storesys::Call call, const std::string& path) {
      return call == storesys::Call::kUnlink && path.ends_with("/f") ? EIO : 0;
    });
    EXPECT_EQ(store_->UnlinkFile(ctx), OrvuErr::IoError);
  }
  EXPECT_TRUE(Exists(NamePath(dir, "f")));
  // The record may be written only after the name is gone; otherwise a file that can still be
  // found by name would be listed for disposal.
  EXPECT_FALSE(Has(kv::kCfDisposal, e.entry_id));
  EXPECT_FALSE(ctx.inode_freed);

  MetaStore::UnlinkContext missing = Ctx(dir, "nothing");
  EXPECT_EQ(store_->UnlinkFile(missing), OrvuErr::DontExist);

  // A damaged dentry record: refused, nothing removed or recorded.
  ASSERT_EQ(lsetxattr(NamePath(dir, "f").c_str(), PersistFS::kRecordXattr, "\x02\x0a", 2, 0), 0);
  // The record attribute was just overwritten with two bytes, so the name exists but its dentry
  // cannot be read. The result is the same DontExist as for a missing name, which is why the path
  // itself is checked too.
  MetaStore::UnlinkContext damaged = Ctx(dir, "f");
  EXPECT_EQ(store_->UnlinkFile(damaged), OrvuErr::DontExist);
  EXPECT_TRUE(Exists(NamePath(dir, "f")));
  EXPECT_FALSE(Has(kv::kCfDisposal, e.entry_id));
}

// Creations and unlinks of many threads in one directory keep the counter and the records exact.
TEST_F(MetaStoreUnlinkTest, ThreadsCreateAndUnlinkInOneDirectory) {
  std::shared_ptr<DirInode> dir = NewDir("D-1");
  constexpr int kThreads = 8;
  constexpr int kFiles = 25;
  // One list per thread, sized up front: each thread appends only to its own, so no lock is
  // needed.
  std::vector<std::vector<std::string>> eids(kThreads);
  // Runs body(t) on all threads at once and joins them before it returns, which is what makes
  // capturing `body` by reference valid. `t` is captured by value because the loop goes on
  // changing it.
  auto run = [&](auto body) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        Thread::SetCurrentApp(&app_);
        body(t);
      });
    }
    for (auto& th : threads) th.join();
  };
  run([&](int t) {
    for (int i = 0; i < kFiles; ++i) {
      // Every thread also tries one name of its neighbour: exactly one of each pair wins.
      CreateFileInfo info = FileInfo("f" + std::to_string(t) + "-" + std::to_string(i));
      EntryInfo e;
      if (store_->MakeFile(dir, &info, Raid0(1 << 20), &e, nullptr) == OrvuErr::OK) eids[t].push_back(e.entry_id);
      // Thread 0 tries f0-i and f1-i, thread 1 tries f1-i and f2-i, and thread 7 wraps round to
      // f0-i. Each name is thus tried twice: 400 attempts for 200 files.
      CreateFileInfo race = FileInfo("f" + std::to_string((t + 1) % kThreads) + "-" + std::to_string(i));
      if (store_->MakeFile(dir, &race, Raid0(1 << 20), &e, nullptr) == OrvuErr::OK) eids[t].push_back(e.entry_id);
    }
  });
  size_t made = 0;
  for (const auto& v : eids) made += v.size();
  // 8 * 25 = 200: fewer would mean a name that nobody got, more a name made twice.
  EXPECT_EQ(made, size_t{kThreads} * kFiles);
  {
    std::shared_lock lock(dir->lock());
    EXPECT_EQ(dir->disk_inode().nr_subfiles, made);
  }
  run([&](int t) {
    for (int i = 0; i < kFiles; ++i) {
      // Each thread removes the names of its own number, whichever thread created them, so no name
      // is unlinked twice and every call must succeed.
      MetaStore::UnlinkContext ctx = Ctx(dir, "f" + std::to_string(t) + "-" + std::to_string(i));
      EXPECT_EQ(store_->UnlinkFile(ctx), OrvuErr::OK);
    }
  });
  {
    std::shared_lock lock(dir->lock());
    EXPECT_EQ(dir->disk_inode().nr_subfiles, 0u);
  }
  // One due record for each file. Keys reads at most 1000 keys, so raising the thread or file
  // count beyond that would break this comparison.
  EXPECT_EQ(Keys(kv::kCfDisposal).size(), made);
  EXPECT_EQ(List(dir->dentry_cache().dentries_path()), (std::vector<std::string>{"#fSiDs#"}));
}

TEST_F(MetaStoreUnlinkTest, RecycleSaveRecord) {
  // With a mirrored root the record carries the group id, 4, as its mds_id.
  app_.root_mirrored = true;
  app_.group_id = 4;
  app_.link_buckets[3] = 31;
  std::shared_ptr<DirInode> dir = NewDir("D-1");
  EntryInfo e = NewFile(dir, "f");
  FileRefOut ref = store_->RefFile(dir, &e, false, false);
  ASSERT_NE(ref.file, nullptr);
  // A trailing slash is cut before the path is stored. The root path "/" consists of nothing else
  // and so ends up empty, like an empty path.
  struct Case {
    const char* path;
    const char* stored;
  } cases[] = {{"/a/b/", "/a/b"}, {"/a/b", "/a/b"}, {"/", ""}, {"", ""}};
  for (const Case& c : cases) {
    // Clears the record of the round before, so that each round reads its own. In the first round
    // there is none, and the removal must still return OK.
    ASSERT_EQ(kv_->RemoveRecycleKv(e.entry_id), OrvuErr::OK);
    ASSERT_EQ(store_->RecycleSave(ref.file, dir, c.path, 2, 5, false), OrvuErr::OK) << c.path;
    recycle::RecycleKv rec;
    ASSERT_EQ(kv_->RecycleExist(e.entry_id, rec), OrvuErr::OK);
    EXPECT_EQ(rec.full_path, c.stored) << c.path;
    EXPECT_EQ(rec.mds_id, 4u);
  }

  // No parent given: the parent id kept in the inode. The bucket of the file's link.
  {
    std::unique_lock lock(ref.file->inode_lock());
    ref.file->disk_inode().s3link_id = 3;
    ref.file->disk_inode().stat.size = 4096;
  }
  ASSERT_EQ(kv_->RemoveRecycleKv(e.entry_id), OrvuErr::OK);
  // Without a directory the pid is taken from the inode, D-1. Link 3 leads to bucket 31 through
  // link_buckets, and the size set above becomes file_size.
  ASSERT_EQ(store_->RecycleSave(ref.file, nullptr, "/x", 2, 5, true), OrvuErr::OK);
  recycle::RecycleKv rec;
  ASSERT_EQ(kv_->RecycleExist(e.entry_id, rec), OrvuErr::OK);
  EXPECT_EQ(rec.pid, "D-1");
  EXPECT_EQ(rec.bucket.default_bucket_id, 31u);
  EXPECT_EQ(rec.file_size, 4096u);
  EXPECT_TRUE(rec.in_use);

  {
    std::unique_lock lock(ref.file->inode_lock());
    // Link 8 has no entry in link_buckets. The save still returns OK, and only the warning tells
    // that the bucket was not found.
    ref.file->disk_inode().s3link_id = 8;
  }
  ASSERT_EQ(store_->RecycleSave(ref.file, nullptr, "/x", 2, 5, true), OrvuErr::OK);
  EXPECT_EQ(LogLine("Failed to find bucket from link=8").rfind("[WARN]", 0), 0u) << log_.Read();
}

TEST_F(MetaStoreUnlinkTest, RemoveDir) {
  std::shared_ptr<DirInode> full = NewDir("D-full", DirSpec{.project_id = 77});
  NewFile(full, "f");
  uint64_t project = 0;
  EXPECT_EQ(store_->RemoveDir("D-full", false, project), OrvuErr::NotEmpty);
  // The project id is filled in even when the removal is refused, so the caller cannot take a set
  // value as a sign of success.
  EXPECT_EQ(project, 77u);
  EXPECT_EQ(LogLine("rmdir D-full got err=NotEmpty").rfind("[WARN]", 0), 0u) << log_.Read();

  std::shared_ptr<DirInode> empty = NewDir("D-empty", DirSpec{.project_id = 5});
  // Gives up the test's own reference, so that the directory is removed while the test no longer
  // holds it.
  empty.reset();
  EXPECT_EQ(store_->RemoveDir("D-empty", false, project), OrvuErr::OK);
  EXPECT_EQ(project, 5u);
  EXPECT_EQ(LogLine("rmdir D-empty got err=OK").rfind("[DBG]", 0), 0u) << log_.Read();
  EXPECT_FALSE(Exists(PersistFS::CalcInodePath("D-empty", false)));
  EXPECT_EQ(store_->RefDir("D-empty", false, false, false).err, OrvuErr::DontExist);
  EXPECT_EQ(store_->RemoveDir("D-empty", false, project), OrvuErr::DontExist);
}

// The take-back of a directory whose creation a kill cut short (an inode file without record, as
// older servers left it, or the temporary file of its creation): nothing was made, and the
// removal takes what is left; the directory's own dentries folders are the caller's.
TEST_F(MetaStoreUnlinkTest, RemoveDirOfANeverMadeDirectoryTakesWhatIsLeft) {
  // The first round leaves an empty file at the inode path itself, the second one at the temporary
  // path of its creation.
  for (bool temp : {false, true}) {
    SCOPED_TRACE(temp);
    const std::string id = temp ? "D-half-t" : "D-half";
    const std::string inode = PersistFS::CalcInodePath(id, false);
    const std::string left = temp ? PersistFS::CalcInodeTempPath(inode) : inode;
    std::filesystem::create_directories(std::filesystem::path(inode).parent_path());
    // Creates an empty file with no record. If open fails, close gets -1 and fails as well, so
    // this one check covers both calls.
    ASSERT_EQ(close(open(left.c_str(), O_CREAT | O_WRONLY, 0644)), 0);
    uint64_t project = 0;
    // DontExist is the answer although a file was removed: it tells the caller that there was no
    // directory, while the next check shows that the leftover is gone.
    EXPECT_EQ(store_->RemoveDir(id, false, project), OrvuErr::DontExist);
    EXPECT_FALSE(Exists(left));
    EXPECT_EQ(store_->RefDir(id, false, false, false).err, OrvuErr::DontExist);
  }
  // One message of each kind: every round must have taken the branch for its own leftover and not
  // the other one.
  EXPECT_EQ(log_.Count("Removed a never made inode f="), 1u);
  EXPECT_EQ(log_.Count("Removed an unfinished inode f="), 1u);
}

}  // namespace
