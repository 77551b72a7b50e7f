/*
 * Keeps one cluster node's record and passes NIC changes on to its two connection pools. Accessors
 * lock mutex_ for the fields that change at run time and return copies, so a caller holds no
 * reference into guarded data. Heartbeats are signalled through a condition variable on the same
 * mutex. NIC updates and the debug text enter the pools with that mutex held, which fixes the lock
 * order as node first, pool second.
 */
#include "common/nodes/Node.h"

#include <chrono>
#include <set>

#include "common/net/sock/NetApp.h"
#include "common/nodes/NodeConnPool.h"
#include "common/nodes/NodesApp.h"

namespace {

// Seconds and nanoseconds are subtracted separately, so the second part may be negative: 5.1 s
// minus 4.9 s gives 1000 - 800 = 200 ms.
int64_t DiffMs(const Time& later, const Time& earlier) {
  const auto& a = later.raw();
  const auto& b = earlier.raw();
  return (int64_t(a.tv_sec) - b.tv_sec) * 1000 + (int64_t(a.tv_nsec) - b.tv_nsec) / 1000000;
}

bool SameTime(const Time& a, const Time& b) {
  return a.raw().tv_sec == b.raw().tv_sec && a.raw().tv_nsec == b.raw().tv_nsec;
}

}  // namespace

Node::Node(std::string name, uint32_t num_id, uint16_t port_udp)
    : name_(std::move(name)), num_id_(num_id), port_udp_(port_udp) {
  feature_flags_.SetSize(32);
  feature_flags_.ClearBits();
}

// Each pool pairs a peer list with a local list. Without an application or a local list, an empty
// list stands in, so the pools still get a valid pointer.
Node::Node(std::string name, uint32_t num_id, uint16_t port_udp, uint16_t port_tcp,
           const std::list<NicAddress>& nic_list, const std::list<NicAddress>* sync_nic_list)
    : Node(std::move(name), num_id, port_udp) {
  NetApp* app = NetApp::OfCurrentThread();
  std::shared_ptr<std::list<NicAddress>> local_nics = app ? app->local_nic_list_ptr() : nullptr;
  if (!local_nics) local_nics = std::make_shared<std::list<NicAddress>>();
  conn_pool_ = std::make_unique<NodeConnPool>(*this, port_tcp, nic_list, local_nics);

  std::shared_ptr<std::list<NicAddress>> sync_local = app ? app->sync_nic_list_ptr() : nullptr;
  // A missing or empty sync list means the sync pool uses the same local NICs as the connection
  // pool.
  if (!sync_local || sync_local->empty()) sync_local = local_nics;
  sync_pool_ = std::make_unique<NodeConnPool>(*this, port_tcp, sync_nic_list ? *sync_nic_list : nic_list, sync_local);
}

Node::~Node() {
  // The pools hold a reference to this node and read its type while closing sockets, so they are
  // destroyed while the other members still exist.
  conn_pool_.reset();
  sync_pool_.reset();
}

void Node::SetPools(std::unique_ptr<NodeConnPool> conn_pool, std::unique_ptr<NodeConnPool> sync_pool) {
  conn_pool_ = std::move(conn_pool);
  sync_pool_ = std::move(sync_pool);
}

uint16_t Node::port_tcp() { return conn_pool_ ? conn_pool_->port() : 0; }

std::string Node::ToStr() const { return NodeTypeToStr(node_type_) + "." + name_ + "." + std::to_string(num_id_); }

// A bit beyond the stored size counts as not set.
bool Node::HasFeature(unsigned bit) {
  std::lock_guard<std::mutex> lock(mutex_);
  return bit < feature_flags_.num_bits() && feature_flags_.GetBit(bit);
}

void Node::SetFeatureFlags(const BitStore* flags) {
  std::lock_guard<std::mutex> lock(mutex_);
  feature_flags_ = *flags;
}

BitStore Node::feature_flags() {
  std::lock_guard<std::mutex> lock(mutex_);
  return feature_flags_;
}

void Node::UpdateLastHeartbeatTime() {
  std::lock_guard<std::mutex> lock(mutex_);
  UpdateLastHeartbeatTimeUnlocked();
}

void Node::UpdateLastHeartbeatTimeUnlocked() {
  last_heartbeat_.SetToNow();
  heartbeat_cond_.notify_all();
}

Time Node::GetLastHeartbeatTime() {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_heartbeat_;
}

// The caller passes the heartbeat time it last saw; any different time counts as new, even an
// earlier one.
bool Node::WaitForNewHeartbeat(const Time* old_time, int timeout_ms) {
  Time start;
  std::unique_lock<std::mutex> lock(mutex_);
  int64_t remaining = timeout_ms;
  while (remaining > 0) {
    if (!SameTime(last_heartbeat_, *old_time)) return true;
    if (heartbeat_cond_.wait_for(lock, std::chrono::milliseconds(remaining)) == std::cv_status::timeout) break;
    Time now;
    // A wake-up without a new heartbeat must not restart the full wait: with 500 ms allowed and
    // 200 ms gone, 300 ms remain.
    remaining = timeout_ms - DiffMs(now, start);
  }
  // This last look catches a heartbeat that arrived together with the time-out, and answers calls
  // with a time-out of zero or less.
  return !SameTime(last_heartbeat_, *old_time);
}

uint16_t Node::port_udp() {
  std::lock_guard<std::mutex> lock(mutex_);
  return port_udp_;
}

void Node::set_port_udp(uint16_t port) {
  std::lock_guard<std::mutex> lock(mutex_);
  port_udp_ = port;
}

uint32_t Node::version_code() {
  std::lock_guard<std::mutex> lock(mutex_);
  return version_code_;
}

std::string Node::version_str() {
  std::lock_guard<std::mutex> lock(mutex_);
  return version_str_;
}

void Node::SetVersion(uint32_t code, std::string text) {
  std::lock_guard<std::mutex> lock(mutex_);
  version_code_ = code;
  version_str_ = std::move(text);
}

Node::ExtraTexts Node::extra_texts() {
  std::lock_guard<std::mutex> lock(mutex_);
  return extra_;
}

void Node::set_extra_texts(ExtraTexts texts) {
  std::lock_guard<std::mutex> lock(mutex_);
  extra_ = std::move(texts);
}

std::string Node::uuid() {
  std::lock_guard<std::mutex> lock(mutex_);
  return extra_.uuid;
}

std::string Node::SocketConn(bool with_conns, bool with_times) {
  std::string out = "node_id=" + std::to_string(num_id_) + " node_type=" + NodeTypeToStr(node_type_) + "\n";
  std::lock_guard<std::mutex> lock(mutex_);
  if (conn_pool_) out += "conn_pool\n" + conn_pool_->SocketConn(with_conns, with_times) + "\n";
  if (sync_pool_) out += "sync_pool\n" + sync_pool_->SocketConn(with_conns, with_times) + "\n";
  return out;
}

void Node::UpdateNics(uint16_t port_udp, uint16_t port_tcp, const std::list<NicAddress>& nic_list,
                      const std::list<NicAddress>& sync_nic_list) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (port_udp != 0) port_udp_ = port_udp;
  // Both pools add to this set. Its pointers lead into the peer lists the pools have just
  // published, not into the lists passed in.
  std::set<NicAddress*> went_down;
  if (conn_pool_) conn_pool_->UpdateNics(port_tcp, nic_list, went_down);
  if (sync_pool_) sync_pool_->UpdateNics(port_tcp, sync_nic_list, went_down);
  if (went_down.empty()) return;
  if (NodesApp* app = NodesApp::OfCurrentThread()) app->AddFailedPeerNics(went_down);
}
