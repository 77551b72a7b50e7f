// The session stores' road to the metadata store: re-opening the handles of sessions loaded at
// start-up, closing the files of sessions that go, and the lock members of their inodes. The
// stores are built before the metadata store, so the store is attached once it exists; until
// then (and after it is detached at shutdown) every call fails.
#pragma once

#include <atomic>

#include "mds/session/SessionFileOps.h"

class MetaStore;

class MetaStoreFileOps : public SessionFileOps {
 public:
  void Attach(MetaStore* store) { store_.store(store); }

  OrvuErr OpenFile(OpenContext& ctx) override;
  OrvuErr CloseFile(std::shared_ptr<FileInode>& inode, EntryInfo* entry, unsigned accessFlags, unsigned shareAccess,
                    bool flag, bool skipS3Log) override;
  LockState* LockStateOf(FileInode& inode) override;
  std::shared_mutex* LockStateMutexOf(FileInode& inode) override;
  OrvuErr RefLockInode(EntryInfo& entry, bool tryDisposal, std::shared_ptr<FileInode>& inode) override;
  void ReleaseLockInode(EntryInfo& entry, std::shared_ptr<FileInode>& inode) override;

 private:
  std::atomic<MetaStore*> store_{nullptr};
};
