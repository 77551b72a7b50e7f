/*
 * Decides which entry locks a rename or an arriving insert holds, and takes them in one fixed
 * order so that requests over the same entries do not wait for each other in a circle. Take
 * repeats the source lookup and LockDirs until the entry holds still, then reads the target and
 * runs LockNames and LockFiles, reaching the stores only through its LockEnv. TakeInsertLocks
 * serves the receiving side on its own, with timed locks and a failure flag instead of restarts.
 */
#include "mds/net/handlers/rename/RenameLockTk.h"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "common/net/message/NetMessage.h"
#include "common/toolkit/AuditLog.h"
#include "common/toolkit/Log.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/StoreApp.h"

namespace rename_locks {
namespace {

// Goes by the enum's numeric value, so renumbering DirEntryType would change which entries get
// file locks.
bool IsFileType(DirEntryType type) {
  const auto t = static_cast<uint32_t>(type);
  return t >= 2 && t <= 7;
}

// A file whose inode lives in its dentry, whose inode a rename changes here.
bool IsInlinedFile(const EntryInfo& e) { return IsFileType(e.entry_type) && e.IsInlined(); }

// A target whose link count the rename changes: an inlined file's, and a renamed-open name's,
// whose keeper's count falls once it is renamed over (another request of that inode here, an
// unlink of its other name, must not lower the same count beside it).
bool IsCountedTarget(const EntryInfo& e) { return IsFileType(e.entry_type); }

// The directory locks of one pass, ascending by id (std::string orders byte-wise); the member
// inserted first covers an id named twice.
bool LockDirs(const RenameNames& names, const EntryInfo& moved, LockEnv& env, RenameLocks& set) {
  std::map<std::string, DirIDLock*> dirs;
  dirs.emplace(names.from_id, &set.from_dir_lock);
  dirs.emplace(names.to_id, &set.to_dir_lock);
  if (moved.entry_type == DirEntryType::kDirectory) dirs.emplace(moved.entry_id, &set.moved_dir_lock);
  // Moving directory "c" from "b" to "a" fills to_dir_lock first, then from_dir_lock, then
  // moved_dir_lock. Within one directory to_dir_lock stays empty.
  for (auto& [id, holder] : dirs) *holder = env.LockDir(id);
  // Still the same entry under the locks?
  const EntryInfo again = env.LookupSource(names.old_name);
  // The type counts too, since it decided whether moved_dir_lock was needed. A name missing both
  // times compares equal, so Take still succeeds. On false the locks stay in set for Take to
  // release.
  return again.entry_id == moved.entry_id && again.entry_type == moved.entry_type;
}

void LockNames(const RenameNames& names, LockEnv& env, RenameLocks& set) {
  const std::pair<const std::string&, const std::string&> from{names.from_id, names.old_name};
  const std::pair<const std::string&, const std::string&> to{names.to_id, names.new_name};
  // Pairs compare by directory id, then by name: ("a", "z") is locked before ("b", "c").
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
  if (!IsInlinedFile(moved)) {
    if (IsCountedTarget(target)) set.to_file_lock = env.LockFile(target.entry_id);
    return;
  }
  // When both names lead to the same inode, one lock covers both and to_file_lock stays empty; a
  // second request for that id could block on the first.
  if (!IsCountedTarget(target) || target.entry_id == moved.entry_id) {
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
  // Pass 0 is the first try, so 100 restarts allow 101 passes.
  for (unsigned pass = 0; pass <= kMaxRestarts && !stable; ++pass) {
    // Locks kept from a failed pass would break the ascending order once the new lookup names a
    // smaller id.
    ReleaseLockSet(set);
    moved = env.LookupSource(names.old_name);
    env.AfterLookup();
    stable = LockDirs(names, moved, env, set);
  }
  if (!stable) {
    ReleaseLockSet(set);
    return false;
  }
  // Read only now, under the destination's directory lock, so it needs no second check. A remote
  // target stays an empty entry and gets no file lock.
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
  // A failed read looks the same as a missing name to the lock step.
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

InsertLocks TakeInsertLocks(EntryLockStore& store, uint64_t timeout_ms, const EntryInfo& to_dir,
                            const std::string& new_name, const std::function<bool(std::string*)>& moved_id,
                            const NetMessage& msg, bool& acquired) {
  acquired = true;
  // Each lock gets the full timeout_ms, so four waits of 1000 ms can add up to about 4000.
  DirIDTimedLock dir(&store, to_dir.entry_id, true, timeout_ms);
  if (!dir.IsLocked()) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Get dir lock timeout msg={}", EscapeAuditText(msg.ToStr()));
    acquired = false;
    return InsertLocks();
  }
  ParentNameTimedLock name(&store, to_dir.entry_id, new_name, timeout_ms);
  if (!name.IsLocked()) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Get parent name lock timeout msg={}", EscapeAuditText(msg.ToStr()));
    acquired = false;
    return InsertLocks();
  }
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaStore* meta = app ? app->store_meta_store() : nullptr;
  DirRefOut ref = meta ? meta->RefDir(to_dir.entry_id, to_dir.IsMirrored(), true, false) : DirRefOut();
  std::string moved;
  if (!ref.dir || !moved_id(&moved)) {
    return InsertLocks(FileIDTimedLock(), FileIDTimedLock(), std::move(dir), std::move(name));
  }
  // Starts equal to moved, so a free name or a directory under it leads to a single file lock.
  std::string second = moved;
  auto [found, existing] = ref.dir->GetDentry(new_name);
  if (found == OrvuErr::OK && existing && IsFileType(existing->type())) second = existing->eid();

  const std::string& low = moved < second ? moved : second;
  const std::string& high = moved < second ? second : moved;
  FileIDTimedLock low_lock(&store, low, timeout_ms);
  FileIDTimedLock high_lock;
  bool ok = low_lock.IsLocked();
  if (ok && high != low) {
    high_lock = FileIDTimedLock(&store, high, timeout_ms);
    ok = high_lock.IsLocked();
  }
  if (!ok) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Get file id lock timeout msg={}", EscapeAuditText(msg.ToStr()));
    acquired = false;
    return InsertLocks();
  }
  // Locking order and tuple order differ: moved "9" over "4" locks "4" first, yet returns the lock
  // of "9" in front.
  if (moved == low) return InsertLocks(std::move(low_lock), std::move(high_lock), std::move(dir), std::move(name));
  return InsertLocks(std::move(high_lock), std::move(low_lock), std::move(dir), std::move(name));
}

}  // namespace rename_locks
