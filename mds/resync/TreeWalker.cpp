/*
 * Turns the directory trees below the replica root into queue items for other threads. Run
 * brackets RunLoop with the running flag, RunLoop starts one recursive crawl per tree, and
 * AddTreeDir queues what the crawl finds. A directory that can't be opened or read is logged and
 * counted, and the crawl goes on with the rest. A termination request ends each listing before its
 * next entry.
 */
#include "mds/resync/TreeWalker.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "common/threading/AbstractApp.h"
#include "common/toolkit/Log.h"
#include "mds/storage/StoreApp.h"

const char* TreeDirTypeToStr(TreeDirType type) {
  switch (type) {
    case TreeDirType::kInodesHash: return "InodesHash";
    case TreeDirType::kDentriesHash: return "DentriesHash";
    case TreeDirType::kContent: return "Content";
  }
  return "unknown";
}

namespace {

// A relative metadata directory is joined to the working directory and loses its trailing slashes:
// "meta/" under "/data" gives "/data/meta/replica".
std::string DefaultReplicaRoot() {
  StoreApp* app = StoreApp::OfCurrentThread();
  std::string dir = app != nullptr ? app->meta_dir() : std::string();
  if (dir.empty() || dir[0] != '/') {
    char cwd[4096];
    std::string base = getcwd(cwd, sizeof(cwd)) != nullptr ? std::string(cwd) : std::string(".");
    dir = dir.empty() ? base : base + "/" + dir;
  }
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir + "/replica";
}

}  // namespace

TreeWalker::TreeWalker(ManyWriteManyReadQueue<TreeDir>* queue) : TreeWalker(queue, DefaultReplicaRoot()) {}

TreeWalker::TreeWalker(ManyWriteManyReadQueue<TreeDir>* queue, std::string replica_root)
    : Thread("resyncwalk"), root_(std::move(replica_root)), queue_(queue) {}

bool TreeWalker::running() {
  std::lock_guard lock(running_mutex_);
  return running_;
}

void TreeWalker::SetRunning(bool running) {
  std::lock_guard lock(running_mutex_);
  running_ = running;
  running_cond_.notify_all();
}

void TreeWalker::Run() {
  SetRunning(true);
  ORVU_LOG(LogTopic::kMirroring, kLogInfo, "Started thread {}", name());
  try {
    Thread::RegSignalHandler();
    RunLoop();
    ORVU_LOG(LogTopic::kMirroring, kLogInfo, "Finished thread {}", name());
  } catch (std::exception& e) {
    if (AbstractApp* a = app()) a->HandleModuleException(e);
  }
  // Reached after a caught std::exception too, so the flag doesn't stay set when the crawl fails.
  SetRunning(false);
}

void TreeWalker::RunLoop() {
  CrawlDir(root_ + "/inodes", TreeDirType::kInodesHash, 0);
  CrawlDir(root_ + "/dentries", TreeDirType::kDentriesHash, 0);
  // Queued under the inode type, so the queue's readers can't tell these directories from those of
  // "inodes" except by path.
  CrawlDir(root_ + "/rof", TreeDirType::kInodesHash, 0);
}

// The level is the depth of the listed directory below its tree: for "inodes/3A/1F", level 0 lists
// "inodes" and level 1 lists "inodes/3A" and queues "inodes/3A/1F". Level 2 is entered for
// dentries alone. Each level keeps its directory open while it recurses, so up to three are open
// at once.
void TreeWalker::CrawlDir(const std::string& path, TreeDirType type, unsigned level) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) {
    ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Failed to open path={} err={}", path, strerror(errno));
    walker_errors_++;
    return;
  }
  while (!IsTerminating()) {
    // readdir returns null both at the end and on failure; errno, cleared beforehand, tells the
    // two apart.
    errno = 0;
    struct dirent* ent = readdir(dir);
    if (ent == nullptr) {
      if (errno != 0) {
        ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Failed to read dir={} err={}", path, strerror(errno));
        walker_errors_++;
      }
      break;
    }
    if (strcmp(ent->d_name, ".") == 0 || strcmp(ent->d_name, "..") == 0) continue;
    const std::string full = path + "/" + ent->d_name;
    // The listing's type spares a stat for each of the tens of thousands of hash directories;
    // anything else (a link, a file system that does not tell) is looked at.
    if (ent->d_type != DT_DIR) {
      struct stat st {};
      if (stat(full.c_str(), &st) != 0) {
        const int err = errno;
        // A dentries directory removed while its hash directory is listed is no fault.
        if (err == ENOENT && type == TreeDirType::kDentriesHash && level == 2) continue;
        ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Failed to stat dir={} err={}", full, strerror(err));
        walker_errors_++;
        continue;
      }
      if (!S_ISDIR(st.st_mode)) {
        ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Not dir path={}", full);
        walker_errors_++;
        continue;
      }
    }
    if (level == 0) {
      CrawlDir(full, type, 1);
    } else if (level == 1) {
      AddTreeDir(full, type);
      // The hash directory is queued before its contents, so its item precedes those of the
      // directories in it.
      if (type == TreeDirType::kDentriesHash) CrawlDir(full, TreeDirType::kDentriesHash, 2);
    } else {
      // Counts dentries directories only; hash directories are queued without being counted.
      walker_dirs_++;
      AddTreeDir(full, TreeDirType::kContent);
    }
  }
  closedir(dir);
}

void TreeWalker::AddTreeDir(const std::string& full_path, TreeDirType type) {
  // Cuts the root and the slash after it: with root "/data/replica", "/data/replica/inodes/3A/1F"
  // becomes "inodes/3A/1F".
  TreeDir item{full_path.substr(root_.size() + 1), type};
  ORVU_LOG(LogTopic::kGeneral, kLogCtx, "Added dir={}", item.path);
  queue_->Add(std::move(item), this);
}
