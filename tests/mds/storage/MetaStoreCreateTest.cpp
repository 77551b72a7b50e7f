/*
 * Creates files through MetaStore::MakeFile and compares what the call reports with what is left
 * in the dentries, the inodes, the directory's file count and the key-value store. Failures are
 * forced by a FaultSeam, which makes chosen system calls fail while it is in scope, and races by a
 * hook that storesync runs at named points inside the store. A test that sets a hook clears it
 * before its captured locals go away. Results are mostly read back through a freshly loaded inode,
 * so that a value held only in memory does not pass for a stored one.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MetaStoreTestUtil.h"
#include "common/net/message/MirroredTimestamps.h"
#include "common/toolkit/StorageTk.h"
#include "mds/kv/StoreIntent.h"
#include "mds/resync/ResyncingInode.h"
#include "mds/storage/PosixACL.h"
#include "mds/storage/StoreSyncPoint.h"
#include "mds/storage/XattrTk.h"

using storetest::DirSpec;
using storetest::MetaStoreTest;

namespace {

// Adds to the shared store fixture the views these tests compare: the count held in memory, an
// inode loaded anew, the path of an entry's id file and one ACL whose effect differs from that of
// the umask.
class MetaStoreCreateTest : public MetaStoreTest {
 protected:
  // Reads the count of the DirInode in memory under its shared lock, as creates on other threads
  // may change it. To learn what the disk holds, load a separate DirInode instead.
  uint32_t Subfiles(const std::shared_ptr<DirInode>& dir) {
    std::shared_lock lock(dir->lock());
    return dir->disk_inode().nr_subfiles;
  }
  // The inode of an entry, read from disk.
  std::unique_ptr<FileInode> Load(EntryInfo& e) {
    // The bare pointer belongs to the caller, so it is wrapped at once. In uses such as
    // Load(entry)->disk_inode() the inode is freed at the end of the statement.
    auto [err, raw] = FileInode::CreateFromEi(&e, false, false);
    EXPECT_EQ(err, OrvuErr::OK) << e.str();
    return std::unique_ptr<FileInode>(raw);
  }
  std::string EidFile(const std::shared_ptr<DirInode>& dir, const std::string& eid) {
    return PersistFS::CalcDentryEidPath(dir->dentry_cache().dentries_path(), eid);
  }
  // Chosen so that a create shows which rule narrowed its mode. For 0666 the owner keeps 6 of 7,
  // the group digit comes from the mask, 6, and others get 4, which makes 0664; a umask of 022
  // would make 0644. The named user 1000 is what makes the mask entry necessary.
  static std::vector<char> DefaultAcl() {
    PosixACL acl;
    acl.entries() = {{ACLEntry::kUserObj, 7, 0}, {ACLEntry::kUser, 6, 1000}, {ACLEntry::kGroupObj, 4, 0},
                     {ACLEntry::kMask, 6, 0}, {ACLEntry::kOther, 4, 0}};
    std::vector<char> value;
    acl.encodeXAttr(value);
    return value;
  }
};

TEST_F(MetaStoreCreateTest, ModeFromUmaskOrDefaultAcl) {
  std::shared_ptr<DirInode> plain = NewDir("D-1");
  std::shared_ptr<DirInode> withAcl = NewDir("D-acl");
  // A null entry addresses the directory's own attributes; passing an entry, as the GetXattr below
  // does, addresses that file's.
  ASSERT_EQ(withAcl->SetXattr(nullptr, PosixACL::defaultACLXAttrName, DefaultAcl(), 0, false), OrvuErr::OK);
  // With client_acl off, neither the umask nor the default ACL is applied and 0666 stays 0666,
  // even in the directory that has an ACL. With it on, an access ACL is expected on the new file
  // just where the directory has a default one.
  struct Case {
    std::shared_ptr<DirInode>* dir;
    bool client_acl;
    int32_t mode;
    int32_t expected;
    bool access_acl;
  } cases[] = {
      {&plain, true, 0100666, 0100644, false},
      {&plain, false, 0100666, 0100666, false},
      {&withAcl, true, 0100666, 0100664, true},  // the ACL, not the umask, narrows it
      {&withAcl, false, 0100666, 0100666, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    app_.client_acl = c.client_acl;
    CreateFileInfo info = FileInfo("f" + std::to_string(n++), c.mode);
    info.umask = 022;
    EntryInfo entry;
    ASSERT_EQ(store_->MakeFile(*c.dir, &info, Raid0(1 << 20), &entry, nullptr), OrvuErr::OK) << n;
    // MakeFile writes the narrowed mode back into the caller's info, and the stored inode has to
    // agree with it. As n was raised when the name was built, a failure on "f0" is reported as 1.
    EXPECT_EQ(info.mode, c.expected) << n;
    EXPECT_EQ(Load(entry)->disk_inode().stat.mode, static_cast<uint32_t>(c.expected)) << n;
    xattr::ValueResult acl = (*c.dir)->GetXattr(&entry, PosixACL::accessACLXAttrName, 4096);
    EXPECT_EQ(acl.err == OrvuErr::OK, c.access_acl) << n << OrvuErrToStr(acl.err);
  }

  // A directory mode is refused before anything is written.
  CreateFileInfo dirInfo = FileInfo("sub", 040755);
  EXPECT_EQ(store_->MakeFile(plain, &dirInfo, Raid0(1 << 20), nullptr, nullptr), OrvuErr::InvalidArgument);
  EXPECT_FALSE(Exists(plain->dentry_cache().dentries_path() + "/sub"));
}

// A create remembers that its directory has no default ACL; every writer of the directory's
// attributes makes the next create read it again: the attribute handlers (SetXattr, RemoveXattr,
// on a primary or a secondary alike), a resync stream beneath the store, an invalidation of the
// cached directory after a change on disk, and a change that lands while a create reads.
TEST_F(MetaStoreCreateTest, ACreateFollowsTheDefaultAclWhoeverChangedItSinceTheLastCreate) {
  // Needed for the whole test: with it off a create would ignore the default ACL and every mode
  // would be 0666.
  app_.client_acl = true;
  // The name as it stands on disk. The two writers that work beneath the store need it in full,
  // while the attribute handler takes the bare name.
  const std::string aclName = std::string(xattr::kUserXattrPrefix) + PosixACL::defaultACLXAttrName;
  const std::vector<char> acl = DefaultAcl();
  struct Writer {
    const char* name;
    std::function<void(std::shared_ptr<DirInode>&)> set;
  } writers[] = {
      {"attribute handler",
       [&](std::shared_ptr<DirInode>& d) {
         ASSERT_EQ(d->SetXattr(nullptr, PosixACL::defaultACLXAttrName, acl, 0, true), OrvuErr::OK);
       }},
      {"resync stream",
       [&](std::shared_ptr<DirInode>& d) {
         // This writer works on a descriptor of the dentries directory and is not handed the
         // cached DirInode, yet the next create must still notice the change.
         const int fd = ::open(d->dentry_cache().dentries_path().c_str(), O_RDONLY | O_DIRECTORY);
         ASSERT_GE(fd, 0);
         ResyncingInode inode(fd);
         ASSERT_EQ(inode.SetXattr(aclName.c_str(), acl.data(), acl.size()), OrvuErr::OK);
       }},
      {"invalidation after a change on disk",
       [&](std::shared_ptr<DirInode>& d) {
         ASSERT_EQ(::lsetxattr(d->dentry_cache().dentries_path().c_str(), aclName.c_str(), acl.data(), acl.size(), 0),
                   0);
         // Nothing tells the store of a plain system call, so the cached directory is marked as
         // not loaded. This follows the write: done earlier, a create in between could load and
         // remember the old state.
         std::unique_lock lock(d->lock());
         d->set_is_loaded(false);
       }},
  };
  int n = 0;
  // Returns the mode as MakeFile left it, which tells the two rules apart: 0644 means the umask
  // was used, 0664 the ACL.
  const auto create = [&](std::shared_ptr<DirInode>& d) {
    CreateFileInfo info = FileInfo("f" + std::to_string(n++), 0100666);
    info.umask = 022;
    EXPECT_EQ(store_->MakeFile(d, &info, Raid0(1 << 20), nullptr, nullptr), OrvuErr::OK);
    return info.mode;
  };
  for (Writer& w : writers) {
    SCOPED_TRACE(w.name);
    // Each pass makes four files, so n also gives every writer a directory of its own: D-w0, D-w4
    // and D-w8.
    std::shared_ptr<DirInode> dir = NewDir(std::string("D-w") + std::to_string(n));
    EXPECT_EQ(create(dir), 0100644) << "the umask without an ACL";
    // The repeat runs when the absence of an ACL may already be remembered, which is the state the
    // writer must undo.
    EXPECT_EQ(create(dir), 0100644);
    w.set(dir);
    EXPECT_EQ(create(dir), 0100664) << "the ACL, not the umask";
    ASSERT_EQ(dir->RemoveXattr(nullptr, PosixACL::defaultACLXAttrName), OrvuErr::OK);
    EXPECT_EQ(create(dir), 0100644);
  }

  // Set while a create reads and finds none: that create goes without it, the next follows it.
  std::shared_ptr<DirInode> dir = NewDir("D-race");
  int reads = 0;
  // Runs inside the create, on its thread, and sets the ACL at the first read. The create must
  // then not remember the absence it has just found, or the create after it would get 0644 again.
  storesync::SetHook([&](const char* point) {
    if (std::strcmp(point, "DirInode::GetDefaultAcl:Read") != 0 || ++reads != 1) return;
    ASSERT_EQ(dir->SetXattr(nullptr, PosixACL::defaultACLXAttrName, acl, 0, true), OrvuErr::OK);
  });
  EXPECT_EQ(create(dir), 0100644);
  // The hook refers to locals of this test, so it is removed before they go. The last create
  // therefore runs without it and is not counted in reads.
  storesync::SetHook(nullptr);
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(create(dir), 0100664);
}

// An access ACL that cannot be written takes the new entry away again.
TEST_F(MetaStoreCreateTest, UnwritableAccessAclRemovesTheEntry) {
  std::shared_ptr<DirInode> dir = NewDir("D-acl");
  ASSERT_EQ(dir->SetXattr(nullptr, PosixACL::defaultACLXAttrName, DefaultAcl(), 0, false), OrvuErr::OK);
  // Taken after the directory is set up, so that a count raised by the create and not lowered
  // again would show.
  const uint32_t before = Subfiles(dir);
  CreateFileInfo info = FileInfo("f", 0100666);
  EntryInfo entry;
  {
    // The seam asks this function before a call and fails the call with the errno it returns; 0
    // lets it through. The path filter limits the fault to files in the id directory, so other
    // attribute writes go on as usual.
    storetest::FaultSeam seam([](storesys::Call call, const std::string& path) {
      return call == storesys::Call::kSetxattr && path.find("#fSiDs#") != std::string::npos ? EIO : 0;
    });
    EXPECT_EQ(store_->MakeFile(dir, &info, Raid0(1 << 20), &entry, nullptr), OrvuErr::InternalError);
  }
  // The entry is filled in although the create failed, and its id says which file has to be gone.
  // The log line proves that the create got as far as the ACL and did not stop at an earlier step.
  EXPECT_NE(LogLine("Failed to set file ACL peid=D-acl eid=" + entry.entry_id), "") << log_.Read();
  // A new file has two names, the visible one and the one made from its id. Both must go, or the
  // inode would stay behind under the one left.
  EXPECT_FALSE(Exists(dir->dentry_cache().dentries_path() + "/f"));
  EXPECT_FALSE(Exists(EidFile(dir, entry.entry_id)));
  EXPECT_EQ(Subfiles(dir), before);
}

// A create the full disk refuses at a file step answers NoSpaceLeft and leaves
// nothing: no file, no count, no intent for the next start to finish.
TEST_F(MetaStoreCreateTest, ACreateTheFullDiskRefusesLeavesNoIntent) {
  std::shared_ptr<DirInode> dir = NewDir("D-full");
  const uint32_t before = Subfiles(dir);
  // Each fault stops the create at a different step, so the undo is tried from two states.
  const std::pair<storesys::Call, int> faults[] = {{storesys::Call::kOpen, ENOSPC}, {storesys::Call::kLink, ENOSPC}};
  int n = 0;
  for (const auto& [failing, errnum] : faults) {
    SCOPED_TRACE(static_cast<int>(failing));
    const std::string name = "f" + std::to_string(n++);
    // Deletes that the key-value store still holds back are carried out first, so that an intent
    // listed below can be blamed on this create and not on earlier work.
    ASSERT_EQ(kv_->FlushDeferredDeletes(), OrvuErr::OK);
    CreateFileInfo info = FileInfo(name, 0100644);
    EntryInfo entry;
    {
      // Scoped to the create alone: the checks that follow need working system calls.
      storetest::FaultSeam seam([failing, errnum](storesys::Call call, const std::string& path) {
        return call == failing && path.find("#fSiDs#") != std::string::npos ? errnum : 0;
      });
      EXPECT_EQ(store_->MakeFile(dir, &info, Raid0(1 << 20), &entry, nullptr), OrvuErr::NoSpaceLeft);
    }
    // Checked by name, count and intent, because each could outlive the failure by itself. An
    // intent left behind would make the next start finish a create the client was told had failed.
    EXPECT_FALSE(Exists(dir->dentry_cache().dentries_path() + "/" + name));
    EXPECT_EQ(Subfiles(dir), before);
    LocalKV::KeyValueList intents;
    ASSERT_EQ(kv::ListStoreIntents(*kv_, 100, intents), OrvuErr::OK);
    EXPECT_TRUE(intents.empty()) << intents.size() << " intent(s) left";
  }
}

// A link, a rename and an attribute change the full disk refuses at any of their steps answer
// NoSpaceLeft and leave the names, the link count, the directory's count and the intents as they
// were; each road meets the refusal at one step at least.
TEST_F(MetaStoreCreateTest, ALinkRenameOrAttributeChangeTheFullDiskRefusesLeavesNothing) {
  std::shared_ptr<DirInode> dir = NewDir("D-roads");
  EntryInfo file = NewFile(dir, "f");
  const std::string dentries = dir->dentry_cache().dentries_path();
  std::string name = "f";  // the file's name; a rename that is let through changes it
  std::string made;        // the name the road makes
  // The functions capture name and made by reference, so each run works with the values the loop
  // has set just before it.
  struct Road {
    const char* label;
    std::function<OrvuErr()> run;
  } roads[] = {
      {"link", [&] { return store_->LinkInSameDir(dir, &file, name, made, "/d/" + made); }},
      {"rename",
       [&] {
         MetaStore::RenameContext ctx;
         ctx.dir = dir;
         ctx.to_dir = dir;
         ctx.from_name = name;
         ctx.to_name = made;
         ctx.dir_path = "/d";
         ctx.op_time_ms = 1700000000123;
         return store_->RenameInSameDir(ctx);
       }},
      {"setattr",
       [&] {
         // The mask passed to SetAttr says which fields of attribs count; here it is the mode
         // alone.
         SettableFileAttribs attribs;
         attribs.mode = 0600;
         return store_->SetAttr(&file, SettableFileAttribs::kMode, &attribs);
       }},
  };
  // Every road is tried against each of these calls, whether it uses the call or not. A road that
  // comes back OK is taken not to need it.
  const storesys::Call calls[] = {storesys::Call::kOpen,     storesys::Call::kFsetxattr, storesys::Call::kSetxattr,
                                  storesys::Call::kLink,     storesys::Call::kRename,    storesys::Call::kUnlink,
                                  storesys::Call::kRemovexattr};
  int n = 0;
  for (const Road& road : roads) {
    SCOPED_TRACE(road.label);
    size_t refused = 0;
    for (storesys::Call call : calls) {
      SCOPED_TRACE(static_cast<int>(call));
      ASSERT_EQ(kv_->FlushDeferredDeletes(), OrvuErr::OK);
      // A new target name for every attempt, since a link or rename that was let through leaves
      // its name in the directory and would make the next attempt collide.
      made = "n" + std::to_string(n++);
      const uint32_t before = Subfiles(dir);
      // Both counts are taken anew for each attempt, because an earlier one that succeeded may
      // have changed them.
      const nlink_t links = Nlink(dentries + "/" + name);
      OrvuErr result;
      {
        // Has no path filter, unlike the seams above: every call of this kind fails for as long as
        // the road runs.
        storetest::FaultSeam seam([call](storesys::Call c, const std::string&) { return c == call ? ENOSPC : 0; });
        result = road.run();
      }
      if (result == OrvuErr::OK) {
        // The call is not on this road.
        if (std::string(road.label) == "rename") name = made;
        continue;
      }
      ++refused;
      EXPECT_EQ(result, OrvuErr::NoSpaceLeft);
      // The old name must still be there and the new one absent. For a rename this rules out a
      // half-done move; setattr makes no name, so for it the second check holds by itself.
      EXPECT_TRUE(Exists(dentries + "/" + name));
      EXPECT_FALSE(Exists(dentries + "/" + made));
      EXPECT_EQ(Nlink(dentries + "/" + name), links);
      EXPECT_EQ(Subfiles(dir), before);
      LocalKV::KeyValueList intents;
      ASSERT_EQ(kv::ListStoreIntents(*kv_, 100, intents), OrvuErr::OK);
      EXPECT_TRUE(intents.empty()) << intents.size() << " intent(s) left";
    }
    // Without this a road that met none of the faults would pass with nothing checked.
    EXPECT_GT(refused, 0u);
  }
}

// The size rule depends on the directory: 4 MiB is accepted in the plain one and refused in the
// one with a tiering id, where the lowest size is 5242880 bytes. The 5 MiB create sits exactly on
// that limit and passes.
TEST_F(MetaStoreCreateTest, ChunkSizeRulesOfS3AndErasureCoding) {
  std::shared_ptr<DirInode> plain = NewDir("D-1");
  std::shared_ptr<DirInode> tiered = NewDir("D-t", DirSpec{.tiering_id = 5});
  CreateFileInfo a = FileInfo("a");
  EXPECT_EQ(store_->MakeFile(plain, &a, Raid0(4 << 20), nullptr, nullptr), OrvuErr::OK);
  CreateFileInfo b = FileInfo("b");
  EXPECT_EQ(store_->MakeFile(tiered, &b, Raid0(4 << 20), nullptr, nullptr), OrvuErr::InvalidArgument);
  // Searching backwards from position 0 can match only at the start of the line, so this checks
  // the level of the message.
  EXPECT_EQ(LogLine("Failed to make file, stripe must between [5242880, 5368709120]").rfind("[ERR]", 0), 0u)
      << log_.Read();
  EXPECT_FALSE(Exists(tiered->dentry_cache().dentries_path() + "/b"));
  CreateFileInfo c = FileInfo("c");
  EXPECT_EQ(store_->MakeFile(tiered, &c, Raid0(5 << 20), nullptr, nullptr), OrvuErr::OK);

  // With 4 data blocks of 1 MiB the chunk must be a multiple of 4 MiB. 4 and 8 MiB fit, 2 MiB is
  // too small, and 6 MiB is large enough but leaves a remainder of 2 MiB.
  struct Case {
    uint32_t chunk;
    uint32_t block;
    uint32_t dnum;
    OrvuErr result;
  } cases[] = {
      {4 << 20, 1 << 20, 4, OrvuErr::OK},
      {8 << 20, 1 << 20, 4, OrvuErr::OK},
      {2 << 20, 1 << 20, 4, OrvuErr::InvalidArgument},
      {6 << 20, 1 << 20, 4, OrvuErr::InvalidArgument},
      {4 << 20, 1 << 20, 0, OrvuErr::InvalidArgument},  // a product of 0 fails
  };
  int n = 0;
  for (const Case& k : cases) {
    auto ec = std::make_unique<ECPattern>(k.chunk, 1, 4);
    ec->block_size = k.block;
    ec->data_blocks = k.dnum;
    ec->MutableStripeOsds() = {101, 102, 103, 104, 105};
    CreateFileInfo info = FileInfo("ec" + std::to_string(n++));
    EXPECT_EQ(store_->MakeFile(plain, &info, std::move(ec), nullptr, nullptr), k.result) << k.chunk << "/" << k.dnum;
  }
  EXPECT_NE(LogLine("Strip size must be a multiple of (EC data blocks * block size) and exceed that "
                    "valueblock=1048576 dnum=4 strip=2097152"),
            "")
      << log_.Read();
}

TEST_F(MetaStoreCreateTest, InodeValuesAndEntryIds) {
  app_.node_id = 0x1A;
  std::shared_ptr<DirInode> dir = NewDir("D-1", DirSpec{.tiering_id = 0, .link_id = 0, .project_id = 77, .uid = 5});
  // The counter is static and outlives the test, so its value is kept and put back once both ids
  // have been drawn.
  const uint64_t saved = StorageTk::idCounter.load();
  // Fixes the ids to come. The low half, FE, opens the id, the node id 0x1A follows as 001A and
  // the high half, 65000000, closes it: FE001A65000000. The second create takes the next count,
  // which gives FF.
  StorageTk::idCounter.store((uint64_t{0x65000000} << 32) | 0xFE);
  CreateFileInfo info = FileInfo("f");
  EntryInfo entry;
  DiskFileInode out;
  std::unique_ptr<StripePattern> pattern = Raid0(1 << 20, {101, 102});
  // Noted before the move, to show below that the inode handed out carries this very pattern
  // object and not a copy.
  StripePattern* given = pattern.get();
  ASSERT_EQ(store_->MakeFile(dir, &info, std::move(pattern), &entry, &out), OrvuErr::OK);
  CreateFileInfo info2 = FileInfo("g");
  EntryInfo entry2;
  ASSERT_EQ(store_->MakeFile(dir, &info2, Raid0(1 << 20), &entry2, nullptr), OrvuErr::OK);
  StorageTk::idCounter.store(saved);
  EXPECT_EQ(entry.entry_id, "FE001A65000000");
  EXPECT_EQ(entry2.entry_id, "FF001A65000000");
  EXPECT_EQ(entry, EntryInfo(0x1A, "D-1", "FE001A65000000", "f", DirEntryType::kRegularFile, EntryInfo::kFlagInlined));

  EXPECT_EQ(out.pattern.get(), given);
  EXPECT_EQ(out.stat.size, 0);
  EXPECT_EQ(out.stat.nlink, 1u);
  EXPECT_EQ(out.stat.mtime, (StatTime{1700000000, 5}));
  // One counter for each stripe target, and the pattern was built with two.
  EXPECT_EQ(out.stat.target_blocks, (std::vector<uint64_t>{0, 0}));
  EXPECT_EQ(out.project_id, 77u);

  std::unique_ptr<FileInode> inode = Load(entry);
  const DiskFileInode& d = inode->disk_inode();
  // Compared for equality, so a flag set without need fails as well. The project id 77 and the uid
  // 5 both come from the parent directory.
  EXPECT_EQ(d.feature_flags, DiskFileInode::kFlagProjectId | DiskFileInode::kFlagOrigUid);
  EXPECT_EQ(d.orig_parent_uid, 5u);
  EXPECT_EQ(d.orig_peid, "D-1");
  EXPECT_EQ(d.tiering_layer, 1u);
  EXPECT_EQ(d.project_id, 77u);
  // Nothing in this test sets an object size, and the stored value is then all ones, which cannot
  // be confused with an empty object's 0.
  EXPECT_EQ(d.s3_size, ~uint64_t{0});
  EXPECT_EQ(d.stat.btime, (StatTime{1700000000, 5}));
  EXPECT_EQ(Subfiles(dir), 2u);

  // The same name again: refused, the id counter still advanced, the entry described.
  CreateFileInfo again = FileInfo("f");
  EntryInfo third;
  EXPECT_EQ(store_->MakeFile(dir, &again, Raid0(1 << 20), &third, nullptr), OrvuErr::AlreadyExist);
  EXPECT_EQ(third.file_name, "f");
  // The id drawn for the refused create appears in the log, and the level is INFO: a name that is
  // already taken is no server error.
  EXPECT_EQ(LogLine("Failed to make dentry neweid=" + third.entry_id + " peid=D-1 err=AlreadyExist").rfind("[INFO]", 0),
            0u);

  // Mirrored: owner is the group, flags "im", inode flag 0x8.
  app_.group_id = 3;
  std::shared_ptr<DirInode> mirrored = NewDir("D-m", DirSpec{.mirrored = true});
  CreateFileInfo m = FileInfo("f");
  EntryInfo mEntry;
  ASSERT_EQ(store_->MakeFile(mirrored, &m, Raid0(1 << 20), &mEntry, nullptr), OrvuErr::OK);
  EXPECT_EQ(mEntry.owner_node_id, 3u);
  EXPECT_EQ(mEntry.flags, EntryInfo::kFlagInlined | EntryInfo::kFlagMirrored);
  EXPECT_NE(Load(mEntry)->disk_inode().feature_flags & DiskFileInode::kFlagMirrored, 0u);

  // No type bits: entry type 0, which the directory refuses.
  CreateFileInfo none = FileInfo("x", 0644);
  EXPECT_EQ(store_->MakeFile(dir, &none, Raid0(1 << 20), nullptr, nullptr), OrvuErr::InternalError);
}

TEST_F(MetaStoreCreateTest, BucketLinkFiles) {
  std::shared_ptr<DirInode> plain = NewDir("D-1");
  std::shared_ptr<DirInode> linked = NewDir("D-l", DirSpec{.link_id = 7});
  // Describes a file backed by an object of link 7, with neither preload nor mixed set. Each case
  // below changes just the field it is about.
  auto linkInfo = [](const std::string& name) {
    CreateFileInfo info = FileInfo(name);
    info.link_id = 7;
    info.link_key = "obj/" + name;
    info.link_file_size = 12345;
    info.etag = "etag-1";
    info.s3_size = 12345;
    return info;
  };

  // A link the directory does not belong to: refused, nothing written.
  CreateFileInfo wrong = linkInfo("w");
  const uint32_t before = Subfiles(plain);
  EXPECT_EQ(store_->MakeFile(plain, &wrong, Raid0(8 << 20), nullptr, nullptr), OrvuErr::InvalidArgument);
  EXPECT_NE(LogLine("Different s3linkid detail_linkid=7 dir_linkid=0"), "") << log_.Read();
  EXPECT_EQ(Subfiles(plain), before);
  // The refusal must come before the key-value store is touched, not only before the file is made.
  EXPECT_TRUE(Keys(kv::kCfS3File).empty());

  CreateFileInfo pre = linkInfo("p");
  pre.link_preload = true;
  EntryInfo preEntry;
  DiskFileInode out;
  ASSERT_EQ(store_->MakeFile(linked, &pre, Raid0(8 << 20), &preEntry, &out), OrvuErr::OK);
  // The inode handed out reports size 0, while the one on disk already has the object's 12345
  // bytes.
  EXPECT_EQ(out.stat.size, 0);
  std::unique_ptr<FileInode> inode = Load(preEntry);
  // The layer tells where the data is: 1 for the ordinary file in the test above, 2 for a link
  // file whose data is in the object store alone, 3 for one that is mixed.
  EXPECT_EQ(inode->disk_inode().tiering_layer, 3u);
  EXPECT_EQ(inode->disk_inode().stat.size, 12345);
  EXPECT_EQ(inode->disk_inode().s3_key, "obj/p");
  EXPECT_EQ(inode->disk_inode().etag, "etag-1");
  EXPECT_EQ(inode->disk_inode().s3link_id, 7u);
  // The key is made of the create time, the link id and the entry id. The second row, under the
  // link and entry, holds the layer as its value.
  EXPECT_EQ(Keys(kv::kCfS3File, "D"), (std::vector<std::string>{"D1700000000:7:" + preEntry.entry_id}));
  EXPECT_EQ(Value(kv::kCfS3File, "s3lf7:" + preEntry.entry_id + ":s"), "3");

  CreateFileInfo s3only = linkInfo("s");
  EntryInfo s3Entry;
  ASSERT_EQ(store_->MakeFile(linked, &s3only, Raid0(8 << 20), &s3Entry, nullptr), OrvuErr::OK);
  EXPECT_EQ(Load(s3Entry)->disk_inode().tiering_layer, 2u);
  // Still the one row of the preloaded file: a create without preload adds none under "D".
  EXPECT_EQ(Keys(kv::kCfS3File, "D").size(), 1u);
  CreateFileInfo mixed = linkInfo("m");
  mixed.link_mixed = 1;
  EntryInfo mixedEntry;
  ASSERT_EQ(store_->MakeFile(linked, &mixed, Raid0(8 << 20), &mixedEntry, nullptr), OrvuErr::OK);
  EXPECT_EQ(Load(mixedEntry)->disk_inode().tiering_layer, 3u);
  // This file is also of layer 3 and yet adds no row, so for a new file the row follows from
  // preload and not from the layer.
  EXPECT_EQ(Keys(kv::kCfS3File, "D").size(), 1u);

  // The object now also lies locally: the existing layer-2 file becomes mixed; still AlreadyExist.
  CreateFileInfo over = linkInfo("s");
  over.link_preload = true;
  // The error does not mean that nothing happened: the create that finds the name taken still
  // moves the existing file and its row from layer 2 to 3.
  EXPECT_EQ(store_->MakeFile(linked, &over, Raid0(8 << 20), nullptr, nullptr), OrvuErr::AlreadyExist);
  EXPECT_EQ(Load(s3Entry)->disk_inode().tiering_layer, 3u);
  EXPECT_EQ(Value(kv::kCfS3File, "s3lf7:" + s3Entry.entry_id + ":s"), "3");
}

// An invalidation of the mirrored directories (a resync starts) while a create holds its
// reference between the lookup and the count: the create lands in the count the disk keeps.
TEST_F(MetaStoreCreateTest, CreateRacingAnInvalidationLandsInTheStoredCount) {
  DirSpec spec;
  spec.mirrored = true;
  std::shared_ptr<DirInode> dir = NewDir("D-M", spec);
  // Two files first, so that a lost update can be told from a right one: the raced create has to
  // bring the count to 3.
  for (const char* name : {"a", "b"}) {
    CreateFileInfo info = FileInfo(name);
    EntryInfo entry;
    ASSERT_EQ(store_->MakeFile(dir, &info, Raid0(1 << 20), &entry, nullptr), OrvuErr::OK);
  }

  std::mutex m;
  std::condition_variable cv;
  bool held = false;
  bool go = false;
  // Holds the create after its lookup and before it takes the directory's lock. It reports that it
  // has arrived and waits for go; the wait gives up the mutex, and its ten-second limit keeps a
  // failed test from hanging. Other points pass straight through.
  storesync::SetHook([&](const char* point) {
    if (std::strcmp(point, "DirInode::CreateDentry:BeforeLock") != 0) return;
    std::unique_lock lock(m);
    held = true;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return go; });
  });
  OrvuErr created = OrvuErr::InternalError;
  std::thread create([&] {
    // The current app is set per thread, so the new thread needs it before it calls into the
    // store.
    Thread::SetCurrentApp(&app_);
    CreateFileInfo info = FileInfo("raced");
    EntryInfo entry;
    created = store_->MakeFile(dir, &info, Raid0(1 << 20), &entry, nullptr);
  });
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return held; }));
  }
  // Runs while the create is known to be held, so the DirInode it refers to is invalidated under
  // it.
  store_->dir_inodes().InvalidateAll();
  {
    std::lock_guard lock(m);
    // Changed under the mutex, so the waiting hook cannot miss the wake-up between testing go and
    // going to sleep.
    go = true;
    cv.notify_all();
  }
  // Joined before the hook is cleared and before created is read, as the thread uses both.
  create.join();
  storesync::SetHook(nullptr);

  EXPECT_EQ(created, OrvuErr::OK);
  // The create has to load the directory again by itself; this message would mean it had worked on
  // an inode without its data.
  EXPECT_EQ(log_.Read().find("not loaded"), std::string::npos) << log_.Read();
  // A second DirInode, made outside the store's cache, so its count comes from disk. The check
  // after it asks the same of the one in memory.
  DirInode stored("D-M", true);
  ASSERT_EQ(stored.LoadFromDisk(), OrvuErr::OK);
  EXPECT_EQ(stored.disk_inode().nr_subfiles, 3u) << "three names on disk";
  EXPECT_EQ(Subfiles(dir), 3u);
}

// A mirror secondary's create takes the directory's times from the primary in the create's own
// save: what it stores is the primary's four times with the new count (as when the times were
// applied by a second save), and a create without them still stamps the directory now.
TEST_F(MetaStoreCreateTest, SecondaryCreateStoresThePrimarysDirTimes) {
  DirSpec spec;
  spec.mirrored = true;
  std::shared_ptr<DirInode> dir = NewDir("D-T", spec);
  // All eight numbers differ, so two times that were swapped, or seconds mixed up with
  // nanoseconds, would be noticed.
  MirroredTimestamps primary;
  primary.btime = {1000, 1};
  primary.ctime = {2000, 2};
  primary.mtime = {3000, 3};
  primary.atime = {4000, 4};
  CreateFileInfo info = FileInfo("from-primary");
  // Passed by address, so primary has to live until MakeFile returns.
  info.dir_times = &primary;
  EntryInfo entry;
  ASSERT_EQ(store_->MakeFile(dir, &info, Raid0(1 << 20), &entry, nullptr), OrvuErr::OK);
  {
    // Loaded separately from the cached directory: the times and the new count must both have
    // reached the disk with this one create.
    DirInode stored("D-T", true);
    ASSERT_EQ(stored.LoadFromDisk(), OrvuErr::OK);
    const StatData& st = stored.disk_inode().stat;
    EXPECT_EQ(st.btime.sec, 1000);
    EXPECT_EQ(st.btime.nsec, 1);
    EXPECT_EQ(st.ctime.sec, 2000);
    EXPECT_EQ(st.ctime.nsec, 2);
    EXPECT_EQ(st.mtime.sec, 3000);
    EXPECT_EQ(st.mtime.nsec, 3);
    EXPECT_EQ(st.atime.sec, 4000);
    EXPECT_EQ(st.atime.nsec, 4);
    EXPECT_EQ(stored.disk_inode().nr_subfiles, 1u);
  }

  CreateFileInfo own = FileInfo("own-time");
  // Taken before the create and in whole seconds, so the stamps may equal it; hence the checks for
  // at least this value. The earlier times of 2000 and 3000 lie far below it, so a directory that
  // was not stamped fails.
  const int64_t before = static_cast<int64_t>(time(nullptr));
  ASSERT_EQ(store_->MakeFile(dir, &own, Raid0(1 << 20), &entry, nullptr), OrvuErr::OK);
  DirInode stored("D-T", true);
  ASSERT_EQ(stored.LoadFromDisk(), OrvuErr::OK);
  const StatData& st = stored.disk_inode().stat;
  EXPECT_GE(st.mtime.sec, before);
  EXPECT_GE(st.ctime.sec, before);
  EXPECT_EQ(st.btime.sec, 1000) << "only ctime and mtime move on a create";
  EXPECT_EQ(stored.disk_inode().nr_subfiles, 2u);
}

}  // namespace
