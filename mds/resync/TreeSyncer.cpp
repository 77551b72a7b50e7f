/*
 * Copies queued directories of the mirrored tree to the secondary and aborts the job when handling
 * one returns an error. syncLoop takes a TreeDir from the shared queue and hands it to
 * HandleHashDir or HandleDentryDir, which lock the directory, call the matching Resync method and
 * count the outcome. That method gives ResyncAt a callback and a StreamCtx, and the callback leads
 * back into the Stream method that writes to the socket. A hash directory stays locked while it is
 * streamed, a dentries directory only while it is listed. A stream that runs to its end closes
 * with SendEndOfStream; the early error returns leave it out.
 */
#include "mds/resync/TreeSyncer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "common/nodes/IoctlTk.h"
#include "common/toolkit/ErrnoToOrvuErr.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/StringTk.h"
#include "mds/resync/ReplicaDir.h"
#include "mds/resync/ResyncApp.h"
#include "mds/resync/ResyncHelper.h"
#include "mds/resync/ResyncJobCtl.h"
#include "mds/session/EntryLockStore.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/PersistFS.h"
#include "mds/storage/StreamXattrState.h"
#include "mds/storage/XattrTk.h"

namespace {

// A relative path, so every opendir and lstat built on it is resolved from the working directory
// of the process.
const std::string kReplicaPrefix = "replica/";

// unique_ptr does not call its deleter for a null pointer, so a DirHandle made from a failed
// opendir never reaches closedir.
struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

bool IsDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Test builds (ORVU_TEST_HOOKS) pause after each streamed inode for ORVU_RESYNC_ENTRY_PAUSE_MS
// (1 to 1000 ms), so an end-to-end test can act while a tree stream is surely under way.
void PauseAfterInode() {
#ifdef ORVU_TEST_HOOKS
  // Read once, on the first call. A value out of range switches the pause off instead of being
  // clamped: 5000 gives 0, not 1000, and so does text that is not a number.
  static const long pause = [] {
    const char* v = std::getenv("ORVU_RESYNC_ENTRY_PAUSE_MS");
    const long ms = v != nullptr ? std::strtol(v, nullptr, 10) : 0;
    return ms > 0 && ms <= 1000 ? ms : 0L;
  }();
  if (pause != 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
#endif
}

// Null when the thread has no ResyncApp; the callers test for that and then work without entry
// locks.
EntryLockStore* EntryLocks() {
  ResyncApp* app = ResyncApp::OfCurrentThread();
  return app ? app->resync_entry_locks() : nullptr;
}

bool XattrsEnabled() {
  ResyncApp* app = ResyncApp::OfCurrentThread();
  return app == nullptr || app->enable_client_xattr();
}

// The stream callbacks' context: which directory, and for a dentries directory its listing.
struct StreamCtx {
  // These are borrowed pointers to locals of the calling Resync method, so the context must not be
  // used after ResyncAt returns. dir_id and names stay null for hash directories, and
  // StreamDentryDirFn dereferences both, so it needs a context built by ResyncDentryDir.
  TreeSyncer* syncer;
  const TreeDir* dir;
  const std::string* dir_id = nullptr;
  const std::vector<std::string>* names = nullptr;
};

OrvuErr StreamInodesFn(Socket* sock, void* arg) {
  auto* c = static_cast<StreamCtx*>(arg);
  return c->syncer->StreamInodesHashDir(*sock, *c->dir);
}

OrvuErr StreamDentriesFn(Socket* sock, void* arg) {
  auto* c = static_cast<StreamCtx*>(arg);
  return c->syncer->StreamDentriesHashDir(*sock, *c->dir);
}

OrvuErr StreamDentryDirFn(Socket* sock, void* arg) {
  auto* c = static_cast<StreamCtx*>(arg);
  return c->syncer->StreamDentryDir(*sock, *c->dir, *c->dir_id, *c->names);
}

}  // namespace

// std::to_string promotes the index to int, so index 7 ends the thread name in the digit 7 and not
// in a control character.
TreeSyncer::TreeSyncer(ManyWriteManyReadQueue<TreeDir>* queue, unsigned char index, const unsigned& nodeId,
                       ResyncJobCtl* job)
    : SyncSlaveBase(kThreadPrefix + std::to_string(index), nodeId), queue_(queue), job_(job), index_(index) {}

TreeSyncer::~TreeSyncer() = default;

// Tells a stop at once from a stop when idle. With the idle flag set, a termination request leaves
// this false, so syncLoop goes on emptying the queue and returns when Take finds nothing more.
// SyncSlaves::Resize clears the flag before it stops a thread, so that thread leaves even with
// directories still queued.
bool TreeSyncer::Interrupted() { return IsTerminating() && !only_terminate_if_idle(); }

void TreeSyncer::Abort() {
  if (job_) job_->Abort();
}

void TreeSyncer::syncLoop() {
  for (;;) {
    if (Interrupted()) return;
    TreeDir dir;
    if (!queue_->Take(&dir, this)) {
      if (IsTerminating()) return;
      // The walker may not have queued anything yet, or is done and the job has not told us.
      WaitForTerminate(std::chrono::milliseconds(10));
      continue;
    }
    bool stop = false;
    if (dir.type == TreeDirType::kInodesHash || dir.type == TreeDirType::kDentriesHash) {
      HandleHashDir(dir, &stop);
    } else if (dir.type == TreeDirType::kContent) {
      HandleDentryDir(dir, &stop);
    }
    if (stop) return;
  }
}

// Example: for "inodes/1A/2B" the slashes are at 6 and 9, so h1 is the two characters from 7,
// "1A", and h2 is the rest from 10, "2B"; read as hex they make the key {26, 43}. A path with
// fewer than two slashes leaves both strings empty.
void TreeSyncer::HandleHashDir(const TreeDir& dir, bool* stop) {
  // top/H1/H2: the hash pair the handlers lock for every entry of this directory.
  const size_t first = dir.path.find('/');
  const size_t second = first == std::string::npos ? std::string::npos : dir.path.find('/', first + 1);
  const std::string h1 = second == std::string::npos ? "" : dir.path.substr(first + 1, second - first - 1);
  const std::string h2 = second == std::string::npos ? "" : dir.path.substr(second + 1);
  const EntryLockStore::HashDirKey key{StringTk::StrHexToUInt(h1.c_str()), StringTk::StrHexToUInt(h2.c_str())};

  OrvuErr err;
  {
    // Declared before the test so that the lock, when there is one, lasts until the Resync call
    // has returned. The scope ends before the error handling, so Abort runs with the directory
    // unlocked.
    HashDirLock lock;
    if (EntryLockStore* locks = EntryLocks()) lock = HashDirLock(locks, key);
    err = dir.type == TreeDirType::kInodesHash ? ResyncInodesHashDir(dir) : ResyncDentriesHashDir(dir);
  }
  if (err != OrvuErr::OK) {
    Count(dir_errors_);
    Abort();
    *stop = true;
  }
}

// The directory's id is the last component of its path. The list of names is a snapshot taken
// under the lock; a name removed afterwards is skipped when its turn comes in StreamDentryDir or
// StreamDentryName.
void TreeSyncer::HandleDentryDir(const TreeDir& dir, bool* stop) {
  ORVU_LOG(LogTopic::kGeneral, kLogCtx, "Will handle {}",
           fmt::format("(path={} type={})", dir.path, TreeDirTypeToStr(dir.type)));
  const size_t slash = dir.path.rfind('/');
  const std::string dirId = slash == std::string::npos ? dir.path : dir.path.substr(slash + 1);
  const std::string full = kReplicaPrefix + dir.path;

  bool casefold = false;
  std::vector<std::string> names;
  {
    DirIDLock lock;
    if (EntryLockStore* locks = EntryLocks()) lock = DirIDLock(locks, dirId, false);
    struct stat st {};
    if (lstat(full.c_str(), &st) != 0 && errno == ENOENT) {
      // Removed after the walker queued it: nothing left to copy.
      Count(dirs_synced_);
      return;
    }
    IoctlTk ioctl(full);
    // Casefolding is an optional property: if the directory cannot be opened for the ioctl or the
    // query fails, it is treated as case-sensitive and the copy goes on.
    if (ioctl.fd() < 0 || !ioctl.GetDirCasefold(casefold)) casefold = false;
    const int scanErr = ScanDentryDir(dir, &names);
    if (scanErr != 0) {
      const OrvuErr err = ErrnoToOrvuErr(scanErr);
      ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Failed to scan dir={} err={}", full, OrvuErrToStr(err));
      Count(dir_errors_);
      Abort();
      *stop = true;
      return;
    }
  }
  // Streamed without the directory lock: each name is locked while it goes.
  if (ResyncDentryDir(dir, casefold, names, dirId) != OrvuErr::OK) {
    Count(dir_errors_);
    Abort();
    *stop = true;
    return;
  }
  Count(dirs_synced_);
}

// Returns 0 or an errno value, and leaves no partial list behind when reading fails. Dot entries
// and subdirectories are listed too; StreamDentryDir sorts them out.
int TreeSyncer::ScanDentryDir(const TreeDir& dir, std::vector<std::string>* names) {
  DirHandle d(opendir((kReplicaPrefix + dir.path).c_str()));
  if (!d) return errno;
  names->clear();
  for (;;) {
    // readdir returns null both at the end and on an error, and does not reset errno at the end,
    // so errno must be zero before the call to tell the two apart.
    errno = 0;
    struct dirent* e = readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) {
        names->clear();
        return errno;
      }
      return 0;
    }
    names->emplace_back(e->d_name);
  }
}

OrvuErr TreeSyncer::ResyncInodesHashDir(const TreeDir& dir) {
  StreamCtx ctx{this, &dir};
  return ResyncAt(dir.type, Path(dir.path), true, false, &StreamInodesFn, &ctx);
}

OrvuErr TreeSyncer::ResyncDentriesHashDir(const TreeDir& dir) {
  StreamCtx ctx{this, &dir};
  return ResyncAt(dir.type, Path(dir.path), true, false, &StreamDentriesFn, &ctx);
}

// The only one of the three Resync methods that passes on a casefold setting; the hash directories
// pass false. names and dirId must stay alive until ResyncAt returns, since the context just
// points at them.
OrvuErr TreeSyncer::ResyncDentryDir(const TreeDir& dir, bool casefold, const std::vector<std::string>& names,
                                    const std::string& dirId) {
  StreamCtx ctx{this, &dir, &dirId, &names};
  return ResyncAt(dir.type, Path(dir.path), true, casefold, &StreamDentryDirFn, &ctx);
}

// Sends the inodes of one hash directory, locking them one by one while HandleHashDir holds the
// hash directory lock. A bad entry (stat failure, unexpected file type) is counted and passed
// over, but a failing StreamInode ends the stream, as the socket can no longer be assumed to be in
// step.
OrvuErr TreeSyncer::StreamInodesHashDir(Socket& sock, const TreeDir& dir) {
  ORVU_LOG(LogTopic::kGeneral, kLogCtx, "Will stream inodes hash dir {}", dir.path);
  const std::string full = kReplicaPrefix + dir.path;
  DirHandle d(opendir(full.c_str()));
  const int fd = d ? dirfd(d.get()) : -1;
  if (fd < 0) {
    ORVU_LOG(LogTopic::kMirroring, kLogErr, "Failed to open dir={} err={}", full, std::strerror(errno));
    return OrvuErr::InternalError;
  }
  EntryLockStore* locks = EntryLocks();
  // Searching backwards from position 0 can match at the start only, so this is a prefix test:
  // "rof/1A/2B" matches, "inodes/1A/2B" does not.
  const bool rof = dir.path.rfind("rof/", 0) == 0;
  for (;;) {
    errno = 0;
    struct dirent* e = readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) {
        ORVU_LOG(LogTopic::kMirroring, kLogErr, "Failed to read dir={} err={}", full, std::strerror(errno));
        Count(dir_errors_);
      }
      break;
    }
    if (IsDotOrDotDot(e->d_name)) continue;
    const std::string name = e->d_name;
    struct stat st {};
    if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // The entry was removed between readdir and the stat, which is normal on a live tree and not
      // counted as an error.
      if (errno == ENOENT) continue;
      ORVU_LOG(LogTopic::kMirroring, kLogErr, "Failed to stat dir={} dname={} err={}", full, name,
               std::strerror(errno));
      Count(entry_errors_);
      continue;
    }
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      ORVU_LOG(LogTopic::kMirroring, kLogErr, "Neither file nor dir path={} dname={}", full, name);
      Count(entry_errors_);
      continue;
    }
    // This server's own plain inodes share the rof area with the mirrored ones.
    if (rof && S_ISREG(st.st_mode) && ResyncHelper::IsPlainRofInode(Path(full + "/" + name))) continue;
    // Both locks live until the end of this round, so they cover StreamInode and are dropped by
    // every continue and return below. The file lock is taken before the directory lock; code that
    // takes both should keep that order to avoid a deadlock.
    FileIDLock fileLock;
    DirIDLock dirLock;
    if (locks) {
      // Comes before the locks, so that what it has to send does not wait behind a lock held by
      // someone else.
      SendHeldRequest(sock);
      fileLock = FileIDLock(locks, name);
      dirLock = DirIDLock(locks, name, true);
    }
    // Removed while we waited for the locks.
    if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) continue;
    // A successful second stat has refreshed st, so the file or directory choice reflects the
    // entry as it is under the locks.
    const OrvuErr err = StreamInode(sock, name, S_ISDIR(st.st_mode));
    if (err != OrvuErr::OK) {
      Count(entry_errors_);
      return err;
    }
    Count(entries_synced_);
    PauseAfterInode();
  }
  return SendEndOfStream(sock);
}

// Sends just the names of the subdirectories, gathered into batches; their contents are not read
// here. With 2 * kNamesPerBatch + 1 names, two full packets go out from the loop and the last name
// goes out after it. An empty directory sends the end of the stream alone.
OrvuErr TreeSyncer::StreamDentriesHashDir(Socket& sock, const TreeDir& dir) {
  ORVU_LOG(LogTopic::kGeneral, kLogCtx, "Will stream dentries hash dir {}", dir.path);
  const std::string full = kReplicaPrefix + dir.path;
  DirHandle d(opendir(full.c_str()));
  const int fd = d ? dirfd(d.get()) : -1;
  if (fd < 0) {
    ORVU_LOG(LogTopic::kMirroring, kLogErr, "Failed to open dir={} err={}", full, std::strerror(errno));
    return OrvuErr::InternalError;
  }
  std::vector<std::string> pending;
  // Sends the gathered names as one packet and waits for its acknowledgement before more are
  // collected. pending is emptied on failure as well, so the same names cannot be sent twice.
  auto flush = [&]() -> OrvuErr {
    for (const std::string& n : pending) {
      ORVU_LOG(LogTopic::kGeneral, kLogCtx, "Will stream dentry dir={} name={}", dir.path, n);
    }
    OrvuErr err = SendResyncPacket(sock, std::make_tuple(resyncpkt::kRawKindDentryDirs, pending));
    if (err == OrvuErr::OK) err = RecvAck(sock);
    pending.clear();
    if (err != OrvuErr::OK) Count(dir_errors_);
    return err;
  };
  for (;;) {
    errno = 0;
    struct dirent* e = readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) {
        ORVU_LOG(LogTopic::kMirroring, kLogErr, "Failed to read dir={} err={}", full, std::strerror(errno));
        Count(dir_errors_);
        pending.clear();
      }
      break;
    }
    if (IsDotOrDotDot(e->d_name)) continue;
    struct stat st {};
    if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      ORVU_LOG(LogTopic::kMirroring, kLogErr, "Failed to stat path={} dname={} err={}", full, e->d_name,
               std::strerror(errno));
      Count(entry_errors_);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      ORVU_LOG(LogTopic::kMirroring, kLogErr, "Not dir path={} dname={}", full, e->d_name);
      Count(entry_errors_);
      continue;
    }
    pending.emplace_back(e->d_name);
    if (pending.size() >= kNamesPerBatch) {
      const OrvuErr err = flush();
      if (err != OrvuErr::OK) return err;
    }
  }
  if (!pending.empty()) {
    const OrvuErr err = flush();
    if (err != OrvuErr::OK) return err;
  }
  return SendEndOfStream(sock);
}

OrvuErr TreeSyncer::StreamDentryDir(Socket& sock, const TreeDir& dir, const std::string& dirId,
                                    const std::vector<std::string>& names) {
  EntryLockStore* locks = EntryLocks();
  for (size_t i = 0; i < names.size(); ++i) {
    // Checked at the first name and then once every kInterruptStep names, so a stop request may
    // wait for up to that many names. A thread that is to stop only when idle finishes the
    // directory.
    if (i % kInterruptStep == 0 && Interrupted()) {
      ORVU_LOG(LogTopic::kMirroring, kLogWarn, "TreeSyncer is interrupted");
      return OrvuErr::Interrupted;
    }
    const std::string& name = names[i];
    if (IsDotOrDotDot(name.c_str())) continue;
    const std::string path = kReplicaPrefix + dir.path + "/" + name;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      ORVU_LOG(LogTopic::kMirroring, kLogErr, "Failed to stat path={} err={}", path, std::strerror(errno));
      Count(entry_errors_);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      const OrvuErr err = StreamInode(sock, name, true);
      if (err != OrvuErr::OK) return err;
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      ORVU_LOG(LogTopic::kMirroring, kLogErr, "Not dir or file path={}", path);
      Count(entry_errors_);
      continue;
    }
    // Held through StreamDentryName, including its wait for the acknowledgement, so a change to
    // this name under the same lock comes either before the copy or after it.
    ParentNameLock lock;
    if (locks) {
      SendHeldRequest(sock);
      lock = ParentNameLock(locks, dirId, name);
    }
    const OrvuErr err = StreamDentryName(sock, name);
    if (err != OrvuErr::OK) {
      Count(entry_errors_);
      return err;
    }
    Count(entries_synced_);
  }
  return SendEndOfStream(sock);
}

// Two paths are the same file when device and inode number both match. A link count of 1 rules
// that out early, since a second name would make it at least 2. A failed lstat on either path
// gives false, and the dentry is then sent as an ordinary record.
bool TreeSyncer::IsRofLinked(const std::string& name_path, const std::string& eid) {
  if (!ReplicaDir::IsComponent(eid)) return false;
  struct stat name_st {};
  if (lstat(name_path.c_str(), &name_st) != 0 || !S_ISREG(name_st.st_mode) || name_st.st_nlink < 2) return false;
  struct stat rof_st {};
  if (lstat(PersistFS::CalcRofInodePath(eid).c_str(), &rof_st) != 0) return false;
  return rof_st.st_dev == name_st.st_dev && rof_st.st_ino == name_st.st_ino;
}

// Sends one name in one of three forms: the raw inode for a name linked to its rof file, an
// encoded record for another dentry that is not inlined, or the raw inode and its xattrs for an
// inlined one. OK is also the answer for a name that vanished before anything was sent, so no
// acknowledgement is awaited for it.
OrvuErr TreeSyncer::StreamDentryName(Socket& sock, const std::string& name) {
  const std::string base = base_path().str();
  Dentry dentry;
  OrvuErr err = dentry.LoadFromDentryName(base, name);
  if (err == OrvuErr::DontExist) return OrvuErr::OK;
  if (err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Failed to load dentry base_path={} name={} err={}", base, name,
             OrvuErrToStr(err));
    return OrvuErr::InternalError;
  }

  if (!dentry.IsInlined()) {
    const std::string path = base + "/" + name;
    if (IsRofLinked(path, dentry.eid())) {
      // The name is the rof inode's own file (a far link moved it there): the copy links the
      // name to its rof file, which the record creates if the rof area's stream has not yet.
      std::vector<char> raw;
      err = ResyncHelper::GetRaw(Path(path), raw);
      if (err == OrvuErr::DontExist) return OrvuErr::OK;
      if (err != OrvuErr::OK) return err;
      // The flag after the name tells the two kRawKindDentry forms apart: true goes with raw inode
      // data, false with a record from EncodeDentry.
      err = SendResyncPacket(sock, std::make_tuple(resyncpkt::kRawKindDentry, name, true, std::move(raw), false));
      if (err != OrvuErr::OK) return err;
      return RecvAck(sock);
    }
    std::vector<char> record(kDentryBufLen);
    auto [encoded, len] = dentry.EncodeDentry(record.data(), kDentryBufLen);
    if (encoded != OrvuErr::OK) return encoded;
    // The buffer has the full kDentryBufLen for encoding; cutting it to len keeps the unused tail
    // out of the packet.
    record.resize(len);
    err = SendResyncPacket(sock, std::make_tuple(resyncpkt::kRawKindDentry, name, false, std::move(record), false));
    if (err != OrvuErr::OK) return err;
    return RecvAck(sock);
  }

  const std::string path = base + "/" + name;
  std::vector<char> raw;
  err = ResyncHelper::GetRaw(Path(path), raw);
  if (err == OrvuErr::DontExist) return OrvuErr::OK;
  if (err != OrvuErr::OK) return err;
  err = SendResyncPacket(sock, std::make_tuple(resyncpkt::kRawKindInlinedDentry, name, dentry.eid(), std::move(raw)));
  if (err != OrvuErr::OK) return err;

  // The xattrs follow the inode packet with no RecvAck in between; the one at the end of the
  // method covers both.
  if (XattrsEnabled()) {
    xattr::StreamXattrState state;
    state.path = path;
    xattr::ListResult listed = xattr::ListUserXattrs(path);
    // The inode packet is already out, so a file deleted meanwhile does not end the exchange:
    // names stays empty and StreamXattrFn still runs.
    if (listed.err == OrvuErr::DontExist) {
      ORVU_LOG(LogTopic::kMirroring, kLogDbg, "List xattrs for a deleted path={}", path);
    } else if (listed.err != OrvuErr::OK) {
      ORVU_LOG(LogTopic::kMirroring, kLogErr, "Failed to list xattrs path={} err={}", path, OrvuErrToStr(listed.err));
      return OrvuErr::InternalError;
    } else {
      state.names = std::move(listed.names);
    }
    const OrvuErr sent = xattr::StreamXattrState::StreamXattrFn(&sock, &state);
    if (sent != OrvuErr::OK) {
      ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Failed to send xattrs path={} err={}", path, OrvuErrToStr(sent));
      // NoDataAvailable and DontExist mean that an attribute or the file went away during the
      // copy, so they are logged and the acknowledgement is still read; other errors fail the
      // name.
      if (sent != OrvuErr::NoDataAvailable && sent != OrvuErr::DontExist) return OrvuErr::InternalError;
    }
  }
  return RecvAck(sock);
}
