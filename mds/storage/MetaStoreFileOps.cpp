#include "mds/storage/MetaStoreFileOps.h"

#include <shared_mutex>

#include "mds/storage/FileInode.h"
#include "mds/storage/MetaStore.h"

OrvuErr MetaStoreFileOps::OpenFile(OpenContext& ctx) {
  MetaStore* store = store_.load();
  if (store == nullptr) return OrvuErr::InternalError;
  ::OpenContext open;
  open.entry = ctx.entry;
  open.access_flags = ctx.accessFlags;
  open.share_access = ctx.shareAccess;
  // The handle was opened by a client that took the file's S3 information already.
  open.s3_capable = true;
  // The second lookup finds a file unlinked while it was open in the disposal area.
  open.search_disposal = ctx.allowSecondLookup;
  const OrvuErr err = store->OpenFile(open);
  if (err != OrvuErr::OK) return err;
  // A handle reopened on a file that lost its last name while open (a restart's saved sessions,
  // a resync's copy of the master's) holds it as the unlink's holder did: its last close, not
  // this server's memory of the unlink, finishes the file.
  bool unlinked;
  {
    std::shared_lock lock(open.file->inode_lock());
    unlinked = open.file->disk_inode().stat.nlink == 0;
  }
  if (unlinked) open.file->SetPendingUnlink(false);
  ctx.dir = std::move(open.dir);
  ctx.inode = std::move(open.file);
  return OrvuErr::OK;
}

OrvuErr MetaStoreFileOps::CloseFile(std::shared_ptr<FileInode>& inode, EntryInfo* entry, unsigned accessFlags,
                                    unsigned shareAccess, bool flag, bool skipS3Log) {
  MetaStore* store = store_.load();
  if (store == nullptr) return OrvuErr::InternalError;
  return store->CloseFile(inode, entry, accessFlags, shareAccess, flag, skipS3Log);
}

LockState* MetaStoreFileOps::LockStateOf(FileInode& inode) { return inode.lock_state(); }

std::shared_mutex* MetaStoreFileOps::LockStateMutexOf(FileInode& inode) { return &inode.inode_lock(); }

OrvuErr MetaStoreFileOps::RefLockInode(EntryInfo& entry, bool tryDisposal, std::shared_ptr<FileInode>& inode) {
  MetaStore* store = store_.load();
  if (store == nullptr) return OrvuErr::InternalError;
  // The named way first, as an open looks: for a file with an inode record of its own, the
  // disposal area's look-up also loads a named file, as a second object the reopened handles do
  // not hold, so the locks restored into it were dropped with it. A file unlinked while open is
  // found either way (the named look-up hands out the object the disposal area keeps).
  FileRefOut ref = store->RefFile(&entry, false, false, false, false, false);
  if (!ref.file && tryDisposal && ref.err == OrvuErr::DontExist) {
    ref = store->RefFile(&entry, false, true, false, false, false);
  }
  if (!ref.file) return ref.err != OrvuErr::OK ? ref.err : OrvuErr::DontExist;
  inode = std::move(ref.file);
  return OrvuErr::OK;
}

void MetaStoreFileOps::ReleaseLockInode(EntryInfo&, std::shared_ptr<FileInode>& inode) { inode.reset(); }
