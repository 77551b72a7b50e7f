// The entry locks that mirrored request classes take in their Lock hooks, for the classes whose
// choice depends on more than one id: which keys, in which mode and order. Each function returns
// the filled lock set (holders it leaves empty lock nothing); the caller move-assigns it into the
// request's locks_.
#pragma once

#include <string>
#include <tuple>

#include "common/net/message/EntryInfo.h"
#include "mds/session/EntryLockStore.h"

namespace mirror_locks {

// The namespace as the lock choices need it: the entry that a name has in a directory.
class DentryLookup {
 public:
  virtual ~DentryLookup() = default;
  // False when the directory or the name does not exist.
  virtual bool LookupName(const std::string& parent_id, const std::string& name, std::string* entry_id,
                          DirEntryType* type) = 0;
};

// Attribute, extended-attribute, refresh and project-id changes of one entry: a directory's
// DirIDLock exclusive (no file lock), any other entry's FileIDLock (no directory lock).
std::tuple<FileIDLock, DirIDLock> EntryLocks(EntryLockStore& store, const EntryInfo& entry);

// Lookup with intents. With the create intent the parent's DirIDLock exclusive, else with the
// open intent shared; with neither nothing at all. Then the (parent, name) lock and one FileIDLock:
// with the open intent the entry the name has when it is not a directory, else the carried id.
std::tuple<DirIDLock, ParentNameLock, FileIDLock> LookupIntentLocks(EntryLockStore& store, bool create, bool open,
                                                                    const std::string& parent_id,
                                                                    const std::string& name,
                                                                    const std::string& carried_entry_id,
                                                                    DentryLookup& lookup);

// Directory removal: nothing when the parent does not exist (parent_found false). Otherwise the
// DirIDLocks of parent and, when the name is found, directory, both exclusive, the smaller id
// first (one lock when equal), then the (parent, name) lock; the hash-directory holder stays
// empty. The removal reads the name again under these locks.
std::tuple<HashDirLock, DirIDLock, DirIDLock, ParentNameLock> RmDirLocks(EntryLockStore& store,
                                                                         const std::string& parent_id,
                                                                         bool parent_found,
                                                                         const std::string& name,
                                                                         DentryLookup& lookup);

}  // namespace mirror_locks
