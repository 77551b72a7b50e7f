/*
 * Copies the target mapping into two lists and sends them in one reply.
 */
#include "mds/net/handlers/sync/GetOsdMappingsMsgEx.h"

#include <list>

#include "common/cluster/OsdMapper.h"
#include "common/net/message/ClusterMapRespMsgs.h"
#include "common/toolkit/Log.h"
#include "mds/net/handlers/sync/SyncHandlerApp.h"

bool GetOsdMappingsMsgEx::Process(RespCtx& ctx) {
  ORVU_LOG(LogTopic::kStates, kLogDbg, "Received a get osd maps msg. from={}", ctx.peer_name());
  std::list<uint16_t> osds;
  std::list<uint32_t> nodes;
  SyncHandlerApp* app = SyncHandlerApp::OfCurrentThread();
  if (OsdMapper* mapper = app != nullptr ? app->osd_map() : nullptr) mapper->GetMappingAsLists(osds, nodes);
  GetOsdMappingsRespMsg resp;
  // The reply is given pointers to the lists; both are declared before it and so outlive it and
  // the send.
  resp.osd_ids.PointTo(&osds);
  resp.node_ids.PointTo(&nodes);
  ctx.SendResponse(resp);
  return true;
}
