// A tree syncer ("resynctree_<index>"): one of the threads of a full resync that take directories
// from the walker's queue and stream each to the mirror secondary as one raw-tree request
// (ResyncRawInodesMsg 2115) followed by its packets (kinds and layouts in SyncSlaveBase.h):
//   inode hash directory     kind 0 per inode file, kind 2 per directory, then the end marker
//   dentries hash directory  kind 4 batches of up to kNamesPerBatch dentries-directory names
//   dentries directory       kind 2 for "#fSiDs#", kind 1 or 3 per dentry name
// Every packet is acknowledged before the next goes. The syncer takes the entry locks that the
// metadata handlers take (hash-directory lock before entry locks), so no request changes what it
// streams. A failed directory ends the syncer and aborts the whole job through ResyncJobCtl.
//
// The queue and the job are not owned and outlive the thread. The counters are written by the
// syncer's thread only and may be read by any thread, also after it ended. Paths are relative to
// the metadata directory (the working directory).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "mds/resync/ManyWriteManyReadQueue.h"
#include "mds/resync/SyncSlaveBase.h"
#include "mds/resync/TreeDir.h"

class ResyncJobCtl;

class TreeSyncer : public SyncSlaveBase {
 public:
  static constexpr const char* kThreadPrefix = "resynctree_";
  static constexpr size_t kNamesPerBatch = 1000;
  // A dentries directory looks at a termination request once per this many names.
  static constexpr size_t kInterruptStep = 1000;
  static constexpr unsigned kDentryBufLen = 4096;

  TreeSyncer(ManyWriteManyReadQueue<TreeDir>* queue, unsigned char index, const unsigned& nodeId,
             ResyncJobCtl* job);
  ~TreeSyncer() override;

  OrvuErr ResyncInodesHashDir(const TreeDir& dir);
  OrvuErr ResyncDentriesHashDir(const TreeDir& dir);
  OrvuErr ResyncDentryDir(const TreeDir& dir, bool casefold, const std::vector<std::string>& names,
                          const std::string& dirId);

  OrvuErr StreamInodesHashDir(Socket& sock, const TreeDir& dir);
  OrvuErr StreamDentriesHashDir(Socket& sock, const TreeDir& dir);
  OrvuErr StreamDentryDir(Socket& sock, const TreeDir& dir, const std::string& dirId,
                          const std::vector<std::string>& names);
  // One name of the current dentries directory: kind 3 (with its xattrs) when its file inode is
  // inlined, else kind 1 (with the hardlink flag and the file's whole record when the name is a
  // link of the inode's rof file); nothing when it vanished.
  OrvuErr StreamDentryName(Socket& sock, const std::string& name);
  // Whether the name at name_path (relative to the metadata directory) is one file with the rof
  // inode of eid.
  static bool IsRofLinked(const std::string& name_path, const std::string& eid);
  // Every name of "replica/" + dir.path, "." and ".." included, unsorted; an errno on failure.
  static int ScanDentryDir(const TreeDir& dir, std::vector<std::string>* names);

  unsigned char index() const { return index_; }
  uint64_t dirs_synced() const { return dirs_synced_.load(std::memory_order_relaxed); }
  uint64_t entries_synced() const { return entries_synced_.load(std::memory_order_relaxed); }
  uint64_t dir_errors() const { return dir_errors_.load(std::memory_order_relaxed); }
  uint64_t entry_errors() const { return entry_errors_.load(std::memory_order_relaxed); }
  // dirs_synced, entries_synced, dir_errors, entry_errors.
  std::array<uint64_t, 4> figures() const {
    return {dirs_synced(), entries_synced(), dir_errors(), entry_errors()};
  }

 protected:
  void syncLoop() override;

 private:
  // True when a termination without the only-when-idle flag was asked for.
  bool Interrupted();
  void HandleHashDir(const TreeDir& dir, bool* stop);
  void HandleDentryDir(const TreeDir& dir, bool* stop);
  void Count(std::atomic<uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }
  void Abort();

  ManyWriteManyReadQueue<TreeDir>* queue_;
  ResyncJobCtl* job_;
  const unsigned char index_;
  std::atomic<uint64_t> dirs_synced_{0};
  std::atomic<uint64_t> entries_synced_{0};
  std::atomic<uint64_t> dir_errors_{0};
  std::atomic<uint64_t> entry_errors_{0};
};
