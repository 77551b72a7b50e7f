// Renames inside one directory, the inserts of a moved file or of a rof-inode dentry, and
// restores from the recycle bin.
#include <gtest/gtest.h>

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "MetaStoreTestUtil.h"
#include "mds/kv/RecycleKv.h"
#include "mds/kv/StoreIntent.h"
#include "mds/storage/XattrTk.h"

using storetest::DirSpec;
using storetest::MetaStoreTest;

namespace {

// Runs rename, insert and restore calls of the store and checks what each leaves behind: the
// return code, the result fields of the context, the files on disk and the key-value records. Each
// test creates directories and files through the base fixture, builds a context with a helper,
// makes the call and then reads the state back by name. The helpers only fill in contexts; the
// call itself stays in the test, so a test can change a field first. The restore fixture builds on
// the rename one and adds an unlink into a recycle bin. The fixed time below goes into the
// contexts, and the restore tests expect it again inside a file name.
constexpr uint64_t kOpTime = 1700000000123;

// Holds path builders, read-back helpers and context builders shared by the tests. The contexts
// carry results as well as inputs, so a test builds a new one for each call.
class MetaStoreRenameTest : public MetaStoreTest {
 protected:
  std::string NamePath(const std::shared_ptr<DirInode>& dir, const std::string& name) {
    return dir->dentry_cache().dentries_path() + "/" + name;
  }
  // Path of the file that carries the entry id instead of the name. A closed file has both this
  // and its name file in the directory, while a rof dentry has only the name file, so tests use
  // this path to tell them apart.
  std::string EidFile(const std::shared_ptr<DirInode>& dir, const std::string& eid) {
    return PersistFS::CalcDentryEidPath(dir->dentry_cache().dentries_path(), eid);
  }
  // Source and target directory are the same object here, as RenameInSameDir works within one
  // directory. Result fields such as to_entry, same_file and unlink_result are read from the
  // returned context after the call.
  MetaStore::RenameContext Rename(std::shared_ptr<DirInode>& dir, const std::string& from, const std::string& to) {
    MetaStore::RenameContext ctx;
    ctx.dir = dir;
    ctx.to_dir = dir;
    ctx.from_name = from;
    ctx.to_name = to;
    ctx.dir_path = "/d";
    ctx.op_time_ms = kOpTime;
    return ctx;
  }
  // Folds every error into nullptr. A null result therefore does not say why the lookup failed; a
  // test that needs the exact code asks the directory directly.
  std::shared_ptr<Dentry> Get(std::shared_ptr<DirInode>& dir, const std::string& name) {
    auto [err, dentry] = dir->GetDentry(name);
    return err == OrvuErr::OK ? dentry : nullptr;
  }
  // The inode behind a name, loaded from disk.
  std::unique_ptr<FileInode> Load(std::shared_ptr<DirInode>& dir, const std::string& name) {
    std::shared_ptr<Dentry> d = Get(dir, name);
    if (!d) return nullptr;
    // The dentry is given the directory's id to build a full entry descriptor, which CreateFromEi
    // needs to find the inode.
    EntryInfo e = d->FetchEi(dir->disk_inode().eid);
    auto [err, raw] = FileInode::CreateFromEi(&e, false, false);
    // The raw pointer is owned from here on. The error code is dropped, so callers must test the
    // pointer before they use it.
    return std::unique_ptr<FileInode>(raw);
  }
  // Reads the count under the directory's shared lock. The lock ends with the return, so the
  // number is a snapshot.
  uint32_t SubFiles(std::shared_ptr<DirInode>& dir) {
    std::shared_lock lock(dir->lock());
    return dir->disk_inode().nr_subfiles;
  }
  // A subdirectory entry in dir (its dentry only).
  void SubDir(std::shared_ptr<DirInode>& dir, const std::string& name) {
    // The entry id is made from the name, for example "sub" gives "S-sub". No directory inode is
    // created behind it, which is enough for tests that only check the entry type.
    Dentry d(DirEntryType::kDirectory, name, "S-" + name, app_.node_id);
    d.set_feature_flags(DiskDentry::kFlagOwner32);
    ASSERT_EQ(dir->CreateDentry(d, "/d", false), OrvuErr::OK);
  }
  // Builds the context for both RenameFromRemote and RenameOpenFileFromRemote. It keeps a pointer
  // to src, so the caller's EntryInfo must outlive the call, while the record is copied and may be
  // a temporary.
  MetaStore::RenameFromRemoteContext Insert(std::shared_ptr<DirInode>& dir, EntryInfo& src, const std::string& name,
                                            const std::string& record) {
    MetaStore::RenameFromRemoteContext ctx;
    ctx.src_entry = &src;
    ctx.dir = dir;
    ctx.name = name;
    // Kept by the fixture: the call reads it after the caller's temporary is gone.
    records_.push_back(std::make_unique<std::string>(record));
    // Each record is a separate heap string because buf points into it. A short one such as
    // "garbage" may live inside the string object itself, so a plain vector of strings could move
    // the bytes when it grows.
    ctx.buf = records_.back()->data();
    ctx.buf_len = static_cast<uint32_t>(records_.back()->size());
    ctx.dir_path = "/d";
    ctx.op_time_ms = kOpTime;
    return ctx;
  }
};

// ---- rename within a directory ----

TEST_F(MetaStoreRenameTest, RenameWithoutTarget) {
  std::shared_ptr<DirInode> dir = NewDir("D-1");
  EntryInfo e = NewFile(dir, "a");
  MetaStore::RenameContext ctx = Rename(dir, "a", "b");
  ASSERT_EQ(store_->RenameInSameDir(ctx), OrvuErr::OK);
  EXPECT_FALSE(Exists(NamePath(dir, "a")));
  ASSERT_NE(Get(dir, "b"), nullptr);
  EXPECT_EQ(Get(dir, "b")->eid(), e.entry_id);
  // Nothing was replaced, so no target entry is reported.
  EXPECT_EQ(ctx.to_entry, nullptr);
  EXPECT_FALSE(ctx.same_file);
  // One name went and one came, so the count stays at 1.
  EXPECT_EQ(SubFiles(dir), 1u);

  // The first rename took "a" away, so the same source name is now missing.
  MetaStore::RenameContext missing = Rename(dir, "a", "c");
  EXPECT_EQ(store_->RenameInSameDir(missing), OrvuErr::DontExist);
}

TEST_F(MetaStoreRenameTest, SameFileAndDirectoryTargets) {
  std::shared_ptr<DirInode> dir = NewDir("D-1");
  EntryInfo e = NewFile(dir, "f");
  // Gives one inode two names in the directory, the setup for the same-file case.
  ASSERT_EQ(store_->LinkInSameDir(dir, &e, "f", "g", "/d"), OrvuErr::OK);
  MetaStore::RenameContext same = Rename(dir, "f", "g");
  ASSERT_EQ(store_->RenameInSameDir(same), OrvuErr::OK);
  // Both names lead to the same inode, so the rename succeeds without doing anything and both
  // names stay, as POSIX rename does for two links of one file.
  EXPECT_TRUE(same.same_file);
  EXPECT_EQ(same.to_entry, nullptr);
  EXPECT_TRUE(Exists(NamePath(dir, "f")));
  EXPECT_TRUE(Exists(NamePath(dir, "g")));

  SubDir(dir, "sub");
  MetaStore::RenameContext ontoDir = Rename(dir, "f", "sub");
  // A file does not replace a directory, and below a directory does not replace a file. Both give
  // AlreadyExist and leave the source name in place.
  EXPECT_EQ(store_->RenameInSameDir(ontoDir), OrvuErr::AlreadyExist);
  EXPECT_TRUE(Exists(NamePath(dir, "f")));
  MetaStore::RenameContext dirOntoFile = Rename(dir, "sub", "f");
  EXPECT_EQ(store_->RenameInSameDir(dirOntoFile), OrvuErr::AlreadyExist);
  EXPECT_EQ(Get(dir, "f")->eid(), e.entry_id);
}

TEST_F(MetaStoreRenameTest, OntoAClosedAndAnOpenFile) {
  std::shared_ptr<DirInode> dir = NewDir("D-1");
  EntryInfo s = NewFile(dir, "s");
  EntryInfo t = NewFile(dir, "t");
  MetaStore::RenameContext closed = Rename(dir, "s", "t");
  ASSERT_EQ(store_->RenameInSameDir(closed), OrvuErr::OK);
  EXPECT_EQ(closed.unlink_result, OrvuErr::OK);
  // No one has "t" open, so its inode is released within the rename and its disposal record, filed
  // under the old entry id with D-1 as parent, is already there on return.
  EXPECT_TRUE(closed.inode_freed);
  EXPECT_TRUE(closed.to_inlined);
  EXPECT_EQ(Get(dir, "t")->eid(), s.entry_id);
  EXPECT_FALSE(Exists(EidFile(dir, t.entry_id)));
  EXPECT_EQ(Disposal(kv::kCfDisposal, t.entry_id).peid, "D-1");
  // Two files before and one after: "s" took over the name "t", and the file that had it left the
  // count.
  EXPECT_EQ(SubFiles(dir), 1u);

  // The target is open elsewhere: it waits for its last close.
  EntryInfo u = NewFile(dir, "u");
  // An open target's inode file is moved out of the directory to this path, where it is checked
  // below. The parent directories must exist on disk first.
  MakeParents(PersistFS::CalcInodePath(u.entry_id, false));
  FileRefOut open = store_->RefFile(dir, &u, true, false);
  ASSERT_NE(open.file, nullptr);
  // Without the open mark the target would be released at once, as in the closed case above.
  ASSERT_TRUE(open.file->MarkOpen(2));
  MetaStore::RenameContext busy = Rename(dir, "t", "u");
  ASSERT_EQ(store_->RenameInSameDir(busy), OrvuErr::OK);
  EXPECT_EQ(busy.unlink_result, OrvuErr::OK);
  EXPECT_FALSE(busy.inode_freed);
  // The context hands back the very file object the test holds, marked pending_unlink, so that the
  // last close can finish the job.
  EXPECT_EQ(busy.file, open.file);
  EXPECT_TRUE(open.file->state().pending_unlink);
  // The open file is recorded in the pending family only. An entry in kCfDisposal at this point
  // would mean the data could go while the file is still in use.
  EXPECT_EQ(Disposal(kv::kCfPendingDisposal, u.entry_id).peid, "D-1");
  EXPECT_FALSE(Has(kv::kCfDisposal, u.entry_id));
  EXPECT_TRUE(Exists(PersistFS::CalcInodePath(u.entry_id, false)));
  // The inode of "s" has moved twice by now, from "s" to "t" and from "t" to "u".
  EXPECT_EQ(Get(dir, "u")->eid(), s.entry_id);
  EXPECT_FALSE(Exists(NamePath(dir, "t")));
}

// Only a missing target counts as none: a target that cannot be read stops the rename.
TEST_F(MetaStoreRenameTest, UnreadableTargetStopsTheRename) {
  std::shared_ptr<DirInode> dir = NewDir("D-1");
  EntryInfo s = NewFile(dir, "s");
  EntryInfo t = NewFile(dir, "t");
  MetaStore::RenameContext ctx = Rename(dir, "s", "t");
  {
    // The seam sees each file system call: a returned errno makes the call fail, 0 lets it
    // through. Only reading an attribute of ".../t" fails, and the inner scope ends the fault
    // before the checks below read "t" again.
    storetest::FaultSeam seam([](storesys::Call call, const std::string& path) {
      return call == storesys::Call::kGetxattr && path.ends_with("/t") ? EIO : 0;
    });
    EXPECT_EQ(store_->RenameInSameDir(ctx), OrvuErr::IoError);
  }
  EXPECT_TRUE(Exists(NamePath(dir, "s")));
  EXPECT_EQ(Get(dir, "t")->eid(), t.entry_id);
  // The target was not queued for disposal either, so the stopped rename left it whole.
  EXPECT_FALSE(Has(kv::kCfDisposal, t.entry_id));
}

// A name of a rof inode this server keeps, renamed over: the inode's count falls here, in the
// rename itself, and its other name keeps it. (No other server is registered: a request for
// the fall would have nowhere to go.)
TEST_F(MetaStoreRenameTest, OverANameOfARofInodeKeptHereDropsOneLinkHere) {
  std::shared_ptr<DirInode> src = NewDir("D-src");
  EntryInfo a = NewFile(src, "a");
  std::shared_ptr<DirInode> dir = NewDir("D-1");
  // The steps of a hard link into another directory: the inode moves to the rof area, the new
  // name comes as a rof dentry, the count rises.
  FileRefOut ref = store_->RefFile(src, &a, true, false);
  ASSERT_NE(ref.file, nullptr);
  // The transfer below moves the inode file to this path, so its parent directories have to be
  // there.
  MakeParents(PersistFS::CalcRofInodePath(a.entry_id));
  ASSERT_EQ(store_->TransferToRofFiles(src, ref.file, a), OrvuErr::OK);
  std::string record(FileInode::kInodeBufLen, '\0');
  // Encodes into a buffer of the full size and returns the length used. The resize below cuts the
  // rest off, so the record holds just the encoded bytes.
  auto [encoded, len] = ref.file->EncodeSelf(record.data(), static_cast<unsigned>(record.size()), false, true);
  ASSERT_EQ(encoded, OrvuErr::OK);
  record.resize(len);
  MetaStore::RenameFromRemoteContext link = Insert(dir, a, "b", record);
  // A hard link must not replace an existing name, unlike a move.
  link.no_replace = true;
  ASSERT_EQ(store_->RenameOpenFileFromRemote(link), OrvuErr::OK);
  // The count goes from 1 to 2 only after the second name is in place.
  ASSERT_EQ(ref.file->AddNrHardlinks(&a, 1), OrvuErr::OK);
  // Gives up the test's own reference, so the rename does not run with the file held here. The
  // file is looked up anew afterwards.
  ref.file.reset();
  ASSERT_TRUE(Get(dir, "b")->rof());

  NewFile(dir, "s");
  MetaStore::RenameContext ctx = Rename(dir, "s", "b");
  ASSERT_EQ(store_->RenameInSameDir(ctx), OrvuErr::OK);
  EXPECT_EQ(ctx.unlink_result, OrvuErr::OK);
  // The name "a" still leads to the inode, so dropping "b" must not release it.
  EXPECT_FALSE(ctx.inode_freed);
  FileRefOut kept = store_->RefFile(&a, true, false, true, false, true);
  ASSERT_NE(kept.file, nullptr) << OrvuErrToStr(kept.err);
  // Two links less the one that was renamed over: 2 - 1 = 1.
  EXPECT_EQ(kept.file->disk_inode().stat.nlink, 1u);
  // No intent record for this inode may be left behind, since the fall was done here and nothing
  // remains to be sent or repeated.
  EXPECT_TRUE(Keys(kv::kCfDefault, kv::kStoreIntentPrefix + a.entry_id + "/").empty());
  EXPECT_NE(Get(src, "a"), nullptr);
}

// ---- inserting a moved file ----

TEST_F(MetaStoreRenameTest, InsertMovedFile) {
  // Sets the owner expected in the mirrored case. An entry in a mirrored directory belongs to the
  // group, here 3, and one in a plain directory to the node, here 7.
  app_.group_id = 3;
  std::shared_ptr<DirInode> src = NewDir("D-src", DirSpec{.project_id = 8});
  EntryInfo moved = NewFile(src, "m");
  {
    FileRefOut ref = store_->RefFile(src, &moved, false, false);
    // Raised before the record is read, so the nlink of 1 expected after the insert shows that the
    // insert sets the count for its single new name and does not take over the source's.
    ASSERT_EQ(ref.file->AddNrHardlinks(&moved, 2), OrvuErr::OK);
  }
  const std::string record = Record(NamePath(src, "m"));
  struct Case {
    bool mirrored;
    const char* dir;
    uint32_t owner;
  } cases[] = {{false, "D-1", 7}, {true, "M-1", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    std::shared_ptr<DirInode> dir = NewDir(c.dir, DirSpec{.mirrored = c.mirrored});
    // Extra bytes after the record are allowed. The decoder stops at the record's end and used_len
    // reports that position, so a caller can go on with whatever follows in the same buffer.
    MetaStore::RenameFromRemoteContext ctx = Insert(dir, moved, "n", record + "tail");
    ASSERT_EQ(store_->RenameFromRemote(ctx), OrvuErr::OK);
    EXPECT_TRUE(ctx.created);
    EXPECT_EQ(ctx.used_len, record.size());
    EXPECT_EQ(ctx.new_entry.entry_id, moved.entry_id);
    EXPECT_EQ(ctx.new_entry.parent_entry_id, c.dir);
    EXPECT_EQ(ctx.new_entry.owner_node_id, c.owner);
    EXPECT_EQ(ctx.new_entry.IsMirrored(), c.mirrored);
    EXPECT_TRUE(ctx.new_entry.IsInlined());
    std::shared_ptr<Dentry> d = Get(dir, "n");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->owner(), c.owner);
    EXPECT_EQ(d->IsMirrored(), c.mirrored);
    std::unique_ptr<FileInode> inode = Load(dir, "n");
    ASSERT_NE(inode, nullptr);
    EXPECT_EQ(inode->disk_inode().stat.nlink, 1u);
    EXPECT_EQ((inode->disk_inode().feature_flags & DiskFileInode::kFlagMirrored) != 0, c.mirrored);
    // The project id comes with the file from D-src and is not replaced by that of the new
    // directory, which was given none.
    EXPECT_EQ(inode->disk_inode().project_id, 8u);
    EXPECT_EQ(SubFiles(dir), 1u);
  }
}

TEST_F(MetaStoreRenameTest, InsertRefusals) {
  std::shared_ptr<DirInode> src = NewDir("D-src");
  EntryInfo moved = NewFile(src, "m");
  const std::string record = Record(NamePath(src, "m"));
  std::shared_ptr<DirInode> dir = NewDir("D-1");
  EntryInfo old = NewFile(dir, "n");

  // The name already names the moved entry: nothing is decoded.
  EntryInfo same = moved;
  // Same entry id as the file already under "n", which is what makes the insert a no-op.
  same.entry_id = old.entry_id;
  MetaStore::RenameFromRemoteContext sameCtx = Insert(dir, same, "n", "garbage");
  ASSERT_EQ(store_->RenameFromRemote(sameCtx), OrvuErr::OK);
  EXPECT_TRUE(sameCtx.same_file);
  EXPECT_EQ(sameCtx.overwritten_entry, nullptr);

  // A full directory: nothing removed.
  app_.threshold = 1;
  // The directory already holds "n", so its count of 1 reaches the limit of 1. The insert is
  // refused even though replacing "n" would not raise the count.
  MetaStore::RenameFromRemoteContext full = Insert(dir, moved, "n", record);
  EXPECT_EQ(store_->RenameFromRemote(full), OrvuErr::NoSpaceLeft);
  EXPECT_EQ(Get(dir, "n")->eid(), old.entry_id);
  app_.threshold = 10000000;

  // A cut record: the decoder's error, and the old name is still there.
  for (size_t cut : {size_t{0}, size_t{5}, record.size() / 2}) {
    SCOPED_TRACE(cut);
    // The three cuts give an empty buffer, a few bytes of the start and half a record. Decoding
    // has to fail before the old name is touched, or a bad record would cost the directory a good
    // file.
    MetaStore::RenameFromRemoteContext bad = Insert(dir, moved, "n", record.substr(0, cut));
    EXPECT_NE(store_->RenameFromRemote(bad), OrvuErr::OK);
    EXPECT_EQ(Get(dir, "n")->eid(), old.entry_id);
    EXPECT_FALSE(Exists(EidFile(dir, moved.entry_id)));
    // The same cut record through the other insert, under a free name, where a failure must not
    // leave a new name behind.
    MetaStore::RenameFromRemoteContext badRof = Insert(dir, moved, "r", record.substr(0, cut));
    EXPECT_NE(store_->RenameOpenFileFromRemote(badRof), OrvuErr::OK);
    EXPECT_FALSE(Exists(NamePath(dir, "r")));
  }
  EXPECT_NE(LogLine("Failed to decode remote buffer dir=D-1 file=n"), "");
  EXPECT_FALSE(Has(kv::kCfDisposal, old.entry_id));

  // A directory on either side.
  SubDir(dir, "sub");
  MetaStore::RenameFromRemoteContext ontoDir = Insert(dir, moved, "sub", record);
  EXPECT_EQ(store_->RenameFromRemote(ontoDir), OrvuErr::AlreadyExist);
  EntryInfo dirSrc = moved;
  dirSrc.entry_type = DirEntryType::kDirectory;
  // The type in the source entry decides here: it says directory, so the file "n" is kept although
  // the record itself is that of a regular file.
  MetaStore::RenameFromRemoteContext dirOnto = Insert(dir, dirSrc, "n", record);
  EXPECT_EQ(store_->RenameFromRemote(dirOnto), OrvuErr::AlreadyExist);
  EXPECT_EQ(Get(dir, "n")->eid(), old.entry_id);
}

TEST_F(MetaStoreRenameTest, InsertOverAnExistingFile) {
  std::shared_ptr<DirInode> src = NewDir("D-src");
  EntryInfo moved = NewFile(src, "m");
  const std::string record = Record(NamePath(src, "m"));
  std::shared_ptr<DirInode> dir = NewDir("D-1");
  EntryInfo old = NewFile(dir, "n");
  MetaStore::RenameFromRemoteContext ctx = Insert(dir, moved, "n", record);
  ASSERT_EQ(store_->RenameFromRemote(ctx), OrvuErr::OK);
  EXPECT_TRUE(ctx.inode_freed);
  // The old file was closed and is fully dealt with inside the call, so nothing is handed to the
  // caller to finish.
  EXPECT_EQ(ctx.overwritten_entry, nullptr);
  EXPECT_EQ(Get(dir, "n")->eid(), moved.entry_id);
  EXPECT_FALSE(Exists(EidFile(dir, old.entry_id)));
  EXPECT_EQ(Disposal(kv::kCfDisposal, old.entry_id).peid, "D-1");
  EXPECT_EQ(SubFiles(dir), 1u);
}

// A moved file's attributes are on its record when its name is linked; one the disk refuses
// fails the insert before the name exists: no name, no entry-id file, and a file the insert
// would have replaced keeps its name.
TEST_F(MetaStoreRenameTest, InsertCarriesTheAttributesBeforeTheName) {
  // The two lists run in parallel, names[i] with values[i]. The second value is empty on purpose:
  // an attribute without bytes must still be created.
  const std::vector<std::string> names = {"color", "empty"};
  const std::vector<std::vector<char>> values = {{'r', 'e', 'd'}, {}};
  struct Case {
    const char* what;
    bool over_a_file;
    bool refused;
  };
  const Case cases[] = {
      {"new name", false, false},
      {"new name, attribute refused", false, true},
      {"over a file, attribute refused", true, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Gives each case its own pair of directories, such as X-src0 and X-0, so that no case sees
    // files left by another.
    const std::string tag = std::to_string(n++);
    std::shared_ptr<DirInode> src = NewDir("X-src" + tag);
    EntryInfo moved = NewFile(src, "m");
    const std::string record = Record(NamePath(src, "m"));
    std::shared_ptr<DirInode> dir = NewDir("X-" + tag);
    EntryInfo old;
    if (c.over_a_file) old = NewFile(dir, "n");
    MetaStore::RenameFromRemoteContext ctx = Insert(dir, moved, "n", record);
    ctx.xattr_names = &names;
    ctx.xattr_values = &values;
    // Attributes are set through the entry-id file, as the name does not exist yet at that point.
    // The name is then linked to the same file and shows them too.
    const std::string eid_file = EidFile(dir, moved.entry_id);
    bool name_seen_first = false;
    {
      storetest::FaultSeam seam([&](storesys::Call call, const std::string& path) {
        if (call == storesys::Call::kSetxattr && path == eid_file) {
          // Looks for the name at the moment an attribute is written. When a file is replaced, "n"
          // exists from the start, so its presence would prove nothing and the check is left out.
          name_seen_first = name_seen_first || (!c.over_a_file && Exists(NamePath(dir, "n")));
          // The disk's ENOSPC is expected to come back as NoSpaceLeft.
          return c.refused ? ENOSPC : 0;
        }
        return 0;
      });
      const OrvuErr err = store_->RenameFromRemote(ctx);
      EXPECT_EQ(err, c.refused ? OrvuErr::NoSpaceLeft : OrvuErr::OK);
    }
    EXPECT_FALSE(name_seen_first) << "the name came before the attributes";
    if (!c.refused) {
      const std::string path = NamePath(dir, "n");
      EXPECT_EQ(xattr::GetXattr(path, std::string(xattr::kUserXattrPrefix) + "color", 16).value,
                (std::vector<char>{'r', 'e', 'd'}));
      // Only the error code matters here: OK means that the attribute exists, which an empty value
      // alone could not show.
      EXPECT_EQ(xattr::GetXattr(path, std::string(xattr::kUserXattrPrefix) + "empty", 16).err, OrvuErr::OK);
      continue;
    }
    EXPECT_FALSE(Exists(eid_file));
    std::shared_ptr<Dentry> there = Get(dir, "n");
    if (c.over_a_file) {
      ASSERT_NE(there, nullptr);
      EXPECT_EQ(there->eid(), old.entry_id);
      EXPECT_FALSE(Has(kv::kCfDisposal, old.entry_id));
      EXPECT_EQ(SubFiles(dir), 1u);
    } else {
      EXPECT_EQ(there, nullptr);
      EXPECT_EQ(SubFiles(dir), 0u);
    }
  }
}

// The new dentry cannot be written once the old name is gone: the old name comes back as it
// was (a closed file's entry-id file linked again, a renamed-open name written again), and only
// a name that cannot come back lets its file go to disposal, never leaving it without a name.
TEST_F(MetaStoreRenameTest, FailedCreationAfterTheOldNameWentBringsTheOldNameBack) {
  struct Case {
    const char* what;
    bool open_insert;  // RenameOpenFileFromRemote, else RenameFromRemote
    bool rof_target;   // the old name is a renamed-open dentry kept by server 4
    bool link_fails;   // the name cannot come back either
  };
  const Case cases[] = {
      {"moved file over a file", false, false, false},
      {"moved file over a file, no way back", false, false, true},
      {"rof dentry over a file", true, false, false},
      {"rof dentry over a rof dentry", true, true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string tag = std::to_string(n++);
    std::shared_ptr<DirInode> src = NewDir("D-src" + tag);
    EntryInfo moved = NewFile(src, "m");
    const std::string record = Record(NamePath(src, "m"));
    std::shared_ptr<DirInode> dir = NewDir("D-" + tag);
    EntryInfo old;
    if (c.rof_target) {
      // Builds the old name as a rof dentry: a file from the source directory is inserted with
      // owner 4, so the directory holds a name file for it but no entry-id file.
      old = NewFile(src, "o");
      old.owner_node_id = 4;
      MetaStore::RenameFromRemoteContext first = Insert(dir, old, "n", Record(NamePath(src, "o")));
      ASSERT_EQ(store_->RenameOpenFileFromRemote(first), OrvuErr::OK);
    } else {
      old = NewFile(dir, "n");
    }
    // A rof dentry takes its owner from the source entry, so the new one gets 4 as well.
    if (c.open_insert) moved.owner_node_id = 4;
    MetaStore::RenameFromRemoteContext ctx = Insert(dir, moved, "n", record);
    const std::string dentries = dir->dentry_cache().dentries_path();
    {
      // The first record file written in the directory is the new dentry's.
      bool failed = false;
      storetest::FaultSeam seam([&](storesys::Call call, const std::string& path) {
        // Faults are limited to paths below this directory; calls elsewhere pass through
        // untouched.
        if (!path.starts_with(dentries)) return 0;
        // Only the first open fails. Later ones must work, because bringing back a rof name means
        // writing its file again.
        if (call == storesys::Call::kOpen && !failed) {
          failed = true;
          return EIO;
        }
        // A closed file's name comes back through a link, so failing that call blocks the way
        // back.
        return call == storesys::Call::kLink && c.link_fails ? EIO : 0;
      });
      const OrvuErr err = c.open_insert ? store_->RenameOpenFileFromRemote(ctx) : store_->RenameFromRemote(ctx);
      EXPECT_EQ(err, OrvuErr::IoError);
    }
    EXPECT_EQ(ctx.overwritten_entry, nullptr);
    if (c.link_fails) {
      EXPECT_FALSE(Exists(NamePath(dir, "n")));
      // With no name left, the entry-id file has to go too and the file is queued for disposal.
      // Otherwise its data would stay with nothing leading to it.
      EXPECT_FALSE(Exists(EidFile(dir, old.entry_id)));
      EXPECT_TRUE(Has(kv::kCfDisposal, old.entry_id));
      EXPECT_EQ(SubFiles(dir), 0u);
      continue;
    }
    std::shared_ptr<Dentry> back = Get(dir, "n");
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->eid(), old.entry_id);
    EXPECT_EQ(back->rof(), c.rof_target);
    // The returned name keeps its former owner: 4 for the rof dentry, this node for the plain
    // file.
    EXPECT_EQ(back->owner(), c.rof_target ? 4u : app_.node_id);
    // Only the plain file has an entry-id file to return to; a rof dentry never had one here.
    EXPECT_EQ(Exists(EidFile(dir, old.entry_id)), !c.rof_target);
    EXPECT_FALSE(Exists(EidFile(dir, moved.entry_id)));
    EXPECT_FALSE(Has(kv::kCfDisposal, old.entry_id));
    EXPECT_FALSE(ctx.inode_freed);
    EXPECT_EQ(SubFiles(dir), 1u);
    if (!c.rof_target) {
      std::unique_ptr<FileInode> inode = Load(dir, "n");
      ASSERT_NE(inode, nullptr);
      EXPECT_EQ(inode->eid(), old.entry_id);
    }
  }
}

TEST_F(MetaStoreRenameTest, InsertTieredAndLinkedFiles) {
  std::shared_ptr<DirInode> tiered = NewDir("D-t", DirSpec{.tiering_id = 5});
  EntryInfo t = NewFile(tiered, "t", 8 << 20);
  std::shared_ptr<DirInode> linked = NewDir("D-l", DirSpec{.link_id = 3, .project_id = 6});
  EntryInfo l = NewFile(linked, "l", 8 << 20);
  std::shared_ptr<DirInode> dir = NewDir("D-1");

  MetaStore::RenameFromRemoteContext tctx = Insert(dir, t, "t", Record(NamePath(tiered, "t")));
  ASSERT_EQ(store_->RenameFromRemote(tctx), OrvuErr::OK);
  // The tiering id 5 moves with the file, as D-1 was given none. The value is the new parent's id,
  // so the log now finds the file in D-1.
  EXPECT_EQ(Value(kv::kCfS3File, "5:" + t.entry_id + ":p"), "D-1");
  // A tiered file without a bucket link gets no preload record.
  EXPECT_TRUE(Keys(kv::kCfS3File, "D").empty());

  // Modified since its creation: its preload record stays keyed by its birth time, where the
  // tiering engine and a later move look for it.
  int64_t birth = 0;
  {
    std::unique_ptr<FileInode> inode = Load(linked, "l");
    ASSERT_NE(inode, nullptr);
    birth = inode->disk_inode().stat.btime.sec;
    // Sets the modification time well apart from the birth time, so a key built from the wrong one
    // would not match below.
    inode->disk_inode().stat.mtime.sec = birth + 5000;
    ASSERT_EQ(inode->SaveToDisk(&l, false), OrvuErr::OK);
  }
  MetaStore::RenameFromRemoteContext lctx = Insert(dir, l, "l", Record(NamePath(linked, "l")));
  // The preload record is written for this insert because the flag asks for it.
  lctx.bucket_link_add = true;
  ASSERT_EQ(store_->RenameFromRemote(lctx), OrvuErr::OK);
  EXPECT_EQ(Value(kv::kCfS3File, "s3lf3:" + l.entry_id + ":p"), "D-1");
  std::vector<std::string> preload = Keys(kv::kCfS3File, "D");
  ASSERT_EQ(preload.size(), 1u);
  EXPECT_EQ(preload[0], MetaKV::GenBucketlinkKey(3, birth, l.entry_id));
  // The value joins entry id, new parent and project id with colons. The 6 comes from D-l, the
  // directory the file was created in.
  EXPECT_EQ(Value(kv::kCfS3File, preload[0]), l.entry_id + ":D-1:6");
}

// A record from another server whose entry id is no single path component: refused by every
// insert and by the restore before anything is written.
TEST_F(MetaStoreRenameTest, HostileEntryIdInARecord) {
  std::shared_ptr<DirInode> src = NewDir("D-src");
  EntryInfo moved = NewFile(src, "m");
  std::string record = Record(NamePath(src, "m"));
  // Exactly as long as the real id: three characters "../" plus size - 3 fillers. The record keeps
  // its length and layout, so the refusal comes from the id and not from a broken encoding.
  std::string bad = "../" + std::string(moved.entry_id.size() - 3, 'x');
  // Replaces each occurrence, as the id may stand in the record more than once.
  for (size_t at = record.find(moved.entry_id); at != std::string::npos; at = record.find(moved.entry_id, at)) {
    record.replace(at, bad.size(), bad);
  }
  std::shared_ptr<DirInode> dir = NewDir("D-1");
  EntryInfo hostile = moved;
  // The entry carries the same id as the record, so a mismatch between the two cannot be the
  // reason for the refusal.
  hostile.entry_id = bad;
  MetaStore::RenameFromRemoteContext a = Insert(dir, hostile, "a", record);
  EXPECT_NE(store_->RenameFromRemote(a), OrvuErr::OK);
  MetaStore::RenameFromRemoteContext b = Insert(dir, hostile, "b", record);
  EXPECT_NE(store_->RenameOpenFileFromRemote(b), OrvuErr::OK);
  EntryInfo e(7, "D-1", bad, "c", DirEntryType::kRegularFile, 0);
  MetaStore::ReMkFileFromRecyclingContext c;
  c.entry = &e;
  c.name = "c";
  c.buf = record.data();
  c.buf_len = static_cast<uint32_t>(record.size());
  EXPECT_NE(store_->ReMkFileFromRecycling(c), OrvuErr::OK);
  // Only the subdirectory for entry-id files is listed, and the next check finds it empty: none of
  // the three calls left a file, not even a partial one.
  EXPECT_EQ(List(dir->dentry_cache().dentries_path()), (std::vector<std::string>{"#fSiDs#"}));
  EXPECT_EQ(List(dir->dentry_cache().dentries_path() + "/#fSiDs#"), (std::vector<std::string>{}));
  EXPECT_EQ(SubFiles(dir), 0u);
}

// ---- inserting a dentry of a rof inode kept elsewhere ----

TEST_F(MetaStoreRenameTest, InsertRofDentry) {
  std::shared_ptr<DirInode> src = NewDir("D-src");
  EntryInfo moved = NewFile(src, "m");
  const std::string record = Record(NamePath(src, "m"));
  std::shared_ptr<DirInode> dir = NewDir("D-1");
  EntryInfo fromOwner = moved;
  // Names another server as keeper of the inode; the dentry must record this owner and not the
  // local node.
  fromOwner.owner_node_id = 4;
  MetaStore::RenameFromRemoteContext ctx = Insert(dir, fromOwner, "r", record);
  ASSERT_EQ(store_->RenameOpenFileFromRemote(ctx), OrvuErr::OK);
  std::shared_ptr<Dentry> d = Get(dir, "r");
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->rof());
  EXPECT_EQ(d->owner(), 4u);
  EXPECT_EQ(d->eid(), moved.entry_id);
  EXPECT_TRUE(d->IsInlined());
  // The dentry remembers the directory the file came from, not the one it is inserted into.
  EXPECT_EQ(d->inode().orig_peid, "D-src");
  EXPECT_EQ(SubFiles(dir), 1u);
  // One standalone name file: no entry-id file of the inode here.
  EXPECT_FALSE(Exists(EidFile(dir, moved.entry_id)));

  // The name already leads to this entry id, so the call returns before it looks at the record.
  // Decoding "garbage" would have failed.
  MetaStore::RenameFromRemoteContext again = Insert(dir, fromOwner, "r", "garbage");
  ASSERT_EQ(store_->RenameOpenFileFromRemote(again), OrvuErr::OK);
  EXPECT_TRUE(again.same_file);
}

// A hard link's insert keeps whatever is under the name, another file or the same one.
TEST_F(MetaStoreRenameTest, NoReplaceInsertKeepsTheExistingName) {
  std::shared_ptr<DirInode> src = NewDir("D-src");
  EntryInfo moved = NewFile(src, "m");
  const std::string record = Record(NamePath(src, "m"));
  std::shared_ptr<DirInode> dir = NewDir("D-1");
  EntryInfo old = NewFile(dir, "n");
  // "n" holds a different file; "r" is first filled with the moved file itself, so the second
  // round meets its own entry id.
  for (const char* name : {"n", "r"}) {
    SCOPED_TRACE(name);
    if (std::string(name) == "r") {
      MetaStore::RenameFromRemoteContext first = Insert(dir, moved, "r", record);
      ASSERT_EQ(store_->RenameOpenFileFromRemote(first), OrvuErr::OK);
    }
    MetaStore::RenameFromRemoteContext ctx = Insert(dir, moved, name, record);
    ctx.no_replace = true;
    EXPECT_EQ(store_->RenameOpenFileFromRemote(ctx), OrvuErr::AlreadyExist);
    // With no_replace set, an existing name is an error even if it is the same file, so the
    // same-file shortcut must not turn this into OK.
    EXPECT_FALSE(ctx.same_file);
    EXPECT_EQ(ctx.overwritten_entry, nullptr);
  }
  EXPECT_EQ(Get(dir, "n")->eid(), old.entry_id);
  EXPECT_TRUE(Exists(EidFile(dir, old.entry_id)));
  EXPECT_FALSE(Has(kv::kCfDisposal, old.entry_id));
  // The names "n" and "r" are counted once each; the two refused inserts added nothing.
  EXPECT_EQ(SubFiles(dir), 2u);

  // The child lookup by name: the dentry's descriptor with this directory as parent.
  auto [err, ei] = dir->GetEntryInfo("r");
  ASSERT_EQ(err, OrvuErr::OK);
  EXPECT_EQ(ei.parent_entry_id, "D-1");
  EXPECT_EQ(ei.entry_id, moved.entry_id);
  EXPECT_EQ(ei.file_name, "r");
  EXPECT_EQ(ei.entry_type, DirEntryType::kRegularFile);
  EXPECT_TRUE(ei.IsInlined());
  EXPECT_FALSE(ei.IsMirrored());
  auto [missing, empty] = dir->GetEntryInfo("absent");
  EXPECT_EQ(missing, OrvuErr::DontExist);
  // On failure the descriptor is a default one, with no fields filled in from the lookup.
  EXPECT_EQ(empty, EntryInfo());
}

// ---- restore from the recycle bin ----

class MetaStoreRestoreTest : public MetaStoreRenameTest {
 protected:
  // A file of dir unlinked under bin 9; its record as the bin keeps it and its entry.
  std::string Recycle(std::shared_ptr<DirInode>& dir, const std::string& name, EntryInfo* out) {
    // Registers "/bin" as a recycle bin with id 9. The unlink below passes the same path and asks
    // for the recycle check, which is how the file ends up in the bin.
    app_.recycle_bins["/bin"] = 9;
    *out = NewFile(dir, name, 8 << 20);
    MakeParents(PersistFS::CalcInodePath(out->entry_id, out->IsMirrored()));
    // Removes both the entry-id file and the name, so that the directory keeps no link to the
    // file.
    MetaStore::UnlinkContext u(dir, name, MetaStore::kUnlinkEidFile | MetaStore::kUnlinkName, true, 0, kOpTime);
    u.check_recycle = true;
    u.save_disposal = true;
    u.dir_path = "/bin";
    // Checked with EXPECT because gtest's ASSERT macros return without a value and cannot be used
    // in a function that returns a string.
    EXPECT_EQ(store_->UnlinkFile(u), OrvuErr::OK);
    return Record(PersistFS::CalcInodePath(out->entry_id, out->IsMirrored()));
  }
  // No directory is passed in: the store finds it through the parent id in the entry. The entry is
  // kept by pointer and must outlive the call. The name is both input and result, since a restore
  // may change it.
  MetaStore::ReMkFileFromRecyclingContext Restore(EntryInfo& e, const std::string& name, const std::string& record) {
    MetaStore::ReMkFileFromRecyclingContext ctx;
    ctx.entry = &e;
    ctx.name = name;
    records_.push_back(std::make_unique<std::string>(record));
    ctx.buf = records_.back()->data();
    ctx.buf_len = static_cast<uint32_t>(records_.back()->size());
    ctx.del_time = kOpTime;
    ctx.dir_path = "/bin";
    return ctx;
  }
};

TEST_F(MetaStoreRestoreTest, FreeNameTakenNameAndASecondRestore) {
  app_.group_id = 3;
  std::shared_ptr<DirInode> dir = NewDir("M-1", DirSpec{.mirrored = true, .tiering_id = 5});
  EntryInfo e;
  const std::string record = Recycle(dir, "f", &e);
  ASSERT_NE(record, "<none>");
  MetaStore::ReMkFileFromRecyclingContext ctx = Restore(e, "f", record);
  ASSERT_EQ(store_->ReMkFileFromRecycling(ctx), OrvuErr::OK);
  EXPECT_EQ(ctx.name, "f");
  std::shared_ptr<Dentry> d = Get(dir, "f");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->eid(), e.entry_id);
  EXPECT_TRUE(d->IsInlined());
  EXPECT_TRUE(d->IsMirrored());
  // A mirrored directory's entry belongs to the group, so the restored dentry gets 3.
  EXPECT_EQ(d->owner(), 3u);
  std::unique_ptr<FileInode> inode = Load(dir, "f");
  ASSERT_NE(inode, nullptr);
  EXPECT_EQ(inode->disk_inode().stat.nlink, 1u);
  EXPECT_TRUE(inode->is_inlined());
  EXPECT_NE(inode->disk_inode().feature_flags & DiskFileInode::kFlagMirrored, 0u);
  // The tiered file is in the S3 file log again, under its parent.
  EXPECT_EQ(Value(kv::kCfS3File, "5:" + e.entry_id + ":p"), "M-1");

  // Once more: it is back already, nothing changes.
  const uint32_t files = SubFiles(dir);
  // The name is taken, but by the same entry id, so the restore counts as done and adds no time to
  // the name.
  MetaStore::ReMkFileFromRecyclingContext twice = Restore(e, "f", record);
  ASSERT_EQ(store_->ReMkFileFromRecycling(twice), OrvuErr::OK);
  EXPECT_EQ(twice.name, "f");
  EXPECT_EQ(SubFiles(dir), files);

  // Another file holds the name now: the restored one takes the name and its deletion time.
  EntryInfo e2;
  const std::string record2 = Recycle(dir, "g", &e2);
  // Takes the freed name "g" with a new file, which has another entry id than the one in the bin.
  NewFile(dir, "g", 8 << 20);
  MetaStore::ReMkFileFromRecyclingContext taken = Restore(e2, "g", record2);
  ASSERT_EQ(store_->ReMkFileFromRecycling(taken), OrvuErr::OK);
  // The name, a dot and the deletion time in milliseconds. The changed name is written back to the
  // context so the caller learns it.
  EXPECT_EQ(taken.name, "g.1700000000123");
  ASSERT_NE(Get(dir, "g.1700000000123"), nullptr);
  EXPECT_EQ(Get(dir, "g.1700000000123")->eid(), e2.entry_id);
}

TEST_F(MetaStoreRestoreTest, ParentIdNamesAndRefusals) {
  // A record that carries no parent id: the directory's id is recorded.
  std::shared_ptr<DirInode> src = NewDir("D-src");
  EntryInfo other = NewFile(src, "o");
  const std::string inlinedRecord = Record(NamePath(src, "o"));
  std::shared_ptr<DirInode> dir = NewDir("D-1");
  EntryInfo e(7, "D-1", other.entry_id, "o", DirEntryType::kRegularFile, 0);
  MetaStore::ReMkFileFromRecyclingContext ctx = Restore(e, "o", inlinedRecord);
  ASSERT_EQ(store_->ReMkFileFromRecycling(ctx), OrvuErr::OK);
  std::unique_ptr<FileInode> inode = Load(dir, "o");
  ASSERT_NE(inode, nullptr);
  // The restored inode records the directory it was put into, and the flag checked next marks the
  // field as set.
  EXPECT_EQ(inode->disk_inode().orig_peid, "D-1");
  EXPECT_NE(inode->disk_inode().feature_flags & DiskFileInode::kFlagOrigPeid, 0u);

  // An extended name beyond 255 bytes.
  const std::string longName(250, 'x');
  NewFile(dir, longName);
  // The long name is already taken, so the deletion time is added: 250 + 1 + 13 = 264 bytes, above
  // 255. The 250 bytes alone would fit.
  EntryInfo e2(7, "D-1", "9-ABC-7", longName, DirEntryType::kRegularFile, 0);
  MetaStore::ReMkFileFromRecyclingContext tooLong = Restore(e2, longName, inlinedRecord);
  EXPECT_EQ(store_->ReMkFileFromRecycling(tooLong), OrvuErr::NameTooLong);

  // A cut record and a full directory create nothing.
  EntryInfo e3(7, "D-1", "9-ABD-7", "c", DirEntryType::kRegularFile, 0);
  MetaStore::ReMkFileFromRecyclingContext cut = Restore(e3, "c", inlinedRecord.substr(0, 20));
  EXPECT_NE(store_->ReMkFileFromRecycling(cut), OrvuErr::OK);
  EXPECT_FALSE(Exists(NamePath(dir, "c")));
  EXPECT_NE(LogLine("Failed to decode remote buffer dir=D-1 file=c"), "");
  app_.threshold = 2;
  // The restored "o" and the long name bring the count to 2, which reaches the limit. The record
  // is complete this time, so only the full directory can stop the restore.
  MetaStore::ReMkFileFromRecyclingContext full = Restore(e3, "c", inlinedRecord);
  EXPECT_EQ(store_->ReMkFileFromRecycling(full), OrvuErr::NoSpaceLeft);
  EXPECT_FALSE(Exists(NamePath(dir, "c")));
  app_.threshold = 10000000;

  // The parent directory is gone.
  EntryInfo e4(7, "D-gone", "9-ABE-7", "c", DirEntryType::kRegularFile, 0);
  // No directory with the id D-gone was created, so the lookup of the parent fails.
  MetaStore::ReMkFileFromRecyclingContext gone = Restore(e4, "c", inlinedRecord);
  EXPECT_EQ(store_->ReMkFileFromRecycling(gone), OrvuErr::DontExist);
  // A result of 0 from rfind with position 0 means that the line starts with "[WARN]": a parent
  // that is gone is logged as a warning.
  EXPECT_EQ(LogLine("Failed to ref dir for mk dentry and hardlink, eid=D-gone").rfind("[WARN]", 0), 0u);
}

}  // namespace
