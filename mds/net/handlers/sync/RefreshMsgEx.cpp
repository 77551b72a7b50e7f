#include "mds/net/handlers/sync/RefreshMsgEx.h"

#include <atomic>

#include "common/toolkit/Log.h"
#include "common/toolkit/NodeType.h"
#include "mds/net/handlers/sync/PushedUpdate.h"
#include "mds/net/handlers/sync/SyncHandlerApp.h"
#include "mds/sync/CoreSync.h"

namespace {

CoreSync* Sync() {
  SyncHandlerApp* app = SyncHandlerApp::OfCurrentThread();
  return app != nullptr ? app->core_sync() : nullptr;
}

// Raises the flag that flag_of selects, when the sync exists.
template <class FlagOf>
void Raise(FlagOf flag_of) {
  if (CoreSync* sync = Sync()) {
    if (std::atomic<bool>* flag = flag_of(*sync)) flag->exchange(true);
  }
}

}  // namespace

bool RefreshNicsStatesMsgEx::Process(RespCtx& ctx) {
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Received RefreshNicsStatesMsg from={} node_type={}", ctx.peer_name(),
           NodeTypeToStr(static_cast<NodeType>(node_type)));
  if (!pushed::FromMgr(*this, ctx)) return true;
  const auto type = static_cast<NodeType>(node_type);
  Raise([type](CoreSync& sync) -> std::atomic<bool>* {
    switch (type) {
      case NodeType::kMds: return &sync.force_mds_nodes_;
      case NodeType::kOss: return &sync.force_oss_nodes_;
      case NodeType::kMgr: return &sync.force_mgr_nics_;
      default: return nullptr;
    }
  });
  // No reply type and no ack id: nothing is ever sent back.
  return true;
}

bool RefreshPoolMsgEx::Process(RespCtx& ctx) {
  if (!pushed::FromMgr(*this, ctx)) return true;
  Raise([](CoreSync& sync) { return &sync.force_pool_refresh_; });
  pushed::Answer(*this, ctx, nullptr);
  return true;
}

bool RefreshS3InfoMsgEx::Process(RespCtx& ctx) {
  ORVU_LOG(LogTopic::kS3, kLogDbg, "Received a RefreshS3InfoMsg. from={}", ctx.peer_name());
  if (!pushed::FromMgr(*this, ctx)) return true;
  Raise([](CoreSync& sync) { return &sync.force_s3_info_; });
  pushed::Answer(*this, ctx, nullptr);
  return true;
}

bool RefreshRecycleInfoMsgEx::Process(RespCtx& ctx) {
  ORVU_LOG(LogTopic::kS3, kLogDbg, "Received a RefreshRecycleInfoMsg. from={}", ctx.peer_name());
  if (!pushed::FromMgr(*this, ctx)) return true;
  Raise([](CoreSync& sync) { return &sync.force_recycle_info_; });
  pushed::Answer(*this, ctx, nullptr);
  return true;
}
