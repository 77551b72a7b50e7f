/*
 * Registers the node described by a heartbeat and, for metadata servers, takes over the root owner
 * it names. Process picks the registry by node type, compares the datagram's source with the known
 * management addresses and with the registered record, and either drops the message or builds a
 * new Node and adds it. processRoot then updates the registry's root and, if that succeeds, the
 * root inode. The acknowledgement comes last, so a dropped heartbeat gets none.
 */
#include "mds/net/handlers/sync/HeartbeatMsgEx.h"

#include <netinet/in.h>

#include <memory>

#include "common/net/message/AckMsg.h"
#include "common/net/sock/MsgServerApp.h"
#include "common/net/sock/NetApp.h"
#include "common/net/sock/NetworkCard.h"
#include "common/net/sock/SenderCheck.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeConnPool.h"
#include "common/nodes/NodeStoreClients.h"
#include "common/nodes/NodeStoreServers.h"
#include "common/threading/AbstractApp.h"
#include "common/threading/AppCast.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/SocketTk.h"
#include "mds/net/handlers/sync/HeartbeatApp.h"

HeartbeatApp* HeartbeatApp::OfCurrentThread() { return CurrentAppAs<HeartbeatApp>(); }

namespace {

// The datagram's source address; false for a context without one.
bool SourceIp(const struct sockaddr* from, IpAddr* out) {
  // Without a source address hasFrom stays false, and then neither fromMgr nor fromOwn can be
  // true.
  if (from == nullptr) return false;
  if (from->sa_family == AF_INET) {
    *out = IpAddr(reinterpret_cast<const struct sockaddr_in*>(from)->sin_addr);
  } else if (from->sa_family == AF_INET6) {
    *out = SenderCheck::Normalised(IpAddr(reinterpret_cast<const struct sockaddr_in6*>(from)->sin6_addr));
  } else {
    return false;
  }
  return true;
}

bool NodeHasAddr(Node& node, const IpAddr& addr) {
  if (node.conn_pool() == nullptr) return false;
  for (const NicAddress& nic : node.conn_pool()->nic_list()) {
    // Both sides of the comparison have passed through Normalised where IPv6 is involved, so one
    // address is not missed because of two notations.
    IpAddr mine = SenderCheck::Normalised(nic.ip);
    // The scope id is copied from the sender so that it cannot decide the comparison; only the
    // rest of the address counts.
    mine.scope_id = addr.scope_id;
    if (mine == addr) return true;
  }
  return false;
}

// A record from a list without addresses (the mgr's client list) vouches for no address.
bool NodeHasNoAddr(Node& node) { return node.conn_pool() == nullptr || node.conn_pool()->nic_list().empty(); }

bool IsKnownMgrAddr(const IpAddr& addr) {
  MsgServerApp* settings = MsgServerApp::Of(Thread::CurrentApp());
  // Without server settings no address counts as a management node, so management records and
  // master flags are refused.
  return settings != nullptr && settings->IsKnownMgrAddr(addr);
}

}  // namespace

bool HeartbeatMsgEx::Process(RespCtx& ctx) {
  ORVU_LOG(LogTopic::kGeneral, kLogCtx, "Received hb from={}", ctx.peer_name());
  HeartbeatApp* app = HeartbeatApp::OfCurrentThread();
  NetApp* net = NetApp::OfCurrentThread();

  AbstractNodeMap* store = nullptr;
  NodeStoreServers* servers = nullptr;
  NodeStoreClients* clients = nullptr;
  if (app != nullptr) {
    switch (node_type) {
      case NodeType::kMds: servers = app->mds_nodes(); break;
      case NodeType::kOss: servers = app->oss_nodes(); break;
      case NodeType::kMgr: servers = app->mgr_nodes(); break;
      case NodeType::kClient: clients = app->client_nodes(); break;
      default: break;
    }
  }
  // At most one of the two pointers is set. If both are null, the cast keeps null and the type is
  // reported as invalid below.
  store = servers != nullptr ? static_cast<AbstractNodeMap*>(servers) : static_cast<AbstractNodeMap*>(clients);

  if (store == nullptr) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Invalid node type={}", NodeTypeToStr(node_type));
  } else {
    IpAddr from;
    const bool hasFrom = SourceIp(ctx.peer(), &from);
    const bool fromMgr = hasFrom && IsKnownMgrAddr(from);
    // With servers null, clients must be set, because store is not null in this branch.
    std::shared_ptr<Node> known = servers != nullptr ? servers->RefNode(node_id) : clients->RefNode(node_id);
    const bool fromOwn = known && hasFrom && NodeHasAddr(*known, from);
    const bool knownAddrs = known && !NodeHasNoAddr(*known);

    // The first matching rule gives the reason. A metadata server unknown so far may register
    // itself from any source with root_id 0; with root_id 7 it is refused unless the source is a
    // management address. A registered one with NICs must send from one of them, even when the
    // source is a management address.
    const char* refusal = nullptr;
    if (node_type == NodeType::kMgr && !fromMgr) {
      refusal = "management record from an unknown address";
    } else if (is_master && !fromMgr) {
      refusal = "master flag from an unknown address";
    } else if (knownAddrs && !fromOwn && !(node_type == NodeType::kMgr && fromMgr)) {
      refusal = "registered node from another address";
    } else if (node_type == NodeType::kMds && root_id != 0 && !fromMgr && !fromOwn) {
      refusal = "root from an unregistered sender";
    }
    if (refusal != nullptr) {
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Dropped hb from={} node={}.{}.{}: {}", ctx.peer_name(),
               NodeTypeToStr(node_type), node_name, node_id, refusal);
      // Returns before the acknowledgement and before anything is stored.
      return true;
    }

    auto node = std::make_shared<Node>(node_name, node_id, port_udp, port_tcp, nic_list, nullptr);
    node->set_node_type(node_type);
    node->SetVersion(version_code, version);  // under the record's own mutex
    node->SetFeatureFlags(&feature_bits);
    node->set_is_master(is_master);
    const std::list<NicAddress> none;
    std::shared_ptr<std::list<NicAddress>> localNics = net ? net->local_nic_list_ptr() : nullptr;
    NicListCapabilities caps;
    // The capability comes from this server's own NICs, not the sender's: RDMA is enabled on the
    // pool only if the local side supports it. Without a NetApp the empty list is examined
    // instead.
    NetworkCard::SupportedCapabilities(localNics ? localNics.get() : &none, &caps);
    if (node->conn_pool()) node->conn_pool()->set_rdma_capable(caps.supports_rdma);
    if (node_type == NodeType::kMds) {
      // The sync pool is judged by the sync NIC list, which may differ from the general one, and
      // only for metadata servers.
      std::shared_ptr<std::list<NicAddress>> syncNics = net ? net->sync_nic_list_ptr() : nullptr;
      NicListCapabilities syncCaps;
      NetworkCard::SupportedCapabilities(syncNics ? syncNics.get() : &none, &syncCaps);
      if (node->sync_pool()) node->sync_pool()->set_rdma_capable(syncCaps.supports_rdma);
    }

    // The text is taken before AddNode, while no other thread can reach the new record.
    const std::string text = node->ToStr();
    // AddNode must stay on the left of the condition: clients have to be stored as well, and only
    // the log line is withheld for them.
    if (store->AddNode(node) && node_type != NodeType::kClient) {
      const char* support = NetworkCard::SupportsRDMA(&nic_list) ? "; RDMA." : "";
      ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Found new node {} support={} mds_nr={} oss_nr={}", text, support,
               app->mds_nodes() ? app->mds_nodes()->GetSize() : 0, app->oss_nodes() ? app->oss_nodes()->GetSize() : 0);
    }
    // Comes after AddNode, so the sender's record has been handed to the registry before the root
    // is changed.
    processRoot();
  }

  // Also reached for an invalid node type, which is logged but still acknowledged.
  if (!ack_id().empty()) ctx.SendResponse(AckMsg(ack_id()));
  return true;
}

void HeartbeatMsgEx::processRoot() {
  // A root_id of 0 means that the heartbeat names no root, so the known owner stays.
  if (node_type != NodeType::kMds || root_id == 0) return;
  HeartbeatApp* app = HeartbeatApp::OfCurrentThread();
  NodeStoreServers* mds = app ? app->mds_nodes() : nullptr;
  // When the registry does not take the new root, the inode is left alone, so the inode is written
  // only after the registry has accepted the owner.
  if (mds == nullptr || !mds->SetRootNodeID(root_id, false, root_mirrored)) return;
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "root={} mirrored={}", root_id, root_mirrored);
  app->SetRootInodeOwner(root_id, root_mirrored);
}
