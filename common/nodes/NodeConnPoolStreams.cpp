// The node connection pool's per-network streams and the passes that retire connections whose
// NIC pair is no longer wanted: low-priority expiry, the idle close and the failed-NIC closes.
#include <cstring>
#include <utility>

#include "common/config/ICommonConfig.h"
#include "common/net/sock/NetApp.h"
#include "common/net/sock/NetworkCard.h"
#include "common/net/sock/Socket.h"
#include "common/net/sock/SocketException.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeConnPool.h"
#include "common/nodes/NodesApp.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/SocketTk.h"
#include "common/toolkit/Time.h"

namespace {

constexpr unsigned kDefaultFallbackSecs = 900;
constexpr int kCloseWaitMs = 500;
// A local NIC whose state has not changed for this long counts as stable.
constexpr uint32_t kStableNicMs = 5000;

std::string NicTypeText(NicAddrType type) {
  switch (type) {
    case NICADDRTYPE_STANDARD: return "tcp";
    case NICADDRTYPE_RDMA: return "rdma";
    case NICADDRTYPE_NAMED: return "named";
    default: return "unknown";
  }
}

bool SameNic(const NicAddress& a, const NicAddress& b) { return a.type == b.type && a.ip == b.ip; }

bool IsSet(const struct timespec& t) { return t.tv_sec != 0 || t.tv_nsec != 0; }

int64_t MsBetween(const struct timespec& from, const struct timespec& to) {
  return (int64_t(to.tv_sec) - from.tv_sec) * 1000 + (int64_t(to.tv_nsec) - from.tv_nsec) / 1000000;
}

uint32_t MonotonicAgeMs(const struct timespec& t) {
  Time now;
  return static_cast<uint32_t>(MsBetween(t, now.raw()));
}

// Addresses of a kind other than IPv4 and IPv6 stand for 0.0.0.0 in the failed-NIC sets.
IpAddr Normalized(const IpAddr& ip) {
  if (ip.IsIpv4() || ip.IsIpv6()) return ip;
  in_addr any{};
  return IpAddr(any);
}

}  // namespace

std::string NodeConnPool::CidrOf(const IpAddr& ip) const {
  NetApp* napp = net_app();
  if (!napp) return "";
  IpAddr copy = ip;
  return napp->QueryCidrByIp(copy);
}

size_t NodeConnPool::special_stream_count(const std::string& cidr) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = special_streams_.find(cidr);
  return it == special_streams_.end() ? 0 : it->second.size();
}

Socket* NodeConnPool::AcquireSpecialSocket(const std::string& cidr) {
  NodesApp* napp = nodes_app();
  const Node* local_node = napp ? napp->local_node() : nullptr;
  ICommonConfig* cfg = config();
  const bool multi = cfg ? cfg->enable_multi_channel.Val() : false;

  std::shared_ptr<std::list<NicAddress>> snapshot;
  uint16_t port;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = special_streams_.find(cidr);
    if (it != special_streams_.end()) {
      for (auto& s : it->second) {
        if (!s->available_) continue;
        s->active_ = true;
        s->available_ = false;
        s->set_first_used(false);
        uint32_t age = IsSet(s->creation_time_) ? MonotonicAgeMs(s->creation_time_) / 1000 : 0;
        ORVU_LOG(LogTopic::kGeneral, kLogCtx, "Get pool sock local={} peer={} cidr={} create_time={}(s)",
                 s->local_name_, s->peer_name_, cidr, age);
        return s.get();
      }
    }
    snapshot = peer_nics_;
    port = port_;
  }
  // A pool over a named socket has no peer NICs and so no network to pick.
  if (!snapshot || !socket_name_.empty()) return nullptr;

  PooledSocket* sock = ConnectOverPeerNics(snapshot, &cidr, port, multi, local_node, *local_nic_list_);
  if (!sock) return nullptr;

  std::lock_guard<std::mutex> lock(mutex_);
  special_streams_[cidr].emplace_back(sock);
  NoteConnected(*sock);
  ORVU_LOG(LogTopic::kGeneral, kLogCtx, "Get new sock local={} peer={} cidr={}", sock->local_name_, sock->peer_name_,
           cidr);
  return sock;
}

void NodeConnPool::ReleaseSpecialStreamSocket(const std::string& cidr, Socket* sock) {
  auto* pooled = dynamic_cast<PooledSocket*>(sock);
  if (!pooled) return;
  ICommonConfig* cfg = config();
  uint32_t limit = cfg ? cfg->conn_fallback_secs.Val() : kDefaultFallbackSecs;
  if (!pooled->expired_ && (!IsSet(pooled->creation_time_) || limit * 1000u >= MonotonicAgeMs(pooled->creation_time_))) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = special_streams_.find(cidr);
    bool held = false;
    if (it != special_streams_.end()) {
      for (auto& s : it->second) held = held || s.get() == pooled;
    }
    // Marking a stream this pool does not hold would let a later acquisition lend a stranger.
    if (held) {
      pooled->available_ = true;
    } else {
      ORVU_LOG(LogTopic::kGeneral, kLogErr, "Tried to release a socket that was not handed out peer={}",
               pooled->peer_name_);
    }
    return;
  }
  InvalidateSpecificSpecialStreamSocket(cidr, sock);
}

void NodeConnPool::CloseSpecialStream(std::unique_ptr<PooledSocket> sock) {
  try {
    sock->ShutdownAndRecvDisconnect(kCloseWaitMs);
  } catch (const SocketException&) {
  } catch (const std::exception& e) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Catch an unknown exception err='{}' peer={}@{}", e.what(),
             NodeTypeToStr(node_.node_type()), sock->peer_name_);
  }
  ORVU_LOG(LogTopic::kGeneral, kLogCtx, "Disconnected to node. peer={}@{} local_conn_addr={} type={}",
           NodeTypeToStr(node_.node_type()), sock->peer_name_, sock->local_name_,
           static_cast<unsigned>(sock->nic_type_));
}

void NodeConnPool::InvalidateSpecificSpecialStreamSocket(const std::string& cidr, Socket* sock) {
  std::unique_ptr<PooledSocket> owned;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = special_streams_.find(cidr);
    if (it != special_streams_.end()) {
      for (auto s = it->second.begin(); s != it->second.end(); ++s) {
        if (s->get() != sock) continue;
        owned = std::move(*s);
        it->second.erase(s);
        break;
      }
    }
    if (!owned) {
      ORVU_LOG(LogTopic::kGeneral, kLogErr, "Tried to remove a socket not found in the pool. peer={}",
               sock->peer_name_);
      return;
    }
  }
  CloseSpecialStream(std::move(owned));
}

uint32_t NodeConnPool::InvalidateAllAvailableSpecialStreams(bool idle_only) {
  std::vector<std::pair<std::string, Socket*>> taken;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [cidr, list] : special_streams_) {
      for (auto& s : list) {
        if (!s->available_ || (idle_only && s->active_)) continue;
        s->available_ = false;
        taken.emplace_back(cidr, s.get());
      }
    }
  }
  for (auto& [cidr, s] : taken) InvalidateSpecificSpecialStreamSocket(cidr, s);
  return static_cast<uint32_t>(taken.size());
}

void NodeConnPool::InvalidateSpecialStreamSocket(const std::string& cidr, Socket* sock) {
  InvalidateAllAvailableSpecialStreams(false);
  InvalidateSpecificSpecialStreamSocket(cidr, sock);
}

uint32_t NodeConnPool::ExpireLowPriorityStreams() {
  std::shared_ptr<std::list<NicAddress>> peers = nic_list_ptr();
  PriorityPairs pairs;
  if (!peers) return ExpireLowPriorityStreams(pairs);
  NodesApp* napp = nodes_app();
  const PeerNetFilter* net_filter = napp ? napp->net_filter() : nullptr;
  const PeerNetFilter* tcp_filter = napp ? napp->tcp_filter() : nullptr;
  struct timespec now {};
  Time::ReadClock(CLOCK_REALTIME, &now);

  bool stable_found = false;
  for (NicAddress& p : *peers) {
    if (p.type == NICADDRTYPE_RDMA && !rdma_capable()) continue;
    if (p.state() == 1) {
      ORVU_LOG(LogTopic::kGeneral, kLogCtx, "Peer nic is down and try next peer={}", p.ip.ToStr());
      continue;
    }
    if (net_filter && net_filter->NumNetworks() > 0 && !SocketTk::IsLoopbackAddr(&p.ip) &&
        !net_filter->IsContained(p.ip)) {
      ORVU_LOG(LogTopic::kGeneral, kLogCtx, "Couldn't conn to {}:{} cause net filter", NicTypeText(p.type),
               p.ip.ToStr());
      continue;
    }
    if (p.type != NICADDRTYPE_STANDARD &&
        (SocketTk::IsLoopbackAddr(&p.ip) || (tcp_filter && tcp_filter->IsContained(p.ip)))) {
      continue;
    }
    const std::string peer_cidr = CidrOf(p.ip);
    std::unordered_set<const NicAddress*> accepted;
    for (NicAddress& l : *local_nic_list_) {
      if (l.state() == 1 || l.type != p.type || IsUnreachable(p, &l) || CidrOf(l.ip) != peer_cidr) continue;
      accepted.insert(&l);
      struct timespec changed;
      {
        std::lock_guard<std::mutex> nic_lock(l.unreachable_mutex());
        changed = l.state_change_time();
      }
      if (static_cast<uint32_t>(MsBetween(changed, now)) > kStableNicMs) {
        stable_found = true;
        break;
      }
    }
    if (stable_found) {
      pairs.emplace_back(&p, std::move(accepted));
      break;
    }
    if (!accepted.empty()) pairs.emplace_back(&p, std::move(accepted));
  }
  return ExpireLowPriorityStreams(pairs);
}

uint32_t NodeConnPool::ExpireLowPriorityStreams(const PriorityPairs& pairs) {
  uint32_t count = 0;
  std::lock_guard<std::mutex> lock(mutex_);
  if (avail_conns_ != 0) ORVU_LOG(LogTopic::kGeneral, kLogCtx, "Currently available connections: {}", avail_conns_);
  for (auto& s : pooled_socks_) {
    // Only connections made with a local NIC under multi-channel carry their pair.
    if (!s->mc_local_nic_) continue;
    const std::unordered_set<const NicAddress*>* locals = nullptr;
    for (auto& [peer, set] : pairs) {
      if (SameNic(*peer, s->mc_peer_nic_)) {
        locals = &set;
        break;
      }
    }
    if (locals && locals->count(s->mc_local_nic_)) {
      s->expired_ = false;
      continue;
    }
    s->expired_ = true;
    ++count;
    ORVU_LOG(LogTopic::kGeneral, kLogCtx, "SetExpiredForce {} {}=>{}", NicTypeText(s->mc_local_nic_->type),
             s->mc_local_nic_->ip.ToStr(), s->peer_ip_.ToStr());
  }
  return count;
}

uint32_t NodeConnPool::DisconnAndResetIdleStreams() {
  uint32_t idle = InvalidateAllAvailSocks(true);
  uint32_t special = InvalidateAllAvailableSpecialStreams(true);
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& s : pooled_socks_) {
    if (s->available_) s->active_ = false;
  }
  // Special streams are aged the same way, so an unused one closes after two passes as well.
  for (auto& [cidr, list] : special_streams_) {
    for (auto& s : list) {
      if (s->available_) s->active_ = false;
    }
  }
  return idle + special;
}

uint32_t NodeConnPool::InvalidateAllNicsErrStreams(const SimpleNicAddressSet& failed_local,
                                                   const SimpleNicAddressSet& failed_peer) {
  std::vector<Socket*> taken;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (avail_conns_ != 0) ORVU_LOG(LogTopic::kGeneral, kLogCtx, "Currently available connections: {}", avail_conns_);
    for (auto& s : pooled_socks_) {
      if (!s->available_ || !s->active_) continue;
      bool match = failed_local.count(SimpleNicAddress{Normalized(s->local_ip_), s->nic_type_}) != 0 ||
                   failed_peer.count(SimpleNicAddress{Normalized(s->peer_ip_), s->nic_type_}) != 0;
      if (!match) continue;
      s->available_ = false;
      --avail_conns_;
      taken.push_back(s.get());
    }
  }
  for (Socket* s : taken) InvalidateThisSock(s);
  return static_cast<uint32_t>(taken.size());
}

uint32_t NodeConnPool::DisconnAndResetNicsErrStreams(const SimpleNicAddressSet& failed_local,
                                                     const SimpleNicAddressSet& failed_peer) {
  return InvalidateAllNicsErrStreams(failed_local, failed_peer);
}

uint32_t NodeConnPool::InvalidateSameAddrSocketStreams(const IpAddr& local, const IpAddr& peer, NicAddrType type) {
  std::vector<Socket*> taken;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (avail_conns_ != 0) ORVU_LOG(LogTopic::kGeneral, kLogCtx, "Currently available connections: {}", avail_conns_);
    for (auto& s : pooled_socks_) {
      if (!s->available_ || !s->active_) continue;
      if (!(s->local_ip_ == local) || !(s->peer_ip_ == peer) || s->nic_type_ != type) continue;
      s->available_ = false;
      --avail_conns_;
      taken.push_back(s.get());
    }
  }
  for (Socket* s : taken) InvalidateThisSock(s);
  return 0;
}
