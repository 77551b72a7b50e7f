/*
 * Asks a file's storage targets to tier their chunk data, folds the answers into one error and one
 * clean flag, and applies a layer switch to the inodes of a mirror pair. A driver needs its info
 * filled, by InitTieringFileInfo or by the caller, before TieringFile runs; that checks whether
 * this server may act and then goes the sequential or the parallel road. Both roads send through
 * SendCheckClean and leave answers in results_, which is read only after the last one has arrived.
 * The two static update operations use no driver state, only the inode and the calling thread's
 * application.
 */
#include "mds/tiering/TieringFileFSM.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "common/cluster/MirrorMapper.h"
#include "common/cluster/MsgRoutes.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/StorageRespMsgs.h"
#include "common/net/message/StripePattern.h"
#include "common/threading/SynchronizedCounter.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/StorageTk.h"
#include "mds/chunks/ChunkApp.h"
#include "mds/chunks/ChunkFanOut.h"
#include "mds/kv/MetaKV.h"
#include "mds/kv/S3FileLog.h"
#include "mds/storage/FileInode.h"
#include "mds/tiering/S3Store.h"
#include "mds/tiering/TieringApp.h"
#include "mds/tiering/TieringChunkFileWork.h"

// ORVU_LOG on topic "s3" with the function name given.
#define TIER_LOG(fn, level, ...)                                                                         \
  do {                                                                                                   \
    if (ORVU_LOG_ENABLED(LogTopic::kS3, level)) {                                                        \
      Logger::logger_->Log(LogTopic::kS3, (level), (fn), __LINE__, fmt::format(__VA_ARGS__).c_str());    \
    }                                                                                                    \
  } while (0)

namespace tiering {

namespace {

// Logs and nothing more: each caller decides itself whether to go on, as with a missing server id,
// or to return.
void Unexpected(const char* what) { ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Unexpected condition {}", what); }

}  // namespace

// Sets the buckets only. InitTieringFileInfo has to return true before TieringFile can use this
// driver, as the targets, sizes and bucket configuration are still at their defaults.
TieringFileFSM::TieringFileFSM(S3BucketInfo buckets, S3Statistic* statistic) : statistic_(statistic) {
  info_.buckets = buckets;
}

// Takes an info that is already filled, so InitTieringFileInfo is not needed; TieringFile still
// refreshes the chunk size from the inode.
TieringFileFSM::TieringFileFSM(TieringFileInfo info, S3Statistic* statistic)
    : info_(std::move(info)), statistic_(statistic) {}

// Fills info_ step by step, so after a false return it is partly filled and must not be used for
// TieringFile.
bool TieringFileFSM::InitTieringFileInfo(std::shared_ptr<FileInode>& inode, const std::string& parent_id) {
  info_.entry_id = inode->eid();
  info_.parent_id = parent_id;
  const PathInfo path = chunks::CopyPathInfo(*inode);
  info_.path_owner = path.orig_parent_uid;
  info_.path_parent_id = path.orig_parent_eid;
  std::shared_ptr<StripePattern> pattern;
  uint32_t layer = 0;
  bool s3_seek = false;
  {
    // The inode's fields are read under one shared lock so that they belong together. The pattern
    // is taken as a shared pointer, which keeps it alive for the reads after the lock is released.
    std::shared_lock lock(inode->inode_lock());
    const DiskFileInode& d = inode->disk_inode();
    info_.tiering_id = d.tiering_id;
    pattern = d.pattern;
    info_.file_size = d.stat.size;
    layer = d.tiering_layer;
    s3_seek = d.IsSupportS3Seek();
  }
  if (!pattern) {
    Unexpected("Invalid null pattern");
    return false;
  }
  info_.targets = pattern->ImmutableStripeOsds();
  info_.chunk_size = pattern->chunk_size();
  info_.ec_groups = pattern->type() == StripePatternType::kEC;

  chunks::ChunkApp* chunk_app = chunks::ChunkApp::OfCurrentThread();
  info_.mds_id = static_cast<uint16_t>(chunk_app != nullptr ? chunk_app->local_node_id() : 0);
  // A zero server id is logged but does not end the call; the info then carries 0 as mds_id.
  if (info_.mds_id == 0) Unexpected("Invalid mds id");

  TieringApp* app = TieringApp::OfCurrentThread();
  S3Store* store = app != nullptr ? app->tiering_s3_store() : nullptr;
  if (store == nullptr) return false;
  info_.bucket_cfg = store->GetS3BucketCfg(info_.buckets.default_bucket_id);
  // A bucket id of 0 in the returned configuration means the store does not know the default
  // bucket.
  if (info_.bucket_cfg.bucket_id == 0) return false;
  // With a backup bucket set, a default bucket that is down does not stop the file here; only the
  // lack of both does.
  if (info_.buckets.backup_bucket_id == 0 &&
      (info_.buckets.state == S3BucketInfo::kManuallyDown || info_.buckets.state == S3BucketInfo::kDown)) {
    TIER_LOG("InitTieringFileInfo", kLogDbg, "no backup and default is down, skip");
    return false;
  }
  // Makes TieringFileParallel ask every target for any operation, instead of leaving out those
  // that the file size says hold no data.
  info_.all_targets = layer == 3 && s3_seek;
  return true;
}

OrvuErr TieringFileFSM::TieringFile(TieringOp op, std::shared_ptr<FileInode> inode, MultiWorkQueue* queue,
                                    bool& all_clean) {
  info_.op = op;
  {
    std::shared_lock lock(inode->inode_lock());
    // Read again here because the driver may have been built from a ready info, and
    // TieringFileParallel divides by this size. Without a pattern the value already in info_
    // stays.
    if (inode->disk_inode().pattern) info_.chunk_size = inode->disk_inode().pattern->chunk_size();
  }
  TieringApp* app = TieringApp::OfCurrentThread();
  // The state and master checks come before any message is sent, so a TryAgain from here means
  // that no target was asked.
  if (app == nullptr || !app->IsLocalUpAndClean()) {
    TIER_LOG("operator()", kLogInfo, "Skip because local mds state not clean mds={},eid={}", info_.mds_id,
             info_.entry_id);
    return OrvuErr::TryAgain;
  }
  if (!app->IsMasterServer()) {
    TIER_LOG("operator()", kLogInfo, "Skip because local mds is not master mds={},eid={}", info_.mds_id,
             info_.entry_id);
    return OrvuErr::TryAgain;
  }
  S3Store* store = app->tiering_s3_store();
  if (store == nullptr || !store->CheckBucketCfgs(info_.buckets)) {
    TIER_LOG("TieringFile", kLogWarn, "Cant find bucket cfgs for ids=({}={} {})", info_.buckets.default_bucket_id,
             info_.buckets.DefaultStateStr(), info_.buckets.backup_bucket_id);
    return OrvuErr::NotSupported;
  }
  // An empty target list also goes to the sequential road, which turns it into InternalError.
  const OrvuErr err = info_.targets.size() > 1 ? TieringFileParallel(queue, inode) : TieringFileSequential();
  if (err != OrvuErr::OK) return err;
  for (const OpErr& r : results_) {
    // The walk stops at the first error, but all_clean may already be false by then. With answers
    // {OK, not clean} and {error}, the caller gets the error and all_clean false.
    if (r.err != 0) return static_cast<OrvuErr>(r.err);
    if (!r.clean) all_clean = false;
  }
  return OrvuErr::OK;
}

// Keeps two kinds of failure apart: the return value tells whether an answer came at all, while
// out->err holds the result the storage server reported. *out is written only when the return
// value is OK, so the caller must handle the other case itself.
OrvuErr SendCheckClean(const TieringFileInfo& info, uint16_t target, TieringFileFSM::OpErr* out) {
  TieringCheckCleanMsg msg;
  msg.info = info;
  msg.target = target;
  chunks::ChunkApp* app = chunks::ChunkApp::OfCurrentThread();
  ReqRespOsd route = chunks::RouteFor(app, target, StripePatternType::kRaid0, false);
  // For an erasure-coded file the target numbers are groups, so the route also needs the EC group
  // map.
  if (info.ec_groups && app != nullptr) route.ec_map = app->ec_groups();
  if (!route.osd_mapper || !route.node_store) return OrvuErr::UnknownOsd;
  ReqRespArgs args(nullptr, &msg, TieringCheckCleanRespMsg::kMsgType, RpcTimeoutCfg::Min(0));
  OrvuErr err = MsgLib::SendReqToOsd(&route, &args);
  const auto* resp = dynamic_cast<const TieringCheckCleanRespMsg*>(args.resp_msg);
  // A send that reports OK without a response of the expected type is turned into an error, so
  // resp is not null below.
  if (err == OrvuErr::OK && resp == nullptr) err = OrvuErr::InternalError;
  if (err != OrvuErr::OK) return err;
  out->err = static_cast<int32_t>(resp->result);
  out->clean = resp->is_clean;
  return OrvuErr::OK;
}

OrvuErr TieringFileFSM::TieringFileSequential() {
  if (info_.targets.size() != 1) {
    Unexpected("");
    // A layer-3 file without targets has nothing a storage server could put.
    if (info_.targets.empty()) return OrvuErr::InternalError;
  }
  OpErr r;
  const OrvuErr err = SendCheckClean(info_, info_.targets.front(), &r);
  // A transport error is returned directly and leaves results_ empty, unlike the parallel road,
  // where Process stores it in the target's element.
  if (err != OrvuErr::OK) return err;
  // Appended without clearing first, which relies on one TieringFile call per driver.
  results_.push_back(r);
  return OrvuErr::OK;
}

OrvuErr TieringFileFSM::TieringFileParallel(MultiWorkQueue* queue, std::shared_ptr<FileInode> inode) {
  (void)inode;
  const size_t n = info_.targets.size();
  size_t m = n;
  if (info_.op != TieringOp::kPut && !info_.all_targets) {
    // A file smaller than n chunks has data on fewer targets.
    const int64_t chunk = std::max<int64_t>(info_.chunk_size, 1);
    const int64_t size = std::max<int64_t>(info_.file_size, 0);
    // Rounds up to whole chunks and caps at the number of targets. With chunk size 100, size 250
    // and 4 targets, (250 + 99) / 100 gives 3, so the last target is not asked; size 1000 gives
    // 10, capped to 4.
    m = std::min<size_t>(n, static_cast<size_t>((size + chunk - 1) / chunk));
  }
  // Reached with an empty file when the operation is not kPut and all_targets is false. results_
  // stays empty, so TieringFile returns OK and leaves all_clean as it was.
  if (m == 0) {
    Unexpected("");
    return OrvuErr::OK;
  }
  // Sized before any work exists, so the elements do not move while works run.
  results_.assign(m, OpErr{});
  SynchronizedCounter counter;
  std::vector<std::unique_ptr<Work>> works;
  works.reserve(m);
  for (size_t i = 0; i < m; ++i) {
    // Each work gets its own element of results_, so the works need no lock among themselves, and
    // the answers keep target order whichever finishes first.
    works.push_back(std::make_unique<TieringChunkFileWork>(info_, info_.targets[i], &counter, &results_[i]));
  }
  // Returns once every work has counted; without a queue they run here, one after the other.
  chunks::RunWorksOn(queue, queue != nullptr, works, counter);
  return OrvuErr::OK;
}

// Has no caller to return an error to, so a transport failure is put into the result, where
// TieringFile finds it like an error from the storage server.
void TieringChunkFileWork::Process(char*, unsigned, char*, unsigned) {
  TieringFileFSM::OpErr r;
  const OrvuErr err = SendCheckClean(info_, target_, &r);
  if (err != OrvuErr::OK) {
    TIER_LOG("Process", kLogWarn, "Failed rpc with group={},eid={},err={}", target_, info_.entry_id,
             OrvuErrToStr(err));
    r.err = static_cast<int32_t>(err);
    r.clean = false;
  }
  *result_ = r;
  // Must be the last step and run on every path. The result has to be in place before the count,
  // since the waiting driver may read it and drop the counter right after; a path without a count
  // would leave the driver waiting for ever.
  counter_->IncCount();
}

bool TieringFileFSM::UpdateRemoteInodeAndS3Stat(EntryInfo& entry, unsigned layer, std::shared_ptr<FileInode>& inode,
                                                long old_s3size) {
  TieringApp* app = TieringApp::OfCurrentThread();
  if (app == nullptr) return false;
  // Nothing is sent while a resync runs, and the caller is told true.
  if (app->mirror_resync_running()) return true;
  MirrorMapper* map = app->tiering_mds_mirror_map();
  chunks::ChunkApp* chunk_app = chunks::ChunkApp::OfCurrentThread();
  const uint16_t local_id = static_cast<uint16_t>(chunk_app != nullptr ? chunk_app->local_node_id() : 0);
  uint16_t group = 0;
  uint16_t secondary = 0;
  if (map != nullptr) {
    group = map->group_id(local_id);
    // The secondary's own id serves the log lines only; the message is addressed by group with
    // to_secondary set.
    if (group != 0) secondary = map->GetGroup(group).slave;
  }
  UpdateInodeDiskDataMsg msg;
  msg.entry = entry;
  msg.layer = layer;
  msg.old_s3size = old_s3size;
  uint64_t project = 0;
  bool mirrored = false;
  {
    std::shared_lock lock(inode->inode_lock());
    project = inode->disk_inode().project_id;
    mirrored = (inode->disk_inode().feature_flags & DiskFileInode::kFlagMirrored) != 0;
    msg.project_id = static_cast<uint32_t>(project & 0xFFFFFFFFu);
    msg.file_size = inode->disk_inode().stat.size;
  }
  // An unmirrored file, or a server in no mirror group, has no secondary to tell.
  if (!mirrored || group == 0) return true;
  if (project > 0xFFFFFFFFu) {
    TIER_LOG("UpdateRemoteInodeAndS3Stat", kLogWarn, "Project id above 32 bits project_id={} eid={}, low bits sent",
             project, entry.entry_id);
  }
  ReqRespArgs args(nullptr, &msg, UpdateInodeDiskDataRespMsg::kMsgType, RpcTimeoutCfg::Min(0));
  ReqRespNode target;
  target.id = group;
  target.node_store = app->tiering_mds_nodes();
  target.state_store = app->tiering_mds_states();
  target.group_map = map;
  target.to_secondary = true;
  // Stays in place when there is no node store to send with, so that case ends in
  // MarkSecondaryStale like a failed send.
  OrvuErr err = OrvuErr::RpcSendFailed;
  if (target.node_store != nullptr && map != nullptr) err = MsgLib::SendReqToNode(&target, &args);
  const auto* resp = dynamic_cast<const UpdateInodeDiskDataRespMsg*>(args.resp_msg);
  if (err == OrvuErr::OK && resp == nullptr) err = OrvuErr::InternalError;
  if (err != OrvuErr::OK) {
    TIER_LOG("UpdateRemoteInodeAndS3Stat", kLogInfo, "Failed to communicate with peer={},err={}", secondary,
             OrvuErrToStr(err));
  } else {
    const auto result = static_cast<OrvuErr>(resp->value());
    if (result == OrvuErr::OK) return true;
    // A secondary without this inode has nothing to switch, so this counts as done and the pair is
    // not marked.
    if (result == OrvuErr::DontExist) {
      TIER_LOG("UpdateRemoteInodeAndS3Stat", kLogWarn, "Failed to update slave file inode eid={} err=ENOENT",
               entry.entry_id);
      return true;
    }
    TIER_LOG("UpdateRemoteInodeAndS3Stat", kLogWarn, "Failed to update inode peer={},err={}", secondary,
             OrvuErrToStr(result));
  }
  // From now on the changes stay in the op log, which the resync replays to the secondary.
  return app->MarkSecondaryStale("UpdateRemoteInodeAndS3Stat");
}

// At layer 2 with a tiering id, key, size, layer and atime change in one save; every other case
// changes the layer through SetTieringLayer. Only these saves decide the result: the quota and
// file-log calls come after them, and their results are dropped.
OrvuErr TieringFileFSM::UpdateInodeAndS3Stat(std::shared_ptr<FileInode>& inode, EntryInfo& entry, unsigned layer,
                                             unsigned project_id, long old_s3size, long file_size) {
  TieringApp* app = TieringApp::OfCurrentThread();
  MetaKV* kv = app != nullptr ? app->meta_kv() : nullptr;
  uint32_t tiering_id = 0;
  {
    std::shared_lock lock(inode->inode_lock());
    tiering_id = inode->disk_inode().tiering_id;
  }
  if (layer == 2 && tiering_id != 0) {
    // Refused because the size is stored unsigned, where a negative value would become a huge one.
    if (file_size < 0) return OrvuErr::InvalidArgument;
    const PathInfo path = chunks::CopyPathInfo(*inode);
    const std::string key = StorageTk::GenTieringS3Key(&path, entry.entry_id);
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    int64_t charge = 0;
    uint64_t project = 0;
    {
      // The S3 size and key go in before the one save, whose result is the answer. The charge is
      // what this update changes in the inode's own size, to the inode's own project: a repeat of
      // the update (its answer lost) or a stale "before" in the message charged again.
      (void)old_s3size;
      (void)project_id;
      std::unique_lock lock(inode->inode_lock());
      DiskFileInode& d = inode->disk_inode();
      const uint64_t size = static_cast<uint64_t>(file_size);
      // All bits set stands for no S3 size yet and counts as 0. From there a 150 byte file charges
      // 150; a later update to 200 charges 50, and a repeat of that one charges 0 because the size
      // already matches.
      const uint64_t before = d.s3_size == ~uint64_t{0} ? 0 : d.s3_size;
      if (d.s3_size != size) charge = file_size - static_cast<int64_t>(std::min<uint64_t>(before, INT64_MAX));
      project = d.project_id;
      d.tiering_layer = 2;
      d.hot_size = 0;
      d.s3_key = key;
      d.stat.atime = StatTime{now.tv_sec, now.tv_nsec};
      d.s3_size = size;
      const OrvuErr err = inode->SaveToDisk(&entry, true);
      // A failed save returns before the quota and the file-log status are touched.
      if (err != OrvuErr::OK) return err;
    }
    // Charged after the inode lock is released, with the project and charge copied under it.
    if (charge != 0 && project != 0 && kv != nullptr) {
      (void)kv->AddS3ProjectQuotaUsed(project, charge);
    }
  } else {
    const OrvuErr err = inode->SetTieringLayer(&entry, layer);
    if (err != OrvuErr::OK) return err;
  }
  uint32_t link_id = 0;
  {
    std::shared_lock lock(inode->s3_lock());
    link_id = inode->disk_inode().s3link_id;
  }
  // Comes after the inode save, so the file log is not switched to a layer whose save failed.
  if (kv != nullptr) (void)kv->TieringAppendStatusSwitch(kv::S3FileId(inode->eid(), tiering_id, link_id), layer);
  return OrvuErr::OK;
}

}  // namespace tiering
