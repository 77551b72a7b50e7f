#include "mds/net/handlers/sync/SetOsdBlockMsgEx.h"

#include "common/net/message/SimpleRespMsgs.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodesApp.h"
#include "common/toolkit/Log.h"
#include "mds/net/handlers/sync/PushedUpdate.h"
#include "mds/sync/SwitchOssMasterJob.h"
#include "mds/sync/SyncApp.h"

namespace {

// Tags of the answering branches, as the log line reports them.
constexpr int kTagBlocked = 19;
constexpr int kTagStillBlocking = 21;
constexpr int kTagRequested = 29;
constexpr int kTagRefused = 0;

}  // namespace

void SetOsdBlockMsgEx::Answer(RespCtx& ctx, OrvuErr result, int tag) {
  ORVU_LOG(LogTopic::kGeneral, kLogInfo, "SetOsdBlock return err={} at={}", OrvuErrToStr(result), tag);
  ctx.SendResponse(SetOsdBlockRespMsg(static_cast<uint32_t>(result)));
}

bool SetOsdBlockMsgEx::Process(RespCtx& ctx) {
  ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Received a SetOsdBlockMsg from={}", ctx.peer_name());
  // It stops every mirrored change of this server: a management request.
  if (!pushed::FromMgr(*this, ctx)) {
    Answer(ctx, OrvuErr::TryAgain, kTagRefused);
    return true;
  }
  SyncApp* app = SyncApp::OfCurrentThread();
  SwitchOssMasterJob* job = app != nullptr ? app->switch_master_job() : nullptr;
  NodesApp* nodes = NodesApp::OfCurrentThread();
  Node* local = nodes != nullptr ? nodes->local_node() : nullptr;
  if (job == nullptr || local == nullptr) {
    // Without the job no block can ever complete.
    Answer(ctx, OrvuErr::TryAgain, kTagRequested);
    return true;
  }
  const auto key = static_cast<uint16_t>(local->num_id());
  if (app->switch_in_progress()) {
    if (job->StateOf(key) == kIoBlockBlocked) {
      Answer(ctx, OrvuErr::OK, kTagBlocked);
    } else {
      Answer(ctx, OrvuErr::TryAgain, kTagStillBlocking);
    }
    return true;
  }
  const IoBlockState state = job->StateOf(key);
  if (state == kIoBlockIdle || state == kIoBlockBlocked) {
    app->ExchangeSwitchInProgress(true);
    job->SetState(key, kIoBlockPending);
    job->Wake();
    job->StampRequest(key);
  }
  Answer(ctx, OrvuErr::TryAgain, kTagRequested);
  return true;
}
