/*
 * Takes the entry locks of a request and asks DentryLookup for the entry behind a name where the
 * ids at hand do not tell it. The sets are filled directories first, then the name, then the file,
 * so that they agree on one order. An open intent reads the name after locking it, while directory
 * removal has to read it before, since the id found decides the order of its locks.
 */
#include "mds/net/MirroredLocks.h"

namespace mirror_locks {

std::tuple<FileIDLock, DirIDLock> EntryLocks(EntryLockStore& store, const EntryInfo& entry) {
  if (entry.entry_type == DirEntryType::kDirectory) return {FileIDLock(), DirIDLock(&store, entry.entry_id, true)};
  return {FileIDLock(&store, entry.entry_id), DirIDLock()};
}

std::tuple<DirIDLock, ParentNameLock, FileIDLock> LookupIntentLocks(EntryLockStore& store, bool create, bool open,
                                                                    const std::string& parent_id,
                                                                    const std::string& name,
                                                                    const std::string& carried_entry_id,
                                                                    DentryLookup& lookup) {
  std::tuple<DirIDLock, ParentNameLock, FileIDLock> set;
  if (!create && !open) return set;
  std::get<0>(set) = DirIDLock(&store, parent_id, create);
  std::get<1>(set) = ParentNameLock(&store, parent_id, name);
  std::string file_id = carried_entry_id;
  if (open) {
    std::string existing;
    DirEntryType type = DirEntryType::kInvalid;
    // A missing name or a directory leaves the carried id in place, so the file lock below is then
    // taken on that id.
    if (lookup.LookupName(parent_id, name, &existing, &type) && type != DirEntryType::kDirectory) file_id = existing;
  }
  std::get<2>(set) = FileIDLock(&store, file_id);
  return set;
}

std::tuple<HashDirLock, DirIDLock, DirIDLock, ParentNameLock> RmDirLocks(EntryLockStore& store,
                                                                         const std::string& parent_id,
                                                                         bool parent_found,
                                                                         const std::string& name,
                                                                         DentryLookup& lookup) {
  std::tuple<HashDirLock, DirIDLock, DirIDLock, ParentNameLock> set;
  if (!parent_found) return set;
  std::string dir_id;
  DirEntryType type = DirEntryType::kInvalid;
  // A missing name locks no empty id: the parent and the name keep a removal out meanwhile.
  if (!lookup.LookupName(parent_id, name, &dir_id, &type) || dir_id.empty()) dir_id = parent_id;
  // With parent "B" and directory "A", "A" is locked before "B"; a removal with the roles reversed
  // does the same, so neither waits for the other in a circle.
  const std::string& first = parent_id < dir_id ? parent_id : dir_id;
  const std::string& second = parent_id < dir_id ? dir_id : parent_id;
  std::get<1>(set) = DirIDLock(&store, first, true);
  // A missing name made both ids the parent's, which is already locked exclusively above.
  if (second != first) std::get<2>(set) = DirIDLock(&store, second, true);
  std::get<3>(set) = ParentNameLock(&store, parent_id, name);
  return set;
}

}  // namespace mirror_locks
