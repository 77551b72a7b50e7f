/*
 * Serves two kinds of request from administrators: a command to the chunk collector, or a query
 * for its samples and this node's mirror role. The command flags are tried in a fixed order and at
 * most one takes effect. The query part runs only when no flag is set, and it works without a
 * collector, leaving the sample lists empty.
 */
#include "mds/net/handlers/cleanup/QueryGcDeletedProgressMsgEx.h"

#include "common/cluster/MirrorMapper.h"
#include "common/net/message/SpecialRespMsg.h"
#include "common/net/sock/SenderCheck.h"
#include "common/nodes/NodeStoreServers.h"
#include "common/threading/AbstractApp.h"
#include "common/threading/AppCast.h"
#include "common/threading/Thread.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/OrvuErr.h"
#include "mds/cleanup/GCMgr.h"
#include "mds/cleanup/GcEnv.h"
#include "mds/net/MirrorCommEnv.h"
#include "mds/net/MirroredMessageTk.h"

bool QueryGcDeletedProgressMsgEx::Process(RespCtx& ctx) {
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Received a query gcdeleded progress msg from={}", ctx.peer_name());
  // The same request pauses, resumes and resets the collector's timers.
  if (!SenderCheck::IsAdminSender(ctx.peer(), ctx.sock())) {
    SenderCheck::LogRefused("QueryGcDeletedProgressMsg", ctx.peer(), ctx.sock());
    ctx.SendResponse(SpecialRespMsg(static_cast<uint32_t>(OrvuErr::PermissionDenied), "Permission denied"));
    return true;
  }
  QueryGcDeletedProgressRespMsg resp;
  auto* env = CurrentAppAs<cleanup::GcEnv>();
  cleanup::GCMgr* mgr = env != nullptr ? env->gc_chunk_mgr() : nullptr;
  // Pause wins over resume, and resume over clear. A command that finds no collector matches no
  // branch and gets the reply as constructed.
  if (mgr != nullptr && pause) {
    mgr->estimate_timer().Pause();
    mgr->sample_timer().Pause();
  } else if (mgr != nullptr && resume) {
    mgr->estimate_timer().Resume();
    mgr->sample_timer().Resume();
  } else if (mgr != nullptr && clear) {
    mgr->ResetProgress();
  } else if (!pause && !resume && !clear) {
    MirrorCommEnv& mirror = mirror_tk::Env();
    MirrorMapper* groups = mirror.mds_mirror_map();
    NodeStoreServers* nodes = mirror.mds_nodes();
    const auto local = static_cast<uint16_t>(mirror.local_node_id());
    bool localIsMaster = false;
    // Called for its second result; the group id is not needed here. Without a map the node does
    // not count as master of a group.
    if (groups != nullptr) (void)groups->group_id(local, &localIsMaster);
    const bool rootMirrored = nodes != nullptr && nodes->IsRootMirrored();
    ORVU_LOG(LogTopic::kKv, kLogCtx, "local_is_master={},root_is_mirrored={}", localIsMaster, rootMirrored);
    resp.query_id = query_id;
    // With an unmirrored root every node answers true. Only a node that is not its group's master,
    // under a mirrored root, answers false.
    resp.is_master = localIsMaster || !rootMirrored;
    bool ignored = false;
    resp.peer_node_id = groups != nullptr ? groups->peer_osd_id(local, &ignored) : 0;
    if (mgr != nullptr) {
      // Each sample adds one value to each of the four lists, so equal positions belong to the
      // same sample.
      for (const cleanup::GcProgressSample& s : mgr->Samples()) {
        resp.deleted_totals.push_back(s.deleted_total);
        resp.sample_times.push_back(static_cast<uint64_t>(s.time));
        resp.deleted_deltas.push_back(s.deleted_delta);
        resp.deleted_plus_estimates.push_back(s.deleted_plus_estimate);
      }
    }
  }
  ctx.SendResponse(resp);
  return true;
}
