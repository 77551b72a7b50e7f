// Random opens, closes, unlinks and re-creations by three clients in one directory, each step
// checked against a model of the handles the clients hold: the open and share counts of every
// file, what an unlinked file keeps while it is open and what it leaves once its last handle went.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <vector>

#include "MetaStoreTestUtil.h"

namespace openmodel {

constexpr uint64_t kOpTime = 1700000000123;
constexpr int kClients = 3;
constexpr int kNames = 4;
constexpr uint32_t kNoCheck = 1;  // a share access that takes no part in the share check

// The share mask an opener needs from every other opener: access 1 reads, 2 writes, 4 does both.
uint32_t Needed(uint32_t access) { return access == 1 ? 2u : access == 2 ? 4u : 6u; }

// One file as it was created under its name; a re-created name is a file of its own.
struct File {
  std::string name;
  EntryInfo entry;  // as a lookup hands it out
  bool separate = false;
  bool named = true;
  bool gone = false;          // unlinked, and no handle left
  bool checked_gone = false;  // the checks of a gone file ran once
};

// A handle as a client's session keeps it: its own entry and the reference the open gave.
struct Handle {
  int client = 0;
  size_t file = 0;
  uint32_t access = 0;
  uint32_t share = 0;
  EntryInfo entry;
  std::shared_ptr<FileInode> inode;
};

class MetaStoreOpenModelTest : public storetest::MetaStoreTest {
 protected:
  std::string NamePath(const std::string& name) { return dir_->dentry_cache().dentries_path() + "/" + name; }
  std::string EidFile(const std::string& eid) {
    return PersistFS::CalcDentryEidPath(dir_->dentry_cache().dentries_path(), eid);
  }

  void Create(const std::string& name, bool separate) {
    File f;
    f.name = name;
    f.separate = separate;
    f.entry = NewFile(dir_, name);
    // The inode tree's hash directories are start-up's; an open file's unlink moves its inode there.
    MakeParents(PersistFS::CalcInodePath(f.entry.entry_id, false));
    if (separate) Separate(dir_, f.entry);
    files_.push_back(f);
  }

  // The file that holds the name now, or -1.
  int Named(const std::string& name) const {
    for (size_t i = 0; i < files_.size(); ++i) {
      if (files_[i].named && files_[i].name == name) return static_cast<int>(i);
    }
    return -1;
  }
  // The last file the name had, or -1.
  int Last(const std::string& name) const {
    for (size_t i = files_.size(); i-- > 0;) {
      if (files_[i].name == name) return static_cast<int>(i);
    }
    return -1;
  }
  std::vector<const Handle*> HandlesOf(size_t file) const {
    std::vector<const Handle*> out;
    for (const Handle& h : handles_) {
      if (h.file == file) out.push_back(&h);
    }
    return out;
  }
  // Whether a new handle (access, share) conflicts with the handles held on the file.
  bool Conflicts(size_t file, uint32_t access, uint32_t share) const {
    if (share & kNoCheck) return false;
    for (const Handle* h : HandlesOf(file)) {
      if (h->share & kNoCheck) continue;
      if ((Needed(access) & ~h->share) != 0 || (Needed(h->access) & ~share) != 0) return true;
    }
    return false;
  }
  static FileInode::FlagsMap NonZero(const FileInode::FlagsMap& m) {
    FileInode::FlagsMap out;
    for (const auto& [k, n] : m) {
      if (n != 0) out[k] = n;
    }
    return out;
  }

  void Open(int client, size_t file, uint32_t access, uint32_t share) {
    Handle h;
    h.client = client;
    h.file = file;
    h.access = access;
    h.share = share;
    h.entry = files_[file].entry;
    const bool conflict = Conflicts(file, access, share);
    OpenContext ctx;
    ctx.entry = &h.entry;
    ctx.access_flags = access;
    ctx.share_access = share;
    ctx.s3_capable = true;
    const OrvuErr err = store_->OpenFile(ctx);
    if (conflict) {
      EXPECT_EQ(err, OrvuErr::ShareViolation);
      return;
    }
    ASSERT_EQ(err, OrvuErr::OK);
    ASSERT_NE(ctx.file, nullptr);
    h.inode = std::move(ctx.file);
    handles_.push_back(std::move(h));
  }

  // An open through the entry a client kept from before the unlink (no name lookup, no disposal
  // search): a file that is gone stays gone; one still open is refused or joins the one object
  // its handles hold, never a second one that would count its opens apart.
  void OpenStale(int client, size_t file, uint32_t access) {
    Handle h;
    h.client = client;
    h.file = file;
    h.access = access;
    h.share = kNoCheck;
    h.entry = files_[file].entry;
    OpenContext ctx;
    ctx.entry = &h.entry;
    ctx.access_flags = access;
    ctx.share_access = kNoCheck;
    ctx.s3_capable = true;
    const OrvuErr err = store_->OpenFile(ctx);
    std::vector<const Handle*> held = HandlesOf(file);
    if (held.empty()) {
      EXPECT_EQ(err, OrvuErr::DontExist) << "a gone file was opened";
      return;
    }
    if (err != OrvuErr::OK) {
      EXPECT_EQ(err, OrvuErr::DontExist);
      return;
    }
    ASSERT_EQ(FileInodeCache::Plain(ctx.file), FileInodeCache::Plain(held[0]->inode)) << "a second object";
    h.inode = std::move(ctx.file);
    handles_.push_back(std::move(h));
  }

  // As the session's close: the share access is withdrawn, then the open ends, then the
  // session's reference goes.
  void Close(size_t index) {
    Handle h = std::move(handles_[index]);
    handles_.erase(handles_.begin() + static_cast<std::ptrdiff_t>(index));
    {
      std::unique_lock lock(h.inode->inode_lock());
      h.inode->UpdateAccess(h.access, h.share, false);
    }
    EXPECT_EQ(store_->CloseFile(h.inode, &h.entry, h.access, h.share, false, false), OrvuErr::OK);
    h.inode.reset();
    File& f = files_[h.file];
    if (!f.named && HandlesOf(h.file).empty()) f.gone = true;
  }

  // As the unlink handler: the name's dentry and the entry it gives.
  void Unlink(int client, const std::string& name) {
    const int file = Named(name);
    auto [found, dentry] = dir_->GetDentry(name);
    if (file < 0) {
      EXPECT_EQ(found, OrvuErr::DontExist) << "an unlinked name is still there";
      MetaStore::UnlinkContext again(dir_, name, MetaStore::kUnlinkEidFile | MetaStore::kUnlinkName, true,
                                     static_cast<uint32_t>(client), kOpTime);
      again.save_disposal = true;
      again.check_recycle = true;
      EXPECT_EQ(store_->UnlinkFile(again), OrvuErr::DontExist);
      return;
    }
    ASSERT_EQ(found, OrvuErr::OK);
    EntryInfo own = dentry->FetchEi(dir_id_);
    ASSERT_EQ(own.entry_id, files_[file].entry.entry_id);
    {
      MetaStore::UnlinkContext u(dir_, name, MetaStore::kUnlinkEidFile | MetaStore::kUnlinkName, true,
                                 static_cast<uint32_t>(client), kOpTime);
      u.save_disposal = true;
      u.check_recycle = true;
      u.dentry = dentry;
      u.entry = &own;
      ASSERT_EQ(store_->UnlinkFile(u), OrvuErr::OK);
      EXPECT_EQ(u.inode_freed, HandlesOf(static_cast<size_t>(file)).empty());
    }
    dentry.reset();
    files_[file].named = false;
    if (HandlesOf(static_cast<size_t>(file)).empty()) files_[file].gone = true;
  }

  void Recreate(const std::string& name, bool separate) {
    if (Named(name) >= 0) {
      CreateFileInfo info = FileInfo(name);
      EntryInfo e;
      EXPECT_NE(store_->MakeFile(dir_, &info, Raid0(1 << 20), &e, nullptr), OrvuErr::OK) << "a taken name";
      return;
    }
    Create(name, separate);
  }

  // What a client relies on for one file, by its state in the model.
  void Check(size_t index) {
    const File& f = files_[index];
    const std::string& eid = f.entry.entry_id;
    SCOPED_TRACE("file " + f.name + " eid=" + eid + (f.separate ? " separate" : " inlined") +
                 (f.gone ? " gone" : f.named ? " named" : " unlinked-open"));
    const bool pending = Has(kv::kCfPendingDisposal, eid);
    const bool disposal = Has(kv::kCfDisposal, eid);
    if (f.gone) {
      EXPECT_FALSE(Exists(PersistFS::CalcInodePath(eid, false))) << "the inode outlived the last close";
      EXPECT_FALSE(Exists(EidFile(eid)));
      EXPECT_TRUE(disposal) << "no record gives the data to the collector";
      EXPECT_FALSE(pending);
      EXPECT_FALSE(dir_->file_inode_cache().Contains(eid));
      EXPECT_FALSE(store_->disposal_files().Contains(eid));
      return;
    }
    const std::vector<const Handle*> held = HandlesOf(index);
    // A handle's requests (a stat, a setattr) find the file by the handle's entry: the object
    // its opens are counted on, also once the name is gone.
    for (const Handle* h : held) {
      EntryInfo e = h->entry;
      FileRefOut ref = store_->RefFile(&e, true, false, true, false, false);
      EXPECT_EQ(FileInodeCache::Plain(ref.file), FileInodeCache::Plain(held[0]->inode))
          << "the handle of client " << h->client << " reaches another object: " << OrvuErrToStr(ref.err);
    }
    // Nothing but the handles holds the file: every other use ended with its operation.
    FileInodeCache& cache = !f.named && f.separate ? store_->disposal_files() : dir_->file_inode_cache();
    EXPECT_EQ(cache.GetRefCount(eid), held.size());
    if (!held.empty()) {
      FileInode& inode = *held[0]->inode;
      uint32_t reads = 0, writes = 0;
      FileInode::FlagsMap granted, shared;
      for (const Handle* h : held) {
        EXPECT_EQ(FileInodeCache::Plain(h->inode), FileInodeCache::Plain(held[0]->inode)) << "two objects";
        ++(h->access == 1 ? reads : writes);
        if ((h->share & kNoCheck) == 0) {
          ++granted[Needed(h->access)];
          ++shared[h->share];
        }
      }
      const FileInode::State st = inode.state();
      EXPECT_EQ(st.nr_reads, reads);
      EXPECT_EQ(st.nr_writes, writes);
      EXPECT_EQ(st.pending_unlink, !f.named);
      EXPECT_EQ(inode.nr_counted_refs().load(), held.size());
      std::shared_lock lock(inode.inode_lock());
      EXPECT_EQ(NonZero(inode.granted_flags_map()), granted);
      EXPECT_EQ(NonZero(inode.shared_flags_map()), shared);
      EXPECT_EQ(inode.disk_inode().stat.nlink, f.named ? 1u : 0u);
    }
    if (f.named) {
      auto [err, dentry] = dir_->GetDentry(f.name);
      ASSERT_EQ(err, OrvuErr::OK);
      EXPECT_EQ(dentry->FetchEi(dir_id_).entry_id, eid);
      EXPECT_TRUE(Exists(f.separate ? PersistFS::CalcInodePath(eid, false) : EidFile(eid)));
      EXPECT_FALSE(pending);
      EXPECT_FALSE(disposal);
      return;
    }
    // Unlinked while open: the name is gone (or another file's), the inode waits in the inode
    // tree with a pending record for the last close.
    EXPECT_EQ(Named(f.name) < 0, !Exists(NamePath(f.name)));
    EXPECT_FALSE(Exists(EidFile(eid)));
    EXPECT_TRUE(Exists(PersistFS::CalcInodePath(eid, false)));
    EXPECT_TRUE(pending);
    EXPECT_FALSE(disposal) << "the collector may take the data of an open file";
  }

  void CheckAll() {
    size_t named = 0;
    for (size_t i = 0; i < files_.size(); ++i) {
      if (files_[i].named) ++named;
      if (files_[i].gone && files_[i].checked_gone) continue;
      Check(i);
      if (files_[i].gone) files_[i].checked_gone = true;
    }
    std::shared_lock lock(dir_->lock());
    EXPECT_EQ(dir_->disk_inode().nr_subfiles, named);
  }

  void Run(uint64_t seed, int steps) {
    std::mt19937_64 rng(seed);
    auto pick = [&rng](size_t n) { return static_cast<size_t>(rng() % n); };
    dir_id_ = "D-" + std::to_string(seed);
    dir_ = NewDir(dir_id_);
    files_.clear();
    handles_.clear();
    for (int n = 0; n < kNames; ++n) Create("f" + std::to_string(n), n % 2 == 1);
    CheckAll();
    static constexpr uint32_t kAccess[] = {1, 2, 4};
    static constexpr uint32_t kShare[] = {kNoCheck, 6, 6, 2};
    for (int step = 0; step < steps && !HasFailure(); ++step) {
      const int client = static_cast<int>(pick(kClients));
      const std::string name = "f" + std::to_string(pick(kNames));
      const uint32_t access = kAccess[pick(3)];
      const uint32_t share = kShare[pick(4)];
      const size_t roll = pick(100);
      std::string what;
      if (roll < 40) {
        const int file = Named(name);
        if (file >= 0) {
          what = "open " + name + " access=" + std::to_string(access) + " share=" + std::to_string(share);
          SCOPED_TRACE("step " + std::to_string(step) + " client " + std::to_string(client) + ": " + what);
          Open(client, static_cast<size_t>(file), access, share);
        } else {
          what = "lookup and stale open of unlinked " + name;
          SCOPED_TRACE("step " + std::to_string(step) + " client " + std::to_string(client) + ": " + what);
          EXPECT_EQ(dir_->GetDentry(name).first, OrvuErr::DontExist) << "an unlinked name opens";
          OpenStale(client, static_cast<size_t>(Last(name)), access);
        }
      } else if (roll < 72) {
        if (handles_.empty()) continue;
        const size_t h = pick(handles_.size());
        what = "close handle of client " + std::to_string(handles_[h].client) + " on " +
               files_[handles_[h].file].name;
        SCOPED_TRACE("step " + std::to_string(step) + ": " + what);
        Close(h);
      } else if (roll < 86) {
        what = "unlink " + name;
        SCOPED_TRACE("step " + std::to_string(step) + " client " + std::to_string(client) + ": " + what);
        Unlink(client, name);
      } else {
        const bool separate = pick(2) == 1;
        what = std::string("create ") + name + (separate ? " separate" : " inlined");
        SCOPED_TRACE("step " + std::to_string(step) + ": " + what);
        Recreate(name, separate);
      }
      SCOPED_TRACE("after step " + std::to_string(step) + ": " + what);
      CheckAll();
    }
    // Every client closes what it holds.
    for (int c = 0; c < kClients && !HasFailure(); ++c) {
      for (size_t i = handles_.size(); i-- > 0;) {
        if (handles_[i].client == c) Close(i);
      }
    }
    if (HasFailure()) return;
    EXPECT_TRUE(handles_.empty());
    for (File& f : files_) {
      EXPECT_EQ(f.gone, !f.named);
      f.checked_gone = false;
    }
    CheckAll();
  }

  std::string dir_id_;
  std::shared_ptr<DirInode> dir_;
  std::vector<File> files_;
  std::vector<Handle> handles_;
};

// Three clients open (reading, writing or both, under share modes), close, unlink and re-create
// four names, half of them with the inode in its own record, for thousands of random steps.
TEST_F(MetaStoreOpenModelTest, OpenCountsAndUnlinkedFilesFollowTheClientsHandles) {
  std::vector<uint64_t> seeds = {1, 2, 3, std::random_device{}()};
  for (uint64_t seed : seeds) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Run(seed, 2000);
    if (HasFailure()) break;
  }
}

}  // namespace openmodel
