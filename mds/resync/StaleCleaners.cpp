#include "mds/resync/StaleCleaners.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "common/threading/AbstractApp.h"
#include "common/toolkit/ErrnoToOrvuErr.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/NamedException.h"
#include "common/toolkit/Path.h"
#include "common/toolkit/StorageTk.h"
#include "mds/storage/TwinChecks.h"

namespace {

const char* const kReplicaDir = "replica";

// A path that stays inside the mirrored tree and names something below its top.
bool IsTreeRelative(const Path& path) {
  if (path.empty() || path.IsAbsolute()) return false;
  for (const std::string& part : path.Elements()) {
    if (part == "." || part == "..") return false;
  }
  return true;
}

// Renames without replacing an existing destination; errno as rename(2) sets it.
int RenameNoReplace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without the flag: look first. The stale directory is ours alone, so only
  // another move of this process could slip in between.
  struct stat st;
  if (lstat(to.c_str(), &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  return rename(from.c_str(), to.c_str());
}

}  // namespace

// ---- StaleQueue ----

void StaleQueue::add(std::string path) {
  std::lock_guard<std::mutex> lock(mutex_);
  paths_.push_back(std::move(path));
  cond_.notify_all();
}

std::string StaleQueue::fetch() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (paths_.empty()) cond_.wait_for(lock, fetch_wait_);
  if (paths_.empty()) return std::string();
  std::string path = std::move(paths_.front());
  paths_.pop_front();
  return path;
}

void StaleQueue::WakeAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  cond_.notify_all();
}

size_t StaleQueue::size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return paths_.size();
}

std::list<std::string> StaleQueue::paths() {
  std::lock_guard<std::mutex> lock(mutex_);
  return paths_;
}

// ---- StaleCleaner ----

StaleCleaner::StaleCleaner(unsigned index, StaleQueue& queue)
    : Thread(kThreadPrefix + std::to_string(index)), index_(index), queue_(queue) {}

void StaleCleaner::Run() {
  try {
    Thread::RegSignalHandler();
    while (!IsTerminating()) {
      const std::string path = queue_.fetch();
      if (path.empty()) continue;
      // Dropped either way: a tree left behind is found again by the next start.
      if (!StorageTk::RmDirRec(path)) {
        ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to clean up path. path={}", path);
      }
    }
  } catch (std::exception& e) {
    if (AbstractApp* a = app()) a->HandleModuleException(e);
  }
}

// ---- StaleCleaners ----

StaleCleaners::StaleCleaners(std::string stale_dir, unsigned nr_threads, std::chrono::milliseconds fetchWait)
    : stale_dir_(std::move(stale_dir)), queue_(fetchWait), now_([] { return time(nullptr); }) {
  for (unsigned i = 0; i < nr_threads; ++i) cleaners_.push_back(std::make_unique<StaleCleaner>(i, queue_));
  if (gather(stale_dir_) != OrvuErr::OK) throw ModuleInitException("Unable to initialize the stale cleaners");
}

StaleCleaners::~StaleCleaners() {
  Stop();
  Join();
}

OrvuErr StaleCleaners::gather(const std::string& dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) {
    const int err = errno;
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to stat the path. path={}, sys_err={}", dir, strerror(err));
    return ErrnoToOrvuErr(err);
  }
  if (!S_ISDIR(st.st_mode)) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Directory is expected. path={}", dir);
    return OrvuErr::InvalidArgument;
  }
  std::list<std::string> names;
  const OrvuErr err = StorageTk::ReadDirFiltered(dir.c_str(), &names);
  if (err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to gather the path. path={}", dir);
    return err;
  }
  for (const std::string& name : names) queue_.add(dir + "/" + name);
  return OrvuErr::OK;
}

int StaleCleaners::moveToStale(Path& path) {
  if (!IsTreeRelative(path)) {
    // The path comes from the resync request: it may name only a tree below "replica".
    ORVU_LOG(LogTopic::kMirroring, kLogErr, "Refused to move to stale dir. base={}", path.str());
    return 1;
  }
  const std::string source = std::string(kReplicaDir) + "/" + path.str();
  const std::string base = stale_dir_ + "/" + path.back() + "." + std::to_string(static_cast<int64_t>(now_()));
  std::string dest;
  int err = EEXIST;
  for (unsigned n = 0; n < kMaxSuffix && err == EEXIST; ++n) {
    // Two trees with one last component in one second must not meet at one name.
    dest = n == 0 ? base : base + "." + std::to_string(n);
    err = RenameNoReplace(source, dest) == 0 ? 0 : errno;
  }
  if (err == 0) {
    // A tree moved from beneath the store: no name stays known linked to its entry-id file.
    TwinChecks::ForgetAll();
    queue_.add(dest);
    return 0;
  }
  struct stat st;
  // A tree that never existed here; a missing stale directory is a failure, not that.
  if (err == ENOENT && lstat(source.c_str(), &st) != 0 && errno == ENOENT) return 0;
  ORVU_LOG(LogTopic::kMirroring, kLogErr, "Failed to move to stable dir. base={}, stale={}, sys_err={}", path.str(),
           dest, strerror(err));
  return 1;
}

void StaleCleaners::AdjustNrThreadsStaleClean(unsigned count, std::list<Thread*>& retired) {
  std::lock_guard<std::mutex> lock(pool_mutex_);
  while (cleaners_.size() < count) {
    auto cleaner = std::make_unique<StaleCleaner>(static_cast<unsigned>(cleaners_.size()), queue_);
    if (started_) cleaner->Start();
    cleaners_.push_back(std::move(cleaner));
  }
  while (cleaners_.size() > count) {
    std::unique_ptr<StaleCleaner> last = std::move(cleaners_.back());
    cleaners_.pop_back();
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Add thread to gc list. thread_name={}", last->name());
    // No wake-up: an idle cleaner sees the request when its current wait ends.
    last->TerminateSelf();
    retired.push_back(last.release());
  }
}

void StaleCleaners::Start() {
  std::lock_guard<std::mutex> lock(pool_mutex_);
  for (auto& cleaner : cleaners_) {
    if (!cleaner->started()) cleaner->Start();
  }
  started_ = true;
}

void StaleCleaners::Stop() {
  {
    std::lock_guard<std::mutex> lock(pool_mutex_);
    for (auto& cleaner : cleaners_) cleaner->TerminateSelf();
  }
  queue_.WakeAll();
}

void StaleCleaners::Join() {
  std::lock_guard<std::mutex> lock(pool_mutex_);
  const auto begin = std::chrono::steady_clock::now();
  for (auto& cleaner : cleaners_) {
    if (cleaner->started() && !cleaner->joined()) cleaner->Join();
  }
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
  if (ms > 999) ORVU_LOG(LogTopic::kGeneral, kLogInfo, "elapsed_ms={}", ms);
}

std::vector<std::string> StaleCleaners::cleaner_names() {
  std::lock_guard<std::mutex> lock(pool_mutex_);
  std::vector<std::string> names;
  for (auto& cleaner : cleaners_) names.push_back(cleaner->name());
  return names;
}
