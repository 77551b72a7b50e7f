// One "treerepairer{index}" thread of a database repair: takes TreeDir items from the job's
// queue and, for every dentries directory ("Content" items; the others are dropped), checks that
// the S3 file log holds a complete entry for each regular file, logging those that lack one and,
// with need_repair, writing the entry back from the file's inlined inode. Paths are relative to
// the working directory (the metadata directory). The queue and the database are not owned and
// must outlive the thread.
#pragma once

#include <dirent.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "common/threading/Thread.h"
#include "common/toolkit/OrvuErr.h"
#include "mds/resync/ManyWriteManyReadQueue.h"
#include "mds/resync/TreeDir.h"

class MetaKV;

class TreeRepairer : public Thread {
 public:
  TreeRepairer(ManyWriteManyReadQueue<TreeDir>* queue, uint8_t index, bool need_repair, MetaKV* db);

  void Run() override;
  // Also wakes a wait for an item, so that the stop is seen at once.
  void TerminateSelf() override;

  // Reads every entry of one directory; the caller frees the list.
  OrvuErr ScanDirectory(const std::string& dir_path, dirent*** list, int* count);
  // Checks each entry of one dentries directory; always OK.
  OrvuErr CheckAndRepair(const std::string& dir_path, dirent** list, int count);
  // Checks, and with need_repair repairs, one dentry file.
  OrvuErr CheckDentry(const std::string& full_path);

  // Set: a stop request lets the repairer empty the queue first.
  void set_drain_on_stop(bool drain) { drain_on_stop_.store(drain); }
  bool drain_on_stop() const { return drain_on_stop_.load(); }
  uint8_t index() const { return index_; }

  // Every run of '/' made one, and one trailing '/' removed.
  static std::string NormalisePath(const std::string& path);

 private:
  ManyWriteManyReadQueue<TreeDir>* queue_;
  uint8_t index_;
  bool need_repair_;
  MetaKV* db_;
  std::atomic<bool> drain_on_stop_{false};
};
