// Settles one rmdir redo record that the redo-log manager found left over (older than 120 s, or
// written by an earlier run): looks at what the interrupted rmdir left (parent, dentry, the
// directory inode on its owner), finishes it (an inode held here is removed when it is still
// empty) or abandons it, deletes the record and, for a mirrored parent, the secondary's copy. Anything it
// cannot decide leaves the record for a later pass. It holds the exclusive directory-id lock of
// the removed directory, as the rmdir does, so the two never interleave.
//
// Owned by the "redow" queue; the manager and its environment outlive it.
#pragma once

#include <string>

#include "common/threading/Work.h"
#include "common/toolkit/OrvuErr.h"
#include "mds/kv/RedoRmDirEntry.h"

class DirInode;
class EntryInfo;
class MetaKV;
class MetaStore;

namespace cleanup {

class RedoLogMgr;

class RmDirRedoWork : public Work {
 public:
  RmDirRedoWork(MetaKV* metaKv, RedoLogMgr* mgr, RedoRmDirEntry entry)
      : meta_kv_(metaKv), mgr_(mgr), entry_(std::move(entry)) {}

  void Process(char* in, unsigned inLen, char* out, unsigned outLen) override;
  std::string ClassName() const override { return "RmDirRedoWork"; }

  // OK when the inode exists on its owner, DontExist when it does not, else why it is unknown.
  OrvuErr CheckInodeExist(EntryInfo* ei);
  // 1 when nothing more is owed to the secondary, 0 when the request could not be encoded,
  // otherwise the result of marking the pair as needing resync.
  int DeleteFromRemoteRedoLog(bool keepDentry);

  const RedoRmDirEntry& entry() const { return entry_; }

 private:
  void Settle();
  // The directory's inode is held by this server: the rmdir's remaining steps, here.
  void SettleLocal(MetaStore& store, DirInode& parent, const EntryInfo& ei);
  // The local record, then the secondary's copy; false when the local deletion failed.
  bool DeleteRecord(bool keepDentry);

  MetaKV* meta_kv_;
  RedoLogMgr* mgr_;
  RedoRmDirEntry entry_;
};

}  // namespace cleanup
