/*
 * Adapts file inodes of the metadata store to the interface the recycle-bin disposal works with.
 * RefFile wraps a store reference in an object whose getters read the disk inode under its shared
 * lock. DisposalSave later takes that object back and passes the inode it holds to the store.
 */
#include "mds/storage/MetaStoreRecycleFiles.h"

#include <shared_mutex>

#include "mds/storage/FileInode.h"
#include "mds/storage/MetaStore.h"

namespace {

class StoreRecycleFile : public kv::RecycleFile {
 public:
  explicit StoreRecycleFile(FileRefOut ref) : ref_(std::move(ref)) {}

  bool SetExclusiveTid(unsigned long tid) override { return ref_.file->SetExclusiveTid(tid); }
  std::string GetOrigPeid() override {
    // The result is built before the lock is released, so the caller gets its own copy.
    std::shared_lock lock(ref_.file->inode_lock());
    return ref_.file->disk_inode().orig_peid;
  }
  uint64_t project_id() override {
    std::shared_lock lock(ref_.file->inode_lock());
    // Keeps the low 32 bits: a stored 0x100000007 is reported as 7.
    return ref_.file->disk_inode().project_id & 0xFFFFFFFFu;
  }
  uint32_t owner_uid() override {
    std::shared_lock lock(ref_.file->inode_lock());
    return ref_.file->disk_inode().stat.uid;
  }
  bool IsUnlinkedInode() override {
    // A pending unlink counts as unlinked whatever the link count still says.
    if (ref_.file->state().pending_unlink) return true;
    std::shared_lock lock(ref_.file->inode_lock());
    return ref_.file->disk_inode().stat.nlink == 0;
  }
  OrvuErr UnlinkInodeFile(const std::string& eid, bool mirrored) override {
    return ref_.file->UnlinkInodeFile(eid, mirrored);
  }
  void SetPendingUnlink() override { ref_.file->SetPendingUnlink(false); }

  std::shared_ptr<FileInode>& inode() { return ref_.file; }

 private:
  FileRefOut ref_;
};

}  // namespace

std::unique_ptr<kv::RecycleFile> MetaStoreRecycleFiles::RefFile(EntryInfo* entry, bool orphan, OrvuErr* err) {
  FileRefOut ref = store_->RefFile(entry, false, orphan, true, false, false);
  if (!ref.file) {
    // No file without an error becomes DontExist, so a null result never reports OK.
    if (err) *err = ref.err == OrvuErr::OK ? OrvuErr::DontExist : ref.err;
    return nullptr;
  }
  return std::make_unique<StoreRecycleFile>(std::move(ref));
}

OrvuErr MetaStoreRecycleFiles::DisposalSave(kv::RecycleFile& file, const std::string& peid, bool pending,
                                            uint32_t defaultBucket, uint32_t backupBucket) {
  // Another kv::RecycleFile implementation casts to null and is refused before the store is
  // called.
  auto* own = dynamic_cast<StoreRecycleFile*>(&file);
  if (own == nullptr) return OrvuErr::InternalError;
  return store_->DisposalSave(own->inode(), peid, pending, defaultBucket, backupBucket);
}
