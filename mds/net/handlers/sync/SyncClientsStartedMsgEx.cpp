#include "mds/net/handlers/sync/SyncClientsStartedMsgEx.h"

#include <new>

#include "common/cluster/MirrorMapper.h"
#include "common/net/sock/SenderCheck.h"
#include "common/net/sock/Socket.h"
#include "common/nodes/ClientListPacket.h"
#include "common/threading/Thread.h"
#include "common/toolkit/Log.h"
#include "mds/net/MirrorCommEnv.h"
#include "mds/net/MirroredMessageTk.h"
#include "mds/sync/CoreSync.h"

namespace {

bool WorkerStopping() {
  Thread* self = Thread::CurrentThread();
  return self != nullptr && self->IsTerminating();
}

}  // namespace

bool SyncClientsStartedMsgEx::Process(RespCtx& ctx) {
  if (!mirror_tk::IsFromOwnMaster(ctx)) {
    SenderCheck::LogRefused("SyncClientsStartedMsg", ctx.peer(), ctx.sock());
    return false;
  }
  ORVU_LOG(LogTopic::kSessions, kLogDbg, "Received a sync clients started msg from={}", ctx.peer_name());
  std::vector<std::shared_ptr<Node>> nodes;
  std::list<uint32_t> kept;
  const OrvuErr r = SyncStream(ctx, nodes, kept);
  if (r != OrvuErr::OK) {
    ctx.SendResponse(SyncClientsStartedRespMsg(static_cast<uint32_t>(r)));
    return true;
  }
  SyncClientsContext sync;
  sync.from_msg = true;
  sync.live = true;
  CoreSync::DownloadAndSyncClients(sync, &nodes, &kept);
  ORVU_LOG(LogTopic::kSessions, sync.err != 0 ? kLogWarn : kLogDbg, "Handled sync clients started msg from={} err={}",
           ctx.peer_name(), sync.err);
  ctx.SendResponse(SyncClientsStartedRespMsg(sync.err != 0 ? 1u : 0u));
  return true;
}

OrvuErr SyncClientsStartedMsgEx::SyncStream(RespCtx& ctx, std::vector<std::shared_ptr<Node>>& nodes,
                                            std::list<uint32_t>& kept_ids) {
  for (;;) {
    if (WorkerStopping()) {
      ORVU_LOG(LogTopic::kSessions, kLogWarn, "Abort sync client because of teminating worker");
      return OrvuErr::InvalidArgument;
    }
    const OrvuErr r = SyncSingle(ctx, nodes, kept_ids);
    if (r != OrvuErr::TryAgain) return r;
  }
}

OrvuErr SyncClientsStartedMsgEx::SyncSingle(RespCtx& ctx, std::vector<std::shared_ptr<Node>>& nodes,
                                            std::list<uint32_t>& kept_ids) {
  auto* sock = dynamic_cast<Socket*>(ctx.sock());
  if (sock == nullptr) return OrvuErr::InternalError;
  uint32_t len = 0;
  sock->RecvExactT(&len, sizeof(len), 0, kStreamRecvTimeoutMs);
  if (len == 0) return OrvuErr::OK;
  // A length beyond any packet the master writes is bad data: nothing is allocated for it.
  if (len > clientlist::kMaxPacketLen) {
    ORVU_LOG(LogTopic::kSessions, kLogWarn, "Received bad data from master");
    return OrvuErr::InternalError;
  }
  std::unique_ptr<char[]> body(new (std::nothrow) char[len]);
  if (!body) return OrvuErr::OutOfMemory;
  sock->RecvExactT(body.get(), len, 0, kStreamRecvTimeoutMs);
  std::vector<std::shared_ptr<Node>> packet;
  if (!clientlist::DecodeBody(body.get(), len, IsFeatureFlagSet(kFlagKeptIds), packet, kept_ids)) {
    ORVU_LOG(LogTopic::kSessions, kLogWarn, "Received bad data from master");
    return OrvuErr::InternalError;
  }
  nodes.insert(nodes.end(), packet.begin(), packet.end());
  ctx.SendResponse(SyncClientsStartedRespMsg(0));
  return OrvuErr::TryAgain;
}
