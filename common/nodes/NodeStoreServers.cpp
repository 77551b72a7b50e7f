/*
 * Admits server nodes, merges repeated announcements into the registered object, and tracks the
 * root owner and the arrival of a master management node. AddNode and SyncNodes lead through
 * AddNodeEx to AddNodeUnlocked, which decides under the write lock whether a node is new, known or
 * refused. DelNode also clears the id from the attached maps. Walks and look-ups treat local_node_
 * as if it stood among the ids of nodes_, though it is stored apart. WaitForMgr combines scans of
 * nodes_ with a post counter that AddNodeUnlocked raises when a master appears.
 */
#include "common/nodes/NodeStoreServers.h"

#include <algorithm>
#include <chrono>

#include "common/net/sock/NetworkCard.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeConnPool.h"
#include "common/nodes/NodeStoreLinks.h"
#include "common/nodes/NodesApp.h"
#include "common/toolkit/Log.h"

// Copies data between two node objects and takes no registry lock itself. The client registry
// calls it too, but just for newcomers that bring addresses, because the NIC lists are replaced
// even by empty ones.
void NodeStoreServers::UpdateFromNewcomer(Node& known, Node& newcomer) {
  std::list<NicAddress> nics = newcomer.conn_pool() ? newcomer.conn_pool()->nic_list() : std::list<NicAddress>();
  // A newcomer without a sync pool has its ordinary NICs used for synchronisation as well.
  std::list<NicAddress> sync_nics = newcomer.sync_pool() ? newcomer.sync_pool()->nic_list() : nics;
  known.UpdateLastHeartbeatTime();
  known.SetVersion(newcomer.version_code(), newcomer.version_str());
  uint16_t port_tcp = newcomer.port_tcp();
  uint16_t port_udp = newcomer.port_udp();
  // Both ports have the same type, so the compiler would not notice a swap: UDP goes first here.
  known.UpdateNics(port_udp, port_tcp, nics, sync_nics);
  BitStore flags = newcomer.feature_flags();
  known.SetFeatureFlags(&flags);
}

NodeStoreServers::NodeStoreServers(NodeType type, bool channels_direct)
    : AbstractNodeMap(type), channels_direct_(channels_direct) {}

NodeStoreServers::~NodeStoreServers() {
  // The NIC detector may still probe the pools of the remaining nodes; it keeps them until done.
  NodesApp* app = NodesApp::OfCurrentThread();
  if (!app || !app->HasNicDetector()) return;
  for (auto& entry : nodes_) app->BackupDelNode(entry.second);
}

void NodeStoreServers::AttachCapacityLayers(NodeCapacityLink* pools) {
  std::unique_lock lock(rw_lock_);
  capacity_pools_ = pools;
}

void NodeStoreServers::AttachOsdMapper(OsdNodeLink* mapper) {
  std::unique_lock lock(rw_lock_);
  osd_mapper_ = mapper;
}

void NodeStoreServers::AttachStateStore(NodeStateLink* store) {
  std::unique_lock lock(rw_lock_);
  state_store_ = store;
}

void NodeStoreServers::SetLocalNode(NodeRef node) {
  std::unique_lock lock(rw_lock_);
  local_node_ = std::move(node);
  // The local id reaches just those layers that are attached by now; AttachCapacityLayers does not
  // add it later. Attach the layers before calling this.
  if (capacity_pools_ && local_node_) capacity_pools_->AddIfNotExists(static_cast<uint16_t>(local_node_->num_id()));
}

// Caller holds the lock. Id 0 means no node, which lets RefRootNode pass on an unresolved root
// without a check of its own.
NodeRef NodeStoreServers::RefNodeUnlocked(uint32_t id) const {
  if (id == 0) return nullptr;
  if (local_node_ && local_node_->num_id() == id) return local_node_;
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : it->second;
}

NodeRef NodeStoreServers::RefNode(uint32_t id) const {
  std::shared_lock lock(rw_lock_);
  return RefNodeUnlocked(id);
}

bool NodeStoreServers::IsNodeActive(uint32_t id) const { return RefNode(id) != nullptr; }

uint64_t NodeStoreServers::GetSize() const {
  std::shared_lock lock(rw_lock_);
  return nodes_.size() + (local_node_ ? 1 : 0);
}

NodeRefs NodeStoreServers::RefAllNodes() const {
  std::shared_lock lock(rw_lock_);
  NodeRefs out;
  out.reserve(nodes_.size() + 1);
  // Inserts the local node before the first higher id, so the result stays ascending: entries 1
  // and 4 with local 3 give 1, 3, 4. A local id above all entries is appended after the loop.
  bool local_placed = !local_node_;
  for (const auto& [id, node] : nodes_) {
    if (!local_placed && local_node_->num_id() < id) {
      out.push_back(local_node_);
      local_placed = true;
    }
    out.push_back(node);
  }
  if (!local_placed) out.push_back(local_node_);
  return out;
}

std::pair<NodeRefs, bool> NodeStoreServers::RefNodesOffset(uint32_t, uint32_t) const { return {NodeRefs(), false}; }

NodeRefs NodeStoreServers::RefNodesByNameUnlocked(const std::string& name) const {
  NodeRefs out;
  if (local_node_ && local_node_->name() == name) out.push_back(local_node_);
  for (const auto& [id, node] : nodes_) {
    if (node->name() == name) out.push_back(node);
  }
  return out;
}

NodeRefs NodeStoreServers::RefNodesByName(const std::string& name) const {
  std::shared_lock lock(rw_lock_);
  return RefNodesByNameUnlocked(name);
}

uint32_t NodeStoreServers::RetrieveNodeIDFromName(const std::string& name) const {
  // For these two types a name never identifies a node, so AddNodeUnlocked accepts several ids
  // with one name there, and GenerateNodeID always looks for a free id.
  if (node_type() == NodeType::kMds || node_type() == NodeType::kOss) return 0;
  if (local_node_ && local_node_->name() == name) return local_node_->num_id();
  for (const auto& [id, node] : nodes_) {
    if (node->name() == name) return id;
  }
  return 0;
}

bool NodeStoreServers::CheckNodeIDCollision(uint32_t id) const {
  return (local_node_ && local_node_->num_id() == id) || nodes_.count(id) != 0;
}

uint32_t NodeStoreServers::root_node_id() const {
  std::shared_lock lock(rw_lock_);
  return root_node_id_;
}

bool NodeStoreServers::IsRootMirrored() const {
  std::shared_lock lock(rw_lock_);
  return root_mirrored_;
}

NodeRef NodeStoreServers::RefRootNode(const GroupMasterLink* mds_groups) const {
  std::shared_lock lock(rw_lock_);
  uint32_t root = root_node_id_;
  // A mirrored root stores a group id, not a node id, and is resolved anew on each call, so a
  // change of the group's master takes effect at once. Without mds_groups, or for an unknown
  // group, the result is null.
  if (root_mirrored_) root = mds_groups ? mds_groups->GroupMaster(static_cast<uint16_t>(root & 0xFFFF)) : 0;
  return RefNodeUnlocked(root);
}

NodeRef NodeStoreServers::RefNodeByOsdID(uint16_t osd_id, const OsdNodeLink* mapper, OrvuErr* err) const {
  // The mapper is asked before the registry lock is taken. The node may be deleted between the two
  // look-ups, which then shows as UknownNode.
  uint32_t node_id = mapper ? mapper->NodeOfOsd(osd_id) : 0;
  if (node_id == 0) {
    if (err) *err = OrvuErr::UnknownOsd;
    return nullptr;
  }
  NodeRef node = RefNode(node_id);
  if (err) *err = node ? OrvuErr::OK : OrvuErr::UknownNode;
  return node;
}

std::string NodeStoreServers::ToStr(uint32_t id) const {
  std::shared_lock lock(rw_lock_);
  auto it = nodes_.find(id);
  if (it != nodes_.end()) return it->second->ToStr();
  if (local_node_ && local_node_->num_id() == id) return local_node_->ToStr();
  return "Unknown node: " + NodeTypeToStr(node_type()) + " [ID: " + std::to_string(id) + "]";
}

NodeRef NodeStoreServers::RefFirstNode() const {
  std::shared_lock lock(rw_lock_);
  // In the management registry the first node means the master, not the lowest id. Null therefore
  // says that no master is known, even when other management nodes are registered.
  if (node_type() == NodeType::kMgr) {
    if (nodes_.empty()) {
      ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Active mgr node set is empty");
      return nullptr;
    }
    for (const auto& [id, node] : nodes_) {
      if (node->is_master()) return node;
      ORVU_LOG(LogTopic::kGeneral, kLogCtx, "Node={} is not master mgr", node->ToStr());
    }
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Failed to find master mgr");
    return nullptr;
  }
  if (nodes_.empty()) return local_node_;
  if (local_node_ && local_node_->num_id() < nodes_.begin()->first) return local_node_;
  return nodes_.begin()->second;
}

NodeRef NodeStoreServers::RefNextNode(const NodeRef& current) const {
  if (!current) return nullptr;
  std::shared_lock lock(rw_lock_);
  const uint32_t cur = current->num_id();
  // Takes the nearest higher id from nodes_ and the local node. With entries 1 and 4 and local 3,
  // the walk after 1 gives 3, then 4, then null. Since it goes by id, current need not be
  // registered any more.
  auto it = nodes_.upper_bound(cur);
  const bool local_above = local_node_ && local_node_->num_id() > cur;
  if (it != nodes_.end()) {
    if (local_above && local_node_->num_id() < it->first) return local_node_;
    return it->second;
  }
  return local_above ? local_node_ : nullptr;
}

bool NodeStoreServers::DelNode(uint32_t id) {
  std::unique_lock lock(rw_lock_);
  auto it = nodes_.find(id);
  // The local node is not in nodes_, so it ends here and cannot be deleted.
  if (it == nodes_.end()) return false;
  NodesApp* app = NodesApp::OfCurrentThread();
  if (app && app->HasNicDetector()) app->BackupDelNode(it->second);
  // The attached maps are cleared under the same write lock as nodes_, so a reader of the registry
  // never finds the node removed while its mappings are still waiting to be cleared.
  if (capacity_pools_) capacity_pools_->Remove(static_cast<uint16_t>(id));
  if (osd_mapper_) osd_mapper_->UnmapByNodeID(id);
  if (state_store_) state_store_->RmNode(static_cast<uint16_t>(id));
  nodes_.erase(it);
  return true;
}

bool NodeStoreServers::SetRootNodeID(uint32_t id, bool force, bool mirrored) {
  std::unique_lock lock(rw_lock_);
  return SetRootNodeIDUnlocked(id, force, mirrored);
}

// A first root is accepted freely, and a mirrored root may replace an unmirrored one without
// force; other changes need force. From root 1 unmirrored, a mirrored 2 is accepted, a later
// unforced 3 is refused, and a forced unmirrored 3 also ends mirroring. Id 0 passes just with
// force and clears the root.
bool NodeStoreServers::SetRootNodeIDUnlocked(uint32_t id, bool force, bool mirrored) {
  if (id == 0 && !force) return false;
  if (root_node_id_ != 0) {
    if (mirrored && !root_mirrored_) {
      root_node_id_ = id;
      root_mirrored_ = true;
      return true;
    }
    if (!force) return false;
  }
  root_node_id_ = id;
  root_mirrored_ = mirrored;
  return true;
}

bool NodeStoreServers::UpdateLastHeartbeatTime(uint32_t id) {
  NodeRef node = RefNode(id);
  if (!node) return false;
  node->UpdateLastHeartbeatTime();
  return true;
}

void NodeStoreServers::PostMasterMgr() const {
  // AddNodeUnlocked calls this with rw_lock_ held, so sem_mutex_ comes second in the lock order.
  // The counter keeps a post that arrives while nobody is waiting.
  std::lock_guard<std::mutex> lock(sem_mutex_);
  ++master_mgr_posts_;
  sem_cond_.notify_one();
}

bool NodeStoreServers::WaitForMgr(int timeout_ms) const {
  if (timeout_ms <= 0) return false;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    {
      // This lock must end before the wait below, or AddNodeEx could never get the write lock to
      // register the master.
      std::shared_lock lock(rw_lock_);
      for (const auto& [id, node] : nodes_) {
        if (node->is_master()) return true;
      }
    }
    {
      std::unique_lock<std::mutex> lock(sem_mutex_);
      // The predicate looks at the counter, so a master that registers between the scan and this
      // wait is not missed. A post releases one waiter and is used up; it is just a hint, and the
      // next scan of nodes_ decides.
      if (sem_cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return master_mgr_posts_ > 0; })) {
        --master_mgr_posts_;
        ORVU_LOG(LogTopic::kStates, kLogInfo, "Woken up by condition");
      }
    }
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (elapsed.count() >= timeout_ms) {
      // A post that ended the last wait may have arrived right at the deadline.
      std::shared_lock lock(rw_lock_);
      for (const auto& [id, node] : nodes_) {
        if (node->is_master()) return true;
      }
      return false;
    }
  }
}

std::string NodeStoreServers::SocketConn(uint32_t id, bool with_conns, bool with_times) const {
  std::shared_lock lock(rw_lock_);
  // Id 0 selects all entries of nodes_; the local node is not reported in either case.
  if (id != 0) {
    auto it = nodes_.find(id);
    return it == nodes_.end() ? std::string() : it->second->SocketConn(with_conns, with_times);
  }
  std::string out;
  for (const auto& [nid, node] : nodes_) out += node->SocketConn(with_conns, with_times);
  return out;
}

bool NodeStoreServers::AddNodePrecheck(Node& node) {
  if (node.num_id() != 0) return true;
  ORVU_LOG(LogTopic::kStates, kLogErr, "Should never happen: Rejecting node_id==0: name={} type={}", node.name(),
           NodeTypeToStr(node.node_type()));
  return false;
}

bool NodeStoreServers::AddNode(NodeRef node) {
  if (!node) return false;
  // A management node may arrive without an id and is given one further on. For the other types
  // this entry point refuses id 0, while AddNodeEx does not.
  if (node_type() != NodeType::kMgr && !AddNodePrecheck(*node)) return false;
  return AddNodeEx(std::move(node), nullptr);
}

bool NodeStoreServers::AddNodeEx(NodeRef node, uint32_t* out_id) {
  if (!node) return false;
  std::unique_lock lock(rw_lock_);
  return AddNodeUnlocked(std::move(node), out_id);
}

// Gives a known name its present id, otherwise the lowest free id from 1 up that is not the local
// node's. With entries 1, 2 and 5 and local 3, the candidate moves from 1 to 3, skips the local id
// to 4, and stops at 5 because 4 is a gap.
uint32_t NodeStoreServers::GenerateNodeID(Node& node) const {
  if (uint32_t id = RetrieveNodeIDFromName(node.name())) return id;
  if (nodes_.size() > kMaxGeneratedEntries) return 0;
  const uint32_t local_id = local_node_ ? local_node_->num_id() : 0;
  uint32_t id = 1;
  for (const auto& [nid, n] : nodes_) {
    while (id == local_id) ++id;
    if (nid > id) break;
    if (nid == id) ++id;
  }
  while (id == local_id || nodes_.count(id)) ++id;
  // Ids are narrowed to 16 bits for the attached maps, so a larger one is not handed out.
  return id <= 0xFFFF ? id : 0;
}

bool NodeStoreServers::AddNodeUnlocked(NodeRef node, uint32_t* out_id) {
  uint32_t id = node->num_id();
  const std::string& name = node->name();
  if (local_node_ && local_node_->num_id() == id) {
    ORVU_LOG(LogTopic::kStates, kLogCtx, "Skip local node name={} id={}", name, id);
    if (out_id) *out_id = id;
    return false;
  }
  if (id == 0) {
    // A name that is already registered yields its existing id, so the node goes on to the update
    // branch below instead of becoming a second entry.
    id = GenerateNodeID(*node);
    if (id == 0) {
      ORVU_LOG(LogTopic::kStates, kLogErr, "Failed to generate node id name={}", name);
      if (out_id) *out_id = 0;
      return false;
    }
    node->set_num_id(id);
  }
  const bool incoming_master = node->is_master();
  const bool is_mgr = node_type() == NodeType::kMgr;

  auto it = nodes_.find(id);
  if (it != nodes_.end()) {
    Node& known = *it->second;
    // The same id under another name is a different server. The registered one stays unchanged and
    // out_id reports 0.
    if (known.name() != name) {
      ORVU_LOG(LogTopic::kStates, kLogErr, "Conflicted node id={} active={} curr={}", id, known.name(), name);
      if (out_id) *out_id = 0;
      return false;
    }
    bool becomes_master = false;
    if (is_mgr) {
      if (known.is_master() != incoming_master) {
        ORVU_LOG(LogTopic::kStates, kLogWarn, "Update existing node name={} from={} to={}", name,
                 known.is_master() ? "master" : "slave", incoming_master ? "master" : "slave");
      }
      ORVU_LOG(LogTopic::kStates, kLogDbg, "Update existing node name={} is_master={}", name, incoming_master);
      // Must be read before set_is_master below overwrites the old role. Just the change from
      // slave to master posts, so repeated heartbeats of a master do not pile up posts.
      becomes_master = incoming_master && !known.is_master();
    }
    // Skipped when the caller passes the registered object itself, which has nothing to take over.
    if (&known != node.get()) UpdateFromNewcomer(known, *node);
    known.set_is_master(incoming_master);
    if (out_id) *out_id = id;
    if (is_mgr && becomes_master) {
      ORVU_LOG(LogTopic::kStates, kLogInfo, "Master mgr is coming online name={}", name);
      PostMasterMgr();
    }
    return false;
  }

  if (uint32_t existing = RetrieveNodeIDFromName(name)) {
    ORVU_LOG(LogTopic::kStates, kLogInfo, "Reject node with same name={} id={} existing_id={}", name, id, existing);
    if (out_id) *out_id = existing;
    return true;
  }
  ORVU_LOG(LogTopic::kStates, kLogDbg, "Add new node name={} id={} is_master={}", name, id, incoming_master);
  // The node takes the registry's type, whatever type it arrived with.
  node->set_node_type(node_type());
  if (node->conn_pool()) node->conn_pool()->set_channels_direct(channels_direct_);
  nodes_.emplace(id, node);
  if (is_mgr && incoming_master) {
    ORVU_LOG(LogTopic::kStates, kLogInfo, "Master mgr is coming online name={}", name);
    PostMasterMgr();
  }
  if (out_id) *out_id = id;
  return true;
}

void NodeStoreServers::SyncNodes(const NodeRefs& given, std::list<uint32_t>* added, std::list<uint32_t>* removed,
                                 bool update_existing, Node* local) {
  // The walk below pairs the list with the registry in ascending ids. Lists are not sent sorted:
  // a node listed after a higher id was taken for removed (its targets unmapped with it) and added
  // back empty. A repeated id counts once, its last entry (id 0 asks for a new id each time).
  NodeRefs list;
  for (const NodeRef& n : given) {
    if (n) list.push_back(n);
  }
  // The sort must be stable: equal ids keep their listed order, so that dropping the earlier of
  // two neighbours leaves the last entry. Ids 7, 3, 7 become 3, 7, 7 and then 3 with the second 7.
  std::stable_sort(list.begin(), list.end(), [](const NodeRef& a, const NodeRef& b) { return a->num_id() < b->num_id(); });
  for (size_t j = 0; j + 1 < list.size();) {
    if (list[j]->num_id() != 0 && list[j]->num_id() == list[j + 1]->num_id()) {
      // j stays in place, so three or more equal ids also shrink to one.
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(j));
    } else {
      ++j;
    }
  }
  NodeRefs keep;
  {
    std::unique_lock lock(rw_lock_);
    const uint32_t local_id = local_node_ ? local_node_->num_id() : 0;
    // Puts the local node among the ids for the walk. Without it, a list that names the local node
    // would report it as added.
    std::map<uint32_t, bool> registered;  // id -> is the local node
    for (const auto& [id, n] : nodes_) registered.emplace(id, false);
    if (local_node_) registered.emplace(local_id, true);

    auto reg = registered.begin();
    size_t i = 0;
    while (i < list.size() || reg != registered.end()) {
      const uint32_t lid = i < list.size() && list[i] ? list[i]->num_id() : 0;
      if (i < list.size() && !list[i]) {
        ++i;
        continue;
      }
      // With list 2, 3, 5 and registered 1, 3, 4 (local), 5 the walk removes 1, adds 2, matches 3,
      // passes over 4 and matches 5. An entry with id 0 sorts before the registered servers and
      // enters added as 0, since its id is assigned later.
      if (i < list.size() && (reg == registered.end() || lid < reg->first)) {
        added->push_back(lid);
        keep.push_back(list[i]);
        ++i;
      } else if (i >= list.size() || reg->first < lid) {
        if (!reg->second) removed->push_back(reg->first);
        ++reg;
      } else {
        if (update_existing) keep.push_back(list[i]);
        ++i;
        ++reg;
      }
    }
  }
  // Runs after the walk's lock is released, because DelNode takes the write lock itself. It
  // deletes whatever removed holds, so callers must pass that list in empty. Removal precedes
  // adding: where names are looked up, a server listed under a new id would otherwise be rejected
  // for its old entry's name.
  for (uint32_t id : *removed) DelNode(id);
  if (local) {
    NicListCapabilities caps;
    NicListCapabilities sync_caps;
    std::list<NicAddress> nics = local->conn_pool() ? local->conn_pool()->nic_list() : std::list<NicAddress>();
    std::list<NicAddress> sync_nics = local->sync_pool() ? local->sync_pool()->nic_list() : std::list<NicAddress>();
    NetworkCard::SupportedCapabilities(&nics, &caps);
    NetworkCard::SupportedCapabilities(&sync_nics, &sync_caps);
    // The flags are set on the listed records before they are added, so a new node's pools already
    // have them when other threads first find it. Ordinary and sync pools are judged by their own
    // NIC lists.
    for (const NodeRef& n : keep) {
      if (n->conn_pool()) n->conn_pool()->set_rdma_capable(caps.supports_rdma);
      if (n->sync_pool()) n->sync_pool()->set_rdma_capable(sync_caps.supports_rdma);
    }
  }
  for (const NodeRef& n : keep) AddNodeEx(n, nullptr);
}
