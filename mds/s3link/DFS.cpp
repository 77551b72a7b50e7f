/*
 * Gives the bucket-link code path-based access to the file system by sending requests to metadata
 * servers. Locate resolves a path to its entry and owner; the owner id then travels with the
 * entry's mirrored flag, since it names a mirror group when that flag is set. CreateAndCacheDir
 * keeps directories in an LRU cache under one lock, while a second lock guards the map of per-path
 * mutexes. Scans walk a tree depth first and page by page, asking a decide callback about files
 * and filling queues. Requests are refused on normal-queue workers, either directly or through
 * Locate.
 */
#include "mds/s3link/DFS.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/cluster/MirrorMapper.h"
#include "common/cluster/NodeStoreAdapters.h"
#include "common/net/message/EntryReadMsgs.h"
#include "common/net/message/FileEvent.h"
#include "common/net/message/ListDirFromOffsetMsg.h"
#include "common/net/message/MkDirMsg.h"
#include "common/net/message/MkFileMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/UnlinkFileMsg.h"
#include "common/net/message/s3link/BucketLinkFileOpMsg.h"
#include "common/nodes/MetaTools.h"
#include "common/threading/Thread.h"
#include "common/threading/Worker.h"
#include "common/toolkit/Assert.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/NodeType.h"
#include "common/toolkit/Path.h"
#include "mds/s3link/RPC.h"

using s3link::BucketLinkFileOpMsg;
using s3link::BucketLinkFileOpRespMsg;

namespace {

// Octal: the directory type bit 040000 plus permissions 0755.
constexpr uint32_t kDirMode = 040755;
constexpr uint16_t kMkDirFlags = 0xc4;
constexpr uint16_t kMkFileFlags = 0x1 | 0x8 | 0x10;
constexpr uint16_t kFileEntryInfoFlags = 0x1aa;
constexpr uint16_t kDirEntryInfoFlags = 0x2a;
constexpr uint16_t kUnlinkFileFlags = 0x19;
constexpr uint16_t kRmDirFlags = 0x20;
constexpr uint16_t kScanListFlags = 0x6;
constexpr uint16_t kEmptyCheckListFlags = 0x2;
// Ten minutes per listing request; ScanOneDir sets it for each page in place of the RPC's own
// default.
constexpr int kScanListTimeoutMs = 600000;

// A worker of a normal work queue ("w{n}-" or "dw{n}-") may be the one that has to answer the
// request such a call sends to this server, so the call would wait for itself.
bool OnNormalQueueWorker() {
  // Null for a thread that is no Worker, which is then free to make the call.
  auto* worker = dynamic_cast<Worker*>(Thread::CurrentThread());
  if (worker == nullptr) return false;
  const std::string& name = worker->name();
  // Finds where the queue number must stand: index 2 in "dw3-1", index 1 in "w3-1". A name such as
  // "linkw1" starts with neither prefix and is no match; "worker" has the w but fails the digit
  // test at index 1.
  size_t digit = name.rfind("dw", 0) == 0 ? 2 : name.rfind('w', 0) == 0 ? 1 : std::string::npos;
  return digit != std::string::npos && digit < name.size() && name[digit] >= '0' && name[digit] <= '9';
}

bool RefusedOnWorker() {
  if (!OnNormalQueueWorker()) return false;
  Assert(false, "DFS call on a normal-queue worker");
  return true;
}

// Runs before a message is built, so a bad name is refused without a request. The length is
// counted in bytes, and a name of exactly kMaxNameLen passes.
OrvuErr CheckNewName(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos) {
    return OrvuErr::InvalidArgument;
  }
  if (name.size() > DFS::kMaxNameLen) return OrvuErr::NameTooLong;
  return OrvuErr::OK;
}

// The parent path and the entry name of a file path; a path without "/" is reported and taken
// as a name in the root.
void SplitPath(const std::string& path, std::string& parent, std::string& name) {
  size_t slash = path.rfind('/');
  Assert(slash != std::string::npos, path);
  if (slash == std::string::npos) {
    parent.clear();
    name = path;
    return;
  }
  // "/a/b" gives parent "/a" and name "b"; "/b" gives an empty parent, which stands for the root.
  parent = path.substr(0, slash);
  name = path.substr(slash + 1);
}

}  // namespace

DFS::Client::Client(const ClusterMap& map) : map_(map) {}

// Without a node store the lookup fails as UknownNode; without a mirror mapper it runs with no
// group adapter. owner_mds is copied from the entry even when the lookup fails, so callers must
// look at the result first. A refusal on a worker leaves info untouched.
OrvuErr DFS::Client::Locate(std::string path, DirInfo& info) {
  if (RefusedOnWorker()) return OrvuErr::InternalError;
  Path normal(path);
  std::unique_ptr<GroupMasterAdapter> groups;
  if (map_.mds_mirror_mapper != nullptr) groups = std::make_unique<GroupMasterAdapter>(*map_.mds_mirror_mapper);
  std::shared_ptr<Node> node;
  OrvuErr err = map_.mds_nodes == nullptr
                    ? OrvuErr::UknownNode
                    : MetaTools::RefOwnerMDS(groups.get(), map_.mds_nodes, &normal, false, node, &info.entry_info);
  info.owner_mds = info.entry_info.owner_node_id;
  // DontExist is passed on without a warning, because callers such as CreateAndCacheDir and
  // UnlinkDir expect it.
  if (err != OrvuErr::OK && err != OrvuErr::DontExist) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to find dir={} err={}", path, OrvuErrToStr(err));
  }
  return err;
}

OrvuErr DFS::Client::IsFile(std::string path, bool& isFile) {
  DirInfo info;
  OrvuErr err = Locate(path, info);
  if (err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to locate fpath={} err={}", path, OrvuErrToStr(err));
    return err;
  }
  isFile = info.entry_info.entry_type == DirEntryType::kRegularFile;
  return OrvuErr::OK;
}

std::shared_ptr<DFS::DirInfo> DFS::Client::SearchDirInfo(std::string path) {
  {
    // A miss is answered under the shared lock, so concurrent misses do not block each other. A
    // hit has to move its node to the front of the list, which changes shared state and needs the
    // exclusive lock. The shared lock is given up before that one is taken, hence the second find.
    std::shared_lock lock(dir_cache_lock_);
    if (dir_cache_.find(path) == dir_cache_.end()) return nullptr;
  }
  std::unique_lock lock(dir_cache_lock_);
  auto it = dir_cache_.find(path);  // evicted meanwhile: a miss
  if (it == dir_cache_.end()) return nullptr;
  lru_list_.splice(lru_list_.begin(), lru_list_, it->second.lru);
  return it->second.info;
}

// Takes the pattern out of info by move, so the caller must use the returned record afterwards.
// The list stores views of the map's own keys: an entry and its list node must go under the same
// exclusive lock, and the map must keep its keys at fixed addresses.
std::shared_ptr<DFS::DirInfo> DFS::Client::AddDirInfo(std::string path, DirInfo& info, bool knownAbsent) {
  std::unique_lock lock(dir_cache_lock_);
  // Without that knowledge an older record is dropped first, so that the fresh data replaces it.
  if (!knownAbsent) {
    auto it = dir_cache_.find(path);
    if (it != dir_cache_.end()) {
      lru_list_.erase(it->second.lru);
      dir_cache_.erase(it);
    }
  }
  // Eviction runs when the cache is exactly full and takes a batch from the least recently used
  // end: with limit 100 and batch 10, an insert finds 100, drops 10 and leaves 91. A batch of 0
  // evicts nothing.
  if (dir_cache_.size() == max_cached_dirs_ && evict_batch_ != 0) {
    for (uint64_t i = 0; i < evict_batch_ && !lru_list_.empty(); ++i) {
      // The view's text is the key being erased: the map entry goes first, then the node.
      auto victim = dir_cache_.find(lru_list_.back());
      if (victim != dir_cache_.end()) dir_cache_.erase(victim);
      lru_list_.pop_back();
    }
  }
  auto record = std::make_shared<DirInfo>();
  record->owner_mds = info.owner_mds;
  record->entry_info = info.entry_info;
  record->pattern = std::move(info.pattern);
  record->project_id = info.project_id;

  auto [it, inserted] = dir_cache_.try_emplace(std::move(path));
  if (inserted) {
    it->second.info = std::move(record);
    lru_list_.push_front(std::string_view(it->first));
    it->second.lru = lru_list_.begin();
  } else {
    // Cached although the caller said absent: the existing record stays.
    lru_list_.splice(lru_list_.begin(), lru_list_, it->second.lru);
  }
  return it->second.info;
}

size_t DFS::Client::CachedDirCount() {
  std::shared_lock lock(dir_cache_lock_);
  return dir_cache_.size();
}

void DFS::Client::ClearDirCache() {
  std::unique_lock lock(dir_cache_lock_);
  lru_list_.clear();
  dir_cache_.clear();
}

std::string DFS::GenS3KeyFromPath(const std::string& path, const std::string& root) {
  // The root must be followed by a slash and at least one more character. With root "/a", "/a/b/c"
  // gives "b/c", while "/ab/c" and "/a/" are refused. An empty root turns "/b" into "b".
  bool below = path.size() > root.size() + 1 && path.compare(0, root.size(), root) == 0 &&
               (root.empty() ? path[0] == '/' : path[root.size()] == '/');
  if (!below) {
    Assert(false, "");
    return std::string();
  }
  return path.substr(root.size() + 1);
}

// False covers a directory with entries as well as a failed or refused check, so it is no proof of
// content; true needs a successful, empty listing. Asking for one name is enough to decide.
bool DFS::Client::CheckPathIsEmpty(DirInfo& dir) {
  if (RefusedOnWorker()) return false;
  ListDirFromOffsetMsg msg;
  msg.off = 0;
  msg.max = 1;
  msg.ei = dir.entry_info;
  msg.filter_dots = true;
  msg.set_feature_flags(kEmptyCheckListFlags);
  RPC<ListDirFromOffsetRespMsg> rpc(map_, ListDirFromOffsetMsg::kRespMsgType);
  OrvuErr err = rpc.SendWithRetry(msg, NodeType::kMds, dir.owner_mds, dir.entry_info.IsMirrored(), false);
  return err == OrvuErr::OK && rpc.resp->names.get().empty();
}

OrvuErr DFS::Client::CreateDir(unsigned ownerMds, const EntryInfo* parent, std::string name, const std::string& path,
                       EntryInfo& out, unsigned preferredMds, unsigned linkId) {
  if (RefusedOnWorker()) return OrvuErr::InternalError;
  if (OrvuErr bad = CheckNewName(name); bad != OrvuErr::OK) return bad;
  MkDirMsg msg;
  msg.u = 0;
  msg.g = 0;
  msg.m = kDirMode;
  msg.umask = 0;
  msg.name = std::move(name);
  // A null parent leaves the parent entry at its default and sends the request as unmirrored.
  if (parent != nullptr) msg.pei = *parent;
  msg.fe.SetType(FileEventType::kMkdir, false);
  msg.fe.path = path;
  msg.set_feature_flags(kMkDirFlags);
  if (preferredMds != 0) msg.preferred_nodes.push_back(static_cast<uint16_t>(preferredMds));
  if (linkId != 0) {
    msg.AddFeatureFlag(MkDirMsg::kFlagLinkId);
    msg.link_id = linkId;
  }
  RPC<MkDirRespMsg> rpc(map_, MkDirMsg::kRespMsgType);
  OrvuErr err = rpc.SendWithRetry(msg, NodeType::kMds, ownerMds, parent != nullptr && parent->IsMirrored(), false);
  // A request that never got through leaves out alone, also after an earlier attempt's reply.
  if (rpc.resp != nullptr && err != OrvuErr::RpcSendFailed) out = rpc.resp->entry;
  return err;
}

// The caller gets a shared reference, so a mutex on which threads still wait survives the removal
// of its map entry by UnrefPathLock.
std::shared_ptr<std::shared_mutex> DFS::Client::RefPathLock(const std::string& path) {
  {
    std::shared_lock lock(path_locks_lock_);
    auto it = path_locks_.find(path);
    if (it != path_locks_.end()) return it->second;
  }
  std::unique_lock lock(path_locks_lock_);
  // Another thread may have added the mutex between the two locks; try_emplace then finds that one
  // and no second mutex is made.
  auto [it, inserted] = path_locks_.try_emplace(path);
  if (inserted) it->second = std::make_shared<std::shared_mutex>();
  Assert(it->second != nullptr, path);
  return it->second;
}

void DFS::Client::UnrefPathLock(const std::string& path) {
  std::unique_lock lock(path_locks_lock_);
  path_locks_.erase(path);
}

std::pair<OrvuErr, std::shared_ptr<DFS::DirInfo>> DFS::Client::CreateAndCacheDir(const EntryInfo* parent, unsigned ownerMds,
                                                                         std::string path, bool useCache,
                                                                         unsigned long projectId,
                                                                         unsigned preferredMds, unsigned linkId) {
  if (useCache) {
    // A cached directory needs no request, so a hit is answered even on a normal-queue worker,
    // ahead of the refusal below.
    if (auto hit = SearchDirInfo(path)) return {OrvuErr::OK, hit};
  }
  if (RefusedOnWorker()) return {OrvuErr::InternalError, nullptr};

  std::shared_ptr<std::shared_mutex> path_lock = RefPathLock(path);
  std::unique_lock held(*path_lock);
  // Whatever way out: the path's lock goes first, then its map entry.
  struct Release {
    DFS::Client* dfs;
    const std::string& path;
    std::unique_lock<std::shared_mutex>& held;
    ~Release() {
      held.unlock();
      dfs->UnrefPathLock(path);
    }
  } release{this, path, held};

  if (useCache) {
    // Another caller may have cached the directory while this one waited for the path's mutex.
    if (auto hit = SearchDirInfo(path)) return {OrvuErr::OK, hit};
  }

  auto locate_failed = [&path](OrvuErr err) {
    ORVU_LOG(LogTopic::kS3, err == OrvuErr::DontExist ? kLogInfo : kLogWarn, "Failed to locate dir={} err={}", path,
             OrvuErrToStr(err));
  };

  DirInfo dir;
  OrvuErr err = Locate(path, dir);
  bool relocate = false;
  // Creation needs a parent with a known owner. Without one, DontExist falls into the else branch
  // and is returned as it is.
  if (parent != nullptr && parent->owner_node_id != 0 && err == OrvuErr::DontExist) {
    if (projectId != 0) {
      // The quota is asked only when a directory is about to be made, and only for a project id
      // other than 0; existing directories pass. Without a callback no limit is applied here.
      if (inode_quota_exceeded_ && inode_quota_exceeded_(projectId)) {
        ORVU_LOG(LogTopic::kS3, kLogDbg, "Failed to create dir={} parent_mds={} project_id={} err={}", path, ownerMds,
                 projectId, OrvuErrToStr(OrvuErr::QuotaExceeded));
        return {OrvuErr::QuotaExceeded, nullptr};
      }
    }
    Path normal(path);
    std::string name = normal.back();
    EntryInfo made;
    err = CreateDir(ownerMds, parent, name, path, made, preferredMds, linkId);
    // AlreadyExist is no failure: the directory may have appeared since Locate. The type test
    // below still rejects a name taken by something else.
    if (err != OrvuErr::OK && err != OrvuErr::AlreadyExist) {
      ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to create dir={} parent_mds={}", path, ownerMds);
      return {err, nullptr};
    }
    if (made.entry_type != DirEntryType::kDirectory) return {OrvuErr::AlreadyExist, nullptr};
    relocate = true;  // the new directory's owner is known only after a lookup
  } else {
    if (err != OrvuErr::OK) {
      locate_failed(err);
      return {err, nullptr};
    }
    if (dir.entry_info.entry_type != DirEntryType::kDirectory) return {OrvuErr::AlreadyExist, nullptr};
    // An owner of 0 addresses no server, as ClusterMap resolves it to null, so the path is looked
    // up once more.
    relocate = dir.owner_mds == 0;
  }

  if (relocate) {
    err = Locate(path, dir);
    if (err != OrvuErr::OK) {
      locate_failed(err);
      return {err, nullptr};
    }
  }

  // Locate brings neither the stripe pattern nor the project id. CreateFile refuses a directory
  // record without a pattern, so both are fetched here in a further request.
  GetEntryInfoMsg msg(dir.entry_info);
  msg.set_feature_flags(kDirEntryInfoFlags);
  RPC<GetEntryInfoRespMsg> rpc(map_, GetEntryInfoMsg::kRespMsgType);
  err = rpc.SendWithRetry(msg, NodeType::kMds, dir.owner_mds, dir.entry_info.IsMirrored(), false);
  if (err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to get ei path={} owner={} err={}", path, dir.owner_mds,
             OrvuErrToStr(err));
    return {err, nullptr};
  }
  // Cloned because the reply keeps ownership of its own pattern and goes away with rpc.
  dir.pattern.reset(rpc.resp->pattern ? rpc.resp->pattern->clone() : nullptr);
  dir.project_id = rpc.resp->project_id;
  // With useCache the path was searched above and missed, so AddDirInfo may skip the removal;
  // without it an older record may exist and has to be replaced.
  return {OrvuErr::OK, AddDirInfo(path, dir, useCache)};
}

OrvuErr DFS::Client::CreateFile(DirInfo& dir, std::string name, std::string key, unsigned linkId, long objectSize,
                        std::string etag, bool flagBit2, bool flagBit4, std::string path) {
  if (RefusedOnWorker()) return OrvuErr::InternalError;
  if (OrvuErr bad = CheckNewName(name); bad != OrvuErr::OK) return bad;
  // The pattern block is mandatory on the wire: without one every server refuses the request as
  // undecodable, and each retry would only be refused again.
  if (!dir.pattern) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to create file={} dir_eid={} err=no stripe pattern", name,
             dir.entry_info.entry_id);
    return OrvuErr::InvalidArgument;
  }
  // Object sizes come from the bucket listing; one past the signed range would make a file of
  // negative size.
  if (objectSize < 0) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to create file={} dir_eid={} err=invalid object size", name,
             dir.entry_info.entry_id);
    return OrvuErr::InvalidArgument;
  }
  MkFileWithPatternMsg msg;
  msg.name = std::move(name);
  msg.pei = dir.entry_info;
  msg.pattern.reset(dir.pattern->clone());
  msg.link_id = linkId;
  msg.link_key = std::move(key);
  msg.link_fsize = static_cast<uint64_t>(objectSize);
  msg.etag = std::move(etag);
  msg.fe.SetType(FileEventType::kCreate, false);
  msg.fe.path = path;
  uint16_t flags = kMkFileFlags;
  if (!path.empty()) {
    flags |= MkFileWithPatternMsg::kFlagExtraString;
    msg.extra_string = path;
  }
  if (flagBit2) flags |= MkFileWithPatternMsg::kFlagCreateOption1;
  if (flagBit4) flags |= MkFileWithPatternMsg::kFlagCreateOption2;
  msg.set_feature_flags(flags);
  RPC<MkFileWithPatternRespMsg> rpc(map_, MkFileWithPatternMsg::kRespMsgType);
  return rpc.SendWithRetry(msg, NodeType::kMds, dir.owner_mds, dir.entry_info.IsMirrored(), false);
}

// Writes to info only after both the lookup and the entry request have succeeded, so a failed call
// leaves it unchanged. The bucket id is the caller's, while link id, key and etag come from the
// server's reply.
OrvuErr DFS::Client::FillFileInfo(std::string path, unsigned bucketId, FileInfo& info) {
  DirInfo file;
  OrvuErr err = Locate(path, file);
  if (err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to locate path bucket_id={} fpath={}, err={}", bucketId, path,
             OrvuErrToStr(err));
    return err;
  }
  GetEntryInfoMsg msg(file.entry_info);
  msg.set_feature_flags(kFileEntryInfoFlags);
  RPC<GetEntryInfoRespMsg> rpc(map_, GetEntryInfoMsg::kRespMsgType);
  err = rpc.SendWithRetry(msg, NodeType::kMds, file.owner_mds, file.entry_info.IsMirrored(), false);
  if (err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to send to mds mds_id={} bucket_id={} fpath={} ei={} err={}",
             file.owner_mds, bucketId, path, file.entry_info.str(), OrvuErrToStr(err));
    return err;
  }
  const GetEntryInfoRespMsg& r = *rpc.resp;
  info.entry = file.entry_info;
  info.pattern.reset(r.pattern ? r.pattern->clone() : nullptr);
  info.path_info = r.path_info;
  info.size = static_cast<int64_t>(r.size);
  info.proj = r.project_id;
  info.tiering = r.tiering_id;
  info.nr_hardlinks = r.nlink;
  info.owner_mds = file.owner_mds;
  info.s3_info.buckets.default_bucket_id = bucketId;
  info.s3_info.ons3 = r.layer == 2 || r.layer == 3 ? 1 : 0;
  info.s3_info.link_id = r.s3link_id;
  info.s3_info.strip = r.pattern ? r.pattern->chunk_size() : 0;
  info.s3_info.key = r.s3_key;
  info.s3_info.etag = r.etag;
  info.s3_info.s3size = static_cast<int64_t>(r.s3_size);
  return OrvuErr::OK;
}

OrvuErr DFS::Client::UnlinkFile(std::string path) {
  std::string parent_path, name;
  SplitPath(path, parent_path, name);
  DirInfo parent;
  OrvuErr err = Locate(parent_path, parent);
  if (err != OrvuErr::OK) return err;
  UnlinkFileMsg msg;
  msg.pei = parent.entry_info;
  msg.name = name;
  msg.fe.SetType(FileEventType::kUnlink, false);
  msg.fe.path = path;
  msg.set_feature_flags(kUnlinkFileFlags);
  RPC<UnlinkFileRespMsg> rpc(map_, UnlinkFileMsg::kRespMsgType);
  // A missing file is an expected answer here and becomes OK at the end, so repeating the call
  // succeeds as long as the parent exists.
  rpc.warn_dont_exist = false;
  err = rpc.SendWithRetry(msg, NodeType::kMds, parent.owner_mds, parent.entry_info.IsMirrored(), false);
  return err == OrvuErr::DontExist ? OrvuErr::OK : err;
}

// Removes dirPath and then its parents one by one, up to but not including the stop path. With
// stop "/a" and dirPath "/a/b/c" it tries c, then b, and ends at "/a" with OK. An error other than
// DontExist ends the walk and is returned, for example for a directory that still has entries.
OrvuErr DFS::Client::UnlinkDir(std::string stopPath, std::string dirPath) {
  const std::string stop = Path(stopPath).str();
  // Only what lies strictly below the stop path may go.
  if (dirPath.size() <= stop.size() + 1 || dirPath.compare(0, stop.size(), stop) != 0 || dirPath[stop.size()] != '/') {
    return OrvuErr::InvalidArgument;
  }
  std::string current = dirPath;
  for (;;) {
    ORVU_LOG(LogTopic::kS3, kLogDbg, "Try to rmdir {}", current);
    if (current == stop) return OrvuErr::OK;
    size_t slash = current.rfind('/');
    // Ends before an entry directly in the root: for "/a" the slash is at 0 and nothing is
    // removed.
    if (slash == std::string::npos || slash == 0) return OrvuErr::OK;
    std::string parent_path = current.substr(0, slash);
    std::string name = current.substr(slash + 1);
    DirInfo parent;
    OrvuErr err = Locate(parent_path, parent);
    // If the parent is gone, the child is gone as well, so the walk goes on one level up.
    if (err == OrvuErr::DontExist) {
      current = parent_path;
      continue;
    }
    if (err != OrvuErr::OK) {
      ORVU_LOG(LogTopic::kS3, kLogDbg, "Deleted dir={} err={}", current, OrvuErrToStr(err));
      return err;
    }
    RmDirMsg msg;
    msg.pei = parent.entry_info;
    msg.name = name;
    msg.set_feature_flags(kRmDirFlags);
    RPC<RmDirRespMsg> rpc(map_, RmDirMsg::kRespMsgType);
    rpc.warn_dont_exist = false;
    rpc.warn_not_empty = false;
    err = rpc.SendWithRetry(msg, NodeType::kMds, parent.owner_mds, parent.entry_info.IsMirrored(), false);
    if (err == OrvuErr::OK) {
      ORVU_LOG(LogTopic::kS3, kLogInfo, "Deleted dir={}", current);
    } else if (err != OrvuErr::DontExist) {
      ORVU_LOG(LogTopic::kS3, kLogDbg, "Deleted dir={} err={}", current, OrvuErrToStr(err));
      return err;
    }
    current = parent_path;
  }
}

OrvuErr DFS::Client::DropFileData(std::string path) {
  std::string parent_path, name;
  SplitPath(path, parent_path, name);
  DirInfo parent;
  OrvuErr err = Locate(parent_path, parent);
  if (err != OrvuErr::OK) return err;
  BucketLinkFileOpMsg msg;
  msg.op = BucketLinkFileOpMsg::kOpDropFileData;
  msg.name = name;
  msg.parent = parent.entry_info;
  RPC<BucketLinkFileOpRespMsg> rpc(map_, BucketLinkFileOpMsg::kRespMsgType);
  err = rpc.SendWithRetry(msg, NodeType::kMds, parent.owner_mds, parent.entry_info.IsMirrored(), false);
  ORVU_LOG(LogTopic::kS3, kLogInfo, "Droped clean data of file {}", path);
  return err == OrvuErr::DontExist ? OrvuErr::OK : err;
}

OrvuErr DFS::Client::CheckFileUnused(std::string path) {
  std::string parent_path, name;
  SplitPath(path, parent_path, name);
  DirInfo parent;
  OrvuErr err = Locate(parent_path, parent);
  if (err != OrvuErr::OK) return err;
  BucketLinkFileOpMsg msg;
  msg.op = BucketLinkFileOpMsg::kOpCheckFileUnused;
  msg.name = name;
  msg.parent = parent.entry_info;
  const bool mirrored = parent.entry_info.IsMirrored();
  RPC<BucketLinkFileOpRespMsg> rpc(map_, BucketLinkFileOpMsg::kRespMsgType);
  err = rpc.SendWithRetry(msg, NodeType::kMds, parent.owner_mds, mirrored, false);
  // Only RofFile with a reply leads to a second request, because that reply names the file's
  // present owner. The second answer is final, even if it is RofFile again.
  if (err != OrvuErr::RofFile || rpc.resp == nullptr) return err;

  // The file was renamed while open: ask the server that keeps it now, naming the file itself.
  msg.AddFeatureFlag(BucketLinkFileOpMsg::kFlagFileEntry);
  msg.file = rpc.resp->file;
  msg.use_file_ei = true;
  RPC<BucketLinkFileOpRespMsg> again(map_, BucketLinkFileOpMsg::kRespMsgType);
  return again.SendWithRetry(msg, NodeType::kMds, msg.file.owner_node_id, mirrored, false);
}

OrvuErr DFS::Client::LocateForScan(ScanDirArgs& args) {
  DirInfo dir;
  const auto start = std::chrono::steady_clock::now();
  OrvuErr err = Locate(args.path, dir);
  // Only failed sends are retried. The elapsed time is tested before the pause, so the whole may
  // run past locate_retry_ms_ by one pause and one attempt.
  for (unsigned retried = 1; err == OrvuErr::RpcSendFailed; ++retried) {
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (elapsed.count() >= locate_retry_ms_) break;
    ORVU_LOG(LogTopic::kS3, kLogErr, "Failed to locate path={}, err={}, retried={}", args.path, OrvuErrToStr(err),
             retried);
    std::this_thread::sleep_for(std::chrono::milliseconds(locate_pause_ms_));
    err = Locate(args.path, dir);
  }
  // Written even after an error, but located stays false then, so ScanOneDir looks the path up
  // again next time.
  args.owner_mds = dir.owner_mds;
  args.entry_info = dir.entry_info;
  if (err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kS3, kLogErr, "Failed to locate path={}, err={}", args.path, OrvuErrToStr(err));
    return err;
  }
  args.located = true;
  return OrvuErr::OK;
}

OrvuErr DFS::Client::ScanOneDir(ScanDirArgs& args, ScanDirOut& out, std::atomic<bool>& running, const Decide& decide,
                        std::vector<std::string>& subdirs, bool& queueFull) {
  if (!args.located) {
    if (OrvuErr err = LocateForScan(args); err != OrvuErr::OK) return err;
  }
  Assert(args.owner_mds != 0, "");
  ORVU_LOG(LogTopic::kS3, kLogDbg, "Begin list dir, offset={}", args.offset);
  std::vector<std::string> files;
  uint64_t counted = 0;
  for (;;) {
    const int64_t page_start = args.offset;
    ListDirFromOffsetMsg msg;
    msg.off = args.offset;
    msg.max = list_page_size_;
    msg.ei = args.entry_info;
    msg.filter_dots = true;
    msg.type_filter = static_cast<uint8_t>(args.list_option);
    msg.hot_reserved = 0;
    msg.hotsize = args.hot_size;
    msg.cold = static_cast<int32_t>(args.cold);
    msg.set_feature_flags(kScanListFlags);
    RPC<ListDirFromOffsetRespMsg> rpc(map_, ListDirFromOffsetMsg::kRespMsgType);
    rpc.timeout = RpcTimeoutCfg::Exact(kScanListTimeoutMs);
    OrvuErr err = rpc.SendWithRetry(msg, NodeType::kMds, args.owner_mds, args.entry_info.IsMirrored(), false);
    if (err != OrvuErr::OK) {
      ORVU_LOG(LogTopic::kS3, kLogErr, "Failed to send list msg to mds, owner_mds_id={}, err={}", args.owner_mds,
               OrvuErrToStr(err));
      return err;
    }
    const ListDirFromOffsetRespMsg& r = *rpc.resp;
    args.offset = r.new_offset;
    const std::vector<std::string>& names = r.names.get();
    const std::vector<uint8_t>& types = r.types.get();
    const std::vector<int64_t>& values_a = r.sizes.get();
    const std::vector<int64_t>& values_b = r.hot_sizes.get();
    for (size_t i = 0; i < names.size(); ++i) {
      std::string full = args.path + "/" + names[i];
      ORVU_LOG(LogTopic::kS3, kLogDbg, "Scanned sub={}. offset={}", full, args.offset);
      if (!running.load()) return OrvuErr::Interrupted;
      uint8_t type = i < types.size() ? types[i] : 0;
      if (type == static_cast<uint8_t>(DirEntryType::kDirectory)) {
        subdirs.push_back(std::move(full));
        continue;
      }
      if (type < static_cast<uint8_t>(DirEntryType::kRegularFile) || type > static_cast<uint8_t>(DirEntryType::kSocket)) {
        continue;
      }
      // decide sorts the file: OK queues and counts it, Ignore drops it, InternalError counts it
      // without queueing, and another verdict does neither. The size values are recorded except
      // after Ignore and InternalError.
      OrvuErr verdict = decide(full);
      if (verdict == OrvuErr::Ignore) {
        ORVU_LOG(LogTopic::kS3, kLogDbg, "Scanned fpath={} is ignored", full);
        continue;
      }
      auto count = [&] {
        ++counted;
        ++out.count;
        if (out.total != nullptr) ++*out.total;
      };
      if (verdict == OrvuErr::InternalError) {
        ORVU_LOG(LogTopic::kS3, kLogDbg, "Scanned fpath={} status not clear", full);
        count();
        continue;
      }
      if (verdict == OrvuErr::OK) {
        ORVU_LOG(LogTopic::kS3, kLogDbg, "Scanned fpath={} need to be uploaded", full);
        files.push_back(std::move(full));
        count();
      }
      ORVU_LOG(LogTopic::kS3, kLogDbg, "Scanned files count={}", out.count);
      // The bounds tests allow for a reply that brings fewer sizes than names.
      if (out.values_a != nullptr && i < values_a.size()) out.values_a->push_back(values_a[i]);
      if (out.values_b != nullptr && i < values_b.size()) out.values_b->push_back(values_b[i]);
    }
    if (out.file_queue != nullptr) {
      // The limit applies only if cold is not -1 and a capacity is set. It is tested once per page
      // before adding, so with capacity 1000 and 999 queued the whole page still goes in.
      if (args.cold != -1 && out.file_queue_capacity != 0 && out.file_queue->Size() >= out.file_queue_capacity) {
        // This page's files are not queued: a later run starts again at the page.
        args.offset = page_start;
        queueFull = true;
        return OrvuErr::OK;
      }
      for (std::string& f : files) out.file_queue->Add(std::move(f), Thread::CurrentThread());
    }
    files.clear();
    // Only an empty page ends the directory: the owner also answers short pages that are not
    // its end (cut to its reply buffer, or to a listing_max_entries below the page size), and
    // stopping at those left the rest of the directory unscanned for good.
    if (names.empty()) break;
  }
  if (out.dir_queue != nullptr) {
    // Either the subdirectories found are queued or, with leaf_dirs_only, this directory itself,
    // provided that it has counted files and no subdirectory.
    if (!args.leaf_dirs_only) {
      for (const std::string& d : subdirs) out.dir_queue->Add(d, Thread::CurrentThread());
    } else if (counted > 0 && subdirs.empty()) {
      out.dir_queue->Add(args.path, Thread::CurrentThread());
    }
  }
  return OrvuErr::OK;
}

// Scans args.path and then what lies below it, reusing args for each directory, so the caller's
// values change. An error in the first directory is returned. If the file queue is full, the
// result is OK and args still names the directory and the page offset at which the scan stopped.
OrvuErr DFS::Client::ScanDir(ScanDirArgs& args, ScanDirOut& out, std::atomic<bool>& running, Decide decide) {
  if (RefusedOnWorker()) return OrvuErr::InternalError;
  std::vector<std::string> subdirs;
  bool queue_full = false;
  OrvuErr err = ScanOneDir(args, out, running, decide, subdirs, queue_full);
  if (err != OrvuErr::OK || queue_full) return err;
  // Depth first, subdirectories in listing order: the stack holds them last-first.
  std::vector<std::string> stack(subdirs.rbegin(), subdirs.rend());
  while (!stack.empty()) {
    if (!running.load()) return OrvuErr::Interrupted;
    // With a and b below the start, the stack holds b, a, and a comes off first. Its own
    // subdirectories are then put on top, so they are scanned before b.
    args.path = std::move(stack.back());
    stack.pop_back();
    args.owner_mds = 0;
    // Must be cleared together with the path; otherwise ScanOneDir would list the previous
    // directory's entry under the new name. The offset likewise belongs to the old directory.
    args.located = false;
    args.offset = 0;
    subdirs.clear();
    err = ScanOneDir(args, out, running, decide, subdirs, queue_full);
    if (err == OrvuErr::Interrupted) return err;
    if (queue_full) return OrvuErr::OK;
    // A failed subdirectory only ends its own subtree.
    if (err == OrvuErr::OK) stack.insert(stack.end(), subdirs.rbegin(), subdirs.rend());
  }
  return OrvuErr::OK;
}
