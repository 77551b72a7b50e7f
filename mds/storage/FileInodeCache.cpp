#include "mds/storage/FileInodeCache.h"

#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <utility>

#include "common/net/message/EntryInfo.h"
#include "mds/kv/MetaKV.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/OneAtATimeHash.h"
#include "mds/storage/PersistFS.h"
#include "mds/storage/StoreApp.h"
#include "mds/storage/StoreLog.h"
#include "mds/storage/StoreSyncPoint.h"

using storelog::Esc;

FileInodeCache::FileInodeCache(uint32_t shardCount)
    : shard_count_(shardCount == 0 ? 1 : shardCount), departures_(std::make_shared<std::atomic<uint64_t>>(0)) {
  shards_.reserve(shard_count_);
  for (uint32_t i = 0; i < shard_count_; ++i) {
    shards_.push_back(std::make_shared<CacheMap>());
    shards_.back()->departures = departures_;
  }
}

uint32_t FileInodeCache::GetHash(const std::string& eid) const { return OneAtATimeHash(eid) % shard_count_; }

std::shared_mutex& FileInodeCache::LockOf(const std::string& eid) { return ShardOf(eid).lock; }

bool FileInodeCache::CheckAndCount(FileInode& inode, FileRefContext& ctx) {
  uint64_t owner = 0;
  {
    std::shared_lock inodeLock(inode.inode_lock());
    owner = inode.exclusive_tid();
  }
  const uint64_t curr = FileInode::CurrentTid();
  if (owner != 0 && owner != curr) {
    STORE_LOG("Get", kLogInfo, "File is exclusive eid={} tid={} curr={}", Esc(ctx.eid), owner, curr);
    ctx.err = OrvuErr::InUse;
    return false;
  }
  const uint64_t used = ctx.count_use ? ++inode.nr_counted_refs() : inode.nr_counted_refs().load();
  ctx.in_use = used > 1;
  return true;
}

void FileInodeCache::CountedRef::operator()(FileInode* /*unused*/) const {
  // The plain reference may be the last one; its deleter then takes the shard lock, which no
  // holder of a counted reference may hold while dropping it (as for plain ones).
  std::shared_ptr<FileInode> plain = std::move(inode);
  if (plain) --plain->nr_counted_refs();
}

std::shared_ptr<FileInode> FileInodeCache::Plain(const std::shared_ptr<FileInode>& ref) {
  if (const CountedRef* counted = std::get_deleter<CountedRef>(ref)) {
    if (counted->inode) return counted->inode;
  }
  return ref;
}

std::shared_ptr<FileInode> FileInodeCache::HandOut(std::shared_ptr<FileInode> plain, const FileRefContext& ctx) {
  if (!ctx.count_use || !plain) return plain;
  FileInode* raw = plain.get();
  // Should the control block fail to allocate, the deleter runs at once and gives the use back.
  return std::shared_ptr<FileInode>(raw, CountedRef{std::move(plain)});
}

namespace {
// How long a Get waits for a clean-up before it loads regardless: one stuck on its disk or
// database must not stall the file's lookups for ever.
constexpr std::chrono::seconds kGoingWait{5};
}  // namespace

template <class Lock>
bool FileInodeCache::WaitForGoingObject(CacheMap& shard, Lock& lock, const std::string& eid) {
  const uint64_t self = FileInode::CurrentTid();
  auto going = [&] {
    auto f = shard.finishing.find(eid);
    // The finishing thread itself may look the file up (its own clean-up); it must not wait.
    return f != shard.finishing.end() && f->second != self;
  };
  if (!going()) return false;
  STORE_SYNC_POINT("FileInodeCache::Get:WaitGoing");
  if (!shard.finished.wait_for(lock, kGoingWait, [&] { return !going(); })) {
    storelog::Assert("going file " + Esc(eid));
  }
  return true;
}

std::shared_ptr<FileInode> FileInodeCache::Get(FileRefContext& ctx) {
  if (ctx.entry != nullptr && (ctx.entry->flags & EntryInfo::kFlagU) != 0) ctx.count_use = false;
  if (ctx.eid.empty()) storelog::Assert("");
  const uint32_t index = GetHash(ctx.eid);
  CacheMap& shard = *shards_[index];

  {
    std::shared_lock lock(shard.lock);
    WaitForGoingObject(shard, lock, ctx.eid);
    auto it = shard.map.find(ctx.eid);
    std::shared_ptr<FileInode> inode = it == shard.map.end() ? nullptr : it->second.lock();
    if (inode) {
      const bool ok = CheckAndCount(*inode, ctx);
      if (ok) {
        STORE_LOG("Get", kLogDbg, "Got file={} from cache={} eid={} ref={} used={}", static_cast<void*>(inode.get()),
                  static_cast<void*>(&shard), Esc(ctx.eid), inode.use_count(), inode->nr_counted_refs().load());
      }
      // The reference goes only after the lock: it may be the last one, and the deleter locks.
      lock.unlock();
      if (!ok) return nullptr;
      return HandOut(std::move(inode), ctx);
    }
    if (!ctx.load) {
      ctx.err = OrvuErr::InternalError;
      return nullptr;
    }
  }

  EntryInfo fromDir;
  EntryInfo* entry = ctx.entry;
  if (entry == nullptr) {
    if (!ctx.dir) {
      storelog::Assert(Esc(ctx.eid));
      ctx.err = OrvuErr::InternalError;
      return nullptr;
    }
    auto [err, info] = ctx.dir->GetEntryInfoByEid(ctx.eid);
    if (err != OrvuErr::OK) {
      ctx.err = err;
      return nullptr;
    }
    fromDir = std::move(info);
    entry = &fromDir;
  }
  if (ctx.name_record != nullptr) {
    if (std::shared_ptr<FileInode> adopted = AdoptNameRecord(index, *entry, ctx)) return adopted;
  }
  auto [loadErr, loaded] = FileInode::CreateFromEi(entry, ctx.dentry_only, ctx.rof);
  ctx.err = loadErr;
  if (loaded == nullptr) return nullptr;
  std::unique_ptr<FileInode> fresh(loaded);

  std::unique_lock lock(shard.lock);
  // The file's previous object may have gone while this one was read: its deleter finishes first,
  // and what was read may describe records it removed, so it is read again after.
  if (WaitForGoingObject(shard, lock, ctx.eid)) {
    lock.unlock();
    fresh.reset();
    auto [againErr, again] = FileInode::CreateFromEi(entry, ctx.dentry_only, ctx.rof);
    ctx.err = againErr;
    if (again == nullptr) return nullptr;
    fresh.reset(again);
    lock.lock();
  }
  if (std::shared_ptr<FileInode> existing = Existing(shard, lock, ctx)) {
    fresh.reset();
    return existing;
  }
  if (!lock.owns_lock()) return nullptr;
  if (fresh->disk_inode().stat.nlink == 0 && (ctx.named || ctx.nameless_home != nullptr)) {
    // Another cache's shard is not looked at under this one's lock.
    lock.unlock();
    if (ctx.nameless_home != nullptr && ctx.nameless_home != this) {
      FileRefContext probe;
      probe.entry = ctx.entry;
      probe.eid = ctx.eid;
      probe.count_use = ctx.count_use;
      if (std::shared_ptr<FileInode> live = ctx.nameless_home->Get(probe)) {
        ctx.err = OrvuErr::OK;
        ctx.in_use = probe.in_use;
        return live;
      }
      if (probe.err == OrvuErr::InUse) {
        ctx.err = OrvuErr::InUse;
        return nullptr;
      }
    }
    if (ctx.named) {
      ctx.err = OrvuErr::DontExist;
      return nullptr;
    }
    lock.lock();
    if (std::shared_ptr<FileInode> existing = Existing(shard, lock, ctx)) {
      fresh.reset();
      return existing;
    }
    if (!lock.owns_lock()) return nullptr;
  }
  return Enter(index, lock, std::move(fresh), ctx, "disk");
}

std::shared_ptr<FileInode> FileInodeCache::Existing(CacheMap& shard, std::unique_lock<std::shared_mutex>& lock,
                                                    FileRefContext& ctx) {
  auto slot = shard.map.find(ctx.eid);
  std::shared_ptr<FileInode> existing = slot != shard.map.end() ? slot->second.lock() : nullptr;
  if (!existing) return nullptr;
  const bool ok = CheckAndCount(*existing, ctx);
  if (ok) {
    STORE_LOG("Get", kLogDbg, "Got file={} from cache={} eid={} ref={} used={} raced=true",
              static_cast<void*>(existing.get()), static_cast<void*>(&shard), Esc(ctx.eid), existing.use_count(),
              existing->nr_counted_refs().load());
  }
  // The reference goes only after the lock: it may be the last one, and the deleter locks.
  lock.unlock();
  if (!ok) return nullptr;
  return HandOut(std::move(existing), ctx);
}

std::shared_ptr<FileInode> FileInodeCache::Enter(uint32_t index, std::unique_lock<std::shared_mutex>& lock,
                                                 std::unique_ptr<FileInode> fresh, FileRefContext& ctx,
                                                 const char* source) {
  CacheMap& shard = *shards_[index];
  std::shared_ptr<FileInode> inode(fresh.release(), Deleter{shards_[index]});
  shard.map[ctx.eid] = inode;
  uint64_t used = 0;
  if (ctx.count_use) used = ++inode->nr_counted_refs();
  ctx.in_use = false;
  STORE_LOG("Get", kLogDbg, "Loaded file={} to cache={} from {} eid={} ref={} used={}", static_cast<void*>(inode.get()),
            static_cast<void*>(&shard), source, Esc(ctx.eid), inode.use_count(), used);
  lock.unlock();
  return HandOut(std::move(inode), ctx);
}

std::shared_ptr<FileInode> FileInodeCache::AdoptNameRecord(uint32_t index, const EntryInfo& entry,
                                                           FileRefContext& ctx) {
  const NameRecord& read = *ctx.name_record;
  const Dentry* dentry = read.dentry.get();
  // The count is this cache's only when read from it (a directory's object may be replaced).
  if (!read.dir || &read.dir->file_inode_cache() != this) return nullptr;
  if (dentry == nullptr || ctx.rof || !entry.IsInlined() || !dentry->IsInlined() || dentry->rof() ||
      dentry->eid() != ctx.eid || dentry->type() == DirEntryType::kDirectory ||
      dentry->type() == DirEntryType::kInvalid) {
    return nullptr;
  }
  // Checked again under the lock below; a count already moved spares the twin's check and the copy.
  if (departures_->load() != read.departures) return nullptr;
  // The twin's read proved the twin is there as well: a name without one is damaged, and the
  // read of the twin tells the caller so.
  if (PersistFS::CheckId(entry.parent_entry_id) != OrvuErr::OK || PersistFS::CheckId(ctx.eid) != OrvuErr::OK) {
    return nullptr;
  }
  const std::string twin = PersistFS::CalcDentryEidPath(
      PersistFS::CalcDirDentriesPath(entry.parent_entry_id, entry.IsMirrored()), ctx.eid);
  struct stat st {};
  if (::lstat(twin.c_str(), &st) != 0) return nullptr;
  std::unique_ptr<FileInode> fresh(FileInode::FromNameRecord(read, entry));
  CacheMap& shard = *shards_[index];
  std::unique_lock lock(shard.lock);
  // Every change of a file's record goes through its object in this cache, and the last holder
  // of an object takes it out of the cache, which raises the departure count. No entry now (not
  // even an expired one, whose deleter has yet to run) and the count the reader took before its
  // read: no object of the file was in memory since, so the record read is the one stored.
  if (shard.finishing.count(ctx.eid) != 0 || shard.map.count(ctx.eid) != 0 || departures_->load() != read.departures) {
    return nullptr;
  }
  return Enter(index, lock, std::move(fresh), ctx, "its name's record");
}

void FileInodeCache::Insert(std::shared_ptr<FileInode> ref, bool locked) {
  // The map must watch the inode's own reference, not a counted one that ends with its operation.
  std::shared_ptr<FileInode> inode = Plain(ref);
  if (!inode) return;
  const uint32_t index = GetHash(inode->eid());
  CacheMap& shard = *shards_[index];
  std::unique_lock<std::shared_mutex> lock;
  if (!locked) lock = std::unique_lock(shard.lock);
  if (Deleter* deleter = std::get_deleter<Deleter>(inode)) {
    deleter->shard = shards_[index];
  } else {
    storelog::Assert(Esc(inode->eid()));
  }
  shard.map.try_emplace(inode->eid(), inode);
}

void FileInodeCache::Erase(const std::string& eid, bool locked) {
  CacheMap& shard = ShardOf(eid);
  std::unique_lock<std::shared_mutex> lock;
  if (!locked) lock = std::unique_lock(shard.lock);
  shard.map.erase(eid);
  ++*shard.departures;
  shard.finished.notify_all();
}

bool FileInodeCache::Contains(const std::string& eid) const {
  const CacheMap& shard = ShardOf(eid);
  std::shared_lock lock(shard.lock);
  return shard.map.count(eid) != 0;
}

unsigned FileInodeCache::GetRefCount(const std::string& eid) const {
  const CacheMap& shard = ShardOf(eid);
  std::shared_lock lock(shard.lock);
  auto it = shard.map.find(eid);
  return it == shard.map.end() ? 0 : static_cast<unsigned>(it->second.use_count());
}

void FileInodeCache::Reset() {
  for (const auto& shard : shards_) {
    std::unique_lock lock(shard->lock);
    shard->map.clear();
    ++*shard->departures;
    shard->finished.notify_all();
  }
}

bool FileInodeCache::HasLiveInodes() const {
  for (const auto& shard : shards_) {
    std::shared_lock lock(shard->lock);
    for (const auto& [eid, weak] : shard->map) {
      if (!weak.expired()) return true;
    }
  }
  return false;
}

void FileInodeCache::Deleter::operator()(FileInode* inode) const {
  if (inode == nullptr) return;
  // Declared before the lock, so the object goes after the lock is released.
  std::unique_ptr<FileInode> owned(inode);
  const std::string eid = inode->eid();
  // The object has no other owner now, so its state is read before the shard lock: a thread
  // that holds an inode lock may look a file up in the same shard.
  bool due = false;
  uint32_t nlink = 0;
  int64_t size = 0;
  uint64_t projectId = 0;
  bool mirrored = false;
  {
    std::shared_lock inodeLock(inode->inode_lock());
    const FileInode::State state = inode->state();
    due = state.pending_unlink && !state.unlinking;
    nlink = inode->disk_inode().stat.nlink;
    size = inode->disk_inode().stat.size;
    projectId = inode->disk_inode().project_id;
    mirrored = (inode->disk_inode().feature_flags & DiskFileInode::kFlagMirrored) != 0;
  }
  std::unique_lock lock(shard->lock);
  auto it = shard->map.find(eid);
  // A live entry is a newer object of the same file (loaded after this one's last reference went
  // and before this deleter ran); a missing one was erased or reset.
  if (it == shard->map.end()) return;
  if (std::shared_ptr<FileInode> newer = it->second.lock()) {
    // The newer object's last holder finishes the unlink: its records stay while it lives.
    if (due) newer->SetPendingUnlink(false);
    lock.unlock();  // newer may be the last reference by now, and its deleter locks
    return;
  }
  shard->map.erase(it);
  ++*shard->departures;
  STORE_LOG("Deleter", kLogDbg, "Erased file={} from cache={}", static_cast<void*>(inode),
            static_cast<void*>(shard.get()));

  StoreApp* app = StoreApp::OfCurrentThread();
  if ((app != nullptr && app->IsAppStopped()) || !due) {
    shard->finished.notify_all();
    return;
  }
  // Until the unlink below is done, a Get of the file waits rather than load what it removes.
  shard->finishing[eid] = FileInode::CurrentTid();
  lock.unlock();
  struct EndFinishing {
    CacheMap& shard;
    const std::string& eid;
    ~EndFinishing() {
      std::unique_lock relock(shard.lock);
      shard.finishing.erase(eid);
      shard.finished.notify_all();
    }
  } end{*shard, eid};
  STORE_SYNC_POINT("FileInodeCache::Deleter:Finishing");

  if (nlink != 0) storelog::Assert(Esc(eid));
  MetaKV* kv = app != nullptr ? app->meta_kv() : nullptr;
  if (kv == nullptr) {
    // Without the database the inode record stays, so the disposal can still be redone.
    storelog::Assert("no database for the disposal of " + Esc(eid));
    return;
  }
  // A file in the recycle bin keeps its inode; its record takes the size it ended with.
  recycle::RecycleKv record;
  if (kv->RecycleExist(eid, record) == OrvuErr::OK) {
    const uint64_t newSize = static_cast<uint64_t>(size < 0 ? 0 : size);
    const int64_t diff = static_cast<int64_t>(newSize) - static_cast<int64_t>(record.file_size);
    record.file_size = newSize;
    record.in_use = false;
    (void)kv->RecyclePrimSave(record, diff);
    return;
  }
  (void)inode->UnlinkInodeFile(eid, mirrored);
  (void)kv->DisposalMovePendingToDisposalSwitchByKey(eid);
  if (projectId != 0) (void)kv->SubProjectQuotaUsed(projectId, 'f', CallContext{"FileInodeCache::Evict.1", eid});
}
