// The open files of one session, by session-file id (u32, unique within the session; 0 is an
// ordinary id). The store owns its files: a file leaves it by being freed, by being handed to the
// caller (the two-list RemoveAllFiles) or by a merge into another store. Removing a file that a
// request still references only marks it; the release of the last reference then closes its
// inode through the metadata store and frees it.
//
// Operations that take the store's lock may be called from any thread. Those documented as
// "unlocked" may only run while no other thread can reach the store (a store being filled or
// merged before any request can see it). Destroying a store frees its index only, never the
// files: its owner empties it first or has moved its files elsewhere.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <shared_mutex>

#include "common/toolkit/OrvuErr.h"
#include "mds/session/ObjectReferencer.h"
#include "mds/session/SessionFile.h"

class SessionFileOps;

class SessionFileStore {
 public:
  // fileOps closes inodes on the last release of a marked file; it must outlive the store.
  // Without it such a release frees the file without closing anything.
  explicit SessionFileStore(SessionFileOps* fileOps);
  ~SessionFileStore();
  SessionFileStore(const SessionFileStore&) = delete;
  SessionFileStore& operator=(const SessionFileStore&) = delete;

  // Takes ownership and adds the file under the next free id after the last one handed out.
  uint32_t AddFile(SessionFile* file);
  // Takes ownership and adds the file under the given id; false when the id is taken, the file
  // then being freed.
  bool AddFile(SessionFile* file, uint32_t id);
  // Adds the file under its own id with one reference taken; null when the id is taken, and the
  // file then stays the caller's.
  SessionFile* AddAndRefRecoveryFile(SessionFile* file);

  // The file with that id with one more reference, or null.
  SessionFile* RefFile(uint32_t id);
  // Drops a reference taken by RefFile or AddAndRefRecoveryFile. entry, the caller's view of
  // the file's entry, is used only when this release closes the file.
  void ReleaseFile(SessionFile* file, EntryInfo* entry);
  // Frees an unreferenced file (true); marks a referenced one for removal (false). An unknown id
  // gives true. Never closes the inode: the caller closed it, or the last release will.
  bool RemoveFile(uint32_t id);

  // Empties the store: every file, in ascending id order, goes to outFiles (the caller owns them
  // now); the ids of those still referenced also go to outReferencedIds.
  void RemoveAllFiles(std::list<SessionFile*>* outFiles, std::list<uint32_t>* outReferencedIds);

  size_t GetSize();

  // Closes one open of the inode through the metadata store.
  OrvuErr PerformAsyncCleanup(EntryInfo* entry, std::shared_ptr<FileInode> inode, uint32_t accessFlags,
                              uint32_t shareAccess);

  // Unlocked: frees every file and empties the store.
  void RemoveAllFiles();
  // Unlocked: moves other's files into this store under their own ids; a clashing id keeps this
  // store's file and frees the incoming one. other's index still names the moved files; its
  // owner discards it without freeing them.
  void MergeSessionFiles(SessionFileStore* other);
  // Unlocked: the id AddFile would assign next; advances the counter.
  uint32_t GenSessionFileID();

  // Unlocked: the counter of handed-out ids (reading a stored list sets it).
  uint32_t last_sfid() const { return last_sfid_; }
  void set_last_sfid(uint32_t value) { last_sfid_ = value; }

  // For inspection: the reference count of the file with that id, -1 when there is none.
  int64_t GetRefCount(uint32_t id);

 private:
  using FileReferencer = ObjectReferencer<SessionFile*>;

  uint32_t GenSessionFileIDUnlocked();
  bool InsertUnlocked(SessionFile* file, uint32_t id);

  std::shared_mutex lock_;
  std::map<uint32_t, std::unique_ptr<FileReferencer>> files_;
  uint32_t last_sfid_;
  SessionFileOps* fileOps_;
};
