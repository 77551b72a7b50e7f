// Start-up recovery of the store's multi-step changes: each intent the previous run left
// (kv::StoreIntent) is finished forward from whatever step the kill interrupted, so the tree
// ends in the state after the change. Only the entries and directories the intents name are
// visited.
#include <dirent.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "mds/kv/KillPoint.h"
#include "mds/kv/MetaKV.h"
#include "mds/kv/StoreIntent.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/PersistFS.h"
#include "mds/storage/StoreApp.h"
#include "mds/storage/StoreKillPoints.h"
#include "mds/storage/StoreLog.h"

namespace {

using storelog::Esc;

// More than the requests one server has in flight by far; a larger set is finished over the
// next starts.
constexpr uint64_t kMaxIntents = 100000;

// Recovery runs on the server's threads; without an App (a bare store) there is nothing to finish.
MetaKV* Kv() {
  StoreApp* app = StoreApp::OfCurrentThread();
  return app != nullptr ? app->meta_kv() : nullptr;
}

uint32_t LocalOwner(bool mirrored) {
  StoreApp* app = StoreApp::OfCurrentThread();
  return app != nullptr ? app->LocalOwnerId(mirrored) : 0;
}

bool Ino(const std::string& path, ino_t* ino) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  *ino = st.st_ino;
  return true;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A record that an unlink left for eid (for the collector, for the last close, or in a bin): its
// inode is that record's to end.
bool HasRemovalRecord(MetaKV& kv, const std::string& eid) {
  std::string value;
  recycle::RecycleKv binned;
  return kv.Get(kv::kCfDisposal, eid, &value) == OrvuErr::OK ||
         kv.Get(kv::kCfPendingDisposal, eid, &value) == OrvuErr::OK || kv.RecycleExist(eid, binned) == OrvuErr::OK;
}

OrvuErr Tolerant(OrvuErr err) { return err == OrvuErr::DontExist ? OrvuErr::OK : err; }

// The dentries folder of a referenced directory.
std::string DentriesOf(DirInode& dir) {
  std::shared_lock lock(dir.lock());
  return dir.dentry_cache().dentries_path();
}

// The dentries folder and the id of a referenced directory, read together.
std::pair<std::string, std::string> DentriesAndIdOf(DirInode& dir) {
  std::shared_lock lock(dir.lock());
  return {dir.dentry_cache().dentries_path(), dir.disk_inode().eid};
}

// Whether the record under the intent's name names the intent's entry.
bool NameHolds(const std::string& dentries, const kv::StoreIntent& in) {
  Dentry probe(DirEntryType::kInvalid, in.name, std::string(), 0);
  return probe.LoadFromDentryName(dentries, in.name) == OrvuErr::OK && probe.eid() == in.eid;
}

// Whether the name file of `name` is the entry's own: a hard link of its entry-id twin, or a
// record that names the entry.
bool NameIsEntrys(const std::string& dentries, const kv::StoreIntent& in) {
  const std::string namePath = dentries + "/" + in.name;
  ino_t nameIno = 0;
  if (!Ino(namePath, &nameIno)) return false;
  ino_t twinIno = 0;
  if (Ino(PersistFS::CalcDentryEidPath(dentries, in.eid), &twinIno)) return nameIno == twinIno;
  return NameHolds(dentries, in);
}

// The old file of a rename over its name, once the rename is done.
OrvuErr FinishOverwrite(MetaStore& store, const kv::StoreIntent& in) {
  DirRefOut ref = store.RefDir(in.peid, in.mirrored, false, false);
  if (!ref.dir) return ref.err == OrvuErr::DontExist ? OrvuErr::OK : ref.err;
  const std::string dentries = DentriesOf(*ref.dir);
  // Still the old file's name: the rename did not happen.
  if (NameIsEntrys(dentries, in)) return OrvuErr::OK;
  const bool separate = (in.flags & kv::StoreIntent::kSeparate) != 0;
  const std::string twin = PersistFS::CalcDentryEidPath(dentries, in.eid);
  if ((in.flags & kv::StoreIntent::kRelink) != 0 && !Exists(dentries + "/" + in.name) && Exists(twin)) {
    // An insert killed between the old name's removal and the new one's: the old file gets its
    // name back; the mover keeps its source (its intent, or its move record, finds no new name).
    Dentry back(DirEntryType::kRegularFile, in.name, in.eid, LocalOwner(in.mirrored));
    const OrvuErr linked = ref.dir->RelinkSubFile(back, std::string());
    if (linked != OrvuErr::OK) return linked;
    STORE_LOG("RecoverIntents", kLogInfo, "Linked back replaced name={} dir={} eid={}", Esc(in.name), Esc(in.peid),
              Esc(in.eid));
    return store.RecountAfterStep(*ref.dir);
  }
  if (!Exists(separate ? PersistFS::CalcInodePath(in.eid, in.mirrored) : twin)) return store.RecountAfterStep(*ref.dir);
  EntryInfo entry(LocalOwner(in.mirrored), in.peid, in.eid, in.name, DirEntryType::kRegularFile,
                  (separate ? 0 : EntryInfo::kFlagInlined) | (in.mirrored ? EntryInfo::kFlagMirrored : 0));
  // Run again after a kill, this must not take a second name off the file: the unlink may have
  // lowered the link count already, and a count short of the names lets the data go while a
  // name is left.
  const uint32_t before = in.flags >> kv::StoreIntent::kLinksShift;
  {
    FileRefOut file = store.RefFile(ref.dir, &entry, true, false);
    if (!file.file) return file.err;
    uint32_t nlink = 0;
    {
      std::shared_lock lock(file.file->inode_lock());
      nlink = file.file->disk_inode().stat.nlink;
    }
    if (!separate) {
      // The names of an inlined file share one file with its twin: they say the count.
      struct stat st {};
      if (::lstat(twin.c_str(), &st) != 0) return store.RecountAfterStep(*ref.dir);
      const uint32_t names = static_cast<uint32_t>(st.st_nlink - 1);
      if (names > 0) {
        if (names != nlink) {
          {
            std::unique_lock lock(file.file->inode_lock());
            file.file->disk_inode().stat.nlink = names;
          }
          const OrvuErr saved = file.file->SaveToDisk(&entry, false);
          if (saved != OrvuErr::OK) return saved;
        }
        return store.RecountAfterStep(*ref.dir);
      }
    } else if (before > 1 || (before == 0 && nlink > 1)) {
      // Another name keeps the file: only the link count follows, unless it did already.
      if (before == 0 || nlink == before) {
        const OrvuErr dropped = file.file->AddNrHardlinks(&entry, -1);
        if (dropped != OrvuErr::OK) return dropped;
      }
      return store.RecountAfterStep(*ref.dir);
    }
    MetaKV* kv = Kv();
    std::string v;
    if (kv != nullptr && kv->Get(kv::kCfDisposal, in.eid, &v) != OrvuErr::OK) {
      const OrvuErr saved = store.DisposalSave(file.file, in.peid, false, 0, 0);
      if (saved != OrvuErr::OK) return saved;
    }
  }
  ref.dir->file_inode_cache().Erase(in.eid, false);
  OrvuErr err = Tolerant(PersistFS::UnlinkDentryEid(dentries, in.eid, in.mirrored));
  if (err == OrvuErr::OK && separate) err = Tolerant(PersistFS::UnlinkInodeEid(in.eid, in.mirrored));
  if (err != OrvuErr::OK) return err;
  return store.RecountAfterStep(*ref.dir);
}

}  // namespace

// The directories (id, mirrored) that the steps of one recovery touched.
struct MetaStore::RecountSet {
  std::set<std::pair<std::string, bool>> dirs;
};

OrvuErr MetaStore::RecountAfterStep(DirInode& dir) {
  if (recounts_ == nullptr) return dir.RefreshDentNr();
  std::shared_lock lock(dir.lock());
  recounts_->dirs.emplace(dir.disk_inode().eid, dir.IsMirrored());
  return OrvuErr::OK;
}

size_t MetaStore::RecoverIntents() {
  MetaKV* kv = Kv();
  if (kv == nullptr) return 0;
  LocalKV::KeyValueList intents;
  const OrvuErr listed = kv::ListStoreIntents(*kv, kMaxIntents, intents);
  if (listed != OrvuErr::OK) {
    STORE_LOG("RecoverIntents", kLogErr, "Failed to read the store intents err={}", OrvuErrToStr(listed));
    return 0;
  }
  // Every step is done first, each directory it touched noted; then each such directory counts
  // its names once, and only then do the intents of the finished changes go: a kill before that
  // leaves them all for the next start, which finishes the same steps again (each is
  // idempotent). A recount per intent made start-up grow with the directory's size times the
  // intents.
  struct Done {
    kv::StoreIntent in;
    std::set<std::pair<std::string, bool>> dirs;
  };
  std::vector<Done> done;
  RecountSet all;
  for (const auto& [key, value] : intents) {
    kv::StoreIntent in;
    std::string what;
    bool ok = kv::StoreIntent::Decode(value, in, &what);
    if (ok && in.Key() != key) {
      ok = false;
      what = "key";
    }
    if (ok && (PersistFS::CheckId(in.peid) != OrvuErr::OK || PersistFS::CheckId(in.eid) != OrvuErr::OK ||
               PersistFS::CheckName(in.name) != OrvuErr::OK ||
               (in.op == kv::StoreIntent::Op::kMove &&
                (PersistFS::CheckId(in.to_peid) != OrvuErr::OK || PersistFS::CheckName(in.to_name) != OrvuErr::OK)))) {
      ok = false;
      what = "path component";
    }
    if (!ok) {
      // Left for an operator: nothing it names can be trusted as a path.
      STORE_LOG("RecoverIntents", kLogErr, "Damaged store intent key={} failed={}", Esc(key), what);
      continue;
    }
    RecountSet touched;
    recounts_ = &touched;
    OrvuErr err = OrvuErr::OK;
    bool keep = false;
    switch (in.op) {
      case kv::StoreIntent::Op::kUnlinkFile: err = FinishUnlink(in); break;
      case kv::StoreIntent::Op::kCreate: err = FinishCreate(in); break;
      case kv::StoreIntent::Op::kMkDir: err = FinishMkDir(in); break;
      case kv::StoreIntent::Op::kLinkCount: err = FinishLinkCount(in); break;
      case kv::StoreIntent::Op::kMove: err = FinishMove(in); break;
      case kv::StoreIntent::Op::kLinkAdd: err = FinishLinkAdd(in); break;
      case kv::StoreIntent::Op::kLinkFar: err = FinishLinkFar(in, &keep); break;
      case kv::StoreIntent::Op::kRofNameGone: err = FinishRofNameGone(in); break;
      case kv::StoreIntent::Op::kPeerRemove: err = FinishPeerRemove(in); break;
      case kv::StoreIntent::Op::kMkDirFar: err = FinishMkDirFar(in, &keep); break;
      case kv::StoreIntent::Op::kRestore: err = FinishRestore(in, &keep); break;
      default: err = OrvuErr::InvalidArgument; break;
    }
    recounts_ = nullptr;
    // A step that failed part-way may still have changed names: its directories count again too.
    all.dirs.insert(touched.dirs.begin(), touched.dirs.end());
    if (err == OrvuErr::OK && keep) {
      STORE_LOG("RecoverIntents", kLogInfo, "{} left for its server dir={} name={} eid={} mds={}",
                in.op == kv::StoreIntent::Op::kMkDirFar ? "Unnamed dir inode"
                : in.op == kv::StoreIntent::Op::kRestore ? "Restore"
                                                          : "Far link",
                Esc(in.peid),
                Esc(in.name), Esc(in.eid), in.to_owner);
      continue;
    }
    if (err != OrvuErr::OK) {
      STORE_LOG("RecoverIntents", kLogErr, "Failed to finish store intent key={} err={}", Esc(key), OrvuErrToStr(err));
      continue;
    }
    done.push_back(Done{std::move(in), std::move(touched.dirs)});
  }
  std::map<std::pair<std::string, bool>, OrvuErr> counted;
  for (const auto& dir : all.dirs) {
    DirRefOut ref = RefDir(dir.first, dir.second, false, false);
    OrvuErr err = OrvuErr::OK;
    if (ref.dir) {
      err = ref.dir->RefreshDentNr();
    } else if (ref.err != OrvuErr::DontExist) {
      err = ref.err == OrvuErr::OK ? OrvuErr::InternalError : ref.err;
    }
    counted.emplace(dir, err);
  }
  size_t finished = 0;
  for (const Done& d : done) {
    OrvuErr err = OrvuErr::OK;
    for (const auto& dir : d.dirs) {
      if (err == OrvuErr::OK) err = counted[dir];
    }
    if (err != OrvuErr::OK) {
      // Kept: the next start finishes it again and recounts.
      STORE_LOG("RecoverIntents", kLogErr, "Failed to finish store intent key={} err={}", Esc(d.in.Key()),
                OrvuErrToStr(err));
      continue;
    }
    (void)kv::DeleteStoreIntent(*kv, d.in);
    ++finished;
    STORE_LOG("RecoverIntents", kLogInfo, "Finished store intent op={} peid={} name={} eid={}",
              static_cast<uint32_t>(d.in.op), Esc(d.in.peid), Esc(d.in.name), Esc(d.in.eid));
  }
  if (!intents.empty()) {
    STORE_LOG("RecoverIntents", kLogInfo,
              "Store intents of the previous run found={} finished={} directories_recounted={}", intents.size(),
              finished, all.dirs.size());
  }
  return intents.size();
}

OrvuErr MetaStore::FinishUnlink(const kv::StoreIntent& in) {
  if ((in.flags & kv::StoreIntent::kOverwrite) != 0) return FinishOverwrite(*this, in);
  DirRefOut ref = RefDir(in.peid, in.mirrored, false, false);
  MetaKV* kv = Kv();
  if (ref.dir) {
    const std::string dentries = DentriesOf(*ref.dir);
    // The steps in the unlink's own order, each skipped where it is done already.
    if (NameIsEntrys(dentries, in)) {
      const OrvuErr err = PersistFS::UnlinkDentryName(dentries, in.name, in.mirrored);
      if (err != OrvuErr::OK) return err;
    }
    const std::string twin = PersistFS::CalcDentryEidPath(dentries, in.eid);
    if ((in.flags & kv::StoreIntent::kKeepInode) != 0 && Exists(twin)) {
      const OrvuErr err = PersistFS::RenameBusyDentryEid(dentries, in.eid, in.mirrored);
      if (err != OrvuErr::OK) return err;
    }
    if ((in.flags & kv::StoreIntent::kRemoveInode) != 0) {
      const OrvuErr err = Tolerant(PersistFS::UnlinkDentryEid(dentries, in.eid, in.mirrored));
      if (err != OrvuErr::OK) return err;
    }
    const OrvuErr counted = RecountAfterStep(*ref.dir);
    if (counted != OrvuErr::OK) return counted;
  } else if (ref.err != OrvuErr::DontExist) {
    return ref.err == OrvuErr::OK ? OrvuErr::InternalError : ref.err;
  }
  if ((in.flags & kv::StoreIntent::kRemoveInode) != 0) {
    const OrvuErr err = Tolerant(PersistFS::UnlinkInodeEid(in.eid, in.mirrored));
    if (err != OrvuErr::OK) return err;
  }
  if ((in.flags & kv::StoreIntent::kPending) != 0 && kv != nullptr) {
    // Nothing holds the file open after a restart.
    const OrvuErr err = Tolerant(kv->DisposalMovePendingToDisposalSwitchByKey(in.eid));
    if (err != OrvuErr::OK) return err;
  }
  return OrvuErr::OK;
}

OrvuErr MetaStore::RestoreNamed(const kv::StoreIntent& in, uint64_t del_time, bool* named) {
  *named = false;
  DirRefOut ref = RefDir(in.peid, in.mirrored, false, false);
  if (!ref.dir) return Tolerant(ref.err);
  const std::string dentries = DentriesOf(*ref.dir);
  kv::StoreIntent extended = in;
  extended.name = in.name + "." + std::to_string(del_time);
  *named = NameIsEntrys(dentries, in) ||
           (PersistFS::CheckName(extended.name) == OrvuErr::OK && NameIsEntrys(dentries, extended));
  return OrvuErr::OK;
}

// A restore whose name is back here loses its bin copy (the inode file, then the records); one
// whose name never came leaves the file in the bin. One for another server waits for a repeated
// restore.
OrvuErr MetaStore::FinishRestore(const kv::StoreIntent& in, bool* keep) {
  MetaKV* kv = Kv();
  if (kv == nullptr) return OrvuErr::InternalError;
  recycle::RecycleKv rec;
  const OrvuErr found = kv->RecycleExist(in.eid, rec);
  if (found != OrvuErr::OK) return Tolerant(found);  // the restore ended, or the bin let it go
  if (in.to_owner != LocalOwner(in.mirrored)) {
    *keep = true;
    return OrvuErr::OK;
  }
  bool named = false;
  OrvuErr err = RestoreNamed(in, rec.del_time, &named);
  if (err != OrvuErr::OK || !named) return err;
  err = Tolerant(PersistFS::UnlinkInodeEid(in.eid, (in.flags & kv::StoreIntent::kInodeMirrored) != 0));
  if (err != OrvuErr::OK) return err;
  return kv->RemoveRecycleKv(in.eid);
}

OrvuErr MetaStore::FinishCreate(const kv::StoreIntent& in) {
  DirRefOut ref = RefDir(in.peid, in.mirrored, false, false);
  if (!ref.dir) return ref.err == OrvuErr::DontExist ? OrvuErr::OK : ref.err;
  const std::string dentries = DentriesOf(*ref.dir);
  if ((in.flags & kv::StoreIntent::kRofName) != 0) {
    // A rof name holds its record by itself: the temporary file goes, named or not.
    const OrvuErr err = Tolerant(PersistFS::UnlinkFile(PersistFS::CalcRofTempPath(dentries, in.eid)));
    if (err != OrvuErr::OK) return err;
    return RecountAfterStep(*ref.dir);
  }
  // A name that came keeps the file; an entry-id file that no name links is removed, and a
  // directory's always (its name holds the record by itself).
  const std::string twin = PersistFS::CalcDentryEidPath(dentries, in.eid);
  const bool named = NameIsEntrys(dentries, in);
  struct stat st {};
  const bool stray = (in.flags & kv::StoreIntent::kDirName) != 0
                         ? Exists(twin)
                         : !named && ::lstat(twin.c_str(), &st) == 0 && st.st_nlink == 1;
  if (stray) {
    const OrvuErr err = Tolerant(PersistFS::UnlinkDentryEid(dentries, in.eid, in.mirrored));
    if (err != OrvuErr::OK) return err;
  }
  return RecountAfterStep(*ref.dir);
}

OrvuErr MetaStore::FinishMkDir(const kv::StoreIntent& in) {
  DirRefOut ref = RefMkDirParent(in);
  if (!ref.dir && ref.err != OrvuErr::DontExist) return ref.err;
  bool named = false;
  if (ref.dir) named = NameHolds(DentriesOf(*ref.dir), in);
  if (!named) {
    // No name reaches the new directory: nothing can have entered it.
    OrvuErr err = Tolerant(PersistFS::UnlinkInodeEid(in.eid, in.mirrored));
    if (err != OrvuErr::OK) return err;
    // A kill before the inode file was linked into place left its temporary file.
    err = Tolerant(PersistFS::RemoveUnmadeInode(in.eid, in.mirrored));
    if (err != OrvuErr::OK) return err;
    err = Tolerant(PersistFS::RemoveDentryDirs(in.eid, in.mirrored));
    if (err != OrvuErr::OK) return err;
  }
  return ref.dir ? RecountAfterStep(*ref.dir) : OrvuErr::OK;
}

DirRefOut MetaStore::RefMkDirParent(const kv::StoreIntent& in) {
  DirRefOut ref = RefDir(in.peid, in.mirrored, false, false);
  // The intent's flag is the new directory's: a plain one may have a mirrored parent.
  if (!ref.dir && ref.err == OrvuErr::DontExist && !in.mirrored) ref = RefDir(in.peid, true, false, false);
  return ref;
}

OrvuErr MetaStore::SettleMkDir(const kv::StoreIntent& in) {
  DirRefOut ref = RefMkDirParent(in);
  if (!ref.dir && ref.err != OrvuErr::DontExist) return ref.err;
  MetaKV* kv = Kv();
  if (!(ref.dir && NameHolds(DentriesOf(*ref.dir), in))) {
    // While serving, the inode may be cached: it goes through the cache, with its count in the
    // project; what a cut creation left goes below.
    uint64_t project = 0;
    const OrvuErr removed = RemoveDir(in.eid, in.mirrored, project);
    if (removed != OrvuErr::OK && removed != OrvuErr::DontExist) return removed;
    if (removed == OrvuErr::OK && project != 0 && kv != nullptr) {
      (void)kv->SubProjectQuotaUsed(project, 'd', CallContext{"SettleMkDir", in.eid});
    }
    STORE_LOG("SettleMkDir", kLogInfo, "Removed a directory inode its name never reached dir={} name={} eid={} err={}",
              Esc(in.peid), Esc(in.name), Esc(in.eid), OrvuErrToStr(removed));
  }
  const OrvuErr err = FinishMkDir(in);
  if (err != OrvuErr::OK) return err;
  return kv != nullptr ? kv::DeleteStoreIntent(*kv, in) : OrvuErr::OK;
}

OrvuErr MetaStore::FarDirNamed(const kv::StoreIntent& in, bool* named, std::shared_ptr<DirInode>* parent) {
  *named = false;
  DirRefOut ref = RefDir(in.peid, in.mirrored, false, false);
  if (!ref.dir) return ref.err == OrvuErr::DontExist ? OrvuErr::OK : ref.err;
  Dentry probe(DirEntryType::kInvalid, in.name, std::string(), 0);
  const OrvuErr loaded = probe.LoadFromDentryName(DentriesOf(*ref.dir), in.name);
  if (loaded != OrvuErr::OK && loaded != OrvuErr::DontExist) return loaded;
  *named = loaded == OrvuErr::OK && probe.eid() == in.eid;
  if (parent != nullptr) *parent = std::move(ref.dir);
  return OrvuErr::OK;
}

OrvuErr MetaStore::FinishMkDirFar(const kv::StoreIntent& in, bool* keep) {
  *keep = false;
  bool named = false;
  std::shared_ptr<DirInode> parent;
  const OrvuErr read = FarDirNamed(in, &named, &parent);
  if (read != OrvuErr::OK) return read;
  // The name came: the directory is whole (its name held still until the intent went).
  if (named) return RecountAfterStep(*parent);
  // No name reaches the inode, if its owner made it: the resolver takes it back there.
  if ((in.flags & kv::StoreIntent::kCounted) == 0) {
    MetaKV* kv = Kv();
    kv::StoreIntent counted = in;
    counted.flags |= kv::StoreIntent::kCounted;
    const OrvuErr put = kv != nullptr ? kv::PutStoreIntent(*kv, counted, true) : OrvuErr::InternalError;
    if (put != OrvuErr::OK) return put;
  }
  *keep = true;
  return parent ? RecountAfterStep(*parent) : OrvuErr::OK;
}

namespace {

// "damaged/<id>-<ns>": each set-aside gets its own stem.
std::string DamagedStem(const std::string& id) {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return std::string(PersistFS::kDamagedArea) + "/" + id + "-" +
         std::to_string(static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec);
}

OrvuErr MakeDamagedArea() {
  if (::mkdir(PersistFS::kDamagedArea, PersistFS::kDirMode) == 0 || errno == EEXIST) return OrvuErr::OK;
  const int merr = errno;
  STORE_LOG("SetAsideDamaged", kLogErr, "Failed to make {} err={}", PersistFS::kDamagedArea, merr);
  return merr == ENOSPC ? OrvuErr::NoSpaceLeft : OrvuErr::IoError;
}

// The names of a dentries folder, its entry-id folder left out.
std::vector<std::string> DamagedListNames(const std::string& dentries) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dentries.c_str());
  if (d == nullptr) return names;
  while (struct dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != ".." && n != PersistFS::kEidDirName) names.push_back(n);
  }
  ::closedir(d);
  return names;
}

// What a directory set aside whole held.
struct DamagedTree {
  uint64_t dirs = 0;
  uint64_t files = 0;
  uint64_t disposals = 0;  // files whose chunks went to the collector
  uint64_t unknown = 0;    // names whose record could not tell what they are or hold
  uint64_t kept = 0;       // names of entries stored elsewhere (another server, the link area)
};

// The disposal record of a file set aside with a damaged or unreachable name, under the entry
// id its twin carries (the record's own may be the damaged part). A record that fails part-way
// still names the chunks when the decoder got past the stripe targets. False when nothing names
// them: the set-aside then says so in its own line.
OrvuErr SaveSetAsideDisposal(MetaStore& store, const std::string& dentries, const std::string& name,
                             const std::string& twin, const std::string& peid, bool* saved) {
  *saved = false;
  Dentry probe(DirEntryType::kInvalid, name, std::string(), 0);
  const OrvuErr loaded = probe.LoadFromDentryName(dentries, name);
  const std::string eid = twin.substr(twin.rfind('/') + 1);
  if (PersistFS::CheckId(eid) != OrvuErr::OK) return OrvuErr::OK;
  const DiskFileInode& read = probe.inode();
  const bool whole = loaded == OrvuErr::OK && probe.IsInlined();
  const bool targets = read.pattern && !read.pattern->ImmutableStripeOsds().empty();
  if (!whole && !(loaded != OrvuErr::OK && targets)) return OrvuErr::OK;
  DiskFileInode inode = read;
  inode.eid = eid;
  auto file = std::make_shared<FileInode>(eid, &inode, probe.type(), probe.feature_flags());
  const OrvuErr err = store.DisposalSave(file, peid, false, 0, 0);
  if (err != OrvuErr::OK) return err;
  *saved = true;
  STORE_LOG("SetAsideDamaged", kLogWarn, "Saved disposal of damaged record path={} eid={}{}",
            Esc(dentries + "/" + name), Esc(eid), whole ? "" : " (targets of a part-read record)");
  return OrvuErr::OK;
}

// Sets the directory dir_id aside whole: every file below it gets its disposal record first (so
// its chunks stay collectable), then each directory's inode file and dentries folder move into
// one folder of the damaged area, the deepest first, so a kill part-way leaves the rest reachable
// from the top for the next removal. Directories stored on another server and names that cannot
// be read stay as they are and are counted. `to` receives the folder.
OrvuErr SetAsideDirTree(MetaStore& store, const std::string& dir_id, bool mirrored, DamagedTree& n,
                        std::string& to) {
  std::vector<std::string> order{dir_id};  // directories in the order found, the top first
  std::set<std::string> seen{dir_id};
  for (size_t at = 0; at < order.size(); ++at) {
    const std::string id = order[at];
    const std::string dentries = PersistFS::CalcDirDentriesPath(id, mirrored);
    for (const std::string& name : DamagedListNames(dentries)) {
      const std::string namePath = dentries + "/" + name;
      const std::string twin = PersistFS::FindTwin(dentries, namePath);
      if (!twin.empty()) {
        ++n.files;
        bool saved = false;
        const OrvuErr err = SaveSetAsideDisposal(store, dentries, name, twin, id, &saved);
        if (err != OrvuErr::OK) return err;
        if (saved) {
          ++n.disposals;
        } else {
          ++n.unknown;
          STORE_LOG("SetAsideDamaged", kLogErr, "Set aside record path={} without disposal: its chunks are unknown",
                    Esc(namePath));
        }
        continue;
      }
      Dentry probe(DirEntryType::kInvalid, name, std::string(), 0);
      const OrvuErr loaded = probe.LoadFromDentryName(dentries, name);
      if (loaded != OrvuErr::OK || PersistFS::CheckId(probe.eid()) != OrvuErr::OK) {
        ++n.unknown;
        continue;
      }
      if (probe.type() != DirEntryType::kDirectory) {
        ++n.kept;  // a file whose inode lives in the link area keeps it there
        continue;
      }
      const std::string sub = probe.eid();
      struct stat st {};
      if (::lstat(PersistFS::CalcInodePath(sub, mirrored).c_str(), &st) != 0 &&
          ::lstat(PersistFS::CalcDirDentriesPath(sub, mirrored).c_str(), &st) != 0) {
        ++n.kept;  // stored on another server
        continue;
      }
      if (seen.insert(sub).second) order.push_back(sub);
    }
  }
  kv::KillPoint(storekill::kDamagedDisposalsSaved);
  OrvuErr err = MakeDamagedArea();
  if (err != OrvuErr::OK) return err;
  // One folder per directory id: a set-aside cut short by a kill goes on into the same folder.
  to = std::string(PersistFS::kDamagedArea) + "/" + dir_id + ".tree";
  if (::mkdir(to.c_str(), PersistFS::kDirMode) != 0 && errno != EEXIST) {
    const int merr = errno;
    STORE_LOG("SetAsideDamaged", kLogErr, "Failed to make {} err={}", Esc(to), merr);
    return merr == ENOSPC ? OrvuErr::NoSpaceLeft : OrvuErr::IoError;
  }
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const std::pair<std::string, std::string> moves[] = {
        {PersistFS::CalcInodePath(*it, mirrored), to + "/" + *it + ".inode"},
        {PersistFS::CalcDirDentriesPath(*it, mirrored), to + "/" + *it + ".dentries"}};
    for (const auto& [from, into] : moves) {
      if (::rename(from.c_str(), into.c_str()) == 0 || errno == ENOENT) continue;
      const int rerr = errno;
      STORE_LOG("SetAsideDamaged", kLogErr, "Failed to move damaged record path={} err={}", Esc(from), rerr);
      return rerr == ENOSPC ? OrvuErr::NoSpaceLeft : OrvuErr::IoError;
    }
    ++n.dirs;
    // A copy held in memory would still serve the directory, and its next change would write
    // into the folder that is gone.
    store.dir_inodes().Forget(*it);
    kv::KillPoint(storekill::kDamagedDirMoved);
  }
  return OrvuErr::OK;
}

// The inode file of an empty directory moves into the damaged area, its (empty) dentries
// folder goes; a directory that holds names is set aside whole. `path` names what refers to it
// in the log line.
OrvuErr SetAsideDirInode(MetaStore& store, const std::string& dir_id, bool mirrored, const std::string& path) {
  const std::string dentries = PersistFS::CalcDirDentriesPath(dir_id, mirrored);
  if (MetaStore::DentriesHoldNames(dentries)) {
    DamagedTree n;
    std::string to;
    const OrvuErr err = SetAsideDirTree(store, dir_id, mirrored, n, to);
    if (err != OrvuErr::OK) return err;
    STORE_LOG("SetAsideDamaged", kLogWarn,
              "Set aside damaged directory path={} eid={} to={} dirs={} files={} disposals={} unknown={} kept={}",
              Esc(path), Esc(dir_id), Esc(to), n.dirs, n.files, n.disposals, n.unknown, n.kept);
    return OrvuErr::OK;
  }
  OrvuErr err = MakeDamagedArea();
  if (err != OrvuErr::OK) return err;
  const std::string inode = PersistFS::CalcInodePath(dir_id, mirrored);
  const std::string to = DamagedStem(dir_id) + ".inode";
  if (::rename(inode.c_str(), to.c_str()) != 0) {
    const int rerr = errno;
    if (rerr != ENOENT) {
      STORE_LOG("SetAsideDamaged", kLogErr, "Failed to move damaged record path={} err={}", Esc(inode), rerr);
      return rerr == ENOSPC ? OrvuErr::NoSpaceLeft : OrvuErr::IoError;
    }
  } else {
    STORE_LOG("SetAsideDamaged", kLogWarn, "Moved damaged record path={} to={}", Esc(inode), Esc(to));
  }
  store.dir_inodes().Forget(dir_id);
  (void)::rmdir((dentries + "/" + PersistFS::kEidDirName).c_str());
  if (::rmdir(dentries.c_str()) != 0 && errno != ENOENT) {
    const int rerr = errno;
    STORE_LOG("SetAsideDamaged", kLogWarn, "Failed to remove dir={} err={}", Esc(dentries), rerr);
  }
  return OrvuErr::OK;
}

// The directories a damaged name of parent may have named: those whose inode names parent as
// theirs and that no readable name of parent names. Each inode file of the area is read once.
// `damaged` receives how many names of parent without twin cannot be read.
std::vector<std::string> UnnamedChildDirs(const std::string& parent, const std::string& dentries, bool mirrored,
                                          size_t* damaged) {
  std::set<std::string> named;
  *damaged = 0;
  for (const std::string& name : DamagedListNames(dentries)) {
    if (!PersistFS::FindTwin(dentries, dentries + "/" + name).empty()) continue;
    Dentry probe(DirEntryType::kInvalid, name, std::string(), 0);
    if (probe.LoadFromDentryName(dentries, name) == OrvuErr::OK) {
      named.insert(probe.eid());
      // A name of a directory of this server that is not there: its id may be the damaged part.
      const uint32_t local = LocalOwner(mirrored);
      if (probe.type() == DirEntryType::kDirectory && (local == 0 || probe.owner() == local) &&
          PersistFS::CheckId(probe.eid()) == OrvuErr::OK && !Exists(PersistFS::CalcInodePath(probe.eid(), mirrored)) &&
          !Exists(PersistFS::CalcDirDentriesPath(probe.eid(), mirrored))) {
        ++*damaged;
      }
    } else {
      ++*damaged;
    }
  }
  std::vector<std::string> out;
  const std::string area = mirrored ? PersistFS::kMirroredInodesArea : PersistFS::kInodesArea;
  for (const std::string& high : DamagedListNames(area)) {
    for (const std::string& low : DamagedListNames(area + "/" + high)) {
      for (const std::string& id : DamagedListNames(area + "/" + high + "/" + low)) {
        if (named.count(id) != 0 || PersistFS::CheckId(id) != OrvuErr::OK ||
            PersistFS::CalcInodePath(id, mirrored) != area + "/" + high + "/" + low + "/" + id) {
          continue;
        }
        DirInode probe(id, mirrored);
        if (probe.LoadFromDisk() == OrvuErr::OK && probe.disk_inode().peid == parent) out.push_back(id);
      }
    }
  }
  return out;
}

}  // namespace

bool MetaStore::DentriesHoldNames(const std::string& dentries) {
  DIR* d = ::opendir(dentries.c_str());
  if (d == nullptr) return errno != ENOENT;
  bool holds = false;
  while (struct dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    if (n == PersistFS::kEidDirName) {
      holds = DentriesHoldNames(dentries + "/" + n);
      if (holds) break;
      continue;
    }
    holds = true;
    break;
  }
  ::closedir(d);
  return holds;
}

OrvuErr MetaStore::SetAsideUnnamedDirs(DirInode& dir, const std::string& name) {
  OrvuErr err = PersistFS::CheckName(name);
  if (err != OrvuErr::OK) return err;
  const auto [dentries, dirId] = DentriesAndIdOf(dir);
  const std::string namePath = dentries + "/" + name;
  const bool mirrored = dentries.rfind(std::string(PersistFS::kMirroredDentriesArea) + "/", 0) == 0;
  size_t damaged = 0;
  const std::vector<std::string> unnamed = UnnamedChildDirs(dirId, dentries, mirrored, &damaged);
  if (unnamed.size() > damaged) {
    // More directories without a name than damaged names: some belong to a change under way,
    // and which one this name had cannot be told.
    STORE_LOG("SetAsideDamaged", kLogWarn,
              "Kept damaged record path={}: {} directories of parent={} have no name, {} names are damaged",
              Esc(namePath), unnamed.size(), Esc(dirId), damaged);
    return OrvuErr::NotEmpty;
  }
  // Reachable only through the parent's damaged names, which cannot be told apart: they go aside
  // together with the first of those names removed.
  for (const std::string& id : unnamed) {
    err = SetAsideDirInode(*this, id, mirrored, namePath);
    if (err != OrvuErr::OK) return err;
  }
  if (unnamed.empty()) {
    STORE_LOG("SetAsideDamaged", kLogWarn, "Set aside damaged record path={}: no unnamed directory of parent={} is left",
              Esc(namePath), Esc(dirId));
  }
  return OrvuErr::OK;
}

OrvuErr MetaStore::SetAsideDamaged(DirInode& dir, const std::string& name) {
  OrvuErr err = PersistFS::CheckName(name);
  if (err != OrvuErr::OK) return err;
  const auto [dentries, dirId] = DentriesAndIdOf(dir);
  const std::string namePath = dentries + "/" + name;
  const std::string twin = PersistFS::FindTwin(dentries, namePath);
  if (twin.empty()) {
    // No entry-id twin: the name of a directory (or of a renamed-open file). The name goes; the
    // subtree of a directory goes aside whole with it, never left without a name. Whether the
    // removal came as an unlink or an rmdir says nothing: a client that cannot read the name's
    // kind may send either.
    Dentry probe(DirEntryType::kInvalid, name, std::string(), 0);
    (void)probe.LoadFromDentryName(dentries, name);
    const std::string eid = probe.eid();
    if (eid.empty() || PersistFS::CheckId(eid) != OrvuErr::OK) {
      struct stat st {};
      if (::lstat(namePath.c_str(), &st) != 0) return OrvuErr::DontExist;
      err = SetAsideUnnamedDirs(dir, name);
      if (err != OrvuErr::OK) return err;
    }
    for (bool mirrored : {false, true}) {
      if (PersistFS::CheckId(eid) != OrvuErr::OK) break;
      struct stat st {};
      if (::lstat(PersistFS::CalcInodePath(eid, mirrored).c_str(), &st) != 0 &&
          ::lstat(PersistFS::CalcDirDentriesPath(eid, mirrored).c_str(), &st) != 0) {
        continue;
      }
      // Only the directory this one is the parent of: a readable inode must say so.
      DirInode named(eid, mirrored);
      if (named.LoadFromDisk() == OrvuErr::OK && named.disk_inode().peid != dirId) {
        STORE_LOG("SetAsideDamaged", kLogWarn, "Kept damaged record path={}: it names eid={} of parent={}",
                  Esc(namePath), Esc(eid), Esc(named.disk_inode().peid));
        return OrvuErr::NotEmpty;
      }
      err = SetAsideDirInode(*this, eid, mirrored, namePath);
      if (err != OrvuErr::OK) return err;
    }
  }
  err = MakeDamagedArea();
  if (err != OrvuErr::OK) return err;
  if (!twin.empty()) {
    bool saved = false;
    err = SaveSetAsideDisposal(*this, dentries, name, twin, dirId, &saved);
    if (err != OrvuErr::OK) return err;
    if (!saved) {
      // Kept in the damaged area for an operator: nothing left tells the collector its chunks.
      STORE_LOG("SetAsideDamaged", kLogErr, "Set aside record path={} without disposal: its chunks are unknown",
                Esc(namePath));
    }
  }
  const std::string base = DamagedStem(dirId);
  if (::rename(namePath.c_str(), (base + ".name").c_str()) != 0) {
    const int rerr = errno;
    STORE_LOG("SetAsideDamaged", kLogErr, "Failed to move damaged record path={} err={}", Esc(namePath), rerr);
    return rerr == ENOENT ? OrvuErr::DontExist : OrvuErr::IoError;
  }
  STORE_LOG("SetAsideDamaged", kLogWarn, "Moved damaged record path={} to={}.name", Esc(namePath), Esc(base));
  if (!twin.empty()) {
    if (::rename(twin.c_str(), (base + ".eid").c_str()) == 0) {
      STORE_LOG("SetAsideDamaged", kLogWarn, "Moved damaged record path={} to={}.eid", Esc(twin), Esc(base));
    } else {
      STORE_LOG("SetAsideDamaged", kLogErr, "Failed to move damaged record path={} err={}", Esc(twin), errno);
    }
  }
  // The damaged record's kind is unknown: the directory counts its names again.
  return dir.RefreshDentNr();
}

bool MetaStore::NameMissesItsTwin(DirInode& dir, const std::string& name, const std::string& eid, bool trust_known) {
  if (PersistFS::CheckName(name) != OrvuErr::OK) return false;
  std::string dentries;
  {
    std::shared_lock lock(dir.lock());
    dentries = dir.dentry_cache().dentries_path();
  }
  const uint64_t key = TwinChecks::KeyOf(dentries, name, eid);
  if (trust_known && twin_checks_.Known(key)) return false;
  const std::string namePath = dentries + "/" + name;
  struct stat ns {};
  if (::lstat(namePath.c_str(), &ns) != 0 || ns.st_nlink < 2) return false;
  struct stat es {};
  const bool own = PersistFS::CheckId(eid) == OrvuErr::OK &&
                   ::lstat(PersistFS::CalcDentryEidPath(dentries, eid).c_str(), &es) == 0 &&
                   es.st_ino == ns.st_ino && es.st_dev == ns.st_dev;
  if (own) twin_checks_.Remember(key);
  if (!own) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Refused damaged record path={} eid={} failed=eid size={}",
             Esc(namePath), Esc(eid), static_cast<uint64_t>(ns.st_size));
  }
  return !own;
}

OrvuErr MetaStore::SetAsideDamagedDir(const std::string& dir_id, bool mirrored) {
  OrvuErr err = PersistFS::CheckId(dir_id);
  if (err != OrvuErr::OK) return err;
  return SetAsideDirInode(*this, dir_id, mirrored, PersistFS::CalcInodePath(dir_id, mirrored));
}

OrvuErr MetaStore::FinishLinkCount(const kv::StoreIntent& in) {
  DirRefOut ref = RefDir(in.peid, in.mirrored, false, false);
  if (!ref.dir) return ref.err == OrvuErr::DontExist ? OrvuErr::OK : ref.err;
  const std::string dentries = DentriesOf(*ref.dir);
  // The names and the twin are one file: its link count less the twin is the names' count.
  struct stat st {};
  const std::string twin = PersistFS::CalcDentryEidPath(dentries, in.eid);
  if (::lstat(twin.c_str(), &st) == 0 && st.st_nlink >= 2) {
    EntryInfo entry(LocalOwner(in.mirrored), in.peid, in.eid, in.name, DirEntryType::kRegularFile,
                    EntryInfo::kFlagInlined | (in.mirrored ? EntryInfo::kFlagMirrored : 0));
    FileRefOut file = RefFile(ref.dir, &entry, true, false);
    if (file.file) {
      const uint32_t names = static_cast<uint32_t>(st.st_nlink - 1);
      bool changed = false;
      {
        std::unique_lock lock(file.file->inode_lock());
        uint32_t& nlink = file.file->disk_inode().stat.nlink;
        changed = nlink != names;
        nlink = names;
      }
      if (changed) {
        const OrvuErr saved = file.file->SaveToDisk(&entry, false);
        if (saved != OrvuErr::OK) return saved;
      }
    }
  }
  return RecountAfterStep(*ref.dir);
}

OrvuErr MetaStore::FinishMove(const kv::StoreIntent& in) {
  DirRefOut to = RefDir(in.to_peid, in.mirrored, false, false);
  if (!to.dir && to.err != OrvuErr::DontExist) return to.err;
  bool arrived = false;
  bool inlinedThere = false;
  if (to.dir) {
    std::string dentries;
    {
      std::shared_lock lock(to.dir->lock());
      dentries = to.dir->dentry_cache().dentries_path();
    }
    kv::StoreIntent target = in;
    target.name = in.to_name;
    arrived = NameIsEntrys(dentries, target);
    inlinedThere = arrived && Exists(PersistFS::CalcDentryEidPath(dentries, in.eid));
  }
  DirRefOut from = RefDir(in.peid, in.mirrored, false, false);
  if (!from.dir && from.err != OrvuErr::DontExist) return from.err;
  if (from.dir && arrived) {
    // The move is done: the source's name and twin go, and the inode file of a source kept
    // separate, whose record the target holds inlined now.
    std::string dentries;
    {
      std::shared_lock lock(from.dir->lock());
      dentries = from.dir->dentry_cache().dentries_path();
    }
    from.dir->file_inode_cache().Erase(in.eid, false);
    if (NameIsEntrys(dentries, in)) {
      const OrvuErr err = PersistFS::UnlinkDentryName(dentries, in.name, in.mirrored);
      if (err != OrvuErr::OK) return err;
    }
    OrvuErr err = Tolerant(PersistFS::UnlinkDentryEid(dentries, in.eid, in.mirrored));
    if (err == OrvuErr::OK && inlinedThere) err = Tolerant(PersistFS::UnlinkInodeEid(in.eid, in.mirrored));
    if (err != OrvuErr::OK) return err;
  }
  // A target name that did not come leaves the source as it was; the target's own creation
  // intent removes an entry-id file without a name.
  if (from.dir) {
    const OrvuErr counted = RecountAfterStep(*from.dir);
    if (counted != OrvuErr::OK) return counted;
  }
  return to.dir ? RecountAfterStep(*to.dir) : OrvuErr::OK;
}

OrvuErr MetaStore::FinishLinkAdd(const kv::StoreIntent& in) {
  const OrvuErr moved = FinishRofTransfer(in.eid, in.mirrored);
  if (moved != OrvuErr::OK) return moved;
  DirRefOut ref = RefDir(in.peid, in.mirrored, false, false);
  if (!ref.dir) return ref.err == OrvuErr::DontExist ? OrvuErr::OK : ref.err;
  if (NameHolds(DentriesOf(*ref.dir), in)) {
    // The new name is there: the count rises once, unless it did before the kill.
    const uint32_t before = in.flags >> kv::StoreIntent::kLinksShift;
    EntryInfo entry(LocalOwner(in.mirrored), in.peid, in.eid, in.name, DirEntryType::kRegularFile,
                    in.mirrored ? EntryInfo::kFlagMirrored : 0);
    FileRefOut file = RefFile(&entry, true, false, true, false, true);
    if (!file.file) return file.err;
    uint32_t nlink = 0;
    {
      std::shared_lock lock(file.file->inode_lock());
      nlink = file.file->disk_inode().stat.nlink;
    }
    if (nlink == before) {
      const OrvuErr raised = file.file->AddNrHardlinks(&entry, 1);
      if (raised != OrvuErr::OK) return raised;
    }
  }
  return RecountAfterStep(*ref.dir);
}

OrvuErr MetaStore::FinishLinkFar(const kv::StoreIntent& in, bool* keep) {
  *keep = false;
  if ((in.flags & kv::StoreIntent::kCounted) != 0) {
    *keep = true;
    return OrvuErr::OK;
  }
  MetaKV* kv = Kv();
  const OrvuErr moved = FinishRofTransfer(in.eid, in.mirrored);
  if (moved != OrvuErr::OK) return moved;
  EntryInfo entry(LocalOwner(in.mirrored), in.peid, in.eid, in.name, DirEntryType::kRegularFile,
                  in.mirrored ? EntryInfo::kFlagMirrored : 0);
  FileRefOut file = RefFile(&entry, false, false, true, false, true);
  // No inode, or one never moved to the rof area: the insert was never sent.
  if (!file.file) return file.err == OrvuErr::DontExist ? OrvuErr::OK : file.err;
  uint32_t nlink = 0;
  bool rof = false;
  {
    std::shared_lock lock(file.file->inode_lock());
    nlink = file.file->disk_inode().stat.nlink;
    rof = file.file->is_rof();
  }
  // The link's request held the file's lock until the kill: nothing else changed the count.
  if (!rof || nlink == in.flags >> kv::StoreIntent::kLinksShift) return OrvuErr::OK;
  kv::StoreIntent counted = in;
  counted.flags |= kv::StoreIntent::kCounted;
  const OrvuErr put = kv != nullptr ? kv::PutStoreIntent(*kv, counted, true) : OrvuErr::InternalError;
  if (put != OrvuErr::OK) return put;
  *keep = true;
  return OrvuErr::OK;
}

OrvuErr MetaStore::RelinkRofName(std::shared_ptr<DirInode>& dir, const kv::StoreIntent& in) {
  EntryInfo entry(LocalOwner(in.mirrored), in.peid, in.eid, in.name, DirEntryType::kRegularFile,
                  in.mirrored ? EntryInfo::kFlagMirrored : 0);
  FileRefOut file = RefFile(&entry, true, false, true, false, true);
  if (!file.file) return file.err;
  // The name as a hard link makes it (HardlinkMsgEx::CreateDentry): the inode's record as a
  // dentry, written in the rof name's own order.
  std::vector<char> record(FileInode::kInodeBufLen);
  auto [encoded, len] = file.file->EncodeSelf(record.data(), static_cast<unsigned>(record.size()), false, true);
  if (encoded != OrvuErr::OK) return encoded;
  RenameFromRemoteContext insert;
  insert.src_entry = &entry;
  insert.dir = dir;
  insert.name = in.name;
  insert.buf = record.data();
  insert.buf_len = len;
  insert.no_replace = true;
  return RenameOpenFileFromRemote(insert);
}

OrvuErr MetaStore::FinishRofNameGone(const kv::StoreIntent& in) {
  DirRefOut ref = RefDir(in.peid, in.mirrored, false, false);
  if (!ref.dir && ref.err != OrvuErr::DontExist) return ref.err;
  if (ref.dir) {
    const std::string dentries = DentriesOf(*ref.dir);
    if (NameHolds(dentries, in)) {
      return RecountAfterStep(*ref.dir);  // the name stayed: nothing fell
    }
    if ((in.flags & kv::StoreIntent::kRelink) != 0 && !Exists(dentries + "/" + in.name)) {
      // An insert killed between the old name's removal and the new one's: the rof inode gets
      // its name back; the mover keeps its source (its intent, or its move record, finds no
      // new name).
      const OrvuErr back = RelinkRofName(ref.dir, in);
      if (back == OrvuErr::OK) {
        STORE_LOG("RecoverIntents", kLogInfo, "Linked back replaced rof name={} dir={} eid={}", Esc(in.name),
                  Esc(in.peid), Esc(in.eid));
        return RecountAfterStep(*ref.dir);
      }
      if (back != OrvuErr::DontExist) return back;
    }
  }
  EntryInfo entry(LocalOwner(in.mirrored), in.peid, in.eid, in.name, DirEntryType::kRegularFile,
                  in.mirrored ? EntryInfo::kFlagMirrored : 0);
  // Gone from the rof area into the inode tree: the removal of the last name had moved it there,
  // on its way to the bin or to its last close (RefFile finds it there too).
  if (!Exists(PersistFS::CalcRofInodePath(in.eid)) && Exists(PersistFS::CalcInodePath(in.eid, in.mirrored))) {
    if (!ref.dir) {
      const OrvuErr back = ReturnFarFall(in);
      if (back == OrvuErr::OK) return OrvuErr::OK;
      if (back != OrvuErr::DontExist) return back;
    }
    const OrvuErr left = DisposeLeftInode(in);
    if (left != OrvuErr::OK) return left;
    return ref.dir ? RecountAfterStep(*ref.dir) : OrvuErr::OK;
  }
  FileRefOut file = RefFile(&entry, true, false, true, false, true);
  if (!file.file && file.err != OrvuErr::DontExist) return file.err;
  if (file.file) {
    uint32_t nlink = 0;
    {
      std::shared_lock lock(file.file->inode_lock());
      nlink = file.file->disk_inode().stat.nlink;
    }
    // The unlink's request held the file's lock until the kill: a count still at its value
    // then lacks the fall.
    if (nlink == in.flags >> kv::StoreIntent::kLinksShift) {
      // A far name's fall, asked by the server of its directory, which keeps its record until
      // answered and asks again with the recycle bin its unlink named: the fall's trace goes, so
      // that the repeat lowers the count (into that bin) instead of finding it done. Lowered
      // here, a last name's file would go to the collector from the bin it was unlinked into.
      MetaKV* kv = Kv();
      const std::string fell = kv::FarFellKey(in.eid, in.peid, in.name);
      std::string token;
      if (!ref.dir && kv != nullptr && kv->Get(kv::kCfDefault, fell, &token) == OrvuErr::OK) {
        std::vector<LocalKV::BatchItem> items;
        items.emplace_back(kv::kCfDefault, fell, std::string(), LocalKV::kDelete);
        const OrvuErr dropped = kv->WriteBatch(items, true);
        if (dropped != OrvuErr::OK) return dropped;
        STORE_LOG("RecoverIntents", kLogInfo, "Left a far name's fall to its repeat name={} dir={} eid={}",
                  Esc(in.name), Esc(in.peid), Esc(in.eid));
        return OrvuErr::OK;
      }
      const OrvuErr lowered = UnlinkRofFileInode(&entry, 0, std::string(), 0, nullptr);
      if (lowered != OrvuErr::OK && lowered != OrvuErr::DontExist) return lowered;
    }
  }
  return ref.dir ? RecountAfterStep(*ref.dir) : OrvuErr::OK;
}

OrvuErr MetaStore::FinishPeerRemove(const kv::StoreIntent& in) {
  DirRefOut ref = RefDir(in.peid, in.mirrored, false, false);
  if (!ref.dir) return ref.err == OrvuErr::DontExist ? OrvuErr::OK : ref.err;
  const std::string dentries = DentriesOf(*ref.dir);
  // The removal's own order: the name, then the twin no name links any more.
  if (NameHolds(dentries, in)) {
    const OrvuErr err = Tolerant(PersistFS::UnlinkDentryName(dentries, in.name, in.mirrored));
    if (err != OrvuErr::OK) return err;
  }
  if ((in.flags & kv::StoreIntent::kWithTwin) != 0) {
    const std::string twin = PersistFS::CalcDentryEidPath(dentries, in.eid);
    struct stat st {};
    const bool found = ::lstat(twin.c_str(), &st) == 0;
    if (found && st.st_nlink == 1) {
      ref.dir->file_inode_cache().Erase(in.eid, false);
      const OrvuErr err = Tolerant(PersistFS::UnlinkDentryEid(dentries, in.eid, in.mirrored));
      if (err != OrvuErr::OK) return err;
    }
    // Other names keep the file: its link count follows them.
    if (found && st.st_nlink > 1) return FinishLinkCount(in);
    if (!found && (in.flags & kv::StoreIntent::kBusyTwin) != 0) {
      const OrvuErr err = DropBusyTwin(in);
      if (err != OrvuErr::OK) return err;
    }
  }
  return RecountAfterStep(*ref.dir);
}

OrvuErr MetaStore::ReturnFarFall(const kv::StoreIntent& in) {
  MetaKV* kv = Kv();
  if (kv == nullptr) return OrvuErr::DontExist;
  // A far name's fall into a bin, killed after the inode left the rof area and before the bin
  // record: only the far server's repeat knows the bin. The inode goes back with its count (it
  // falls after the record) and the fall's trace goes, so that the repeat carries the fall out.
  const std::string fell = kv::FarFellKey(in.eid, in.peid, in.name);
  std::string token;
  if (kv->Get(kv::kCfDefault, fell, &token) != OrvuErr::OK || HasRemovalRecord(*kv, in.eid)) {
    return OrvuErr::DontExist;
  }
  {
    EntryInfo info(0, in.peid, in.eid, "", DirEntryType::kInvalid, in.mirrored ? EntryInfo::kFlagMirrored : 0);
    FileRefOut left = RefFile(&info, false, true, false, false, false);
    if (!left.file) return left.err == OrvuErr::DontExist ? OrvuErr::DontExist : left.err;
    uint32_t nlink = 0;
    {
      std::shared_lock lock(left.file->inode_lock());
      nlink = left.file->disk_inode().stat.nlink;
    }
    if (nlink == 0 || nlink != in.flags >> kv::StoreIntent::kLinksShift) return OrvuErr::DontExist;
  }
  // The object read above is gone with its reference; the next one is read where the record lies.
  const OrvuErr moved = PersistFS::ReturnInodeToRof(in.eid, in.mirrored);
  if (moved != OrvuErr::OK) return moved;
  std::vector<LocalKV::BatchItem> items;
  items.emplace_back(kv::kCfDefault, fell, std::string(), LocalKV::kDelete);
  const OrvuErr dropped = kv->WriteBatch(items, true);
  if (dropped != OrvuErr::OK) return dropped;
  STORE_LOG("RecoverIntents", kLogInfo, "Returned a far name's fall into a bin to its repeat name={} dir={} eid={}",
            Esc(in.name), Esc(in.peid), Esc(in.eid));
  return OrvuErr::OK;
}

OrvuErr MetaStore::DisposeLeftInode(const kv::StoreIntent& in) {
  MetaKV* kv = Kv();
  if (kv == nullptr) return OrvuErr::OK;
  EntryInfo info(0, in.peid, in.eid, "", DirEntryType::kInvalid, in.mirrored ? EntryInfo::kFlagMirrored : 0);
  FileRefOut left = RefFile(&info, false, true, false, false, false);
  if (!left.file) return left.err == OrvuErr::DontExist ? OrvuErr::OK : left.err;
  uint32_t nlink = 0;
  {
    std::shared_lock lock(left.file->inode_lock());
    nlink = left.file->disk_inode().stat.nlink;
  }
  // Only the last name's removal moves a rof inode there, and its request held the file until the
  // kill: a count other than the one it began with (or none) is not that removal's.
  if (nlink != 0 && nlink != in.flags >> kv::StoreIntent::kLinksShift) {
    STORE_LOG("RecoverIntents", kLogWarn, "Kept inode eid={} of a removed rof name: its count is {}", Esc(in.eid),
              nlink);
    return OrvuErr::OK;
  }
  // The removal's fall of the count (a record of the removal, pending or in the bin, may be there
  // already: the kill came after it), then the record an open file's removal leaves: a handle
  // the saved sessions reopen ends it at its last close, else the start-up settling that follows
  // sends it on to the collector (disposal::SettlePending).
  if (nlink != 0) {
    const OrvuErr lowered = left.file->AddNrHardlinks(&info, -static_cast<int>(nlink));
    if (lowered != OrvuErr::OK) return lowered;
  }
  if (HasRemovalRecord(*kv, in.eid)) return OrvuErr::OK;
  const OrvuErr saved = DisposalSave(left.file, in.peid, true, 0, 0);
  if (saved == OrvuErr::OK) {
    STORE_LOG("RecoverIntents", kLogWarn,
              "Gave the collector the inode of a removed rof name eid={}: the kill came before its bin record",
              Esc(in.eid));
  }
  return saved;
}

OrvuErr MetaStore::DropBusyTwin(const kv::StoreIntent& in) {
  const std::string inode = PersistFS::CalcInodePath(in.eid, in.mirrored);
  if (!Exists(inode)) return OrvuErr::OK;
  // An inode area file with a record is another removal's (the entry unlinked here since):
  // the collector or the bin ends it.
  MetaKV* kv = Kv();
  if (kv == nullptr || HasRemovalRecord(*kv, in.eid)) return OrvuErr::OK;
  STORE_LOG("RecoverIntents", kLogInfo,
            "Removed the inode of an open file whose last name a peer removed eid={}", Esc(in.eid));
  return Tolerant(PersistFS::UnlinkInodeEid(in.eid, in.mirrored));
}
