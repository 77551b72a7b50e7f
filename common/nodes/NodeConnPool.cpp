/*
 * Hands out sockets to one node, reusing idle ones and opening new ones up to a limit.
 * AcquireSocket reserves a slot, then connects over pairs of peer and local NICs; ReleaseSocket
 * makes a socket available again, and InvalidateThisSock removes and closes it. A pair that fails
 * is marked in the peer NIC's unreachable map and put on a retry back-off; a later successful
 * connect or a CheckPair probe clears both. mutex_ guards the sockets, the counters, the port and
 * the peer list pointer, and is not held while connecting or closing. UpdateNics replaces the peer
 * list as a whole, so running connects and open sockets keep the old list alive through shared
 * pointers.
 */
#include "common/nodes/NodeConnPool.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <utility>

#include "common/config/ICommonConfig.h"
#include "common/net/message/ChannelSetupMsgs.h"
#include "common/net/message/MirrorPingMsg.h"
#include "common/net/sock/NamedSocket.h"
#include "common/net/sock/NetApp.h"
#include "common/net/sock/NetworkCard.h"
#include "common/net/sock/StandardSocket.h"
#include "common/net/sock/rdma/RDMASocketImpl.h"
#include "common/net/sock/rdma/RdmaSettings.h"
#include "common/nodes/MsgLib.h"
#include "common/nodes/MsgTk.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodesApp.h"
#include "common/nodes/NodesTk.h"
#include "common/threading/AbstractApp.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/ScopeGuard.h"
#include "common/toolkit/SocketTk.h"

namespace {

// These values apply when the pool was created on a thread without an application or the
// application has no configuration.
constexpr unsigned kDefaultConnLimit = 6;
constexpr unsigned kDefaultFallbackSecs = 900;
constexpr unsigned kDefaultTcpBufSize = 4194304;
constexpr unsigned kDefaultRdmaBufNum = 40;
constexpr unsigned kDefaultRdmaBufSize = 32768;
constexpr int kCloseWaitMs = 500;

std::string NicTypeText(NicAddrType type) {
  switch (type) {
    case NICADDRTYPE_STANDARD: return "tcp";
    case NICADDRTYPE_RDMA: return "rdma";
    case NICADDRTYPE_NAMED: return "named";
    default: return "unknown";
  }
}

void LogAssert(const std::string& what) {
  if (ORVU_LOG_ENABLED(LogTopic::kGeneral, kLogInfo)) {
    Logger::logger_->Log(LogTopic::kGeneral, kLogInfo, "Assert", __LINE__,
                         fmt::format("Unexpected condition {}", what).c_str());
  }
}

// The state is left out on purpose of the comparison: the same NIC must be recognised in an old
// and a new list even when it went up or down in between.
bool SameNic(const NicAddress& a, const NicAddress& b) { return a.type == b.type && a.ip == b.ip; }

// A zero time stamp means not set and gives 0. Whole seconds only: from 8.7 s to 10.2 s the
// difference of 2 is lowered to 1 because the nanoseconds have not caught up. A clock set back
// gives 0 rather than a huge unsigned value.
uint32_t SecondsSince(const struct timespec& t) {
  if (t.tv_sec == 0 && t.tv_nsec == 0) return 0;
  Time now;
  int64_t secs = int64_t(now.raw().tv_sec) - t.tv_sec;
  if (now.raw().tv_nsec < t.tv_nsec) --secs;
  return secs < 0 ? 0 : static_cast<uint32_t>(secs);
}

// Socket time-outs are set in whole seconds; a non-zero millisecond value stays non-zero.
uint32_t MsToTimeoSecs(unsigned ms) { return (ms + 999) / 1000; }

}  // namespace

// Keeps the log quiet while connects use the same route. It answers true after a total failure,
// before the first connect, or when address or type differs from the last route, so a switch from
// RDMA to TCP on one address is logged.
bool NodeConnPoolErrorState::ShouldPrintConnectedLogMsg(const std::string& addr, NicAddrType type) const {
  std::shared_lock<std::shared_mutex> guard(lock);
  if (all_failed) return true;
  if (last_addr.empty()) return true;
  return !(last_addr == addr && last_type == type);
}

// The peer list is copied, while the local list is shared with the application. A null local list
// becomes an empty one because FindGoodLocalNics dereferences it without a check.
NodeConnPool::NodeConnPool(Node& node, uint16_t port, const std::list<NicAddress>& peer_nics,
                           std::shared_ptr<std::list<NicAddress>> local_nic_list)
    : peer_nics_(std::make_shared<std::list<NicAddress>>(peer_nics)),
      app_(Thread::CurrentApp()),
      node_(node),
      port_(port),
      local_nic_list_(local_nic_list ? std::move(local_nic_list) : std::make_shared<std::list<NicAddress>>()) {}

// A pool for a local named socket. The non-empty name is what makes AcquireSocket take
// ConnectNamed instead of the NIC lists, so the port and both lists stay empty.
NodeConnPool::NodeConnPool(Node& node, std::string socket_name)
    : peer_nics_(std::make_shared<std::list<NicAddress>>()),
      app_(Thread::CurrentApp()),
      node_(node),
      port_(0),
      socket_name_(std::move(socket_name)),
      local_nic_list_(std::make_shared<std::list<NicAddress>>()) {}

NodeConnPool::~NodeConnPool() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!pooled_socks_.empty()) {
    ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Closing connections size={}", pooled_socks_.size());
  }
  // InvalidateThisSock locks mutex_ itself, so the lock must be dropped around the call. It erases
  // the entry it is given, which is why taking the front again and again comes to an end.
  while (!pooled_socks_.empty()) {
    Socket* first = pooled_socks_.front().get();
    lock.unlock();
    NodeConnPool::InvalidateThisSock(first);
    lock.lock();
  }
  auto specials = std::move(special_streams_);
  lock.unlock();
  for (auto& [cidr, list] : specials) {
    for (auto& s : list) CloseSpecialStream(std::move(s));
  }
}

// May be null; callers test the result and fall back to the defaults above.
ICommonConfig* NodeConnPool::config() const { return app_ ? app_->common_config() : nullptr; }
NetApp* NodeConnPool::net_app() const { return dynamic_cast<NetApp*>(app_); }
NodesApp* NodeConnPool::nodes_app() const { return dynamic_cast<NodesApp*>(app_); }

uint16_t NodeConnPool::port() {
  std::lock_guard<std::mutex> lock(mutex_);
  return port_;
}

uint32_t NodeConnPool::avail_conns() {
  std::lock_guard<std::mutex> lock(mutex_);
  return avail_conns_;
}

uint32_t NodeConnPool::estab_conns() {
  std::lock_guard<std::mutex> lock(mutex_);
  return estab_conns_;
}

// The returned pointer keeps this list alive and its entries in place even after UpdateNics has
// published another one.
std::shared_ptr<std::list<NicAddress>> NodeConnPool::nic_list_ptr() {
  std::lock_guard<std::mutex> lock(mutex_);
  return peer_nics_;
}

std::list<NicAddress> NodeConnPool::nic_list() {
  std::shared_ptr<std::list<NicAddress>> nics = nic_list_ptr();
  return *nics;
}

// Compares with the node's connection pool, so while the node has none set, the answer is true.
bool NodeConnPool::IsSyncPool() const { return node_.conn_pool() != this; }

std::string NodeConnPool::OwnerNodeToStr() const { return node_.ToStr(); }

bool NodeConnPool::IsEnableMultiChannelNode() const {
  NodeType t = node_.node_type();
  return t == NodeType::kMds || t == NodeType::kOss || t == NodeType::kMgr;
}

// Without a local NIC the system picks the source address. Port 0 leaves the choice of the local
// port to the system. An RDMA socket is bound for IPv4 only and stays unbound with an IPv6 local
// NIC.
void NodeConnPool::BindToLocalNic(Socket* sock, NicAddress* local_nic) {
  if (!local_nic) return;
  if (auto* std_sock = dynamic_cast<StandardSocket*>(sock)) {
    IpAddr addr = local_nic->ip;
    std_sock->Bind(addr, 0);
  }
  if (auto* rdma = dynamic_cast<RDMASocket*>(sock); rdma != nullptr && local_nic->ip.IsIpv4()) {
    rdma->BindToAddr(local_nic->ip.v4().s_addr, 0);
  }
}

// The caller holds mutex_. The available flag and avail_conns_ must change together, or the count
// no longer matches the list. ReleaseSocket does not clear active_, so a sweep of idle sockets
// passes over this one as long as the flag stands.
Socket* NodeConnPool::TakeAvailableLocked() {
  for (auto& p : pooled_socks_) {
    if (!p->available_) continue;
    p->active_ = true;
    p->available_ = false;
    p->set_first_used(false);
    --avail_conns_;
    ORVU_LOG(LogTopic::kGeneral, kLogCtx, "Get pool sock local={} peer={} create_time={}s first_used={}",
             p->local_name_, p->peer_name_, SecondsSince(p->creation_time_), p->first_used());
    return p.get();
  }
  LogAssert("avail_conns without an available socket");
  return nullptr;
}

// Tries to connect in two passes: first the unmarked pairs in list order, then the marked pairs
// whose back-off allows a retry. A null cidr means no restriction to one network. The caller must
// not hold mutex_, since a failed connect can lock it in AddUnreachable. Returns null when no pair
// worked, and otherwise a socket the caller owns.
PooledSocket* NodeConnPool::ConnectOverPeerNics(const std::shared_ptr<std::list<NicAddress>>& peer_nics,
                                                const std::string* cidr, int port, bool multi, const Node* local_node,
                                                const std::list<NicAddress>& local_nics) {
  NodesApp* napp = nodes_app();
  const PeerNetFilter* net_filter = napp ? napp->net_filter() : nullptr;
  const PeerNetFilter* tcp_filter = napp ? napp->tcp_filter() : nullptr;
  struct HeldPair {
    NicAddress* peer;
    NicAddress* local;
    bool is_first;
  };
  std::vector<HeldPair> held;
  bool first = true;
  for (NicAddress& p : *peer_nics) {
    // Taken before the filters, so it stands for the head of the list and not for the first NIC
    // tried. If the head is skipped, the next NIC is logged as a fallback route.
    bool is_first = first;
    first = false;
    if (cidr && CidrOf(p.ip) != *cidr) continue;
    if (p.type == NICADDRTYPE_RDMA && !rdma_capable()) continue;
    if (p.state() != 0) {
      ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Peer nic is down and try next peer={}", p.ip.ToStr());
      continue;
    }
    // A filter without networks lets all addresses through.
    if (net_filter && net_filter->NumNetworks() > 0 && !net_filter->IsContained(p.ip)) {
      ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Couldn't conn to {}:{} cause net filter", NicTypeText(p.type),
               p.ip.ToStr());
      continue;
    }
    // For addresses in this filter only the TCP entries are used; an RDMA entry with such an
    // address is skipped.
    if (p.type != NICADDRTYPE_STANDARD && tcp_filter && tcp_filter->IsContained(p.ip)) continue;

    std::vector<NicAddress*> marked;
    std::vector<NicAddress*> candidates = FindGoodLocalNics(p, multi, &marked);
    // Without multi-channel the candidate is a single null pointer, for which FindGoodLocalNics
    // does not look at the marks. The mark under the null key is therefore checked here, and the
    // pair moves to the second pass.
    if (!multi && !candidates.empty() && IsUnreachable(p, nullptr)) {
      marked.push_back(nullptr);
      candidates.clear();
    }
    for (NicAddress* l : marked) held.push_back(HeldPair{&p, l, is_first});
    if (candidates.empty()) {
      ORVU_LOG(LogTopic::kGeneral, kLogDbg, "local_nic_list={}", candidates.size());
      continue;
    }
    for (NicAddress* l : candidates) {
      if (PooledSocket* sock = DoConnect(p, l, port, is_first, local_node, local_nics, peer_nics)) return sock;
    }
  }
  // No unmarked pair worked. A marked pair waits for its back-off, not for the NIC detector's
  // next pass: a peer that restarted is reachable again on the next request after it.
  for (const HeldPair& h : held) {
    const NicPairRetry::Key key = NicPairRetry::KeyOf(*h.peer, h.local);
    // Claim decides whether this thread may retry the pair now; if not, the pair is left out of
    // this attempt.
    if (!pair_retry_.Claim(key)) continue;
    PooledSocket* sock = nullptr;
    // A claimed pair must be settled on each way out, including an exception. Success clears the
    // mark and the back-off, and anything else records another failure.
    ScopeGuard outcome([&] {
      if (sock) {
        DeleteUnreachable(peer_nics, *h.peer, h.local);
      } else {
        pair_retry_.Failed(key);
      }
    });
    sock = DoConnect(*h.peer, h.local, port, h.is_first, local_node, local_nics, peer_nics);
    if (sock) {
      ORVU_LOG(LogTopic::kGeneral, kLogInfo, "{}: {} -> {} is recovered", NicTypeText(h.peer->type),
               h.local ? h.local->ip.ToStr() : std::string("0.0.0.0"),
               SocketTk::EndpointAddrToStr(&h.peer->ip, static_cast<uint16_t>(port)));
      return sock;
    }
  }
  return nullptr;
}

// Ends the all-failed state and remembers the route for the log decisions. AcquireSocket calls it
// with mutex_ held, so error_state_.lock is taken after mutex_.
void NodeConnPool::NoteConnected(const PooledSocket& sock) {
  std::unique_lock<std::shared_mutex> guard(error_state_.lock);
  error_state_.last_addr = sock.peer_ip_.ToStr();
  error_state_.last_type = sock.nic_type_;
  error_state_.all_failed = false;
}

// Returns an idle socket if there is one, otherwise a new connection while the limit allows. Null
// comes back only when the limit is reached and wait is false; if no route can be connected, it
// throws SocketConnectException. The pool keeps ownership, and the caller ends its use with
// ReleaseSocket or one of the invalidate calls.
Socket* NodeConnPool::AcquireSocket(const Node* local_node, const std::list<NicAddress>& local_nics, bool wait) {
  ICommonConfig* cfg = config();
  bool multi = cfg ? cfg->enable_multi_channel.Val() : false;

  std::unique_lock<std::mutex> lock(mutex_);
  unsigned limit = cfg ? cfg->nr_conn_socks_pernode.Val() : kDefaultConnLimit;
  for (;;) {
    if (avail_conns_ > 0) {
      Socket* sock = TakeAvailableLocked();
      if (sock) return sock;
    }
    if (estab_conns_ < limit) break;
    if (!wait) return nullptr;
    // After a wake-up both conditions are tested again, because another thread may have taken the
    // socket or the slot first.
    cond_.wait(lock);
  }

  // The slot is counted before the lock is dropped. With a limit of 6 and 5 connections, two
  // simultaneous callers cannot both connect: the first raises the count to 6 and the second waits
  // or gets null.
  ++estab_conns_;
  // The copy of the pointer keeps the NIC entries valid during the connect, even if UpdateNics
  // swaps the list meanwhile.
  std::shared_ptr<std::list<NicAddress>> snapshot = peer_nics_;
  uint16_t port = port_;
  lock.unlock();
  // An exception while connecting must not keep the slot: the pool would shrink for good.
  ScopeGuard slot([&] {
    if (!lock.owns_lock()) lock.lock();
    --estab_conns_;
    cond_.notify_one();
  });

  PooledSocket* sock = nullptr;
  if (!socket_name_.empty()) {
    sock = ConnectNamed(local_nics);
  } else {
    sock = ConnectOverPeerNics(snapshot, nullptr, port, multi, local_node, local_nics);
  }

  lock.lock();
  // From here the code below settles the slot itself; leaving the guard armed would lower
  // estab_conns_ a second time.
  slot.Dismiss();
  if (sock) {
    // The list takes ownership. avail_conns_ stays as it is because the socket goes straight to
    // the caller and is counted as available only when released.
    pooled_socks_.emplace_back(sock);
    NoteConnected(*sock);
    lock.unlock();
    ORVU_LOG(LogTopic::kGeneral, kLogCtx, "Get new sock local={} peer={}", sock->local_name_, sock->peer_name_);
    return sock;
  }

  --estab_conns_;
  bool all_failed;
  {
    std::shared_lock<std::shared_mutex> guard(error_state_.lock);
    all_failed = error_state_.all_failed;
  }
  // Only the first of a run of total failures logs the peer here. The flag stays set until
  // NoteConnected clears it.
  if (!all_failed) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to connect by all nics peer={}", node_.ToStr());
    std::unique_lock<std::shared_mutex> guard(error_state_.lock);
    error_state_.last_addr.clear();
    error_state_.all_failed = true;
  }
  // The slot is free again, so one waiting thread can make its own attempt.
  cond_.notify_one();
  lock.unlock();
  ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to connect by all available routes");
  throw SocketConnectException("Connect failed on all available routes");
}

PooledSocket* NodeConnPool::ConnectNamed(const std::list<NicAddress>& local_nics) {
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Establishing new named socket connection localhost={}", socket_name_);
  try {
    auto sock = std::make_unique<NamedSocket>(socket_name_, local_nics);
    sock->peer_name_ = "localhost:" + socket_name_;
    sock->nic_type_ = NICADDRTYPE_NAMED;
    IpAddr none;
    std::memset(none.addr, 0xFF, 4);
    // A named socket has no IP peer. The fixed address lets the route memory compare it by address
    // and type like the others.
    sock->peer_ip_ = none;
    ICommonConfig* cfg = config();
    sock->SetSoRcvBuf(static_cast<int>(cfg ? cfg->tcp_buf_size.Val() : kDefaultTcpBufSize));
    sock->ConnectToPath();
    if (error_state_.ShouldPrintConnectedLogMsg(sock->peer_ip_.ToStr(), sock->nic_type_)) {
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Connected to node. localhost={}. protocol={}", socket_name_,
               NetworkCard::NicTypeToStr(sock->nic_type_));
    }
    Time now;
    sock->creation_time_ = now.raw();
    return sock.release();
  } catch (const SocketException& e) {
    // A failure becomes null, which AcquireSocket handles the same way as NIC routes that all
    // failed.
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to connect localhost={} err={}", socket_name_, e.what());
    return nullptr;
  }
}

// The caller owns the result; DoConnect and CheckPair both put it into a unique_ptr at once.
PooledSocket* NodeConnPool::CreateRdmaSocket(const std::list<NicAddress>& local_nics) {
  return new RDMASocketImpl(local_nics, &RdmaSettings::VerbsOf(dynamic_cast<RdmaSettings*>(app_)));
}

void NodeConnPool::ApplySocketOptionsPreConnect(RDMASocket* sock) {
  ICommonConfig* cfg = config();
  sock->SetBuffers(cfg ? cfg->rdma_buf_num.Val() : kDefaultRdmaBufNum, cfg ? cfg->rdma_buf_size.Val() : kDefaultRdmaBufSize);
  // Only the low byte is passed on: a configured 300 becomes 44.
  sock->SetTypeOfService(static_cast<unsigned char>((cfg ? cfg->rdma_tos.Val() : 0) & 0xFF));
}

void NodeConnPool::ApplySocketOptionsPreConnect(StandardSocket* sock) {
  ICommonConfig* cfg = config();
  // Set before connecting because TCP agrees on its window scaling during the handshake, based on
  // the receive buffer.
  sock->SetSoRcvBuf(static_cast<int>(cfg ? cfg->tcp_buf_size.Val() : kDefaultTcpBufSize));
}

void NodeConnPool::ApplySocketOptionsConnected(StandardSocket* sock) {
  sock->SetTcpCork(false);
  sock->SetTcpNoDelay(true);
  sock->SetSoKeepAlive(true);
  // Time-outs apply to IP sockets only. They are rounded up to whole seconds: 1500 ms becomes 2 s,
  // and 0 stays 0.
  if (sock->family() == AF_INET || sock->family() == AF_INET6) {
    ICommonConfig* cfg = config();
    sock->SetSendTimeo(MsToTimeoSecs(cfg ? cfg->timeout_sock_send.Val() : 0));
    sock->SetRecvTimeo(MsToTimeoSecs(cfg ? cfg->timeout_sock_recv.Val() : 0));
  }
}

// Connects one pair and prepares the channel, returning a socket the caller owns or null. A socket
// that cannot be created, or an unknown NIC type, returns null without marking the pair; a
// SocketException from the connect or the setup steps goes to HandleConnException, which may mark
// it.
PooledSocket* NodeConnPool::DoConnect(NicAddress& peer_nic, NicAddress* local_nic, int port, bool is_first,
                                      const Node* local_node, const std::list<NicAddress>& local_nics,
                                      const std::shared_ptr<std::list<NicAddress>>& peer_nics) {
  ICommonConfig* cfg = config();
  bool multi = cfg ? cfg->enable_multi_channel.Val() : false;
  std::string endpoint = SocketTk::EndpointAddrToStr(&peer_nic.ip, static_cast<uint16_t>(port));
  std::string label = NodeTypeToStr(node_.node_type()) + "@" + endpoint;

  std::unique_ptr<PooledSocket> sock;
  try {
    if (peer_nic.type == NICADDRTYPE_STANDARD) {
      ORVU_LOG(LogTopic::kGeneral, kLogCtx, "Establishing new tcp connection to={}", label);
      sock = std::make_unique<StandardSocket>(peer_nic.ip.IsIpv6() ? AF_INET6 : AF_INET, SOCK_STREAM, 0, local_nics);
    } else if (peer_nic.type == NICADDRTYPE_RDMA) {
      ORVU_LOG(LogTopic::kGeneral, kLogCtx, "Establishing new rdma connection to={}", label);
      sock.reset(CreateRdmaSocket(local_nics));
    } else {
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Skipping unknown connection type to={}", label);
      return nullptr;
    }
  } catch (const SocketException& e) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Failed to init socket to={} err={}", label, e.what());
    return nullptr;
  }
  if (sock->nic_type_ != peer_nic.type) LogAssert("There is some bugs");

  try {
    // Buffer sizes and the local address must be in place before Connect, so the options and the
    // bind come first.
    if (auto* std_sock = dynamic_cast<StandardSocket*>(sock.get())) ApplySocketOptionsPreConnect(std_sock);
    if (auto* rdma_sock = dynamic_cast<RDMASocket*>(sock.get())) ApplySocketOptionsPreConnect(rdma_sock);
    BindToLocalNic(sock.get(), local_nic);
    sock->Connect(peer_nic.ip, static_cast<uint16_t>(port));
    ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Connected peer={}", label);
    if (error_state_.ShouldPrintConnectedLogMsg(sock->peer_ip_.ToStr(), sock->nic_type_)) {
      ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Connected peer={} protocol={}", label,
               NetworkCard::NicTypeToStr(sock->nic_type_) + (is_first ? "" : "+fallback_route"));
    }
    if (auto* std_sock = dynamic_cast<StandardSocket*>(sock.get())) ApplySocketOptionsConnected(std_sock);

    uint64_t auth_hash = cfg ? cfg->conn_auth_hash : 0;
    // Authentication goes out ahead of the other setup messages and is left out when the hash is
    // 0. A SocketException from any of these sends counts as a failed connect, so a half-prepared
    // socket is not handed out.
    if (auth_hash != 0) AuthChannel(sock.get());
    if (!channels_direct()) MakeChannelIndirect(sock.get());
    if (local_node) SetPeerInfo(sock.get(), local_node);

    Time now;
    sock->creation_time_ = now.raw();

    struct sockaddr_storage local {};
    socklen_t len = sizeof(local);
    IpAddr kernel_addr;
    uint16_t kernel_port = 0;
    if (auto* rdma_sock = dynamic_cast<RDMASocket*>(sock.get())) {
      // The descriptor of an RDMA connection is a completion channel: its connection manager
      // knows the local end.
      struct sockaddr_in sa = rdma_sock->GetLocalAddr();
      kernel_addr = IpAddr(sa.sin_addr);
      kernel_port = ntohs(sa.sin_port);
    } else if (getsockname(sock->GetFD(), reinterpret_cast<struct sockaddr*>(&local), &len) == 0) {
      // The returned length tells the address family: an IPv6 socket address is longer than an
      // IPv4 one. If getsockname fails, the address keeps its default and the port stays 0.
      if (len == sizeof(struct sockaddr_in6)) {
        const auto* sa = reinterpret_cast<const struct sockaddr_in6*>(&local);
        kernel_addr = IpAddr(sa->sin6_addr);
        kernel_port = ntohs(sa->sin6_port);
      } else {
        const auto* sa = reinterpret_cast<const struct sockaddr_in*>(&local);
        kernel_addr = IpAddr(sa->sin_addr);
        kernel_port = ntohs(sa->sin_port);
      }
    }
    // The two fields can differ: local_ip_ prefers the address of the chosen NIC, while
    // local_name_ holds the end point reported for the connection.
    sock->local_ip_ = local_nic ? local_nic->ip : kernel_addr;
    sock->local_name_ = SocketTk::EndpointAddrToStr(&kernel_addr, kernel_port);

    if (multi) {
      sock->mc_peer_nic_ = peer_nic;
      sock->mc_local_nic_ = local_nic;
    }
    // These fields let AddUnreachable(Socket*) mark the pair if the connection breaks later. The
    // list pointer keeps the NIC entries alive; peer_nic_ is a copy, so the entry has to be looked
    // up in the list again.
    sock->pair_nic_list_ = peer_nics;
    sock->peer_nic_ = peer_nic;
    sock->local_nic_ = local_nic;
    sock->pair_flag_ = false;
    return sock.release();
  } catch (const SocketConnectRejectException& e) {
    // A rejection marks just this pair. Other socket errors pass true, so a failed RDMA connect
    // also marks the TCP entry with the same address.
    HandleConnException(peer_nic, local_nic, port, local_nics, peer_nics, sock.get(), e, false);
  } catch (const SocketException& e) {
    HandleConnException(peer_nic, local_nic, port, local_nics, peer_nics, sock.get(), e, true);
  }
  return nullptr;
}

// Sends one way and reads no reply. The null address is enough because the socket is already
// connected.
void NodeConnPool::SendSetupMsg(Socket* sock, const NetMessage& msg) {
  std::vector<char> buf = MsgLib::CreateMsgBuf(msg);
  sock->Sendto(buf.data(), buf.size(), 0, nullptr, 0);
}

void NodeConnPool::AuthChannel(Socket* sock) {
  ICommonConfig* cfg = config();
  SendSetupMsg(sock, AuthenticateChannelMsg(cfg ? cfg->conn_auth_hash : 0));
}

void NodeConnPool::MakeChannelIndirect(Socket* sock) { SendSetupMsg(sock, SetChannelDirectMsg(0)); }

void NodeConnPool::SetPeerInfo(Socket* sock, const Node* local_node) {
  SendSetupMsg(sock, PeerInfoMsg(local_node->node_type(), local_node->num_id()));
}

// The key is the address of the local NIC's entry, or null for no particular NIC. An existing mark
// keeps its time, so the stored value tells when the trouble began and not when it was last seen.
void NodeConnPool::MarkUnreachable(NicAddress& peer, const NicAddress* local) {
  std::lock_guard<std::mutex> guard(peer.unreachable_mutex());
  auto& map = peer.unreachable();
  if (map.count(local)) return;
  struct timespec now {};
  Time::ReadClock(CLOCK_REALTIME, &now);
  map.emplace(local, now);
}

// Looks up exactly this key: a mark under null does not cover a specific local NIC, nor the other
// way round.
bool NodeConnPool::IsUnreachable(NicAddress& peer, const NicAddress* local) {
  std::lock_guard<std::mutex> guard(peer.unreachable_mutex());
  return peer.unreachable().count(local) != 0;
}

// A local NIC fits when it is up and has the peer's type and network. Without multi-channel the
// result is one null pointer if any fits, else empty. With multi-channel it holds the unmarked
// NICs, and the marked ones go to the second list when given. Of three fitting NICs with one
// marked, two are returned and one is put aside.
std::vector<NicAddress*> NodeConnPool::FindGoodLocalNics(NicAddress& peer, bool multi_channel,
                                                         std::vector<NicAddress*>* marked) {
  std::vector<NicAddress*> out;
  NetApp* napp = net_app();
  IpAddr peer_ip = peer.ip;
  std::string peer_cidr = napp ? napp->QueryCidrByIp(peer_ip) : "";
  for (NicAddress& l : *local_nic_list_) {
    if (l.state() != 0 || l.type != peer.type) continue;
    IpAddr local_ip = l.ip;
    // Without a network application both texts are empty, so the network does not exclude any NIC.
    if ((napp ? napp->QueryCidrByIp(local_ip) : "") != peer_cidr) continue;
    if (!multi_channel) {
      out.push_back(nullptr);
      return out;
    }
    if (!IsUnreachable(peer, &l)) {
      out.push_back(&l);
    } else if (marked) {
      marked->push_back(&l);
    }
  }
  return out;
}

// Marks a failed pair and queues this pool for detection; without a NIC detector it does nothing.
// With find_in_list false, peer must itself be an entry of nics; with true it may be a copy and is
// matched by type and address. The caller must not hold mutex_.
void NodeConnPool::AddUnreachable(const std::shared_ptr<std::list<NicAddress>>& nics, NicAddress& peer,
                                  NicAddress* local, bool also_tcp, bool find_in_list) {
  NodesApp* napp = nodes_app();
  if (!napp || !napp->HasNicDetector() || !nics) return;

  NicAddress* target = &peer;
  if (find_in_list) {
    target = nullptr;
    for (NicAddress& n : *nics) {
      if (SameNic(n, peer)) {
        target = &n;
        break;
      }
    }
    if (!target) return;
  }
  MarkUnreachable(*target, local);
  // Mark and back-off go together: the mark moves the pair to the second pass of
  // ConnectOverPeerNics, and the back-off decides when it may be tried there.
  pair_retry_.Failed(NicPairRetry::KeyOf(*target, local));

  const bool rdma_also_tcp = peer.type == NICADDRTYPE_RDMA && also_tcp;
  NicAddress* tcp_local = nullptr;
  // Marks are keyed by entry, so the TCP twin of the peer needs the local TCP entry with the same
  // address, not the RDMA entry.
  if (local && peer.type == NICADDRTYPE_RDMA) {
    for (NicAddress& l : *local_nic_list_) {
      if (l.type == NICADDRTYPE_STANDARD && l.ip == local->ip) {
        tcp_local = &l;
        break;
      }
    }
  }
  auto mark_tcp_twin = [&](std::list<NicAddress>& list) {
    for (NicAddress& n : list) {
      if (n.type == NICADDRTYPE_STANDARD && n.ip == peer.ip) {
        MarkUnreachable(n, tcp_local);
        pair_retry_.Failed(NicPairRetry::KeyOf(n, tcp_local));
        break;
      }
    }
  };
  if (rdma_also_tcp) mark_tcp_twin(*nics);

  // If this list is still the published one, the marks are already where later connects look.
  // Otherwise the list was replaced while the socket was in use, and the marks are repeated in the
  // current list under mutex_.
  if (nics.get() == published_peer_nics_.load()) {
    napp->AddDetectPool(this);
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  NicAddress* current = nullptr;
  for (NicAddress& n : *peer_nics_) {
    if (SameNic(n, peer)) {
      current = &n;
      break;
    }
  }
  // The peer no longer has this NIC, so there is nothing left to detect.
  if (!current) return;
  if (rdma_also_tcp) mark_tcp_twin(*peer_nics_);
  if (current != target) MarkUnreachable(*current, local);
  napp->AddDetectPool(this);
}

void NodeConnPool::AddUnreachable(Socket* sock) {
  if (!sock || !sock->pair_nic_list_) return;
  AddUnreachable(sock->pair_nic_list_, sock->peer_nic_, sock->local_nic_, sock->pair_flag_, true);
  // Clearing the pair makes a second call for the same socket a no-op and lets go of an outdated
  // NIC list.
  sock->pair_nic_list_.reset();
  sock->local_nic_ = nullptr;
}

// Marks the pair according to the local node's type and decides whether the failure is worth a
// warning. A client marks under the null key, whatever local NIC was used; other node types mark
// the exact pair. With an invalid or missing local node nothing is marked.
void NodeConnPool::HandleConnException(NicAddress& peer, NicAddress* local, int port,
                                       const std::list<NicAddress>& local_nics,
                                       const std::shared_ptr<std::list<NicAddress>>& nics, Socket* sock,
                                       const SocketException& e, bool also_tcp) {
  (void)local_nics;
  NodesApp* napp = nodes_app();
  if (napp && napp->HasNicDetector()) {
    Node* self = napp->local_node();
    NodeType local_type = self ? self->node_type() : NodeType::kInvalid;
    // A pair that is already marked failed its retry: that is said once, when it was marked.
    if (local_type == NodeType::kClient) {
      ORVU_LOG(LogTopic::kGeneral, IsUnreachable(peer, nullptr) ? kLogDbg : kLogWarn,
               "AddDetectPool, Can't conn to peer={}({})", peer.ip.ToStr(), NicTypeText(peer.type));
      AddUnreachable(nics, peer, nullptr, also_tcp, false);
    } else if (local_type != NodeType::kInvalid) {
      ORVU_LOG(LogTopic::kGeneral, IsUnreachable(peer, local) ? kLogDbg : kLogWarn,
               "Local {} can't conn to peer={}({})", local ? local->ip.ToStr() : std::string("0.0.0.0"),
               peer.ip.ToStr(), NicTypeText(peer.type));
      AddUnreachable(nics, peer, local, also_tcp, false);
    }
  }

  std::string addr = sock ? sock->peer_ip_.ToStr() : peer.ip.ToStr();
  NicAddrType type = sock ? sock->nic_type_ : peer.type;
  bool logged;
  {
    std::shared_lock<std::shared_mutex> guard(error_state_.lock);
    // A failure is reported when no route is remembered yet or when it hits the route that worked
    // last. If TCP was used last, a failing RDMA attempt is not reported here, and after a total
    // failure nothing is until a connect succeeds.
    if (error_state_.all_failed) {
      logged = false;
    } else if (error_state_.last_addr.empty()) {
      logged = true;
    } else {
      logged = error_state_.last_addr == addr && error_state_.last_type == type;
    }
  }
  if (logged) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to connnect peer={} protocol={} err=<{}>",
             NodeTypeToStr(node_.node_type()) + "@" + SocketTk::EndpointAddrToStr(&peer.ip, static_cast<uint16_t>(port)),
             NetworkCard::NicTypeToStr(type), e.what());
  }
}

// Gives a socket back for reuse, or closes it when it is expired or too old. These checks come
// before the lock because InvalidateThisSock takes mutex_ itself. Sockets that are not pooled are
// ignored.
void NodeConnPool::ReleaseSocket(Socket* sock) {
  auto* pooled = dynamic_cast<PooledSocket*>(sock);
  if (!pooled) return;
  ICommonConfig* cfg = config();
  uint32_t fallback = cfg ? cfg->conn_fallback_secs.Val() : kDefaultFallbackSecs;
  if (pooled->expired_) {
    InvalidateThisSock(sock);
    return;
  }
  const struct timespec& created = pooled->creation_time_;
  if (created.tv_sec != 0 || created.tv_nsec != 0) {
    Time now;
    uint32_t age = static_cast<uint32_t>((now.raw().tv_sec - created.tv_sec) * 1000 +
                                         (now.raw().tv_nsec - created.tv_nsec) / 1000000);
    // With the default of 900 s the limit is 900000 ms: a socket aged 901 s is closed, one of
    // exactly 900 s is kept. Closing old sockets makes later requests choose a route anew. A zero
    // creation time skips the check.
    if (age > fallback * 1000u) {
      InvalidateThisSock(sock);
      return;
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  bool held = false;
  for (auto& p : pooled_socks_) {
    if (p.get() == pooled) {
      held = true;
      break;
    }
  }
  // A socket of another pool (or one given back twice) would break the available count.
  if (!held || pooled->available_) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Tried to release a socket that was not handed out peer={}",
             pooled->peer_name_);
    return;
  }
  // Count, flag and notification belong together under the lock, so a woken waiter finds the
  // socket at once.
  ++avail_conns_;
  pooled->available_ = true;
  cond_.notify_one();
}

// Removes the socket from the pool under the lock, then closes it without the lock, as the
// shutdown may wait. avail_conns_ is not touched, so outside the destructor an available socket
// must be taken out of that count first. The socket is deleted when this returns; the caller must
// not use the pointer again.
void NodeConnPool::InvalidateThisSock(Socket* sock) {
  std::unique_ptr<PooledSocket> owned;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = pooled_socks_.begin(); it != pooled_socks_.end(); ++it) {
      if (it->get() == sock) {
        owned = std::move(*it);
        pooled_socks_.erase(it);
        break;
      }
    }
    // A pointer that is not in this pool is logged and left open, and the counters stay as they
    // are.
    if (!owned) {
      ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to remove a missing socket peer={} local_conn_addr={}",
               sock->peer_name_, sock->local_name_);
      return;
    }
    --estab_conns_;
    // The slot is offered before the old connection is fully closed, so a waiter need not sit
    // through the shutdown.
    cond_.notify_one();
  }
  try {
    // The peer may already be gone, so a failing shutdown is expected and must not reach the
    // caller; the socket is destroyed either way.
    owned->ShutdownAndRecvDisconnect(kCloseWaitMs);
  } catch (const SocketException&) {
  } catch (const std::exception& e) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Catch an unknown exception err='{}' peer={}@{}", e.what(),
             NodeTypeToStr(node_.node_type()), owned->peer_name_);
  }
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Disconnected sock={} peer={}@{} local_conn_addr={} type={}", owned->GetFD(),
           NodeTypeToStr(node_.node_type()), owned->peer_name_, owned->local_name_,
           static_cast<unsigned>(owned->nic_type_));
}

void NodeConnPool::InvalidateSock(Socket* sock) {
  // The sweep takes available sockets only, so a socket still in the caller's hands is left for
  // the second call.
  InvalidateAllAvailSocks(false);
  InvalidateThisSock(sock);
}

// Works in two steps: under the lock the sockets are made unavailable and collected, then they are
// closed without it. Once the flag is cleared, neither AcquireSocket nor another sweep can pick
// them. Returns how many were taken; with only_idle, sockets whose active flag is set stay.
uint32_t NodeConnPool::InvalidateAllAvailSocks(bool only_idle) {
  std::vector<Socket*> taken;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (avail_conns_ != 0) ORVU_LOG(LogTopic::kGeneral, kLogCtx, "Currently available connections: {}", avail_conns_);
    for (auto& p : pooled_socks_) {
      if (!p->available_) continue;
      if (only_idle && p->active_) continue;
      p->available_ = false;
      --avail_conns_;
      taken.push_back(p.get());
    }
  }
  for (Socket* s : taken) InvalidateThisSock(s);
  return static_cast<uint32_t>(taken.size());
}

// Sets both outputs in either case. Sockets of this type that are all in use give the same "busy"
// and false as having none at all.
bool NodeConnPool::GetFirstPeerName(NicAddrType type, std::string* name, bool* has_time) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& p : pooled_socks_) {
    if (!p->available_ || p->nic_type_ != type) continue;
    *name = p->peer_name_;
    *has_time = p->creation_time_.tv_sec != 0 || p->creation_time_.tv_nsec != 0;
    return true;
  }
  *name = "busy";
  *has_time = false;
  return false;
}

std::string NodeConnPool::SocketConn(bool with_conns, bool with_times) {
  ICommonConfig* cfg = config();
  unsigned limit = cfg ? cfg->nr_conn_socks_pernode.Val() : kDefaultConnLimit;
  struct Route {
    unsigned count = 0;
    unsigned avail = 0;
    std::vector<uint32_t> ages;
  };
  std::lock_guard<std::mutex> lock(mutex_);
  std::string out = "max_conn=" + std::to_string(limit) + " estab_conns=" + std::to_string(estab_conns_) +
                    " avail_conns=" + std::to_string(avail_conns_) + "\n";
  if (!with_conns) return out;
  std::map<std::string, Route> routes;
  for (auto& p : pooled_socks_) {
    // Connections are grouped by local address and peer name, and the map sorts the lines. Three
    // sockets on one route with one available print as the route, then 3 and 1, then the three
    // ages if asked for.
    Route& r = routes[p->local_ip_.ToStr() + " to " + p->peer_name_];
    ++r.count;
    if (p->available_) ++r.avail;
    if (with_times) r.ages.push_back(SecondsSince(p->creation_time_));
  }
  for (auto& [text, r] : routes) {
    out += text + " " + std::to_string(r.count) + " " + std::to_string(r.avail) + " ";
    for (uint32_t age : r.ages) out += std::to_string(age) + " ";
    out += "\n";
  }
  return out;
}

// Publishes a new peer list and carries over what is known about its NICs. Entries that went from
// up to down are added to went_down. Port 0 or an unchanged port leaves the connections alone.
// Node::UpdateNics calls this with the node's mutex held, so nothing here may lock the node.
void NodeConnPool::UpdateNics(uint16_t port, const std::list<NicAddress>& nics, std::set<NicAddress*>& went_down) {
  bool port_changed = false;
  size_t carried = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (port != 0 && port != port_) {
      port_ = port;
      port_changed = true;
    }
    // The copy constructor leaves the unreachable record empty.
    auto fresh = std::make_shared<std::list<NicAddress>>(nics.begin(), nics.end());
    // The other methods only compare this raw pointer, to see without mutex_ whether the list they
    // work on is still the current one.
    published_peer_nics_.store(fresh.get());

    const NodeType type = node_.node_type();
    if (type == NodeType::kMds || type == NodeType::kOss || type == NodeType::kMgr) {
      for (NicAddress& n : *fresh) {
        NicAddress* old = nullptr;
        for (NicAddress& o : *peer_nics_) {
          if (SameNic(o, n)) {
            old = &o;
            break;
          }
        }
        // A NIC that is new in the list has no history: it starts unmarked and is not reported as
        // gone down, even if it is down.
        if (!old) continue;
        // A NIC that is up inherits its marks, otherwise a pair known to fail would be back in the
        // first pass. A NIC that is down needs none, as its state already excludes it. If it was
        // down before too, it is not reported again.
        if (n.state() == 0) {
          std::map<const NicAddress*, struct timespec> copy;
          {
            std::lock_guard<std::mutex> nic_lock(old->unreachable_mutex());
            copy = old->unreachable();
          }
          carried += copy.size();
          std::lock_guard<std::mutex> nic_lock(n.unreachable_mutex());
          n.unreachable() = std::move(copy);
        } else if (old->state() == 0) {
          // The pointer leads into the new list, which the pool keeps until a later update
          // replaces it.
          went_down.insert(&n);
        }
        if (n.state() != old->state()) {
          ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Nic state update node={}.{}.{} ip={} type={} state {} -> {}",
                   NodeTypeToStr(type), node_.name(), node_.num_id(), n.ip.ToStr(), NicTypeText(n.type),
                   old->state() == 0 ? "UP" : "DOWN", n.state() == 0 ? "UP" : "DOWN");
        }
      }
    }
    peer_nics_ = std::move(fresh);
  }
  // The marks now sit in a new list, so the pool is queued for detection again; this happens after
  // mutex_ is released.
  if (carried > 0) {
    NodesApp* napp = nodes_app();
    if (napp && napp->HasNicDetector()) napp->AddDetectPool(this);
  }
  // Idle connections lead to the old port and are closed so that new requests connect to the new
  // one. Sockets in use are not interrupted.
  if (port_changed) {
    InvalidateAllAvailSocks(false);
    InvalidateAllAvailableSpecialStreams(false);
  }
}

// Clears the mark and the back-off of a pair that works again. The caller must not hold mutex_,
// which is locked here when the list is no longer the published one.
void NodeConnPool::DeleteUnreachable(const std::shared_ptr<std::list<NicAddress>>& nics, NicAddress& peer,
                                     const NicAddress* local) {
  bool was_marked = false;
  {
    std::lock_guard<std::mutex> guard(peer.unreachable_mutex());
    was_marked = peer.unreachable().erase(local) > 0;
  }
  pair_retry_.Forget(NicPairRetry::KeyOf(peer, local));
  // The pair was tested on an older list. The matching entry of the current list may carry its own
  // copy of the mark and has to be cleared too.
  if (nics.get() != published_peer_nics_.load()) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (NicAddress& n : *peer_nics_) {
      if (!SameNic(n, peer)) continue;
      if (&n != &peer) {
        std::lock_guard<std::mutex> guard(n.unreachable_mutex());
        was_marked = n.unreachable().erase(local) > 0 || was_marked;
      }
      break;
    }
  }
  // Work that waited for this peer (resolvers on their back-off) need not wait for its next step.
  if (!was_marked) return;
  if (NodesApp* napp = nodes_app()) napp->PeerReachableAgain(node_.node_type(), node_.num_id());
}

// Probes one marked pair with a connection of its own, outside the pool and its counters. True
// means the pair needs no further probing, false that it stays marked. A null local NIC tests the
// peer over whatever source address the system picks. The caller supplies the buffers for the ping
// exchange.
bool NodeConnPool::CheckPair(const std::shared_ptr<std::list<NicAddress>>& nics, NicAddress& peer, NicAddress* local,
                             char* buf, uint32_t buf_len, char* resp_buf, uint32_t resp_buf_len) {
  NetApp* napp = net_app();
  auto cidr_of = [napp](const IpAddr& ip) {
    IpAddr copy = ip;
    return napp ? napp->QueryCidrByIp(copy) : std::string();
  };
  std::string local_text;
  if (local) {
    if (cidr_of(peer.ip) != cidr_of(local->ip)) return false;
    // A down local NIC is watched by the local check; its pairs need no probe.
    if (local->state() != 0) {
      DeleteUnreachable(nics, peer, local);
      return true;
    }
    local_text = local->ip.ToStr();
  } else {
    // With no usable local NIC on the peer's network a probe would say nothing about the peer, so
    // the mark stays.
    if (FindGoodLocalNics(peer, false).empty()) {
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Not find good local nic cidr={}", cidr_of(peer.ip));
      return false;
    }
    local_text = "0.0.0.0";
  }
  const std::string peer_text = SocketTk::EndpointAddrToStr(&peer.ip, port());
  const std::string type_text = NicTypeText(peer.type);

  std::unique_ptr<Socket> sock;
  try {
    if (peer.type == NICADDRTYPE_RDMA) {
      std::unique_ptr<PooledSocket> rdma(CreateRdmaSocket(*local_nic_list_));
      ApplySocketOptionsPreConnect(dynamic_cast<RDMASocket*>(rdma.get()));
      sock = std::move(rdma);
    } else if (peer.type == NICADDRTYPE_STANDARD) {
      auto std_sock = std::make_unique<StandardSocket>(peer.ip.IsIpv6() ? AF_INET6 : AF_INET, SOCK_STREAM, 0,
                                                       *local_nic_list_);
      // A short limit of one second for TCP, so an unreachable peer does not hold up the probing
      // of other pairs for long.
      std_sock->set_conn_timeout_ms(1000);
      ApplySocketOptionsPreConnect(std_sock.get());
      sock = std::move(std_sock);
    } else {
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Not support nic_type={}", type_text);
      return false;
    }
  } catch (const SocketException& e) {
    ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Failed to init socket when detect peer nic. peer={} err={}", peer_text,
             e.what());
    return false;
  }

  try {
    BindToLocalNic(sock.get(), local);
    sock->Connect(peer.ip, port());
    MirrorPingMsg ping;
    // A connect alone does not prove that messages pass, so a ping must be answered as well. If
    // the peer's version does not support the ping, the short-circuit skips it and the successful
    // connect is enough.
    bool worked = !NodesTk::NodeSupport(&ping, node_.version_str(), node_.node_type()) ||
                  mc::MsgTk::SendReqSpecifySock(&ping, sock.get(), buf, buf_len, resp_buf, resp_buf_len);
    if (worked) {
      DeleteUnreachable(nics, peer, local);
      ORVU_LOG(LogTopic::kGeneral, kLogInfo, "{}: {} -> {} is recovered", type_text, local_text, peer_text);
    } else {
      ORVU_LOG(LogTopic::kGeneral, kLogInfo, "{}: {} -> {} connect success but tx/rx msg failed", type_text,
               local_text, peer_text);
    }
    sock->ShutdownAndRecvDisconnect(kCloseWaitMs);
    return worked;
  } catch (const SocketException& e) {
    // A pair that is still down is the normal case while it is being probed, so this is logged at
    // debug level only.
    ORVU_LOG(LogTopic::kGeneral, kLogDbg,
             "Failed to connnect to node with {} when detect peer nic. peer={} local={} err={}", type_text, peer_text,
             local_text, e.what());
    return false;
  }
}
