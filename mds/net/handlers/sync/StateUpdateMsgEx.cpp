#include "mds/net/handlers/sync/StateUpdateMsgEx.h"

#include <string>

#include "common/cluster/OsdStateStore.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/sock/SenderCheck.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/StorageTk.h"
#include "mds/net/MirroredMessageTk.h"
#include "mds/net/handlers/sync/PushedUpdate.h"
#include "mds/net/handlers/sync/SyncHandlerApp.h"
#include "mds/resync/ResyncApp.h"
#include "mds/sync/CoreSync.h"

namespace {

// The copy of the database that its last rebuild left beside it.
constexpr const char* kBackupDbSuffix = "/meta.db.backup";

}  // namespace

bool RefreshOsdStatesMsgEx::Process(RespCtx& ctx) {
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Received RefreshOsdStatesMsg from={}", ctx.peer_name());
  if (!pushed::FromMgr(*this, ctx)) return true;
  SyncHandlerApp* app = SyncHandlerApp::OfCurrentThread();
  if (CoreSync* sync = app != nullptr ? app->core_sync() : nullptr) sync->force_states_.exchange(true);
  pushed::Answer(*this, ctx, nullptr);
  return true;
}

void SetOsdConsistencyStatesMsgEx::Answer(RespCtx& ctx, OrvuErr result) {
  ctx.SendResponse(SetOsdConsistencyStatesRespMsg(static_cast<uint32_t>(result)));
}

bool SetOsdConsistencyStatesMsgEx::Process(RespCtx& ctx) {
  ORVU_LOG(LogTopic::kStates, kLogInfo, "Received SetOsdConsistencyStatesMsg from={}", ctx.peer_name());
  // It sets this server's own state: only the buddy that resynced it, or a management node.
  if (!mirror_tk::IsFromMirrorBuddy(ctx) && !SenderCheck::IsMgrSender(ctx.peer(), ctx.sock())) {
    ORVU_LOG(LogTopic::kStates, kLogWarn, "Dropped SetOsdConsistencyStatesMsg from unknown sender={}",
             ctx.peer_name());
    Answer(ctx, OrvuErr::InternalError);
    return true;
  }
  if (osd_ids.size() != 1 || states.size() != 1) {
    ORVU_LOG(LogTopic::kStates, kLogWarn, "Invalid list size of osd id or state list");
    Answer(ctx, OrvuErr::InternalError);
    return true;
  }
  SyncHandlerApp* app = SyncHandlerApp::OfCurrentThread();
  const uint32_t local_id = app != nullptr ? app->local_node_id() : 0;
  if (app == nullptr || osd_ids[0] != static_cast<uint16_t>(local_id)) {
    ORVU_LOG(LogTopic::kStates, kLogWarn, "ID in msg does not match local node id");
    Answer(ctx, OrvuErr::InternalError);
    return true;
  }
  const uint8_t state = states[0];
  ORVU_LOG(LogTopic::kStates, kLogInfo, "Set osd={} state={}", osd_ids[0],
           OsdStateStore::StateToStr(static_cast<OsdConsistencyState>(state)));
  // The end report of the job that resynced this node: live copies from its master are new again.
  ResyncApp* rapp = ResyncApp::OfCurrentThread();
  if (rapp != nullptr && mirror_tk::IsFromMirrorBuddy(ctx)) {
    if (SecondaryResyncState* resync = rapp->secondary_resync_state()) resync->job_running.store(0);
  }
  CoreSync* sync = app->core_sync();
  if (sync != nullptr) sync->SetReportedState(state);
  if (state != 0) {
    app->CacheSetFlushStateSwitch(false, "Process");
  } else {
    const std::string backup = app->mds_data_dir() + kBackupDbSuffix;
    // A missing tree is no error: nothing was rebuilt.
    StorageTk::RmDirRec(backup);
    ORVU_LOG(LogTopic::kKv, kLogInfo, "Remoeve backup db path={}", backup);
    app->RemoveRebuildMarkFile();
  }
  if (IsFeatureFlagSet(kFlagForcePublish) && sync != nullptr) sync->force_state_publish_.exchange(true);
  Answer(ctx, OrvuErr::OK);
  return true;
}
