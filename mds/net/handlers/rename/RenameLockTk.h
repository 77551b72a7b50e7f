// The entry locks of one rename: which entries, in which order. Directory locks (exclusive) in
// ascending entry-id order, then the (directory, name) locks in ascending order, then the file
// locks in ascending entry-id order; no entry is locked twice. The moved entry is looked up
// before its directory lock and again under it; when another request replaced it in between,
// everything is released and the step starts over, at most kMaxRestarts times.
//
// LockEnv is what the step reads and takes. StoreLockEnv is the server's: names looked up in
// the metadata store, locks taken in the entry lock store; a test derives from it to record the
// order or to act between the first lookup and the locking. An env belongs to one call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>

#include "common/net/message/EntryInfo.h"
#include "mds/net/LockSets.h"
#include "mds/session/EntryLockStore.h"

class DirInode;
class NetMessage;

namespace rename_locks {

constexpr unsigned kMaxRestarts = 100;

class LockEnv {
 public:
  virtual ~LockEnv() = default;
  // The entry of name in the source directory; entry type kInvalid when there is none.
  virtual EntryInfo LookupSource(const std::string& name) = 0;
  // Whether the destination directory lives on this server.
  virtual bool TargetLocal() = 0;
  // The entry of name in the (local) destination directory; entry type kInvalid when none.
  virtual EntryInfo LookupTarget(const std::string& name) = 0;
  virtual DirIDLock LockDir(const std::string& id) = 0;
  virtual ParentNameLock LockName(const std::string& parent_id, const std::string& name) = 0;
  virtual FileIDLock LockFile(const std::string& id) = 0;
  // Between the first lookup of the moved entry and its directory locks.
  virtual void AfterLookup() {}
};

// The rename as the lock step sees it.
struct RenameNames {
  std::string from_id;
  std::string to_id;
  std::string old_name;
  std::string new_name;
};

// Fills *out (which must be empty); false, with *out empty, when the moved entry changed under
// the lock step kMaxRestarts times in a row.
bool Take(const RenameNames& names, LockEnv& env, RenameLocks* out);

class StoreLockEnv : public LockEnv {
 public:
  // from must be referenced; to is empty when the destination lives elsewhere.
  StoreLockEnv(EntryLockStore& store, std::shared_ptr<DirInode> from, std::shared_ptr<DirInode> to);
  StoreLockEnv(const StoreLockEnv&) = delete;
  StoreLockEnv& operator=(const StoreLockEnv&) = delete;

  EntryInfo LookupSource(const std::string& name) override;
  bool TargetLocal() override { return to_ != nullptr; }
  EntryInfo LookupTarget(const std::string& name) override;
  DirIDLock LockDir(const std::string& id) override { return DirIDLock(&store_, id, true); }
  ParentNameLock LockName(const std::string& parent_id, const std::string& name) override {
    return ParentNameLock(&store_, parent_id, name);
  }
  FileIDLock LockFile(const std::string& id) override { return FileIDLock(&store_, id); }

 private:
  static EntryInfo Lookup(DirInode& dir, const std::string& name);

  EntryLockStore& store_;
  std::shared_ptr<DirInode> from_;
  std::shared_ptr<DirInode> to_;
};

// The timed lock set of a moving insert (a file or a renamed-open dentry arriving from another
// server) on a mirrored primary: the destination directory (exclusive), (directory, new name),
// then the moved and the replaced file in ascending id order, one lock when they are the same.
// The tuple holds the moved file's lock first, then the replaced one's.
using InsertLocks = std::tuple<FileIDTimedLock, FileIDTimedLock, DirIDTimedLock, ParentNameTimedLock>;

// moved_id reads the moved entry's id from the request's record; it is asked only once the
// directory is known here, and false (a missing directory or a record that does not decode)
// leaves the file locks out, so that the insert itself reports the error. acquired is false,
// with nothing held, when a lock could not be had in time; msg names the request in the log.
InsertLocks TakeInsertLocks(EntryLockStore& store, uint64_t timeout_ms, const EntryInfo& to_dir,
                            const std::string& new_name, const std::function<bool(std::string*)>& moved_id,
                            const NetMessage& msg, bool& acquired);

}  // namespace rename_locks
