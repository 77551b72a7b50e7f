// What the session stores need of the metadata store: re-opening a file for an existing handle,
// closing one open of a file inode, and the lock members of a file inode for the lock-state
// section of the session store images. The metadata store implements it (or an adapter over it);
// tests use a recording double.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>

#include "common/toolkit/OrvuErr.h"

class EntryInfo;
class DirInode;
class FileInode;
struct LockState;

class SessionFileOps {
 public:
  // Inputs and results of an open. A re-link fills only the inputs below; the metadata store
  // chooses whatever else marks the open as the re-open of a handle that already exists.
  struct OpenContext {
    EntryInfo* entry = nullptr;
    uint32_t accessFlags = 0;
    uint32_t shareAccess = 1;
    bool allowSecondLookup = false;  // look the inode up once more when the first lookup fails

    // Set on success: the parent directory (empty when the inode was found without it) and the file.
    std::shared_ptr<DirInode> dir;
    std::shared_ptr<FileInode> inode;
  };

  virtual ~SessionFileOps() = default;

  // References the inodes of ctx.entry, checks and reserves the share access and counts the
  // open. DontExist when the file is gone.
  virtual OrvuErr OpenFile(OpenContext& ctx) = 0;

  // Counts one open of accessFlags as closed on the inode and saves the inode.
  virtual OrvuErr CloseFile(std::shared_ptr<FileInode>& inode, EntryInfo* entry, unsigned accessFlags,
                            unsigned shareAccess, bool flag, bool skipS3Log) = 0;

  // The lock members of a file inode that a session file references.
  virtual LockState* LockStateOf(FileInode& inode) = 0;
  // The mutex the inode's lock requests hold while they change its lock members; null when no
  // request can reach the inode.
  virtual std::shared_mutex* LockStateMutexOf(FileInode& inode) {
    (void)inode;
    return nullptr;
  }
  // References the inode of entry for restoring its lock members: the normal way, then with
  // tryDisposal among the files unlinked while open. DontExist when the file is gone. A
  // reference taken is given back with ReleaseLockInode.
  virtual OrvuErr RefLockInode(EntryInfo& entry, bool tryDisposal, std::shared_ptr<FileInode>& inode) = 0;
  virtual void ReleaseLockInode(EntryInfo& entry, std::shared_ptr<FileInode>& inode) = 0;
};
