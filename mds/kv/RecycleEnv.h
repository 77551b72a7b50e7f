// What the recycle-bin expiry needs of the server beyond kv::MirrorEnv: the bin settings, the
// file side of the metadata store, the entry locks, the mirror secondary and the wall clock.
// The application implements it; every hook but the clock and the entry locks is pure, so a hook
// the App lacks does not build. Calls come from the "recycle" worker and from
// request workers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/toolkit/OrvuErr.h"

class EntryInfo;
class EntryLockStore;

namespace recycle {
struct Recycle;
}

namespace kv {

// One referenced file inode; destroying it drops the reference.
class RecycleFile {
 public:
  virtual ~RecycleFile() = default;
  // FileInode::SetExclusiveTid: takes (the caller's id) or releases (0) the exclusive
  // ownership; false while another thread owns the file.
  virtual bool SetExclusiveTid(unsigned long tid) = 0;
  // The parent entry id kept in the inode.
  virtual std::string GetOrigPeid() = 0;
  virtual uint64_t project_id() = 0;
  // The uid of the file's stat data.
  virtual uint32_t owner_uid() = 0;
  // Whether the inode is still unlinked: marked pending-unlink, or without a link. A restored
  // file found again in its directory is not, and must not be disposed of.
  virtual bool IsUnlinkedInode() = 0;
  // FileInode::UnlinkInodeFile: InUse while the file is open or otherwise busy.
  virtual OrvuErr UnlinkInodeFile(const std::string& eid, bool mirrored) = 0;
  virtual void SetPendingUnlink() = 0;
};

// The part of the metadata store the expiry uses.
class RecycleFileStore {
 public:
  virtual ~RecycleFileStore() = default;
  // MetaStore::RefFile with the flags (false, orphan, true, false, false); `orphan` also looks
  // for a file that no longer has a dentry. Null with *err set when nothing was referenced.
  virtual std::unique_ptr<RecycleFile> RefFile(EntryInfo* entry, bool orphan, OrvuErr* err) = 0;
  // MetaStore::DisposalSave: the file's disposal record, keyed by its entry id, in
  // cf_pending_disposal when pending, else in cf_disposal.
  virtual OrvuErr DisposalSave(RecycleFile& file, const std::string& peid, bool pending, uint32_t defaultBucket,
                               uint32_t backupBucket) = 0;
};

// What the mirror secondary said to a disposal of one entry (request 1206, reply 1207).
struct SecondaryAnswer {
  enum Status {
    kNoGroup,      // the local server is in no mirror group, or its group has no secondary
    kUnreachable,  // the request could not be delivered or no reply came
    kReplied,
  };
  Status status = kNoGroup;
  OrvuErr result = OrvuErr::OK;  // kReplied: the secondary's result; kUnreachable: the send's
};

class RecycleSecondary {
 public:
  virtual ~RecycleSecondary() = default;
  virtual SecondaryAnswer DisposalSlaveRecycle(uint32_t recycleId, const std::string& eid) = 0;
};

class RecycleEnv {
 public:
  virtual ~RecycleEnv() = default;
  // Copies the configuration of bin `id` from the server's configuration store; false for a bin
  // it does not know.
  virtual bool GetRecycleCfg(uint32_t id, recycle::Recycle& out) = 0;
  // Null while the metadata store does not exist; nothing can then be disposed of.
  virtual RecycleFileStore* file_store() = 0;
  // The server's entry locks, the ones the request handlers take: an expiry and a request on the
  // same file exclude each other.
  virtual EntryLockStore& entry_locks() = 0;
  virtual RecycleSecondary* secondary() = 0;
  virtual bool IsRootMirrored() = 0;
  // CLOCK_REALTIME in milliseconds.
  virtual uint64_t NowRealtimeMs();
};

// The environment of a database nobody gave one: no bins, no store, entry locks of its own.
RecycleEnv* DefaultRecycleEnv();

}  // namespace kv
