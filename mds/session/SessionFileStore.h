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
#include <string>
#include <vector>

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
  // The same when no file is referenced (true); otherwise the store stays as it was, the ids of
  // the referenced files go to outReferencedIds and the answer is false. The holders of those
  // references keep releasing into this store.
  bool RemoveAllFilesUnlessReferenced(std::list<SessionFile*>* outFiles, std::list<uint32_t>* outReferencedIds);

  size_t GetSize();
  // For every file in ascending id order: a copy of its entry, its access flags, its share access.
  void GetCurrentOpenFiles(std::vector<EntryInfo>& entries, std::vector<uint32_t>& accessFlags,
                           std::vector<uint32_t>& shareAccess);

  // For a store just decoded from a by-entry list, before any request can reach it: points
  // every file at the moved entry and re-opens those not renamed away, appending their ids.
  void GetRofInfosAndRelink(const EntryInfo& entry, std::list<uint32_t>& ids);
  // Moves other's files (a store just decoded from a by-entry list) into this one under new
  // ids and re-opens them on this server. With useGivenIds the new ids are newIds[old id] (an
  // old id missing there gets 0, and is recorded so); otherwise they are generated here and
  // recorded in newIds. A file whose new id is taken is freed; one whose re-open fails stays
  // without inode references. other's index still names the moved files afterwards: its owner
  // discards it without freeing them.
  void MergeSessionFilesAndSetNewKey(SessionFileStore* other, const EntryInfo& entry,
                                     std::map<uint32_t, uint32_t>& newIds, bool useGivenIds);
  // Marks the files listed in newIds (old id to new id) as moved with their entry to another
  // metadata server and drops their inode references. Files of another entry, or already
  // renamed, are left unchanged.
  void InvalidateRofSessionFile(const std::string& entryId, uint32_t newOwnerId, const std::string& newParentId,
                                const std::map<uint32_t, uint32_t>& newIds, const std::string& aux);

  // The by-entry list: the files of one entry (renamed ones skipped), sent along with the entry
  // when a rename moves it. Returns the number of files written.
  uint32_t EncodeByEid(Encoder& enc, const std::string& entryId);
  // Reads a by-entry list into this store. The caller checks the decoder's state.
  void DecodeByEid(Decoder& dec, const std::string& entryId);

  // Unlocked: the open-file list of the store, in the newest format.
  static void Encode(const SessionFileStore* store, Encoder& enc);
  // Unlocked: reads an open-file list into an empty store. Files read before an error stay;
  // the caller checks the decoder's state.
  static void Encode(SessionFileStore* store, Decoder& dec);

  // Closes one open of the inode through the metadata store.
  OrvuErr PerformAsyncCleanup(EntryInfo* entry, std::shared_ptr<FileInode> inode, uint32_t accessFlags,
                              uint32_t shareAccess);

  // Unlocked: frees every file and empties the store.
  void RemoveAllFiles();
  // Unlocked: moves other's files into this store under their own ids; a clashing id keeps this
  // store's file and frees the incoming one. other's index still names the moved files; its
  // owner discards it without freeing them.
  void MergeSessionFiles(SessionFileStore* other);
  // Unlocked: re-opens every file that is not renamed away and lacks an inode reference. A
  // file whose re-open fails is freed; the result is false when one failed for a reason other
  // than the file being gone (or, with gone_fails, for any reason).
  bool RelinkFileHandles(bool gone_fails = false);
  // Unlocked: calls fn for every file in ascending id until it answers false.
  template <class F>
  void ForEachFileUnlocked(F fn) const {
    for (const auto& [id, holder] : files_) {
      if (!fn(*holder->getReferencedObject())) return;
    }
  }
  // The same under the store's lock.
  template <class F>
  void ForEachFile(F fn) {
    std::shared_lock guard(lock_);
    ForEachFileUnlocked(fn);
  }
  // Unlocked: the id AddFile would assign next; advances the counter.
  uint32_t GenSessionFileID();

  // Unlocked: the same counter, size and, pairwise in id order, the same keys, af, sa, id,
  // entry and removal mark.
  bool operator==(const SessionFileStore& other) const;

  // Unlocked: the counter of handed-out ids (reading a stored list sets it).
  uint32_t last_sfid() const { return last_sfid_; }
  void set_last_sfid(uint32_t value) { last_sfid_ = value; }

  // For inspection: the reference count of the file with that id, -1 when there is none.
  int64_t GetRefCount(uint32_t id);

 private:
  using FileReferencer = ObjectReferencer<SessionFile*>;

  uint32_t GenSessionFileIDUnlocked();
  bool InsertUnlocked(SessionFile* file, uint32_t id);
  bool RelinkUnlocked(SessionFile* file);

  std::shared_mutex lock_;
  std::map<uint32_t, std::unique_ptr<FileReferencer>> files_;
  uint32_t last_sfid_;
  SessionFileOps* fileOps_;
};
