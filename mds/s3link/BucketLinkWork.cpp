/*
 * Preloads one linked file: resolves its parent directory and entry in the local metadata store,
 * fills its chunks through a BucketLinkOps built for this run, reports the hot size to the owning
 * server and drops the preload record. An exit from Import either calls RemoveRecord, which ends
 * the preload, or returns with the record still stored. Process clears the in-flight mark after
 * Import, whichever exit it took. Removing a record works on the local store first and then, with
 * a mirrored root, on the secondary.
 */
#include "mds/s3link/BucketLinkWork.h"

#include <memory>
#include <mutex>
#include <shared_mutex>

#include "common/cluster/MirrorMapper.h"
#include "common/cluster/MsgRoutes.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/TieringSetMsgs.h"
#include "common/net/message/s3link/BucketLink.h"
#include "common/net/message/s3link/DeleteBucketlinkKvMsg.h"
#include "common/nodes/MsgLib.h"
#include "common/toolkit/Log.h"
#include "mds/kv/MetaKV.h"
#include "mds/s3link/BucketLinkEngine.h"
#include "mds/s3link/BucketLinkEnv.h"
#include "mds/s3link/BucketLinkOps.h"
#include "mds/s3link/DFS.h"
#include "mds/s3link/RPC.h"
#include "mds/s3link/WorkerControl.h"
#include "mds/storage/DfsFileInfo.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/tiering/TieringApp.h"

namespace s3link {

BucketLinkWork::BucketLinkWork(std::string eid, std::string peid, std::string key, BucketLinkEngine* engine,
                               uint64_t number)
    : eid_(std::move(eid)), peid_(std::move(peid)), key_(std::move(key)), engine_(engine), number_(number) {}

BucketLinkWork::~BucketLinkWork() = default;

void BucketLinkWork::Process(char*, unsigned, char*, unsigned) {
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Start bucketlink key={} peid={} eid={}", key_, peid_, eid_);
  Import();
  engine_->RemoveInflight(eid_);
}

void BucketLinkWork::Import() {
  BucketLinkEnv* env = engine_->env();
  MetaStore* store = env->link_meta_store();
  if (store == nullptr) return;
  const bool root_mirrored = env->link_root_mirrored();

  DirRefOut dir = store->RefDir(peid_, root_mirrored, true, false);
  if (!dir.dir) {
    // No directory together with an OK code counts as DontExist, so the record is dropped in that
    // case as well. With other errors the record stays.
    const OrvuErr err = dir.err != OrvuErr::OK ? dir.err : OrvuErr::DontExist;
    ORVU_LOG(LogTopic::kGeneral, err == OrvuErr::DontExist ? kLogDbg : kLogWarn, "Failed to RefDir peid={} err={}",
             peid_, OrvuErrToStr(err));
    if (err == OrvuErr::DontExist) RemoveRecord();
    return;
  }
  auto [ei_err, entry] = dir.dir->GetEntryInfoByEid(eid_);
  if (ei_err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kGeneral, ei_err == OrvuErr::DontExist ? kLogDbg : kLogWarn, "Failed to get ei eid={} err={}",
             eid_, OrvuErrToStr(ei_err));
    if (ei_err == OrvuErr::DontExist) RemoveRecord();
    return;
  }
  // Only the presence of the file is tested here, not a reason for its absence, so a failure keeps
  // the record.
  FileRefOut ref = store->RefFile(&entry, true, false, true, false, false);
  if (!ref.file) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to ref file peid={} eid={}", peid_, eid_);
    return;
  }

  // The context lives in this stack frame. That holds because ImportFile returns only after its
  // works have ended.
  BucketLinkOps ops;
  ops.dfs = std::make_shared<DFS::Client>(env->link_cluster_map());
  ops.local_node = env->link_local_node();
  ops.client_pool = env->link_client_pool();
  ops.worker_control = std::make_shared<WorkerControl>(env->chunk_work_queue());
  ops.cluster_map = env->link_cluster_map();
  BucketLink link;
  link.export_cfg.strips = env->nr_parallel_strips_per_file();
  DFS::FileInfo info;

  OrvuErr err = store->LoadBucketlinkInfoFromInode(ref.file, info.s3_info);
  if (err != OrvuErr::OK || info.s3_info.buckets.default_bucket_id == 0) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to load bucket msg={} err={}", ToStr(), OrvuErrToStr(err));
    RemoveRecord();
    return;
  }
  std::string key;
  {
    // The key is copied under the inode lock, and the lock ends with this block, before the import
    // sends its requests.
    std::shared_lock lock(ref.file->inode_lock());
    key = ref.file->disk_inode().s3_key;
  }
  const uint32_t bucket = info.s3_info.buckets.default_bucket_id;
  // Saved before FillDfsFileInfo writes into info, so that the loaded link_id can be put back
  // afterwards.
  const FileS3Info link_state = info.s3_info;
  store->FillDfsFileInfo(ref.file, bucket, info, entry, key);
  // The fill takes the tiering side of the inode; the link's own state stays as loaded.
  info.s3_info.link_id = link_state.link_id;

  err = ops.ImportFile(link, info);
  if (err == OrvuErr::RemoteChanged) {
    RemoveRecord();
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Failed to import because s3 change err={}", OrvuErrToStr(err));
    return;
  }
  if (err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to import chunk eid={} err={}", eid_, OrvuErrToStr(err));
    return;
  }

  SetFileHotSizeMsg hot;
  hot.ei = entry;
  // The whole file has been filled, so its full size is reported as hot. If the report fails, the
  // record still goes, since the import itself is done.
  hot.hot_size = info.size;
  RPC<SetFileHotSizeRespMsg> rpc(ops.cluster_map, SetFileHotSizeMsg::kRespMsgType);
  // For a mirrored entry owner_node_id is a mirror-group id, which ClusterMap turns into the
  // group's master, so the id and the flag must come from the same entry.
  err = rpc.SendWithRetry(hot, NodeType::kMds, entry.owner_node_id, entry.IsMirrored(), false);
  if (err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to set hotsize key={} size={} err={}", key_, info.size,
             OrvuErrToStr(err));
  }
  ORVU_LOG(LogTopic::kS3, kLogDbg, "Finshed prelaod key={}", key_);
  RemoveRecord();
}

void BucketLinkWork::RemoveRecord() {
  if (MetaKV* kv = engine_->tiering_app()->meta_kv()) (void)kv->BucketlinkDelete(key_);
  if (engine_->env()->link_root_mirrored()) (void)DeleteToRemoteBucketlinkKV(key_);
}

bool BucketLinkWork::DeleteToRemoteBucketlinkKV(const std::string& key) {
  tiering::TieringApp* app = engine_->tiering_app();
  BucketLinkEnv* env = engine_->env();
  if (app->mirror_resync_running()) return true;
  MirrorMapper* map = app->tiering_mds_mirror_map();
  uint16_t group = 0;
  uint16_t secondary = 0;
  if (map != nullptr) {
    group = map->group_id(static_cast<uint16_t>(env->link_local_node_id()));
    // The slave id is only for the log lines; the request is addressed by group id with
    // to_secondary set.
    if (group != 0) secondary = map->GetGroup(group).slave;
  }
  DeleteBucketlinkKvMsg msg(key);
  ReqRespArgs args(nullptr, &msg, DeleteBucketlinkKvMsg::kRespMsgType, RpcTimeoutCfg::Min(0));
  ReqRespNode target;
  target.id = group;
  target.node_store = app->tiering_mds_nodes();
  target.state_store = app->tiering_mds_states();
  target.group_map = map;
  target.to_secondary = true;
  // Stays if there is no node store, no mirror map or group 0: nothing is sent, and the failure
  // path below marks the pair for a resync.
  OrvuErr err = OrvuErr::RpcSendFailed;
  if (target.node_store != nullptr && map != nullptr && group != 0) err = MsgLib::SendReqToNode(&target, &args);
  // Null if there is no reply or it has another type. With an OK send that becomes InternalError,
  // so the else branch below can read reply without a test.
  const auto* reply = dynamic_cast<const DeleteBucketlinkKvRespMsg*>(args.resp_msg);
  if (err == OrvuErr::OK && reply == nullptr) err = OrvuErr::InternalError;
  if (err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kS3, kLogInfo, "Failed to communicate with key={} peer={},err={}", key, secondary,
             OrvuErrToStr(err));
  } else {
    const auto result = static_cast<OrvuErr>(reply->value());
    if (result == OrvuErr::OK) return true;
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to del remote bucketlink, key={}, peer={},err={}", key, secondary,
             OrvuErrToStr(result));
  }
  return env->MarkLinkPairNeedsResync(false, "ignore");
}

}  // namespace s3link
