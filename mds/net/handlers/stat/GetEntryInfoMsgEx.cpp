/*
 * Looks up one entry and answers with its placement and attribute data. Process sorts the entry
 * into root, directory or file, and the matching getter copies values from the inode into reply_
 * under the inode's locks. Process then adds the result and the flags that tell the client which
 * optional values are present, or refuses the request on a disk error. Because reply_ is a member
 * that the getters fill only in part, it must start out fresh for each request.
 */
#include "mds/net/handlers/stat/GetEntryInfoMsgEx.h"

#include <mutex>
#include <shared_mutex>

#include "common/net/sock/Socket.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/PeerLogLimiter.h"
#include "mds/net/MirroredMessageTk.h"
#include "mds/stats/MetaNodeOpStats.h"
#include "mds/stats/StatsApp.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/DiskDirInode.h"
#include "mds/storage/DiskFileInode.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/StoreApp.h"

namespace {

constexpr const char* kTextDiskError = "Handling disk error.";

}  // namespace

// Works on the root inode the application already holds, so there is no store lookup and no
// reference to take. Some fields are filled before ownership is known; a NotOwner result can
// therefore leave values such as the tiering id in reply_, and callers must go by the result.
OrvuErr GetEntryInfoMsgEx::GetRootInfo() {
  StoreApp* app = StoreApp::OfCurrentThread();
  std::shared_ptr<DirInode> root = app ? app->root_dir() : nullptr;
  if (!root) return OrvuErr::NotOwner;
  const uint32_t local = app->local_node_id();
  bool mirrored = false;
  bool casefold = false;
  {
    // Held only while the record is copied. The two locals carry the mirrored and case-folding
    // state out of this scope for use after the lock is released.
    std::shared_lock lock(root->lock());
    const DiskDirInode& rec = root->disk_inode();
    reply_.tiering_id = rec.tiering_id;
    if (rec.feature_flags & DiskDirInode::kFlagProjId) reply_.project_id = rec.project_id;
    mirrored = root->IsMirrored();
    casefold = (rec.feature_flags & DiskDirInode::kFlagCasefold) != 0;
  }
  reply_.s3_seek = root->IsSupportS3Seek();
  const uint32_t owner = root->GetOwnerMds();
  // The owner of a mirrored root is a mirror group, that of a plain root a single node, so the
  // number must be compared with the matching kind of id. On node 12 in group 3, a mirrored root
  // needs owner 3 and a plain one owner 12.
  if (mirrored) {
    const uint32_t group = app->own_mirror_group_id();
    if (owner != group) {
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Not owner local={} localgroup={} rootowner={}", local, group, owner);
      return OrvuErr::NotOwner;
    }
  } else if (owner != local) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Not owner local={} rootowner={}", local, owner);
    return OrvuErr::NotOwner;
  }
  reply_.casefold = casefold;
  reply_.pattern = root->GetStripePatternClone();
  return OrvuErr::OK;
}

OrvuErr GetEntryInfoMsgEx::GetDirInfo() {
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaStore* store = app ? app->store_meta_store() : nullptr;
  if (!store) return OrvuErr::InternalError;
  DirRefOut ref = store->RefDir(ei.entry_id, ei.IsMirrored(), true, false);
  // The store's own error is passed on when it gave one; a missing directory without an error
  // becomes DontExist.
  if (!ref.dir) return ref.err != OrvuErr::OK ? ref.err : OrvuErr::DontExist;
  reply_.pattern = ref.dir->GetStripePatternClone();
  std::shared_lock lock(ref.dir->lock());
  const DiskDirInode& rec = ref.dir->disk_inode();
  reply_.tiering_id = rec.tiering_id;
  reply_.s3link_id = rec.s3link_id;
  // The project id counts only when its feature flag is set in the record; otherwise 0 is
  // reported, whatever the field holds.
  reply_.project_id = (rec.feature_flags & DiskDirInode::kFlagProjId) ? rec.project_id : 0;
  reply_.s3_seek = (rec.feature_flags & DiskDirInode::kFlagS3Seek) != 0;
  reply_.casefold = (rec.feature_flags & DiskDirInode::kFlagCasefold) != 0;
  return OrvuErr::OK;
}

// Copies the file's values in two steps, each under its own lock: inode_lock for layout, tiering
// and sizes, s3_lock for the link id, key and ETag. The first lock is released before the second
// is taken, so this method never holds both and sets no order between them.
OrvuErr GetEntryInfoMsgEx::GetFileInfo() {
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaStore* store = app ? app->store_meta_store() : nullptr;
  if (!store) return OrvuErr::InternalError;
  FileRefOut ref = store->RefFile(&ei, false, false, false, true, false);
  if (!ref.file) return ref.err != OrvuErr::OK ? ref.err : OrvuErr::DontExist;
  FileInode& file = *ref.file;
  {
    std::shared_lock lock(file.inode_lock());
    const DiskFileInode& rec = file.disk_inode();
    // A record without a pattern leaves the reply's pattern null here; Process puts in a default
    // before sending.
    if (rec.pattern) reply_.pattern = rec.pattern;
    reply_.path_info = PathInfo{rec.orig_parent_uid, rec.orig_peid};
    reply_.layer = rec.tiering_layer;
    if (rec.feature_flags & DiskFileInode::kFlagProjectId) reply_.project_id = rec.project_id;
    reply_.tiering_id = rec.tiering_id;
    reply_.s3_seek = rec.IsSupportS3Seek();
    reply_.size = static_cast<uint64_t>(rec.stat.size);
    reply_.hot_size = rec.hot_size;
    reply_.s3_size = rec.s3_size;
    reply_.nlink = rec.stat.nlink;
  }
  {
    std::shared_lock lock(file.s3_lock());
    const DiskFileInode& rec = file.disk_inode();
    reply_.s3link_id = rec.s3link_id;
    reply_.s3_key = rec.s3_key;
    reply_.etag = rec.etag;
  }
  return OrvuErr::OK;
}

bool GetEntryInfoMsgEx::Process(NetMessage::RespCtx& ctx) {
  if (ORVU_LOG_ENABLED(LogTopic::kGeneral, kLogDbg)) {
    ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Received GetEntryInfoMsg={} from={}", ToStr(), ctx.peer_name());
  }
  if (!QueryMessage<GetEntryInfoMsg>::Process(ctx)) return true;

  // An empty parent id means the root, whatever entry_type says. Everything that is neither root
  // nor directory is handled as a file, other entry types included.
  const bool is_root = ei.parent_entry_id.empty();
  const bool is_dir = !is_root && ei.entry_type == DirEntryType::kDirectory;
  OrvuErr result = is_root ? GetRootInfo() : is_dir ? GetDirInfo() : GetFileInfo();
  const bool is_file = !is_root && !is_dir;

  bool disk_error = false;
  if (result != OrvuErr::OK) {
    // A failed lookup still answers with a pattern, so the reply does not go out with a null one.
    reply_.pattern = std::make_shared<Raid0Pattern>(1, 1, 4);
    ORVU_LOG_FAILED_REQ(ctx, result, LogTopic::kGeneral, kLogWarn, "Failed to get ei err={} ei={}",
                        OrvuErrToStr(result), ei.str());
    // This read leaves the disk-state flag to the sync's own handling.
    disk_error = mirror_tk::ReportReadDiskError(result, false);
  }
  if (disk_error) {
    mirror_tk::Refuse(ctx, 0, kTextDiskError);
  } else {
    if (!reply_.pattern) reply_.pattern = std::make_shared<Raid0Pattern>(1, 1, 4);
    reply_.result = result;
    reply_.has_layer = is_file;
    // A flag is set only if the client asked for the value and it applies to this kind of entry. A
    // directory asked for case folding and file size gets the case-folding flag alone; a file
    // asked for the same gets only the file-size flag.
    uint16_t flags = 0;
    if (IsFeatureFlagSet(kGetEntryInfoFlagProjectId)) flags |= GetEntryInfoRespMsg::kGetEntryInfoRespFlagProjectId;
    if (IsFeatureFlagSet(kGetEntryInfoFlagCaseFold) && !is_file) {
      flags |= GetEntryInfoRespMsg::kGetEntryInfoRespFlagCaseFold;
    }
    if (IsFeatureFlagSet(kGetEntryInfoFlagS3Info)) flags |= GetEntryInfoRespMsg::kGetEntryInfoRespFlagS3Info;
    if (is_file) {
      if (IsFeatureFlagSet(kGetEntryInfoFlagFileSize)) flags |= GetEntryInfoRespMsg::kGetEntryInfoRespFlagFileSize;
      if (IsFeatureFlagSet(kGetEntryInfoFlagEtag)) flags |= GetEntryInfoRespMsg::kGetEntryInfoRespFlagEtag;
      if (IsFeatureFlagSet(kGetEntryInfoFlagNlink)) flags |= GetEntryInfoRespMsg::kGetEntryInfoRespFlagNlink;
      if (IsFeatureFlagSet(kGetEntryInfoFlagS3Size)) flags |= GetEntryInfoRespMsg::kGetEntryInfoRespFlagS3Size;
    }
    reply_.set_feature_flags(flags);
    ctx.SendResponse(reply_);
  }

  StatsApp* stats_app = StatsApp::OfCurrentThread();
  // Reached after failed and refused lookups too, so they count as operations; only a request
  // stopped by the base class at the top does not.
  if (MetaNodeOpStats* stats = stats_app ? stats_app->node_op_stats() : nullptr) {
    stats->updateNodeOp(dynamic_cast<Socket*>(ctx.sock()), MetaOpCounter_GetEntryInfo, user_id());
  }
  return true;
}
