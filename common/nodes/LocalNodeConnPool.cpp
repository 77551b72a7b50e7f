/*
 * Hands out client endpoints of in-process or named-socket workers and takes them back, with one
 * mutex guarding the worker list and both counters. AcquireSocket reuses an idle worker, starts a
 * new one below the limit, or waits on the condition variable. ReleaseSocket marks a worker idle
 * again, while InvalidateSock takes it off the list and stops it, and each of them wakes one
 * waiter. A socket is found again by comparing its pointer with the workers' endpoints, so callers
 * must pass back the very pointer they were lent.
 */
#include "common/nodes/LocalNodeConnPool.h"

#include <vector>

#include "common/config/ICommonConfig.h"
#include "common/net/sock/CacheConnWorker.h"
#include "common/net/sock/LocalConnWorker.h"
#include "common/net/sock/SocketException.h"
#include "common/net/sock/StandardSocket.h"
#include "common/threading/AbstractApp.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/NamedException.h"
#include "common/toolkit/ScopeGuard.h"

namespace {

// Used when the pool has no configuration to read the limit from.
constexpr unsigned kDefaultConnLimit = 6;
constexpr int kDisconnectWaitMs = 1500;

}  // namespace

LocalNodeConnPool::LocalNodeConnPool(Node& node, const std::list<NicAddress>& nics)
    : NodeConnPool(node, 0, nics, std::make_shared<std::list<NicAddress>>(nics)), local_nics_(nics) {}

// The base is initialised before local_name_, so it still sees the name that is moved from
// afterwards. local_nics_ stays empty here.
LocalNodeConnPool::LocalNodeConnPool(Node& node, std::string name)
    : NodeConnPool(node, name), local_name_(std::move(name)) {}

LocalNodeConnPool::~LocalNodeConnPool() {
  // InvalidateSock locks conns_mutex_ itself and erases from conns_, so the endpoints are
  // collected first and closed after the lock is released.
  std::vector<Socket*> endpoints;
  {
    std::lock_guard<std::mutex> lock(conns_mutex_);
    for (auto& w : conns_) endpoints.push_back(w->client_endpoint());
  }
  if (!endpoints.empty()) {
    ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Closing connections. size={}", endpoints.size());
    for (Socket* s : endpoints) InvalidateSock(s);
  }
}

std::unique_ptr<UnixConnWorker> LocalNodeConnPool::CreateWorker(const std::string& id,
                                                                const std::list<NicAddress>& nics) {
  // An empty name selects the in-process worker, the same test that AnswersInProcess uses.
  if (local_name_.empty()) return std::make_unique<LocalConnWorker>(id, nics);
  return std::make_unique<CacheConnWorker>(id, local_name_, nics);
}

uint32_t LocalNodeConnPool::conn_count() {
  std::lock_guard<std::mutex> lock(conns_mutex_);
  return conn_count_;
}

uint32_t LocalNodeConnPool::avail_count() {
  std::lock_guard<std::mutex> lock(conns_mutex_);
  return avail_count_;
}

Socket* LocalNodeConnPool::AcquireSocket(const Node* node, const std::list<NicAddress>& nics, bool wait) {
  std::unique_lock<std::mutex> lock(conns_mutex_);
  ICommonConfig* cfg = config();
  unsigned limit = cfg ? cfg->nr_conn_socks_pernode.Val() : kDefaultConnLimit;

  // With a limit of 6, six lent connections and none idle, the caller waits. A release then makes
  // avail_count_ 1 and that connection is reused; an invalidation makes conn_count_ 5 and a new
  // worker is started. The loop tests again after each wake-up because another caller may have
  // taken the place first.
  while (avail_count_ == 0 && conn_count_ >= limit) {
    if (!wait) return nullptr;
    conns_cond_.wait(lock);
  }
  if (avail_count_ > 0) {
    // avail_count_ counts the idle workers in conns_, so a non-zero count means this search finds
    // one.
    for (auto& w : conns_) {
      if (!w->idle()) continue;
      w->set_idle(false);
      --avail_count_;
      return w->client_endpoint();
    }
  }

  // The slot is counted before the worker exists. The guard below is declared after the lock and
  // after worker, so it runs while the mutex is still held and the worker still exists.
  ++conn_count_;
  std::unique_ptr<UnixConnWorker> worker;
  // Until the new connection is in conns_, every way out (any exception) gives its slot back
  // and stops a worker that already runs.
  ScopeGuard slot([&] {
    --conn_count_;
    conns_cond_.notify_one();
    if (worker && worker->started()) StopWorker(*worker);
  });
  std::string target = local_name_.empty() ? "internal" : "localhost:" + local_name_;
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Establishing new stream connection. to={}", target);
  std::string id = std::to_string(++conn_seq_);
  try {
    worker = CreateWorker(id, nics);
    worker->Start();
  } catch (const ModuleInitException& e) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Faild to connect. to={}, exception={}", target, e.what());
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to attempt connection. Giving up");
    throw SocketConnectException(local_name_.empty() ? std::string("Local connection attempt failed.")
                                                     : "Connection attempt to localhost:" + local_name_ + " failed.");
  }
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Connected to node={}", target);
  Socket* endpoint = worker->client_endpoint();
  // Before the worker joins conns_, so that a failed send leaves nothing half added.
  if (node) SetPeerInfo(endpoint, node);
  conns_.push_back(std::move(worker));
  // From here on the worker belongs to conns_ and its slot is given back only through
  // InvalidateSock.
  slot.Dismiss();
  return endpoint;
}

void LocalNodeConnPool::ReleaseSocket(Socket* sock) {
  std::lock_guard<std::mutex> lock(conns_mutex_);
  for (auto& w : conns_) {
    if (w->client_endpoint() != sock) continue;
    // A second release would count one connection twice and let the pool exceed its limit.
    if (w->idle()) {
      ORVU_LOG(LogTopic::kGeneral, kLogErr, "Tried to release a socket that is already available");
      return;
    }
    ++avail_count_;
    w->set_idle(true);
    conns_cond_.notify_one();
    return;
  }
  ORVU_LOG(LogTopic::kGeneral, kLogErr, "Tried to release a socket that was not found in the pool");
}

void LocalNodeConnPool::InvalidateSock(Socket* sock) {
  std::unique_ptr<UnixConnWorker> worker;
  {
    std::lock_guard<std::mutex> lock(conns_mutex_);
    for (auto it = conns_.begin(); it != conns_.end(); ++it) {
      if ((*it)->client_endpoint() != sock) continue;
      // Moved out so that the worker outlives its list entry: stopping it can block for the
      // disconnect wait and the join, which must not hold up other users of the pool.
      worker = std::move(*it);
      conns_.erase(it);
      break;
    }
    if (!worker) {
      ORVU_LOG(LogTopic::kGeneral, kLogErr, "Tried to remove a socket that was not found in the pool");
      return;
    }
    --conn_count_;
    // A lent connection was already taken off avail_count_. With 3 connections and 2 idle, closing
    // an idle one leaves 2 and 1, closing a lent one leaves 2 and 2.
    if (worker->idle()) --avail_count_;
    conns_cond_.notify_one();
  }
  StopWorker(*worker);
}

void LocalNodeConnPool::StopWorker(UnixConnWorker& worker) {
  // Termination is requested before the shutdown and the join comes last, since joining first
  // would wait for a thread nobody had told to end.
  worker.TerminateSelf();
  StandardSocket* endpoint = worker.client_endpoint();
  try {
    endpoint->ShutdownAndRecvDisconnect(kDisconnectWaitMs);
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Disconnected to node. peer={}", endpoint->peer_name_);
  } catch (const SocketException& e) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Exceptional disconnect. peer={}, err={}", endpoint->peer_name_, e.what());
  }
  // A failed disconnect does not skip the join; a worker that never started has no thread to join.
  if (worker.started()) worker.Join();
}

std::list<NicAddress> LocalNodeConnPool::nic_list() { return local_nics_; }
