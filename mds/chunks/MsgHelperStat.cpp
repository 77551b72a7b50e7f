#include "mds/chunks/MsgHelperStat.h"

#include <mutex>
#include <shared_mutex>
#include <vector>

#include "common/net/message/DynamicFileAttribs.h"
#include "common/net/message/EntryInfo.h"
#include "common/net/message/S3BucketInfo.h"
#include "common/threading/SynchronizedCounter.h"
#include "common/threading/Work.h"
#include "common/toolkit/Log.h"
#include "mds/chunks/ChunkApp.h"
#include "mds/chunks/ChunkFanOut.h"
#include "mds/chunks/GetChunkFileAttribsWork.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/MetaStore.h"

using chunks::ChunkApp;
using chunks::ChunkTargets;

namespace {

// The file's tiering values, read once per refresh under the inode's read lock.
struct TieringValues {
  bool tiered = false;
  S3BucketInfo buckets;
};

TieringValues ReadTiering(ChunkApp* app, FileInode& inode) {
  TieringValues out;
  out.buckets.state = S3BucketInfo::kUp;
  out.buckets.consistency = S3BucketInfo::kClean;
  uint32_t layer;
  uint32_t tiering_id;
  {
    std::shared_lock lock(inode.inode_lock());
    layer = inode.disk_inode().tiering_layer;
    tiering_id = inode.disk_inode().tiering_id;
  }
  out.tiered = layer == 2 || layer == 3;
  // An unknown rule sends the reset values.
  if (out.tiered && app) (void)app->GetTieringBuckets(tiering_id, out.buckets);
  return out;
}

}  // namespace

OrvuErr MsgHelperStat::Stat(EntryInfo* entry, unsigned int userId, StatData& out, unsigned int* parentMds,
                            std::string* parentEid, bool rof) {
  ChunkApp* app = ChunkApp::OfCurrentThread();
  MetaStore* store = app ? app->store_meta_store() : nullptr;
  if (!store || !entry) return OrvuErr::InternalError;

  // The directory stat fills the parent id only together with the server id.
  std::string unused_eid;
  if (parentMds && !parentEid) parentEid = &unused_eid;

  if (entry->entry_type == DirEntryType::kDirectory) {
    const bool mirrored = entry->IsMirrored();
    DirRefOut ref = store->RefDir(entry->entry_id, mirrored, false, true);
    if (ref.dir) {
      const uint32_t local = mirrored ? app->own_mirror_group_id() : app->local_node_id();
      if (local != ref.dir->GetOwnerMds()) return OrvuErr::NotOwner;
      ref.dir->Stat(out, parentMds, parentEid);
      return OrvuErr::OK;
    }
    if (ref.err != OrvuErr::OK) return ref.err;
    return DirInode::Stat(entry->entry_id, mirrored, out, parentMds, parentEid);
  }

  if (parentMds) *parentMds = 0;
  FileRefOut ref = store->RefFile(entry, false, false, false, true, rof);
  if (!ref.file) return ref.err != OrvuErr::OK ? ref.err : OrvuErr::DontExist;
  auto [err, st] = ref.file->GetStat(false);
  out = st;
  if (err != OrvuErr::AttrOutdated) return OrvuErr::OK;
  ref = FileRefOut();  // the refresh takes its own reference
  return refreshDynAttribs(entry, false, userId, &out, rof);
}

OrvuErr MsgHelperStat::refreshDynAttribs(EntryInfo* entry, bool persist, unsigned int userId, StatData* outStat,
                                         bool rof) {
  ChunkApp* app = ChunkApp::OfCurrentThread();
  MetaStore* store = app ? app->store_meta_store() : nullptr;
  if (!store || !entry) return OrvuErr::InternalError;
  FileRefOut ref = persist ? store->RefFile(entry, true, false, true, false, rof)
                           : store->RefFile(entry, false, false, false, true, rof);
  if (!ref.file) return ref.err != OrvuErr::OK ? ref.err : OrvuErr::DontExist;

  const ChunkTargets targets = chunks::CopyTargets(*ref.file);
  OrvuErr result = targets.size() == 1 ? refreshDynAttribsSequential(ref.file, entry->entry_id, userId)
                                       : refreshDynAttribsParallel(ref.file, entry->entry_id, userId);
  if (result == OrvuErr::IoError || result == OrvuErr::ReadonlyFilesystem) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to refresh attribs err={} changto=RemoteFsError",
             OrvuErrToStr(result));
    result = OrvuErr::RemoteFilesystemError;
  }
  if (outStat) *outStat = ref.file->GetStat(false).second;
  if (persist && result == OrvuErr::OK) result = ref.file->SaveToDisk(entry, false);
  return result;
}

OrvuErr MsgHelperStat::refreshDynAttribsSequential(std::shared_ptr<FileInode>& inode, const std::string& entryId,
                                                   unsigned int userId) {
  ChunkApp* app = ChunkApp::OfCurrentThread();
  const uint64_t timesAsked = inode->TimesSetCount();
  const ChunkTargets targets = chunks::CopyTargets(*inode);
  const PathInfo path = chunks::CopyPathInfo(*inode);
  std::vector<DynamicFileAttribs> slots(targets.size());
  const TieringValues tiering = ReadTiering(app, *inode);
  const std::vector<uint64_t> sizes = chunks::RecordedChunkSizes(*inode, targets.size());

  OrvuErr result = OrvuErr::OK;
  for (size_t i = 0; i < targets.size(); ++i) {
    chunks::ChunkAttribsRequest req;
    req.entry_id = &entryId;
    req.pattern = targets.pattern.get();
    req.target_id = targets.ids[i];
    req.path_info = &path;
    req.user_id = userId;
    req.tiered = tiering.tiered;
    req.buckets = tiering.buckets;
    req.chunk_size = sizes[i];
    req.sequential = true;
    const OrvuErr r = chunks::RequestChunkAttribs(app, req, &slots[i]);
    if (r != OrvuErr::OK) {
      slots[i].failed = true;
      result = r;
    }
  }
  inode->SetDynAttribs(slots, false, timesAsked);
  if (result != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to refresh the chunk file attributes. eid={}, result={}", entryId,
             OrvuErrToStr(result));
  }
  return result;
}

OrvuErr MsgHelperStat::refreshDynAttribsParallel(std::shared_ptr<FileInode>& inode, const std::string& entryId,
                                                 unsigned int userId) {
  const uint64_t timesAsked = inode->TimesSetCount();
  ChunkApp* app = ChunkApp::OfCurrentThread();
  const ChunkTargets targets = chunks::CopyTargets(*inode);
  const size_t n = targets.size();
  // The frame every work points into; RunWorks returns only after all of them counted.
  std::vector<DynamicFileAttribs> slots(n);
  std::vector<OrvuErr> results(n, OrvuErr::OK);
  SynchronizedCounter counter;
  const PathInfo path = chunks::CopyPathInfo(*inode);
  const TieringValues tiering = ReadTiering(app, *inode);
  const std::vector<uint64_t> sizes = chunks::RecordedChunkSizes(*inode, n);

  std::vector<std::unique_ptr<Work>> works;
  works.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    works.push_back(std::make_unique<chunks::GetChunkFileAttribsWork>(
        entryId, targets.pattern, targets.ids[i], &path, &slots[i], &results[i], &counter, userId, tiering.tiered,
        tiering.buckets, sizes[i]));
  }
  chunks::RunWorks(app, works, counter);

  OrvuErr result = OrvuErr::OK;
  for (size_t i = 0; i < n; ++i) {
    if (results[i] == OrvuErr::OK) continue;
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to refresh the file attribs. eid={}, osd_id={}, result={}", entryId,
             targets.ids[i], OrvuErrToStr(results[i]));
    slots[i].failed = true;
    result = results[i];
  }
  inode->SetDynAttribs(slots, false, timesAsked);
  return result;
}
