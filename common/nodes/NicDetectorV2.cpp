/*
 * Refreshes the up/down state of the local NICs and re-probes NIC pairs that connection pools
 * recorded as unreachable. One thread runs the loop: it wakes after a short wait, compares two
 * time stamps with the period, checks local NICs itself and hands peer probes to the workers as
 * queued works. A pool circulates through the pending set: a pass takes it out, and a failed probe
 * puts it back for a later pass. Removed nodes are parked until their pools are idle, because the
 * set, the map and the works hold plain pool pointers.
 */
#include "common/nodes/NicDetectorV2.h"

#include <arpa/inet.h>
#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <exception>

#include "common/net/sock/NetApp.h"
#include "common/net/sock/Socket.h"
#include "common/net/sock/rdma/IBVSocket.h"
#include "common/net/sock/rdma/RDMASocketImpl.h"
#include "common/net/sock/rdma/RdmaSettings.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeConnPool.h"
#include "common/nodes/NodeStoreServers.h"
#include "common/nodes/NodesApp.h"
#include "common/nodes/NicDetectorWork.h"
#include "common/threading/AbstractApp.h"
#include "common/threading/MultiWorkQueue.h"
#include "common/threading/Work.h"
#include "common/threading/Worker.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/SocketTk.h"

namespace {

constexpr unsigned kDirectWorkUserId = 0xFFFFFFFF;

const char* TypeText(NicAddrType type) {
  switch (type) {
    case NICADDRTYPE_STANDARD: return "tcp";
    case NICADDRTYPE_RDMA: return "rdma";
    case NICADDRTYPE_NAMED: return "named";
    default: return "unknown";
  }
}

// The text form of a NIC in log lines.
std::string NicText(const NicAddress& nic) {
  return fmt::format("(ip={} type={} state={} scope={} mark={} metric={})", nic.ip.ToStr(), TypeText(nic.type),
                     nic.state() == 0 ? "up" : "down", nic.scope, nic.mark, nic.metric);
}

}  // namespace

NicDetectorV2::NicDetectorV2(unsigned count)
    : Thread("NicDetectorV2"),
      work_queue_(std::make_shared<MultiWorkQueue>(0, 1000)),
      detect_pools_(std::make_shared<std::set<NodeConnPool*>>()),
      detecting_works_(std::make_shared<std::map<Work*, NodeConnPool*>>()),
      detect_mutex_(std::make_shared<std::mutex>()) {
  for (unsigned i = 1; i <= count; ++i) {
    auto worker = std::make_unique<Worker>("nicdw" + std::to_string(i), work_queue_, QueueWorkType::kDirect);
    worker->set_bufin_len(kWorkerBufLen);
    worker->set_bufout_len(kWorkerBufLen);
    workers_.push_back(std::move(worker));
  }
}

// Stops the workers in two rounds: each is told to end and given a dummy work that wakes it if it
// is waiting for one, and then they are joined. Signalling before the first join lets them wind
// down side by side.
NicDetectorV2::~NicDetectorV2() {
  for (auto& worker : workers_) {
    worker->TerminateSelf();
    worker->AddPersonalWork(new DummyWork());
  }
  for (auto& worker : workers_) worker->Join();
  workers_.clear();
  // The parked nodes are taken out under the mutex but destroyed at the end of the body, so their
  // destructors run without the lock while the detector's members still exist.
  std::list<std::shared_ptr<Node>> nodes;
  {
    std::lock_guard<std::mutex> lock(*detect_mutex_);
    nodes.swap(del_nodes_);
  }
}

void NicDetectorV2::Run() {
  try {
    Thread::RegSignalHandler();
    for (auto& worker : workers_) {
      if (app()) {
        app()->StartWorker(worker.get());
      } else {
        worker->Start();
      }
    }
    BeginLoop();
    while (!WaitForTerminate(std::chrono::milliseconds(wait_ms_))) LoopStep();
    ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Module stopped");
  } catch (std::exception& e) {
    if (app()) app()->HandleModuleException(e);
  }
}

// An explicit period wins; without an app the default is 5000 ms.
unsigned NicDetectorV2::PeriodMs() {
  if (period_ms_ != 0) return period_ms_;
  return app() && app()->GetNodeType() == static_cast<uint32_t>(NodeType::kMgr) ? kMgrPeriodMs : kPeriodMs;
}

// Puts the first local check and the first pool pass one period after the start. With the default
// wait of 1000 ms and period of 5000 ms, the iterations within the first 5000 ms do neither.
void NicDetectorV2::BeginLoop() {
  last_local_check_.SetToNow();
  last_pool_pass_.SetToNow();
}

void NicDetectorV2::LoopStep() {
  const unsigned period = PeriodMs();
  const bool client = app() && app()->GetNodeType() == static_cast<uint32_t>(NodeType::kClient);
  if (!client && last_local_check_.ElapsedMS() >= period) {
    DetectLocal();
    last_local_check_.SetToNow();
  }
  // The next pass comes about one period after the last work of the previous one ended.
  if (WorksOutstanding()) {
    // WorksOutstanding looks at the owners of the shared mutex, so a work counts until it is
    // destroyed, not just until it leaves the map. If the last one goes at 7000 ms, a 5000 ms
    // period puts the next pass at about 12000 ms.
    last_pool_pass_.SetToNow();
    return;
  }
  if (last_pool_pass_.ElapsedMS() < period) return;
  last_pool_pass_.SetToNow();
  // Runs before the pending set is copied, so that pools of nodes freed here are not in the copy.
  ClearDelNodePools();
  std::set<NodeConnPool*> pools;
  {
    std::lock_guard<std::mutex> lock(*detect_mutex_);
    // A copy is walked because DetectPool takes the same non-recursive mutex and erases from the
    // set, which would invalidate an iterator over it.
    pools = *detect_pools_;
  }
  for (NodeConnPool* pool : pools) DetectPool(pool);
}

void NicDetectorV2::DetectLocal() {
  NodesApp* napp = dynamic_cast<NodesApp*>(app());
  NetApp* net = dynamic_cast<NetApp*>(app());
  Node* self = napp ? napp->local_node() : nullptr;
  if (!self || !net) return;
  switch (self->node_type()) {
    case NodeType::kMgr:
    case NodeType::kAgent:
      DetectLocalNics(net->local_nic_list_ptr());
      break;
    case NodeType::kMds:
    case NodeType::kOss:
      DetectLocalNics(net->local_nic_list_ptr());
      DetectLocalNics(net->sync_nic_list_ptr());
      break;
    default:
      break;
  }
}

void NicDetectorV2::DetectLocalNics(const std::shared_ptr<std::list<NicAddress>>& nics) {
  if (!nics) return;
  for (NicAddress& nic : *nics) {
    const uint32_t state = DetectLocalNic(*nics, nic);
    // set_state stamps the change time under the NIC's mutex when the state changes.
    nic.set_state(static_cast<int32_t>(state));
  }
}

// The interface must be valid first; then an RDMA NIC must bind and have a device that is up, and
// a TCP NIC must bind. For other types, such as named ones, the interface check decides alone.
uint32_t NicDetectorV2::DetectLocalNic(const std::list<NicAddress>& nics, NicAddress& nic) {
  bool ok = SocketTk::IsValidInterface(nic.name());
  if (ok) {
    if (nic.type == NICADDRTYPE_RDMA) {
      ok = CheckLocalRDMA(nics, nic);
    } else if (nic.type == NICADDRTYPE_STANDARD) {
      ok = CheckLocalTcp(nics, nic);
    }
  }
  const bool marked_up = nic.state() == 0;
  // A result that differs from the recorded state is logged at info level and a repeated one at
  // debug level, which keeps the periodic checks quiet.
  const int level = ok != marked_up ? kLogInfo : kLogDbg;
  ORVU_LOG(LogTopic::kGeneral, level, "Local nic(name={} ip={} type={}) is {}", nic.name(), nic.ip.ToStr(),
           static_cast<uint32_t>(nic.type), ok ? "valid" : "invalid");
  return ok ? 0 : 1;
}

// Tests the address by binding a throwaway TCP socket to it. The port stays 0, so the kernel picks
// a free one and the test does not collide with a port already being listened on. Nothing is sent,
// so the result says nothing about peers.
bool NicDetectorV2::CheckLocalTcp(const std::list<NicAddress>& nics, NicAddress& nic) {
  (void)nics;
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Check local tcp addr={}", NicText(nic));
  const bool v6 = nic.ip.IsIpv6();
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    if (v6) {
      ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Cannot create socket v6 addr={}", NicText(nic));
    } else {
      ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Cannot create socket addr={}", NicText(nic));
    }
    return false;
  }
  int rc;
  if (v6) {
    struct sockaddr_in6 sa {};
    sa.sin6_family = AF_INET6;
    std::memcpy(&sa.sin6_addr, nic.ip.addr, sizeof(sa.sin6_addr));
    // A link-local address binds only on its own interface.
    if (nic.ip.IsLinkLocal() && nic.scope >= 0) sa.sin6_scope_id = static_cast<uint32_t>(nic.scope);
    rc = ::bind(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa));
  } else {
    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    std::memcpy(&sa.sin_addr, nic.ip.addr, sizeof(sa.sin_addr));
    rc = ::bind(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa));
  }
  // Saved before close, which may overwrite errno and falsify the logged reason.
  const int err = errno;
  ::close(fd);
  if (rc == 0) return true;
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Local address is invalidate addr={} err={}", NicText(nic), std::strerror(err));
  return false;
}

// Binds an RDMA socket to the NIC's IPv4 address and asks for the device behind it. No device, a
// device that is not up and a caught exception all mean down. Catching here keeps one bad NIC from
// ending the detector, because the handler in Run lies outside its loop.
bool NicDetectorV2::CheckLocalRDMA(const std::list<NicAddress>& nics, NicAddress& nic) {
  try {
    rdma::Verbs& verbs = RdmaSettings::VerbsOf(RdmaSettings::OfCurrentThread());
    RDMASocketImpl sock(nics, &verbs);
    sock.BindToAddr(nic.ip.v4().s_addr, 0);
    void* device = sock.GetIbvDevice();
    return device != nullptr && is_hca_state_up(&verbs, device);
  } catch (const std::exception& e) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to check local rdma ip={} err={}", nic.ip.ToStr(), e.what());
    return false;
  }
}

// Turns a pool's recorded failures into works and returns without waiting for them. A TCP peer NIC
// with three recorded local NICs gives three works; an RDMA one gives a single work that walks its
// own records.
void NicDetectorV2::DetectPool(NodeConnPool* pool) {
  ORVU_LOG(LogTopic::kGeneral, kLogCtx, "Detect node={} is_sync={} pool={}", pool->OwnerNodeToStr(),
           pool->IsSyncPool(), static_cast<const void*>(pool));
  {
    std::lock_guard<std::mutex> lock(*detect_mutex_);
    // Taken out before the works are queued: a worker whose probe fails quickly puts the pool
    // back, and erasing afterwards would lose that entry and with it the next probe.
    detect_pools_->erase(pool);
  }
  // This reference, passed on to each work, keeps the peer NIC pointers into the list valid if the
  // pool switches to another list.
  std::shared_ptr<std::list<NicAddress>> nics = pool->nic_list_ptr();
  if (!nics) return;
  for (NicAddress& peer : *nics) {
    if (peer.state() != 0) {
      ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Peer nic(name={} ip={}) is down and skip", peer.name(), peer.ip.ToStr());
      continue;
    }
    if (peer.type == NICADDRTYPE_RDMA) {
      bool any;
      {
        std::lock_guard<std::mutex> lock(peer.unreachable_mutex());
        any = !peer.unreachable().empty();
      }
      if (any) QueueWork(pool, nics, &peer, nullptr);
    } else if (peer.type == NICADDRTYPE_STANDARD) {
      std::vector<const NicAddress*> locals;
      {
        // The local NICs are copied out so that the NIC's mutex is released before QueueWork takes
        // the detector's.
        std::lock_guard<std::mutex> lock(peer.unreachable_mutex());
        for (const auto& entry : peer.unreachable()) locals.push_back(entry.first);
      }
      for (const NicAddress* local : locals) QueueWork(pool, nics, &peer, local);
    }
  }
}

void NicDetectorV2::QueueWork(NodeConnPool* pool, const std::shared_ptr<std::list<NicAddress>>& peer_nics,
                              NicAddress* peer, const NicAddress* local) {
  auto* work = new NicDetectorWork(detecting_works_, detect_pools_, detect_mutex_, pool, peer_nics, peer, local);
  // Entered before it is queued: a work that ran first would leave a dangling entry behind,
  // keeping its pool busy and its node in del_nodes for ever.
  {
    std::lock_guard<std::mutex> lock(*detect_mutex_);
    detecting_works_->emplace(work, pool);
  }
  work_queue_->AddDirectWork(work, kDirectWorkUserId);
}

void NicDetectorV2::SyncDetectPool(NodeConnPool* pool) {
  ORVU_LOG(LogTopic::kGeneral, kLogCtx, "Detect node={} is_sync={}", pool->OwnerNodeToStr(), pool->IsSyncPool());
  {
    std::lock_guard<std::mutex> lock(*detect_mutex_);
    detect_pools_->erase(pool);
  }
  std::shared_ptr<std::list<NicAddress>> nics = pool->nic_list_ptr();
  if (!nics) return;
  bool all_ok = true;
  for (NicAddress& peer : *nics) {
    if (IsTerminating()) break;
    if (peer.state() != 0) {
      ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Peer nic(name={} ip={}) is down and skip", peer.name(), peer.ip.ToStr());
      continue;
    }
    std::vector<const NicAddress*> locals;
    {
      std::lock_guard<std::mutex> lock(peer.unreachable_mutex());
      for (const auto& entry : peer.unreachable()) locals.push_back(entry.first);
    }
    for (const NicAddress* local : locals) {
      if (IsTerminating()) break;
      // CheckPair stands left of &&, so an earlier failure does not skip the remaining pairs.
      all_ok = pool->CheckPair(nics, peer, const_cast<NicAddress*>(local), nullptr, 0, nullptr, 0) && all_ok;
    }
  }
  if (!all_ok) AddDetectPool(pool);
}

bool NicDetectorV2::CheckIfPeerIsReachable(std::shared_ptr<Node> node, bool is_sync) {
  NetApp* net = NetApp::OfCurrentThread();
  NodesApp* napp = NodesApp::OfCurrentThread();
  std::list<NicAddress> local_nics;
  std::shared_ptr<std::list<NicAddress>> sync = net ? net->sync_nic_list_ptr() : nullptr;
  std::shared_ptr<std::list<NicAddress>> main = net ? net->local_nic_list_ptr() : nullptr;
  // An absent or empty sync list falls back to the main local NICs.
  if (is_sync && sync && !sync->empty()) {
    local_nics = *sync;
  } else if (main) {
    local_nics = *main;
  }
  NodeConnPool* pool = is_sync ? node->sync_pool() : node->conn_pool();
  if (!pool) return true;
  // The caller learns of an unreachable peer by an exception from here; a missing pool or a null
  // socket also ends in true.
  if (Socket* sock = pool->AcquireSocket(napp ? napp->local_node() : nullptr, local_nics, false)) {
    pool->ReleaseSocket(sock);
  }
  return true;
}

void NicDetectorV2::AddDetectPool(NodeConnPool* pool) {
  std::lock_guard<std::mutex> lock(*detect_mutex_);
  detect_pools_->insert(pool);
}

void NicDetectorV2::BackupDelNode(std::shared_ptr<Node> node) {
  if (!node) return;
  std::lock_guard<std::mutex> lock(*detect_mutex_);
  del_nodes_.push_back(std::move(node));
}

// Frees parked nodes that nothing uses any more. A pool without a work in flight leaves the
// pending set even while its node stays parked, so the coming pass does not probe it.
void NicDetectorV2::ClearDelNodePools() {
  // Released nodes are destroyed after the mutex: a node takes its pools with it.
  std::list<std::shared_ptr<Node>> released;
  std::lock_guard<std::mutex> lock(*detect_mutex_);
  auto busy = [this](const NodeConnPool* pool) {
    for (const auto& entry : *detecting_works_) {
      if (entry.second == pool) return true;
    }
    return false;
  };
  for (auto it = del_nodes_.begin(); it != del_nodes_.end();) {
    bool any_busy = false;
    for (NodeConnPool* pool : {(*it)->conn_pool(), (*it)->sync_pool()}) {
      if (!pool) continue;
      if (busy(pool)) {
        any_busy = true;
      } else {
        detect_pools_->erase(pool);
      }
    }
    // Taken before the splice, which moves the element into the other list; advancing it
    // afterwards would walk that list instead.
    auto next = std::next(it);
    // A count of 1 is the parking list's own reference. With a count of 2 somebody still holds the
    // node, and it stays for a later call.
    if (!any_busy && it->use_count() == 1) released.splice(released.end(), del_nodes_, it);
    it = next;
  }
}

int NicDetectorV2::ExpireLowPriorityStreamsByRole(NodeStoreServers* store) {
  if (!store) return 0;
  NodesApp* napp = NodesApp::OfCurrentThread();
  const Node* self = napp ? napp->local_node() : nullptr;
  int sum = 0;
  for (NodeRef node = store->RefFirstNode(); node; node = store->RefNextNode(node)) {
    if (node.get() == self) continue;
    if (NodeConnPool* pool = node->conn_pool()) sum += static_cast<int>(pool->ExpireLowPriorityStreams());
    if (NodeConnPool* pool = node->sync_pool()) sum += static_cast<int>(pool->ExpireLowPriorityStreams());
  }
  return sum;
}

std::set<NodeConnPool*> NicDetectorV2::pending_pools() {
  std::lock_guard<std::mutex> lock(*detect_mutex_);
  return *detect_pools_;
}

// Counts works from QueueWork until the erase at the end of Process, so it can read 0 while
// WorksOutstanding is still true for a work not yet destroyed.
size_t NicDetectorV2::works_in_flight() {
  std::lock_guard<std::mutex> lock(*detect_mutex_);
  return detecting_works_->size();
}

size_t NicDetectorV2::del_node_count() {
  std::lock_guard<std::mutex> lock(*detect_mutex_);
  return del_nodes_.size();
}
