#include "mds/net/handlers/rename/RenameLockTk.h"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "mds/storage/Dentry.h"
#include "mds/storage/DirInode.h"

namespace rename_locks {
namespace {

bool IsFileType(DirEntryType type) {
  const auto t = static_cast<uint32_t>(type);
  return t >= 2 && t <= 7;
}

// A file whose inode lives in its dentry: the only kind whose inode a rename changes here.
bool IsInlinedFile(const EntryInfo& e) { return IsFileType(e.entry_type) && e.IsInlined(); }

// The directory locks of one pass, ascending by id (std::string orders byte-wise); the member
// inserted first covers an id named twice.
bool LockDirs(const RenameNames& names, const EntryInfo& moved, LockEnv& env, RenameLocks& set) {
  std::map<std::string, DirIDLock*> dirs;
  dirs.emplace(names.from_id, &set.from_dir_lock);
  dirs.emplace(names.to_id, &set.to_dir_lock);
  if (moved.entry_type == DirEntryType::kDirectory) dirs.emplace(moved.entry_id, &set.moved_dir_lock);
  for (auto& [id, holder] : dirs) *holder = env.LockDir(id);
  // Still the same entry under the locks?
  const EntryInfo again = env.LookupSource(names.old_name);
  return again.entry_id == moved.entry_id && again.entry_type == moved.entry_type;
}

void LockNames(const RenameNames& names, LockEnv& env, RenameLocks& set) {
  const std::pair<const std::string&, const std::string&> from{names.from_id, names.old_name};
  const std::pair<const std::string&, const std::string&> to{names.to_id, names.new_name};
  if (from == to) {
    set.from_name_lock = env.LockName(names.from_id, names.old_name);
  } else if (from < to) {
    set.from_name_lock = env.LockName(names.from_id, names.old_name);
    set.to_name_lock = env.LockName(names.to_id, names.new_name);
  } else {
    set.to_name_lock = env.LockName(names.to_id, names.new_name);
    set.from_name_lock = env.LockName(names.from_id, names.old_name);
  }
}

void LockFiles(const EntryInfo& moved, const EntryInfo& target, LockEnv& env, RenameLocks& set) {
  if (!IsInlinedFile(moved)) return;
  if (!IsInlinedFile(target) || target.entry_id == moved.entry_id) {
    set.from_file_lock = env.LockFile(moved.entry_id);
  } else if (moved.entry_id < target.entry_id) {
    set.from_file_lock = env.LockFile(moved.entry_id);
    set.to_file_lock = env.LockFile(target.entry_id);
  } else {
    set.to_file_lock = env.LockFile(target.entry_id);
    set.from_file_lock = env.LockFile(moved.entry_id);
  }
}

}  // namespace

bool Take(const RenameNames& names, LockEnv& env, RenameLocks* out) {
  RenameLocks set;
  EntryInfo moved;
  bool stable = false;
  for (unsigned pass = 0; pass <= kMaxRestarts && !stable; ++pass) {
    ReleaseLockSet(set);
    moved = env.LookupSource(names.old_name);
    env.AfterLookup();
    stable = LockDirs(names, moved, env, set);
  }
  if (!stable) {
    ReleaseLockSet(set);
    return false;
  }
  const EntryInfo target = env.TargetLocal() ? env.LookupTarget(names.new_name) : EntryInfo();
  LockNames(names, env, set);
  LockFiles(moved, target, env, set);
  *out = std::move(set);
  return true;
}

StoreLockEnv::StoreLockEnv(EntryLockStore& store, std::shared_ptr<DirInode> from, std::shared_ptr<DirInode> to)
    : store_(store), from_(std::move(from)), to_(std::move(to)) {}

EntryInfo StoreLockEnv::Lookup(DirInode& dir, const std::string& name) {
  auto [err, dentry] = dir.GetDentry(name);
  if (err != OrvuErr::OK || !dentry) return EntryInfo();
  std::string dir_id;
  {
    std::shared_lock lock(dir.lock());
    dir_id = dir.disk_inode().eid;
  }
  return dentry->FetchEi(dir_id);
}

EntryInfo StoreLockEnv::LookupSource(const std::string& name) { return Lookup(*from_, name); }

EntryInfo StoreLockEnv::LookupTarget(const std::string& name) {
  return to_ ? Lookup(*to_, name) : EntryInfo();
}

}  // namespace rename_locks
