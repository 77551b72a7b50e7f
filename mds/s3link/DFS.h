// The metadata server's client of its own file system: code that works on files by path (the
// bucket-link operations, the S3 tiering scan) looks entries up, creates and removes directories
// and files, reads file attributes, asks a file's server to drop or check the file, and lists
// directory trees. Every operation is a request of the message protocol sent to the server that
// owns the directory concerned (the local one included, through its own listener), through one
// RPC<> per call; the metadata store is never touched directly.
//
// A DFS::Client is shared by reference count between the threads of one user; every call may run on any
// thread at once. Resolved directories are cached by path (at most 100000, evicted 100 at a time
// in least-recently-used order) and never refreshed. Calls block for the whole exchange, retries
// included, so they must not run on a worker of a normal work queue: the request they send to
// this server may need that very worker (such a call is refused with InternalError). Failed
// requests are returned as OrvuErr; nothing throws for them. Log lines are on topic "s3".
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/net/message/EntryInfo.h"
#include "common/net/message/StripePattern.h"
#include "common/toolkit/OrvuErr.h"
#include "mds/resync/ManyWriteManyReadQueue.h"
#include "mds/s3link/ClusterMap.h"
#include "mds/storage/DfsFileInfo.h"

namespace DFS {

// The resolved address of a directory (or, from Locate, of any entry).
struct DirInfo {
  // Where requests about the entry's contents go: the entry's owner node, or its mirror group
  // when the entry is mirrored.
  uint32_t owner_mds = 0;
  EntryInfo entry_info;
  std::unique_ptr<StripePattern> pattern;  // may be none
  uint64_t project_id = 0;
};

// Input and cursor of a scan; the scan changes it while it runs and leaves it describing the
// last directory visited.
struct ScanDirArgs {
  std::string path;
  uint32_t owner_mds = 0;
  bool leaf_dirs_only = false;
  bool located = false;  // owner_mds and entry_info are valid for path
  int64_t offset = 0;    // the server's listing offset of the next page of path
  EntryInfo entry_info;
  uint32_t list_option = 0;  // passed to the listing request unchanged
  int64_t hot_size = -1;
  int64_t cold = -1;  // not -1: a full file queue ends the scan
};

// What a scan produces; every sink is optional.
struct ScanDirOut {
  uint64_t count = 0;
  uint64_t* total = nullptr;
  ManyWriteManyReadQueue<std::string>* file_queue = nullptr;
  // The bound file_queue was made with (the queue does not tell it); 0: never full.
  uint64_t file_queue_capacity = 0;
  ManyWriteManyReadQueue<std::string>* dir_queue = nullptr;
  std::vector<int64_t>* values_a = nullptr;
  std::vector<int64_t>* values_b = nullptr;
};

// OK: queue the file; Ignore: skip it; InternalError: count it only; else neither.
using Decide = std::function<OrvuErr(std::string& fullPath)>;

constexpr uint64_t kMaxCachedDirs = 100000;
constexpr uint64_t kEvictBatch = 100;
constexpr uint32_t kListPageSize = 500;
constexpr uint32_t kMaxNameLen = 255;

// The object key of a file below root ("c/d" for /a/b/c/d below /a/b); empty for a path that is
// not strictly below root, which the callers skip.
std::string GenS3KeyFromPath(const std::string& path, const std::string& root);

// The client object (FileInfo, the file record, is shared with the metadata store).
class Client {
 public:
  // map's stores must outlive the object.
  explicit Client(const ClusterMap& map);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Resolves path (files too) to its entry: entry_info and owner_mds of info describe the last
  // component. DontExist for a missing component, without a log line.
  OrvuErr Locate(std::string path, DirInfo& info);
  OrvuErr IsFile(std::string path, bool& isFile);

  std::shared_ptr<DirInfo> SearchDirInfo(std::string path);
  // Caches info under path, taking over its pattern; without knownAbsent a cached record of path
  // is replaced, with it a cached record stays and is returned.
  std::shared_ptr<DirInfo> AddDirInfo(std::string path, DirInfo& info, bool knownAbsent);
  size_t CachedDirCount();
  // Forgets every cached directory (an import starts from what the servers hold now).
  void ClearDirCache();

  // True only when the listing succeeded and found no entry.
  bool CheckPathIsEmpty(DirInfo& dir);

  // Entry operations. A new name "", ".", "..", or one holding a NUL is InvalidArgument, one of
  // more than 255 bytes NameTooLong, before anything is sent.
  OrvuErr CreateDir(unsigned ownerMds, const EntryInfo* parent, std::string name, const std::string& path,
                    EntryInfo& out, unsigned preferredMds, unsigned linkId);
  // Finds the directory, creating it below parent when it is missing (only with a parent of
  // non-zero owner), and returns its cached record; the record is empty unless OK.
  std::pair<OrvuErr, std::shared_ptr<DirInfo>> CreateAndCacheDir(const EntryInfo* parent, unsigned ownerMds,
                                                                 std::string path, bool useCache,
                                                                 unsigned long projectId, unsigned preferredMds,
                                                                 unsigned linkId);
  // dir must carry its stripe pattern (CreateAndCacheDir fetches it); without one nothing is sent
  // and the result is InvalidArgument.
  OrvuErr CreateFile(DirInfo& dir, std::string name, std::string key, unsigned linkId, long objectSize,
                     std::string etag, bool flagBit2, bool flagBit4, std::string path);
  OrvuErr FillFileInfo(std::string path, unsigned bucketId, FileInfo& info);
  // A missing file counts as removed.
  OrvuErr UnlinkFile(std::string path);
  // Removes dirPath and then its empty ancestors, up to but not including stopPath; dirPath must
  // lie below stopPath (else InvalidArgument). NotEmpty for the first ancestor that holds entries.
  OrvuErr UnlinkDir(std::string stopPath, std::string dirPath);
  OrvuErr DropFileData(std::string path);
  OrvuErr CheckFileUnused(std::string path);

  // Depth-first scan of args.path and everything below it (see ScanDirArgs and ScanDirOut).
  // Interrupted when running turned false; OK when done or stopped by a full file queue; else
  // the error of the top directory's lookup or listing. Errors below the top are not returned.
  OrvuErr ScanDir(ScanDirArgs& args, ScanDirOut& out, std::atomic<bool>& running, Decide decide);

  // Whether a project's inode quota is used up; unset, no project's is (the application keeps
  // no such count).
  void set_inode_quota_check(std::function<bool(uint64_t projectId)> check) { inode_quota_exceeded_ = std::move(check); }
  bool InodeQuotaExceeded(uint64_t projectId) const {
    return projectId != 0 && inode_quota_exceeded_ && inode_quota_exceeded_(projectId);
  }

  // How long the scan keeps retrying a lookup that failed to send, and the pause between tries.
  void set_locate_retry(unsigned total_ms, unsigned pause_ms) {
    locate_retry_ms_ = total_ms;
    locate_pause_ms_ = pause_ms;
  }

 private:
  using LruList = std::list<std::string_view>;
  struct CacheEntry {
    std::shared_ptr<DirInfo> info;
    LruList::iterator lru;
  };

  // One directory of the scan: its pages, then the subdirectories it found.
  OrvuErr ScanOneDir(ScanDirArgs& args, ScanDirOut& out, std::atomic<bool>& running, const Decide& decide,
                     std::vector<std::string>& subdirs, bool& queueFull);
  OrvuErr LocateForScan(ScanDirArgs& args);
  std::shared_ptr<std::shared_mutex> RefPathLock(const std::string& path);
  void UnrefPathLock(const std::string& path);

  std::shared_mutex path_locks_lock_;
  std::map<std::string, std::shared_ptr<std::shared_mutex>> path_locks_;
  std::shared_mutex dir_cache_lock_;
  std::map<std::string, CacheEntry, std::less<>> dir_cache_;
  LruList lru_list_;  // front: most recently used; views onto the keys of dir_cache_
  uint64_t max_cached_dirs_ = kMaxCachedDirs;
  uint64_t evict_batch_ = kEvictBatch;
  ClusterMap map_;
  uint32_t list_page_size_ = kListPageSize;
  unsigned locate_retry_ms_ = 60000;
  unsigned locate_pause_ms_ = 1000;
  std::function<bool(uint64_t)> inode_quota_exceeded_;
};

}  // namespace DFS
