// The "resyncwalk" thread: crawls "inodes", "dentries" and "rof" below the replica root and adds
// every hash directory and every dentries directory to a queue, in crawl order, as TreeDir
// items. It lists directories only; the queue is not owned and must outlive the walker. The
// counters are written by the walker thread only and stay readable after it ended.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "common/threading/Thread.h"
#include "mds/resync/ManyWriteManyReadQueue.h"
#include "mds/resync/TreeDir.h"

class TreeWalker : public Thread {
 public:
  // The replica root is the application's metadata directory (the working directory when it
  // names none) followed by "/replica".
  explicit TreeWalker(ManyWriteManyReadQueue<TreeDir>* queue);
  TreeWalker(ManyWriteManyReadQueue<TreeDir>* queue, std::string replica_root);

  void Run() override;
  void RunLoop();

  uint64_t walker_dirs() const { return walker_dirs_; }
  uint64_t walker_errors() const { return walker_errors_; }
  const std::string& root() const { return root_; }
  bool running();
  void SetRunning(bool running);

 private:
  void CrawlDir(const std::string& path, TreeDirType type, unsigned level);
  void AddTreeDir(const std::string& full_path, TreeDirType type);

  std::string root_;
  ManyWriteManyReadQueue<TreeDir>* queue_;
  uint64_t walker_dirs_ = 0;
  uint64_t walker_errors_ = 0;
  std::mutex running_mutex_;
  std::condition_variable running_cond_;
  bool running_ = false;
};
