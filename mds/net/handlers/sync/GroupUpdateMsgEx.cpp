/*
 * Passes pushed group definitions to the matching mapper and reports its verdict. The three
 * handlers share one sequence: check the sender, find the map, call its set operation, build a
 * reply from the error code and the id, and let pushed::Answer choose what is sent. They keep no
 * state of their own.
 */
#include "mds/net/handlers/sync/GroupUpdateMsgEx.h"

#include <vector>

#include "common/cluster/ECMapper.h"
#include "common/cluster/MirrorMapper.h"
#include "common/cluster/StandbyMapper.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/NodeType.h"
#include "mds/net/handlers/sync/PushedUpdate.h"
#include "mds/net/handlers/sync/SyncHandlerApp.h"

bool SetMirrorGroupMsgEx::Process(RespCtx& ctx) {
  ORVU_LOG(LogTopic::kMirroring, kLogInfo, "Received a set mgroup msg. from={}", ctx.peer_name());
  if (!pushed::FromMgr(*this, ctx)) return true;
  SyncHandlerApp* app = SyncHandlerApp::OfCurrentThread();
  MirrorMapper* map = nullptr;
  // A known type whose map is absent leaves map null and is answered with InternalError; only an
  // unknown type goes unanswered.
  if (node_type == static_cast<uint32_t>(NodeType::kMds)) {
    map = app != nullptr ? app->mds_mirror_groups() : nullptr;
  } else if (node_type == static_cast<uint32_t>(NodeType::kOss)) {
    map = app != nullptr ? app->osd_mirror_groups() : nullptr;
  } else {
    ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Node type mismatch");
    return false;
  }
  uint16_t set_id = 0;
  // The local node id is read through app without a further test, because a non-null map can only
  // have come from a non-null app.
  OrvuErr err = map != nullptr
                    ? map->MapGroup(group_id, master, secondary, app->local_node_id(), allow_update, &set_id)
                    : OrvuErr::InternalError;
  // The id is sent only with OK; otherwise it is forced to 0, whatever the set operation left in
  // set_id.
  SetMirrorGroupRespMsg resp(static_cast<uint32_t>(err), err == OrvuErr::OK ? set_id : 0);
  pushed::Answer(*this, ctx, &resp);
  return true;
}

bool SetStandbyGroupMsgEx::Process(RespCtx& ctx) {
  ORVU_LOG(LogTopic::kStandby, kLogInfo, "Received a SetStandbyGroupMsg. from={}", ctx.peer_name());
  if (!pushed::FromMgr(*this, ctx)) return true;
  SyncHandlerApp* app = SyncHandlerApp::OfCurrentThread();
  StandbyMapper* map = app != nullptr ? app->standby_groups() : nullptr;
  uint16_t set_id = 0;
  // Unlike the mirror call, this one takes no local node id, so only the map needs testing.
  OrvuErr err = map != nullptr ? map->MapStandby(group_id, master, standby, allow_update, &set_id)
                               : OrvuErr::InternalError;
  SetStandbyGroupRespMsg resp(static_cast<uint32_t>(err), err == OrvuErr::OK ? set_id : 0);
  pushed::Answer(*this, ctx, &resp);
  return true;
}

bool SetECGroupMsgEx::Process(RespCtx& ctx) {
  ORVU_LOG(LogTopic::kEc, kLogInfo, "Received a set ec group msg. group_id={} from={}", group_id, ctx.peer_name());
  if (!pushed::FromMgr(*this, ctx)) return true;
  SyncHandlerApp* app = SyncHandlerApp::OfCurrentThread();
  ECMapper* map = app != nullptr ? app->ec_groups() : nullptr;
  uint16_t set_id = 0;
  const std::vector<uint16_t> osds = members;
  // group_id, the two counts and the member list go to the map unexamined: accepting or refusing
  // them is left to MapECGroup, and its code becomes the result.
  OrvuErr err = map != nullptr ? map->MapECGroup(group_id, word_k, word_m, word_master, osds, allow_update, &set_id)
                               : OrvuErr::InternalError;
  SetECGroupRespMsg resp(static_cast<uint32_t>(err), err == OrvuErr::OK ? set_id : 0);
  pushed::Answer(*this, ctx, &resp);
  return true;
}
