// The feature-state downloads (S3 settings, block-link ids, recycle bins) and the check that
// ends a master switch of this server's mirror group.
#include <list>
#include <map>
#include <memory>
#include <vector>

#include "common/cluster/MirrorMapper.h"
#include "common/cluster/OsdStateStore.h"
#include "common/net/message/ClusterMapRespMsgs.h"
#include "common/net/message/ClusterSyncMsgs.h"
#include "common/net/message/RecycleRespMsgs.h"
#include "common/net/message/S3Cfg.h"
#include "common/nodes/MsgLib.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodesApp.h"
#include "common/nodes/NodesTk.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/NodeType.h"
#include "mds/sync/CoreSync.h"
#include "mds/sync/SwitchOssMasterJob.h"
#include "mds/sync/SyncApp.h"

namespace {

// Each download takes a reference to the master management node, fetches into local containers and
// hands them to the SyncApp only once the fetch succeeded, so a failed one changes nothing there.
// The sync loop ignores the S3 and recycle results and tries again a period later or when forced,
// whereas the state thread repeats an owed block-link load on its full passes until it returns
// true. After that load the same thread runs CheckAndClearSwitchInProgress, which asks the
// management node through CheckIsRealMaster whether this server is listed as master.
std::shared_ptr<Node> MasterMgr(SyncApp* app) {
  return app != nullptr ? app->RefMasterMgr(app->conn_mds_port_udp()) : nullptr;
}

// Gives 0 when the thread has no NodesApp or the app has no local node yet.
uint16_t LocalId() {
  NodesApp* nodes = NodesApp::OfCurrentThread();
  Node* local = nodes != nullptr ? nodes->local_node() : nullptr;
  return static_cast<uint16_t>(local != nullptr ? local->num_id() : 0);
}

}  // namespace

bool CoreSync::DownloadAndSyncS3Info() {
  SyncApp* app = SyncApp::OfCurrentThread();
  std::shared_ptr<Node> mgr = MasterMgr(app);
  // A null app also ends here, because MasterMgr answers null for it; the calls through app
  // further down rely on that.
  if (mgr == nullptr) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to ref mgr");
    return false;
  }
  std::vector<uint32_t> bucket_ids, tiering_ids;
  std::vector<S3BucketCfg> buckets;
  std::vector<S3TieringCfg> tierings;
  std::vector<S3LinkCfg> links;
  if (!NodesTk::FetchS3Info(*mgr, bucket_ids, buckets, tiering_ids, tierings, links, true)) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to fetch s3 info from mgr={}", mgr->ToStr());
    return false;
  }
  app->SyncS3Info(bucket_ids, buckets, tiering_ids, tierings, links);
  return true;
}

// True means that nothing is left to do, which includes a secondary that skipped the load and a
// management node that does not support it. The state thread clears its reload mark on true and
// calls again on its next full pass on false.
bool CoreSync::DownLoadBlockLinkIDs(bool replace) {
  SyncApp* app = SyncApp::OfCurrentThread();
  std::shared_ptr<Node> mgr = MasterMgr(app);
  if (mgr == nullptr) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to reference master mgr");
    return false;
  }
  const uint16_t local_id = LocalId();
  bool is_master = false;
  MirrorMapper* groups = app->mds_mirror_groups();
  if (groups != nullptr) groups->peer_osd_id(local_id, &is_master);
  // A server in no mirror group is its own master: it applies the blocked links alone, so it
  // loads them as a group's master does, or a restart would open every blocked link again.
  const bool grouped = groups != nullptr && groups->peer_state(local_id) != MirrorMapper::kNotMirrored;
  // Three cases: a grouped secondary gives true && !false and leaves without a request; a group's
  // master gives true && !true and goes on; an ungrouped server has grouped false and goes on
  // whatever is_master holds.
  if (grouped && !is_master) {
    ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Ignore download block links as local is not master local={}", local_id);
    return true;
  }
  uint32_t result = 0;
  std::vector<uint32_t> ids0, ids1;
  const OrvuErr err = app->FetchBlockLinkIDs(*mgr, &result, &ids0, &ids1);
  if (err == OrvuErr::NotSupported) {
    // A server without bucket links has no tables to fill.
    ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Ignore download block links as they are not supported");
    return true;
  }
  if (err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to communicate with mgr to get block link ids");
    return false;
  }
  // The request got through but the answer carries an error code, so its lists are not applied and
  // the caller may retry.
  if (result != 0) return false;
  if (replace) {
    // Replacing hands over empty lists too, so ids that the management node no longer reports do
    // not depend on a non-empty answer to be dealt with. Only the activation is tied to having at
    // least one id.
    if (!ids0.empty() || !ids1.empty()) app->SetBlockLinksActive();
    app->ReplaceBlockLinkIDs(0, ids0);
    app->ReplaceBlockLinkIDs(1, ids1);
  } else if (!ids0.empty() || !ids1.empty()) {
    // Without replace, two empty lists leave both tables and the active mark untouched. If just
    // one list has ids, both are still loaded, and the mark is set before either.
    app->SetBlockLinksActive();
    app->LoadBlockLinkIDs(0, ids0);
    app->LoadBlockLinkIDs(1, ids1);
  }
  return true;
}

bool CoreSync::DownloadAndSyncRecycleInfo() {
  SyncApp* app = SyncApp::OfCurrentThread();
  std::shared_ptr<Node> mgr = MasterMgr(app);
  if (mgr == nullptr) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to ref mgr");
    return false;
  }
  std::map<uint32_t, recycle::Recycle> bins;
  if (!NodesTk::FetchRecycleInfo(*mgr, bins)) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to fetch recycle info from mgr={}", mgr->ToStr());
    return false;
  }
  // Reached only with a fetched map; after a failure the loop still stamps the time, so the next
  // unforced try comes a full feature period later.
  app->SyncRecycleInfo(bins);
  return true;
}

// Returns the ids from the management node's answer. A missing node, a failed request and an
// answer of another type all give an empty list, which a caller cannot tell from an answer that
// names nobody.
std::list<uint16_t> CoreSync::CheckIsRealMaster(std::list<uint16_t>& ids) {
  SyncApp* app = SyncApp::OfCurrentThread();
  std::shared_ptr<Node> mgr = MasterMgr(app);
  if (mgr == nullptr) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to ref master mgr");
    return {};
  }
  std::list<uint16_t> none;
  GetRealMirrorGroupsMsg req;
  req.node_type = static_cast<uint32_t>(NodeType::kMds);
  // The request points at the caller's list and at the local one below instead of holding its own,
  // so both have to live until SendReq returns.
  req.ids.PointTo(&ids);
  req.flag = false;
  req.second_ids.PointTo(&none);
  ReqRespArgs args(mgr.get(), &req, GetRealMirrorGroupsMsg::kRespMsgType, RpcTimeoutCfg::Min(0));
  auto* resp = MsgLib::SendReq(&args) ? dynamic_cast<GetRealMirrorGroupsRespMsg*>(args.resp_msg) : nullptr;
  if (resp == nullptr) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to rpc with mgr to check real master");
    return {};
  }
  return resp->group_ids.get();
}

// While the mark is set, the state thread makes a full pass on every tick instead of once per
// state period. It is cleared when this server is not master, when the secondary is not up and
// clean, when the management node lists this server, or when the request has become too old;
// otherwise it stays for the next pass.
void CoreSync::CheckAndClearSwitchInProgress(bool is_master) {
  SyncApp* app = SyncApp::OfCurrentThread();
  if (app == nullptr || !app->switch_in_progress()) return;
  if (!is_master) {
    app->ExchangeSwitchInProgress(false);
    return;
  }
  const uint16_t local_id = LocalId();
  // Stays 0 without a mapper or a local group; the store is then not asked, the state below keeps
  // its pending and dirty start value, and the mark is cleared.
  uint16_t secondary = 0;
  if (MirrorMapper* groups = app->mds_mirror_groups()) {
    const uint16_t group = groups->GetLocalGroupID();
    if (group != 0) secondary = groups->GetGroup(group).slave;
  }
  // An id the store does not hold counts as pending and dirty.
  CombinedOsdState state(OsdReachState::kPend, OsdConsistencyState::kDirty);
  OsdStateStore* store = app->mds_state_store();
  if (store != nullptr && secondary != 0) store->GetState(secondary, state);
  if (state.reach_state != OsdReachState::kUp || state.consistency_state != OsdConsistencyState::kClean) {
    ORVU_LOG(LogTopic::kStates, kLogDbg, "osd_id={}:{} state={}", NodeTypeToStr(NodeType::kMds), secondary,
             OsdStateStore::StateToStr(state));
    app->ExchangeSwitchInProgress(false);
    return;
  }
  std::list<uint16_t> ask{local_id};
  // A failed query yields no ids, so the loop body does not run and the age check below decides.
  for (uint16_t id : CheckIsRealMaster(ask)) {
    if (id == local_id) {
      app->ExchangeSwitchInProgress(false);
      return;
    }
  }
  SwitchOssMasterJob* job = app->switch_master_job();
  // Bounds the wait for a confirmation that does not come. The comparison is strict, so an age of
  // exactly kSwitchGiveUpMs still waits for another pass, and without a job the mark stays set.
  if (job != nullptr && job->ElapsedSinceRequestMs(local_id) > kSwitchGiveUpMs) app->ExchangeSwitchInProgress(false);
}
