/*
 * Stores the peer's claimed kind and id on its socket and, for a client missing from the registry,
 * downloads the client list within the same call. A process-wide flag shared by the workers keeps
 * these downloads from overlapping.
 */
#include "mds/net/handlers/channel/PeerInfoMsgEx.h"

#include <atomic>

#include "common/net/sock/Socket.h"
#include "common/nodes/NodeStoreClients.h"
#include "common/threading/AbstractApp.h"
#include "common/toolkit/Log.h"

namespace {

// A burst of new clients on many connections must not become a burst of full list downloads.
std::atomic<bool> g_client_refresh_running{false};

void RefreshClientsIfUnknown(AbstractApp* app, uint32_t clientId) {
  const auto local = static_cast<NodeType>(app->GetNodeType());
  if (local != NodeType::kMds && local != NodeType::kOss) return;
  NodeStoreClients* clients = app->getClientNodes();
  if (clients != nullptr && !clients->NodeId2ClientUuid(clientId).empty()) return;
  bool idle = false;
  // Only the caller that turns the flag from false to true goes on; the others return without
  // waiting for the list.
  if (!g_client_refresh_running.compare_exchange_strong(idle, true)) return;
  try {
    app->DownloadAndSyncClientsWithoutSyncSession();
  } catch (...) {
    // Without this reset, one download that throws would block every later refresh in this
    // process.
    g_client_refresh_running.store(false);
    throw;
  }
  g_client_refresh_running.store(false);
}

}  // namespace

bool PeerInfoMsgEx::Process(RespCtx& ctx) {
  if (auto* sock = dynamic_cast<Socket*>(ctx.sock())) {
    sock->peer_node_type_ = node_type();
    sock->peer_node_id_ = node_id();
  }
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Received PeerInfoMsg peer={} node_type={} node_id={}", ctx.peer_name(),
           NodeTypeToStr(node_type()), node_id());
  AbstractApp* app = Thread::CurrentApp();
  if (node_type() == NodeType::kClient && app != nullptr) RefreshClientsIfUnknown(app, node_id());
  return true;
}
