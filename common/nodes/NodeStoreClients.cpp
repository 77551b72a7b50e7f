/*
 * Registers client nodes by numeric id, refreshes those already known and answers look-ups by id
 * or uuid. Nodes enter through AddNodeEx, either by way of AddNode or from a downloaded list that
 * SyncNodes has compared with the registry. Additions and removals happen under mutex_ and keep
 * uuids_ in step by taking uuid_lock_ inside it. Look-ups hand out references, so a caller can go
 * on using a node that DelNode has meanwhile dropped.
 */
#include "common/nodes/NodeStoreClients.h"

#include "common/net/sock/NetworkCard.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeConnPool.h"
#include "common/nodes/NodeStoreServers.h"
#include "common/nodes/NodesApp.h"
#include "common/toolkit/Log.h"

NodeStoreClients::~NodeStoreClients() {
  NodesApp* app = NodesApp::OfCurrentThread();
  if (!app || !app->HasNicDetector()) return;
  for (auto& entry : nodes_) app->BackupDelNode(entry.second);
}

bool NodeStoreClients::AddNode(NodeRef node) { return AddNodeEx(std::move(node), nullptr); }

// True means the client was new. False covers both a refresh and a refusal; out_id then holds the
// id after a refresh and 0 after a name collision.
bool NodeStoreClients::AddNodeEx(NodeRef node, uint32_t* out_id) {
  if (!node) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  uint32_t id = node->num_id();
  const std::string name = node->name();
  if (id == 0) {
    id = GenerateNewNumID(name);
    if (id == 0) {
      ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to generate a new client id.");
      return false;
    }
    node->set_num_id(id);
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Dispatch a new client. client id={}", id);
  }
  auto it = nodes_.find(id);
  if (it == nodes_.end()) {
    // The pool takes the registry's setting before other threads can reach the node through the
    // registry.
    if (node->conn_pool()) node->conn_pool()->set_channels_direct(channels_direct_);
    {
      std::unique_lock ulock(uuid_lock_);
      uuids_[id] = node->uuid();
    }
    nodes_.emplace(id, node);
    if (out_id) *out_id = id;
    return true;
  }
  Node& known = *it->second;
  if (known.name() != name) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr,
             "Numeric ID collision for two different string IDs: new node name={}, old node name={}", name,
             known.name());
    if (out_id) *out_id = 0;
    return false;
  }
  // A caller may pass the registered object itself; it already holds its own data, so just the
  // uuid copies further down are renewed.
  if (&known != node.get()) {
    // The mgr's client list carries no addresses: it must not erase those a heartbeat brought.
    const bool addressless = node->conn_pool() == nullptr || node->conn_pool()->nic_list().empty();
    if (!addressless) {
      NodeStoreServers::UpdateFromNewcomer(known, *node);
    } else {
      known.UpdateLastHeartbeatTime();
      known.SetVersion(node->version_code(), node->version_str());
      BitStore flags = node->feature_flags();
      known.SetFeatureFlags(&flags);
    }
    Node::ExtraTexts fresh = node->extra_texts();
    // Starts from the registered texts and replaces two of them, so the remaining ones survive the
    // refresh.
    Node::ExtraTexts texts = known.extra_texts();
    texts.extra_value = fresh.extra_value;
    texts.uuid = fresh.uuid;
    known.set_extra_texts(std::move(texts));
  }
  const std::string uuid = known.uuid();
  {
    std::unique_lock ulock(uuid_lock_);
    uuids_[id] = uuid;
  }
  if (NodesApp* app = NodesApp::OfCurrentThread()) app->UpdateNodeStatsClientUuid(id, uuid);
  if (out_id) *out_id = id;
  return false;
}

bool NodeStoreClients::DelNode(uint32_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return false;
  // The NIC detector may be probing the node's pools; it keeps the node until it is done.
  NodesApp* app = NodesApp::OfCurrentThread();
  if (app && app->HasNicDetector()) app->BackupDelNode(it->second);
  // uuid look-ups do not take mutex_, so until the uuid is erased below they can still find a
  // client that is already gone from nodes_.
  nodes_.erase(it);
  {
    std::unique_lock ulock(uuid_lock_);
    uuids_.erase(id);
  }
  if (NodesApp* app = NodesApp::OfCurrentThread()) app->DeleteNodeStatsRecord(id);
  return true;
}

NodeRef NodeStoreClients::RefNode(uint32_t id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : it->second;
}

NodeRef NodeStoreClients::RefFirstNode() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return nodes_.empty() ? nullptr : nodes_.begin()->second;
}

NodeRef NodeStoreClients::RefLastNode() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return nodes_.empty() ? nullptr : nodes_.rbegin()->second;
}

// Continues by id, not by position, so a walk goes on correctly when current has been deleted in
// the meantime.
NodeRef NodeStoreClients::RefNextNode(const NodeRef& current) const {
  if (!current) return nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = nodes_.upper_bound(current->num_id());
  return it == nodes_.end() ? nullptr : it->second;
}

NodeRefs NodeStoreClients::RefAllNodes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  NodeRefs out;
  out.reserve(nodes_.size());
  for (const auto& [id, n] : nodes_) out.push_back(n);
  return out;
}

// offset is an id, the last one of the previous page. With clients 3, 7 and 9 and count 2, offset
// 0 gives 3 and 7 with false, then offset 7 gives 9 with true. A full page that ends on the last
// client already reports true.
std::pair<NodeRefs, bool> NodeStoreClients::RefNodesOffset(uint32_t offset, uint32_t count) const {
  std::lock_guard<std::mutex> lock(mutex_);
  NodeRefs out;
  auto it = nodes_.upper_bound(offset);
  for (; it != nodes_.end() && out.size() < count; ++it) out.push_back(it->second);
  return {std::move(out), it == nodes_.end()};
}

uint64_t NodeStoreClients::GetSize() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return nodes_.size();
}

bool NodeStoreClients::IsNodeActive(uint32_t id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return nodes_.count(id) != 0;
}

bool NodeStoreClients::IsNodeActive(const std::string& uuid) const {
  std::shared_lock lock(uuid_lock_);
  for (const auto& [id, u] : uuids_) {
    if (u == uuid) return true;
  }
  return false;
}

std::string NodeStoreClients::NodeId2ClientUuid(uint32_t id) const {
  std::shared_lock lock(uuid_lock_);
  auto it = uuids_.find(id);
  return it == uuids_.end() ? std::string() : it->second;
}

bool NodeStoreClients::UpdateLastHeartbeatTime(uint32_t id) {
  // The node is updated through its reference after mutex_ has been released.
  NodeRef node = RefNode(id);
  if (!node) return false;
  node->UpdateLastHeartbeatTime();
  return true;
}

uint32_t NodeStoreClients::GenerateNewNumID(const std::string&) { return 0; }

void NodeStoreClients::SyncNodes(const NodeRefs& list, std::list<uint32_t>* added, std::list<uint32_t>* removed,
                                 bool update_existing, Node* local) {
  NodeRefs keep;
  {
    // Merges two sequences in ascending ids. List 2, 3 against registered 1, 3 gives removed 1,
    // added 2 and a match on 3.
    std::lock_guard<std::mutex> lock(mutex_);
    auto reg = nodes_.begin();
    size_t i = 0;
    while (i < list.size() || reg != nodes_.end()) {
      if (i < list.size() && !list[i]) {
        ++i;
        continue;
      }
      // The 0 for an exhausted list is never compared: the branches test i first.
      const uint32_t lid = i < list.size() ? list[i]->num_id() : 0;
      if (i < list.size() && (reg == nodes_.end() || lid < reg->first)) {
        added->push_back(lid);
        keep.push_back(list[i]);
        ++i;
      } else if (i >= list.size() || reg->first < lid) {
        removed->push_back(reg->first);
        ++reg;
      } else {
        // Without update_existing a matched client is left untouched, its heartbeat time included.
        if (update_existing) keep.push_back(list[i]);
        ++i;
        ++reg;
      }
    }
  }
  // DelNode and AddNode lock mutex_ themselves, and it is not recursive, so the walk's lock must
  // be released by now.
  for (uint32_t id : *removed) DelNode(id);
  if (local) {
    NicListCapabilities caps;
    std::list<NicAddress> nics = local->conn_pool() ? local->conn_pool()->nic_list() : std::list<NicAddress>();
    NetworkCard::SupportedCapabilities(&nics, &caps);
    for (const NodeRef& n : keep) {
      if (n->conn_pool()) n->conn_pool()->set_rdma_capable(caps.supports_rdma);
    }
  }
  for (const NodeRef& n : keep) AddNode(n);
}
