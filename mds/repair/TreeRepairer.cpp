/*
 * Compares the dentry files on disk with the entries in the database and can add the missing ones.
 * Run takes a directory from the shared queue, ScanDirectory lists it, CheckAndRepair filters the
 * names, and CheckDentry decides on each remaining file. A failure on one directory or file is
 * logged and the loop goes on, so a bad file does not hold up the rest. Stopping depends on two
 * flags, the thread's stop request and drain_on_stop_.
 */
#include "mds/repair/TreeRepairer.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

#include "common/threading/AbstractApp.h"
#include "common/toolkit/ErrnoToOrvuErr.h"
#include "common/toolkit/Log.h"
#include "mds/kv/MetaKV.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/FileInode.h"

TreeRepairer::TreeRepairer(ManyWriteManyReadQueue<TreeDir>* queue, uint8_t index, bool need_repair, MetaKV* db)
    : Thread("treerepairer" + std::to_string(index)),
      queue_(queue),
      index_(index),
      need_repair_(need_repair),
      db_(db) {}

// "replica//a/" becomes "replica/a". The size check keeps a lone "/" from becoming an empty path.
std::string TreeRepairer::NormalisePath(const std::string& path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

void TreeRepairer::TerminateSelf() {
  Thread::TerminateSelf();
  // The stop request is made before the wake, so that a thread woken here finds it.
  queue_->WakeAll();
}

void TreeRepairer::Run() {
  try {
    Thread::RegSignalHandler();
    for (;;) {
      // Without draining, a stop takes effect between two directories, whatever is still queued; a
      // directory already begun is completed.
      if (IsTerminating() && !drain_on_stop()) break;
      TreeDir item;
      if (!queue_->Take(&item, this)) {
        // Take can come back empty-handed while the walker is still busy, so that alone does not
        // end the loop. It ends here only when a stop was requested and nothing is left.
        if (IsTerminating() && queue_->Empty()) break;
        continue;
      }
      if (item.type != TreeDirType::kContent) continue;
      const std::string dir = NormalisePath("replica/" + item.path);
      dirent** list = nullptr;
      int count = 0;
      // A failed scan leaves a null list and a zero count, so there is nothing to free on this
      // path.
      if (ScanDirectory(dir, &list, &count) != OrvuErr::OK) continue;
      CheckAndRepair(dir, list, count);
      // scandir allocates each entry and the array separately, so both need free().
      for (int i = 0; i < count; ++i) free(list[i]);
      free(list);
    }
  } catch (std::exception& e) {
    if (AbstractApp* a = app()) a->HandleModuleException(e);
  }
}

OrvuErr TreeRepairer::ScanDirectory(const std::string& dir_path, dirent*** list, int* count) {
  int n = scandir(dir_path.c_str(), list, nullptr, nullptr);
  if (n < 0) {
    // errno is saved first, since the logging call may change it.
    const int err = errno;
    ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Failed to scan the dir. dir_path={}, sys_err={}", dir_path,
             strerror(err));
    *list = nullptr;
    *count = 0;
    OrvuErr e = ErrnoToOrvuErr(err);
    // An errno that maps to OK is turned into an error; otherwise the caller would go on as if the
    // scan had worked.
    return e == OrvuErr::OK ? OrvuErr::InternalError : e;
  }
  *count = n;
  return OrvuErr::OK;
}

OrvuErr TreeRepairer::CheckAndRepair(const std::string& dir_path, dirent** list, int count) {
  for (int i = 0; i < count; ++i) {
    const char* name = list[i]->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    const std::string full = dir_path + "/" + name;
    struct stat st {};
    if (lstat(full.c_str(), &st) != 0) {
      const int err = errno;
      // A name removed between the scan and this call is normal during a scan and is passed over
      // without a log line.
      if (err != ENOENT) {
        ORVU_LOG(LogTopic::kDatabase, kLogWarn, "Failed to stat file. full_path={}, sys_err={}", full, strerror(err));
      }
      continue;
    }
    // The by-id subdirectory "#fSiDs#" among them.
    if (S_ISDIR(st.st_mode)) continue;
    OrvuErr err = CheckDentry(full);
    if (err != OrvuErr::OK) {
      ORVU_LOG(LogTopic::kDatabase, kLogWarn, "Failed to repair file. full_path={}, err={}", full, OrvuErrToStr(err));
    }
  }
  return OrvuErr::OK;
}

// Splits the path at its last slash: "replica/x/d1/f" gives the parent "replica/x/d1" and the name
// "f". OK covers more than a complete entry: it is also returned for files that need none, and for
// gaps that are only reported.
OrvuErr TreeRepairer::CheckDentry(const std::string& full_path) {
  const std::string path = NormalisePath(full_path);
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return OrvuErr::InternalError;
  const std::string name = path.substr(slash + 1);
  const std::string parent = NormalisePath(path.substr(0, slash));
  Dentry dentry;
  OrvuErr err = dentry.LoadFromDentryName(parent, name);
  if (err == OrvuErr::DontExist) return OrvuErr::OK;  // removed since the scan
  if (err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kDatabase, kLogWarn, "Failed to open dentry. full_path={}", path);
    return OrvuErr::InternalError;
  }
  if (dentry.type() != DirEntryType::kRegularFile) return OrvuErr::OK;
  const DiskFileInode& inode = dentry.inode();
  // The identity the file's entry lives under: its tiering rule or its bucket link.
  kv::S3FileId id(dentry.eid(), inode.tiering_id, inode.s3link_id);
  if (!id.valid()) {
    ORVU_LOG(LogTopic::kDatabase, kLogDbg, "Skip a file without a valid s3 identity. s3f={} full_path={}", id.ToStr(),
             path);
    return OrvuErr::OK;
  }
  // Tested only after the identity check, so files that need no entry pass even without a
  // database.
  if (db_ == nullptr) return OrvuErr::InternalError;
  if (db_->IsFullEntry(id)) return OrvuErr::OK;
  ORVU_LOG(LogTopic::kDatabase, kLogCtx,
           "Found a file which exist in local but not in db. eid={}, full_path={}, need_repair={}", dentry.eid(), path,
           need_repair_ ? "true" : "false");
  // In a run that only reports, the log line above is the whole result.
  if (!need_repair_) return OrvuErr::OK;
  // Takes the last component of the parent, "d1" in "replica/x/d1". If there is no slash, npos + 1
  // wraps to 0 and the whole string is used.
  const std::string parentId = parent.substr(parent.rfind('/') + 1);
  // A name whose inode left it keeps the copy it had then: the entry comes from the record where
  // the inode lives now, and none from a copy whose record is gone.
  DiskFileInode current = inode;
  if (!dentry.IsInlined()) {
    EntryInfo ei(0, parentId, dentry.eid(), name, DirEntryType::kRegularFile, EntryInfo::kFlagMirrored);
    auto [loaded, raw] = FileInode::CreateFromEi(&ei, true, dentry.rof());
    // Takes ownership of the raw pointer, so the record is freed on each way out of this block.
    std::unique_ptr<FileInode> record(raw);
    if (!record) {
      ORVU_LOG(LogTopic::kDatabase, kLogWarn, "Failed to read the inode of a file. eid={} full_path={} err={}",
               dentry.eid(), path, OrvuErrToStr(loaded));
      // Returns OK after its own warning, so CheckAndRepair does not log the same file a second
      // time.
      return OrvuErr::OK;
    }
    current = record->disk_inode();
  }
  err = db_->TieringAppend(id, parentId, static_cast<uint64_t>(current.stat.atime.sec),
                           static_cast<uint64_t>(current.stat.ctime.sec), static_cast<uint64_t>(current.stat.mtime.sec),
                           static_cast<int>(current.tiering_layer), current.stat.size);
  if (err != OrvuErr::OK) return err;
  ORVU_LOG(LogTopic::kDatabase, kLogInfo, "Repair eid={} full_path={}", dentry.eid(), path);
  return OrvuErr::OK;
}
