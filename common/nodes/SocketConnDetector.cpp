/*
 * Collects reports of failed NICs in two sets and, on its own thread, turns them into closed
 * connections. Reporters only insert under the lock; the periodic pass swaps both sets out and
 * then walks the node registries without holding it. Which registries are walked depends on the
 * local node type, and the closed connections are summed up through the calls.
 */
#include "common/nodes/SocketConnDetector.h"

#include <chrono>
#include <exception>

#include "common/net/sock/NicAddress.h"
#include "common/nodes/AbstractNodeMap.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodesApp.h"
#include "common/threading/AbstractApp.h"
#include "common/toolkit/Log.h"

SocketConnDetector::SocketConnDetector() : Thread("SocketConnDetector") {}

SocketConnDetector::~SocketConnDetector() = default;

void SocketConnDetector::Run() {
  try {
    Thread::RegSignalHandler();
    RunLoop();
    ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Module stopped");
  } catch (std::exception& e) {
    if (app()) app()->HandleModuleException(e);
  }
}

// Waits before the first pass, so a report is picked up at the first wake-up after it. Reports
// still pending when termination is requested get no further pass.
void SocketConnDetector::RunLoop() {
  while (!WaitForTerminate(std::chrono::milliseconds(kPeriodMs))) RunOnce();
}

bool SocketConnDetector::RunOnce() {
  SimpleNicAddressSet local;
  SimpleNicAddressSet peer;
  {
    // Swapping with empty sets keeps the exclusive lock short: reporters are not blocked while
    // connections are closed. A report that arrives during the pass lands in the emptied sets and
    // waits for the next one.
    std::unique_lock<std::shared_mutex> lock(nics_lock_);
    local.swap(failed_local_nics_);
    peer.swap(failed_peer_nics_);
  }
  if (local.empty() && peer.empty()) return false;
  dropNicsErrConns(local, peer);
  return true;
}

uint32_t SocketConnDetector::dropNicsErrConns(const SimpleNicAddressSet& failed_local,
                                              const SimpleNicAddressSet& failed_peer) {
  NodesApp* napp = dynamic_cast<NodesApp*>(app());
  if (!napp) return 0;
  const uint32_t type = app()->GetNodeType();
  const auto mds = static_cast<uint32_t>(NodeType::kMds);
  const auto oss = static_cast<uint32_t>(NodeType::kOss);
  const auto mgr = static_cast<uint32_t>(NodeType::kMgr);
  uint32_t sum = 0;
  // Registries by local type: mds walks mgr, mds and oss; oss walks mgr and oss; mgr walks mds and
  // oss. The oss registry below has no condition.
  if (type == mds || type == oss) {
    sum += dropNicsErrConnsByStore(napp->getAbstractNodeMapFromType(NodeType::kMgr), failed_local, failed_peer);
  }
  if (type == mgr || type == mds) {
    sum += dropNicsErrConnsByStore(napp->getAbstractNodeMapFromType(NodeType::kMds), failed_local, failed_peer);
  }
  sum += dropNicsErrConnsByStore(napp->getAbstractNodeMapFromType(NodeType::kOss), failed_local, failed_peer);
  if (sum != 0) ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Dropped idle connections. conns={}", sum);
  return sum;
}

uint32_t SocketConnDetector::dropNicsErrConnsByStore(AbstractNodeMap* store, const SimpleNicAddressSet& failed_local,
                                                     const SimpleNicAddressSet& failed_peer) {
  if (!store) return 0;
  NodesApp* napp = dynamic_cast<NodesApp*>(app());
  const Node* self = napp ? napp->local_node() : nullptr;
  const uint32_t local_type = app() ? app()->GetNodeType() : 0;
  uint32_t sum = 0;
  for (NodeRef node = store->RefFirstNode(); node; node = store->RefNextNode(node)) {
    // The local node may be in the registry too; it is recognised by object identity, not by id.
    if (node.get() == self) continue;
    if (NodeConnPool* pool = node->conn_pool()) sum += pool->DisconnAndResetNicsErrStreams(failed_local, failed_peer);
    // Only metadata servers talk to metadata servers (and storage servers to storage servers)
    // over sync pools.
    const auto node_type = static_cast<uint32_t>(node->node_type());
    // True only when both ends are mds or both are oss. An mds looking at an oss node therefore
    // resets just the ordinary pool, while for another mds it resets both pools.
    const bool sync_peer = (local_type == static_cast<uint32_t>(NodeType::kMds) && node_type == local_type) ||
                           (local_type == static_cast<uint32_t>(NodeType::kOss) && node_type == local_type);
    if (sync_peer) {
      if (NodeConnPool* pool = node->sync_pool()) sum += pool->DisconnAndResetNicsErrStreams(failed_local, failed_peer);
    }
  }
  return sum;
}

// Null entries are skipped. The key is built from address and type, so two NicAddress objects with
// the same pair leave one entry. The caller holds nics_lock_ exclusively.
void SocketConnDetector::Insert(const std::set<NicAddress*>& nics, SimpleNicAddressSet& into) {
  for (const NicAddress* nic : nics) {
    if (nic) into.insert(SimpleNicAddress{nic->ip, nic->type});
  }
}

void SocketConnDetector::AddFailedLocalNics(const std::set<NicAddress*>& nics) {
  std::unique_lock<std::shared_mutex> lock(nics_lock_);
  Insert(nics, failed_local_nics_);
}

void SocketConnDetector::AddFailedPeerNics(const std::set<NicAddress*>& nics) {
  std::unique_lock<std::shared_mutex> lock(nics_lock_);
  Insert(nics, failed_peer_nics_);
}

size_t SocketConnDetector::pending_reports() {
  std::shared_lock<std::shared_mutex> lock(nics_lock_);
  // A NIC reported both as local and as peer counts twice.
  return failed_local_nics_.size() + failed_peer_nics_.size();
}
