#include "mds/net/handlers/sync/HeartbeatRequestMsgEx.h"

#include <sys/socket.h>

#include <memory>

#include "common/net/sock/NetApp.h"
#include "common/nodes/HeartbeatMsg.h"
#include "common/net/sock/Socket.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeStoreServers.h"
#include "common/nodes/NodesApp.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/SocketTk.h"
#include "mds/net/handlers/sync/HeartbeatApp.h"

namespace {

std::string LocalAddrText(MsgSink* sink) {
  auto* sock = dynamic_cast<Socket*>(sink);
  if (sock == nullptr) return "";
  struct sockaddr_storage local {};
  socklen_t len = sizeof(local);
  if (getsockname(sock->GetFD(), reinterpret_cast<struct sockaddr*>(&local), &len) != 0) return "";
  return SocketTk::SockaddrToStr(reinterpret_cast<struct sockaddr*>(&local));
}

}  // namespace

bool HeartbeatRequestMsgEx::Process(RespCtx& ctx) {
  ORVU_LOG(LogTopic::kGeneral, kLogDbg,
           "Received a hbreq msg from={} need_nics_states={} need_nics_link_layer={} local_ip={}", ctx.peer_name(),
           IsFeatureFlagSet(kFlagNicStates) ? 1 : 0, IsFeatureFlagSet(kFlagNicLinkLayer) ? 1 : 0,
           LocalAddrText(ctx.sock()));
  HeartbeatApp* app = HeartbeatApp::OfCurrentThread();
  NetApp* net = NetApp::OfCurrentThread();
  NodesApp* nodes = NodesApp::OfCurrentThread();
  Node* local = nodes ? nodes->local_node() : nullptr;

  HeartbeatMsg hb;
  hb.node_type = NodeType::kMds;
  hb.version_code = HeartbeatMsg::kVersionCode;
  if (app != nullptr) {
    hb.version = app->version_str();
    hb.port_udp = app->conn_mds_port_udp();
    hb.port_tcp = app->conn_mds_port();
    if (NodeStoreServers* mds = app->mds_nodes()) hb.root_id = mds->root_node_id();
  }
  if (local != nullptr) {
    hb.node_name = local->name();
    hb.node_id = local->num_id();
    hb.feature_bits = local->feature_flags();
  }
  std::shared_ptr<std::list<NicAddress>> localNics = net ? net->local_nic_list_ptr() : nullptr;
  std::shared_ptr<std::list<NicAddress>> syncNics = net ? net->sync_nic_list_ptr() : nullptr;
  if (localNics) hb.nic_list = *localNics;
  if (syncNics) {
    hb.sync_nic_list = *syncNics;
  } else if (localNics) {
    hb.sync_nic_list.assign(localNics->rbegin(), localNics->rend());
  }

  uint16_t flags = HeartbeatMsg::kFlagIpv6 | HeartbeatMsg::kFlagSyncNics | HeartbeatMsg::kFlagVersion;
  if (!IsFeatureFlagSet(kFlagIpv6)) flags &= ~HeartbeatMsg::kFlagIpv6;
  if (!IsFeatureFlagSet(kFlagSyncNics)) flags &= ~HeartbeatMsg::kFlagSyncNics;
  if (!IsFeatureFlagSet(kFlagVersionInfo)) flags &= ~HeartbeatMsg::kFlagVersion;
  if (IsFeatureFlagSet(kFlagNicStates)) flags |= HeartbeatMsg::kFlagNicState;
  if (IsFeatureFlagSet(kFlagNicLinkLayer)) flags |= HeartbeatMsg::kFlagNicLinkLayer;
  hb.set_feature_flags(flags);

  ctx.SendResponse(hb);
  return true;
}
