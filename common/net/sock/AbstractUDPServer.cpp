/*
 * Runs a server's UDP endpoint: one thread waits in epoll, reads one datagram per event, turns it
 * into a message and hands it to HandleRequest, while senders use the same sockets. The
 * constructor opens either one wildcard socket or one per standard NIC, counted by CIDR so that
 * senders can take turns. Senders hold send_mutex_ while they pick and use a socket, and
 * sock_mutex_ is taken inside it, in that order. Acknowledged sends register their ids in the
 * AckCache, send, wait, and repeat for the nodes still pending.
 */
#include "common/net/sock/AbstractUDPServer.h"

#include <system_error>

#include <arpa/inet.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/net/message/AbstractNetMessageFactory.h"
#include "common/net/message/NetMessageFamilies.h"
#include "common/net/message/OpCodes.h"
#include "common/net/sock/AckCache.h"
#include "common/net/sock/DatagramNode.h"
#include "common/net/sock/NetApp.h"
#include "common/net/sock/StandardSocket.h"
#include "common/threading/AbstractApp.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/NamedException.h"
#include "common/toolkit/SocketTk.h"
#include "common/toolkit/Time.h"

namespace {

std::string ErrText(int err) { return std::strerror(err); }

char* AllocBuf() {
  // The buffer is page-aligned, with 4096 as the alignment if sysconf fails. The result can be
  // null, which the UdpSocket constructor checks, and UdpSocket::Close releases it with std::free.
  long page = sysconf(_SC_PAGESIZE);
  return static_cast<char*>(std::aligned_alloc(page > 0 ? page : 4096, UdpSocket::kBufSize));
}

std::string Hex(uint32_t v) { return fmt::format("{:X}", v); }

// The request writer: a 2048-byte first attempt, then exactly the size the message needs.
std::vector<char> CreateMsgBuf(const NetMessage& msg) {
  std::vector<char> buf(2048, 0);
  bool ok = false;
  uint32_t len = msg.Serialize(buf.data(), static_cast<uint32_t>(buf.size()), &ok);
  // A failed first attempt returns the length needed: a 5000-byte message gets a 5000-byte buffer
  // and is written again from the start. The final resize cuts a 300-byte message down from 2048,
  // so the datagram carries no padding.
  if (!ok) {
    buf.assign(len, 0);
    len = msg.Serialize(buf.data(), len, &ok);
  }
  buf.resize(len);
  return buf;
}

}  // namespace

UdpSocket::UdpSocket(std::unique_ptr<StandardSocket> s) : sock(std::move(s)) {
  send_buf = AllocBuf();
  recv_buf = AllocBuf();
  if (send_buf == nullptr || recv_buf == nullptr) {
    // The destructor does not run for a constructor that throws, so Close releases whichever
    // buffer was obtained; freeing the null one does nothing.
    Close();
    throw SocketException("Failed to allocate udp socket buffers");
  }
}

UdpSocket::~UdpSocket() { Close(); }

// Can be called again, as the destructor does after an earlier Close, because the pointers are
// nulled once freed. The UdpSocket object itself stays, so pointers to it held by epoll events and
// by udp_socks_ remain valid.
void UdpSocket::Close() {
  sock.reset();
  std::free(send_buf);
  std::free(recv_buf);
  send_buf = nullptr;
  recv_buf = nullptr;
}

AbstractUDPServer::AbstractUDPServer(const std::string& name, NetApp* app, AddrFilter* filter,
                                     const std::list<NicAddress>& nics, AckCache* ackStore, uint16_t port,
                                     bool exclusiveBind, uint16_t portShift, const std::string& localIp)
    : Thread(name), app_(app), net_filter_(filter), ack_store_(ackStore), local_nic_list_(nics), local_ip_(localIp) {
  if (!local_ip_.empty()) {
    local_scope_id_ = GetScopeIdByIP(local_ip_);
    // Thrown before the epoll descriptor exists, so there is nothing to release here; the later
    // throws have to close it themselves.
    if (local_scope_id_ < 0) throw ModuleInitException("Failed to get scope id, local_ip=" + local_ip_);
  }
  epoll_fd_ = epoll_create(10);
  if (epoll_fd_ == -1) throw ModuleInitException("Failed epoll_create() err=" + ErrText(errno));
  try {
    wake_ = std::make_unique<EpollWake>(epoll_fd_);
  } catch (...) {
    // The destructor will not run if the constructor throws, so the descriptor is closed by hand.
    close(epoll_fd_);
    throw;
  }

  bool multiChannel = app_->enable_multi_channel();
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "local_scope_id={} enable_mc={}", local_scope_id_, multiChannel);
  if (!multiChannel) {
    UdpSocket* s = InitSock(port, exclusiveBind, portShift, "", kIpAddrTypeV6);
    if (s == nullptr) {
      ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Unabled to initialize udp socket");
    } else {
      udp_socks_.emplace_back(s);
    }
  } else {
    std::list<NicAddress> appNics;
    if (auto list = app_->local_nic_list_ptr()) appNics = *list;
    // One socket is opened per standard NIC. An address that cannot be bound is logged and
    // skipped; construction fails further down only if no socket at all was opened.
    for (const NicAddress& nic : appNics) {
      if (nic.type != NICADDRTYPE_STANDARD) continue;
      std::string text = nic.ip.ToStr();
      int type = nic.ip.IsIpv6() ? kIpAddrTypeV6 : kIpAddrTypeV4;
      UdpSocket* s = InitSock(port, exclusiveBind, portShift, text, type);
      if (s == nullptr) {
        ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Unabled to initialize socket {}", text);
        continue;
      }
      IpAddr ip = nic.ip;
      s->sock->cidr_ = app_->QueryCidrByIp(ip);
      s->sock->cidr_id_ = app_->CidrToId(s->sock->cidr_);
      ORVU_LOG(LogTopic::kGeneral, kLogCtx, "Add udp socket cidr={} cidr_id={} bind_ip={}", s->sock->cidr_,
               s->sock->cidr_id_, s->sock->peer_name_);
      udp_socks_.emplace_back(s);
      if (!s->sock->cidr_.empty()) AddCidrSock(s->sock->cidr_);
    }
  }
  if (udp_socks_.empty()) {
    // The waker was made on this epoll descriptor, so it goes first, in the same order as in the
    // destructor.
    wake_.reset();
    close(epoll_fd_);
    throw ModuleInitException("Unable to initialize the socket");
  }
  // Armed only once the whole set is open. The epoll entry keeps the raw UdpSocket pointer, which
  // stays put when udp_socks_ grows because the container holds pointers, not objects.
  for (auto& s : udp_socks_) HandleEpollEvents(s.get(), EPOLL_CTL_ADD);
}

// The listening thread must have left Run by now: ListenLoop uses the sockets, the waker and the
// epoll descriptor without a lock.
AbstractUDPServer::~AbstractUDPServer() {
  DeleteAllConns();
  wake_.reset();
  if (epoll_fd_ != -1) close(epoll_fd_);
}

void AbstractUDPServer::TerminateSelf() {
  Thread::TerminateSelf();
  // Woken after the base class has recorded the request, so the loop finds IsTerminating() true at
  // once instead of sitting out the rest of kWaitMs.
  if (wake_) wake_->Wake();
}

void AbstractUDPServer::AddCidrSock(const std::string& cidr) {
  std::lock_guard<std::mutex> lock(sock_mutex_);
  auto it = cidr_socks_.find(cidr);
  if (it == cidr_socks_.end()) {
    // The pair holds the next turn and the number of sockets: two sockets on one CIDR give {0, 2}.
    // The count starts at 1, which keeps the modulo in UdpSockIdxInc from dividing by zero.
    cidr_socks_[cidr] = {0, 1};
  } else {
    it->second.second++;
  }
}

// Affects only how later sends choose a socket; the sockets opened by the constructor stay as they
// are.
void AbstractUDPServer::set_enable_mc(bool on) {
  std::lock_guard<std::mutex> lock(sock_mutex_);
  enable_mc_ = on;
}

// udp_port_ is kept in network byte order, ready to compare with a sender's port in
// IsDGramFromSelf; callers get host order.
uint16_t AbstractUDPServer::udp_port() const { return ntohs(udp_port_); }

// Empty or unparsable text gives the wildcard of the requested type, so the socket then listens on
// all local addresses rather than failing.
IpAddr AbstractUDPServer::StrToIPAddr(const std::string& ip, int type) {
  IpAddr wildcard;
  if (type == kIpAddrTypeV6) wildcard = IpAddr(in6addr_any);
  if (ip.empty()) return wildcard;
  IpAddr parsed;
  if (!SocketTk::IpstrToAddr(ip.c_str(), &parsed)) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "IpstrToAddr failed. Local IP will not be bound");
    return wildcard;
  }
  IpAddr result = parsed;  // a copy drops the scope and turns any other family into 0.0.0.0
  result.scope_id = IpAddr::kNoScope;
  return result;
}

int AbstractUDPServer::GetScopeIdByIP(const std::string& ip) {
  if (ip.empty()) return -1;
  IpAddr addr;
  if (!SocketTk::IpstrToAddr(ip.c_str(), &addr)) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to exec IpstrToAddr, ip={}", ip);
    return -1;
  }
  // Compares only the bytes the family uses, 16 or 4, after the families match. A result of -1
  // stands for every failure, and the constructor treats any negative scope as fatal.
  size_t bytes = addr.IsIpv6() ? 16 : 4;
  for (const NicAddress& nic : local_nic_list_) {
    if (nic.ip.family == addr.family && std::memcmp(nic.ip.addr, addr.addr, bytes) == 0) return nic.scope;
  }
  ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to get scope id in local nic list, ip={}", ip);
  return -1;
}

int AbstractUDPServer::ScopeOfLinkLocal(const std::string& ip) {
  IpAddr addr;
  if (!SocketTk::IpstrToAddr(ip.c_str(), &addr)) return -1;
  for (const NicAddress& nic : local_nic_list_) {
    if (nic.ip.IsIpv6() && std::memcmp(nic.ip.addr, addr.addr, 16) == 0) return nic.scope;
  }
  // The application's list may be newer than the one this server was made with.
  if (auto list = app_->local_nic_list_ptr()) {
    for (const NicAddress& nic : *list) {
      if (nic.ip.IsIpv6() && std::memcmp(nic.ip.addr, addr.addr, 16) == 0) return nic.scope;
    }
  }
  return -1;
}

UdpSocket* AbstractUDPServer::InitSock(uint16_t port, bool exclusiveBind, uint16_t portShift, const std::string& ip,
                                       int type) {
  IpAddr addr = StrToIPAddr(ip, type);
  udp_port_ = htons(port);
  if (type == kIpAddrTypeV6) {
    // An IPv6 socket reports IPv4 senders as mapped addresses, so loopback is kept in mapped form
    // for the 16-byte comparison in IsDGramFromSelf. The IPv4 branch keeps the plain form for the
    // 4-byte one.
    SocketTk::IpstrToAddr("::ffff:127.0.0.1", &loopback_addr_);
    if (addr.IsIpv6() && addr.IsLinkLocal()) {
      // A link-local address is ambiguous without its interface, so binding needs the scope.
      // Returning null makes the constructor skip this NIC and go on with the others.
      addr.scope_id = ScopeOfLinkLocal(ip);
      if (addr.scope_id < 0) {
        ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Skipping link-local address without a scope id ip={}", ip);
        return nullptr;
      }
    }
  } else if (type == kIpAddrTypeV4) {
    SocketTk::IpstrToAddr("127.0.0.1", &loopback_addr_);
    loopback_addr_.family = IpAddr::kFamilyIpv4;
  }
  try {
    auto s = std::make_unique<StandardSocket>(type == kIpAddrTypeV6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0,
                                              local_nic_list_);
    if (type == kIpAddrTypeV4) s->SetSoBroadcast(true);
    s->SetSoReuseAddr(true);
    s->SetSoRcvBuf(app_->tcp_buf_size());
    if (exclusiveBind) {
      // With address reuse on, Linux lets several UDP sockets share a port. Turning it off again
      // makes the bind fail if the port is taken.
      s->SetSoReuseAddr(false);
      s->Bind(addr, port, portShift);
    } else {
      s->Bind(addr, port);
    }
    // The bound port can differ from the requested one here: port 0 lets the kernel choose, and
    // the exclusive bind is also given portShift. The real port is read back because
    // IsDGramFromSelf and udp_port() depend on it.
    if (port == 0 || exclusiveBind) {
      struct sockaddr_storage bound {};
      socklen_t len = sizeof(bound);
      if (getsockname(s->GetFD(), reinterpret_cast<struct sockaddr*>(&bound), &len) != 0) {
        throw SocketException("getsockname() failed: " + ErrText(errno));
      }
      if (type == kIpAddrTypeV6) {
        udp_port_ = reinterpret_cast<struct sockaddr_in6*>(&bound)->sin6_port;
      } else if (type == kIpAddrTypeV4) {
        udp_port_ = reinterpret_cast<struct sockaddr_in*>(&bound)->sin_port;
      }
    }
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Listening for UDPserver fd={} ip={} port={} protocol={}", s->GetFD(), ip,
             ntohs(udp_port_), type == kIpAddrTypeV6 ? "ipv6" : type == kIpAddrTypeV4 ? "ipv4" : "unknown");
    // Ownership passes to the caller through the raw pointer; the constructor puts it straight
    // into udp_socks_.
    return new UdpSocket(std::move(s));
  } catch (SocketException& e) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "UDP socket {}", e.what());
    return nullptr;
  }
}

void AbstractUDPServer::HandleEpollEvents(UdpSocket* sock, int op) {
  if (op != EPOLL_CTL_ADD && op != EPOLL_CTL_MOD) return;
  if (sock->dead()) return;
  struct epoll_event ev {};
  // One-shot mode disables the descriptor after each event, so it stays silent until HandleNewData
  // re-arms it with EPOLL_CTL_MOD. Re-arming also reports datagrams already queued, which is why
  // reading one per event loses none despite edge triggering.
  ev.events = EPOLLIN | EPOLLONESHOT | EPOLLET;
  ev.data.ptr = sock;
  if (epoll_ctl(epoll_fd_, op, sock->sock->GetFD(), &ev) == 0) {
    poll_list_.add(sock->sock.get());
    return;
  }
  int err = errno;
  if (err == ENOENT) return;
  ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to re-arm sock in epoll set. fd={}, sock_type={}, sys_err={}",
           sock->sock->GetFD(), static_cast<uint32_t>(sock->sock->nic_type_), ErrText(err));
  ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Disconnecting to node. peer={}", sock->sock->peer_name_);
  // Senders choose and use sockets under these locks; once dead the slot is skipped.
  std::lock_guard<std::mutex> sendLock(send_mutex_);
  std::lock_guard<std::mutex> sockLock(sock_mutex_);
  // Has to come before Close, which destroys the socket that the descriptor is read from.
  poll_list_.RmByFd(sock->sock->GetFD());
  sock->Close();
}

bool AbstractUDPServer::IsDGramFromSelf(const struct sockaddr* from) {
  const uint8_t* bytes;
  size_t n;
  uint16_t port;
  if (from->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(from);
    bytes = in6->sin6_addr.s6_addr;
    n = 16;
    port = in6->sin6_port;
  } else {
    const auto* in = reinterpret_cast<const struct sockaddr_in*>(from);
    bytes = reinterpret_cast<const uint8_t*>(&in->sin_addr.s_addr);
    n = 4;
    port = in->sin_port;
  }
  // Both ports are in network order, so no conversion is needed. A datagram from a local address
  // but another port comes from a different process or socket and is let through.
  if (port != udp_port_) return false;
  for (const NicAddress& nic : local_nic_list_) {
    if (std::memcmp(nic.ip.addr, bytes, n) == 0) return true;
  }
  return std::memcmp(loopback_addr_.addr, bytes, n) == 0;
}

void AbstractUDPServer::HandleNewData(UdpSocket* sock) {
  std::unique_ptr<NetMessage> msg;
  try {
    struct sockaddr_storage from {};
    socklen_t fromLen = sizeof(from);
    // Reads a single datagram; further ones wait in the kernel queue until the socket is re-armed
    // at the end.
    ssize_t n = sock->sock->RecvfromT(sock->recv_buf, UdpSocket::kBufSize, 0, reinterpret_cast<struct sockaddr*>(&from),
                                      &fromLen, recv_timeout_ms_);
    poll_list_.RmByFd(sock->sock->GetFD());
    auto* fromSa = reinterpret_cast<struct sockaddr*>(&from);
    if (!IsDGramFromSelf(fromSa)) {
      AbstractNetMessageFactory* factory = app_->net_msg_factory();
      if (factory != nullptr) msg = factory->CreateMessage(static_cast<const char*>(sock->recv_buf), size_t(n));
      // A datagram has to hold exactly one whole message: a header that announces 200 bytes on a
      // 150-byte datagram is dropped, and so is a message with a sequence number set.
      if (!msg || msg->msg_type() == 0 || msg->msg_len() != uint64_t(n) || msg->seqno() != 0 || msg->seqdone() != 0) {
        ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Received invalid msg. peer={}, msg_type={}, msg_length={}, recv_res is {}",
                 SocketTk::SockaddrToStr(fromSa), msg ? msg->msg_type() : 0, msg ? msg->msg_len() : 0, n);
      } else {
        msg->set_net_name(sock->sock->cidr_);
        Time start;
        HandleRequest(fromSa, msg.get(), sock);
        // The handler runs on the listening thread, so a slow request holds up every other socket
        // of this server; hence the log line above one second.
        uint32_t used = start.ElapsedMS();
        if (used > 1000) {
          ORVU_LOG(LogTopic::kWorkqueues, kLogInfo, "Process used={}ms msg={}", used, OpCodes::ToStr(msg->msg_type()));
        }
      }
    }
  } catch (SocketTimeoutException&) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "udp sock recv timeout should never happen");
  } catch (SocketInterruptedPollException&) {
  } catch (SocketException& e) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Encountered an unrecoverable error. error={}", e.what());
  }
  // Reached after a good datagram, a dropped one and any caught socket error alike; without it the
  // socket would receive nothing more. An exception that is not caught above skips it and ends the
  // loop in Run.
  HandleEpollEvents(sock, EPOLL_CTL_MOD);
}

void AbstractUDPServer::ListenLoop() {
  std::vector<struct epoll_event> events(kMaxEvents);
  while (!IsTerminating()) {
    int n = epoll_wait(epoll_fd_, events.data(), kMaxEvents, kWaitMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A server that stopped listening would stay deaf to every datagram: the failure goes
      // to the application's module-failure path instead.
      const int err = errno;
      ORVU_LOG(LogTopic::kGeneral, kLogErr, "Unrecoverable epoll_wait error. sys_err={}", ErrText(err));
      throw std::system_error(err, std::generic_category(), "epoll_wait");
    }
    for (int i = 0; i < n; i++) {
      // The waker shares the epoll set with the sockets, so its tag is tested before the pointer
      // is taken for a UdpSocket. Draining clears the wake-up, and the loop condition then checks
      // for termination.
      if (events[i].data.ptr == wake_->tag()) {
        wake_->Drain();
        continue;
      }
      HandleNewData(static_cast<UdpSocket*>(events[i].data.ptr));
    }
  }
}

void AbstractUDPServer::Run() {
  Thread::RegSignalHandler();
  try {
    ListenLoop();
  } catch (std::exception& e) {
    // Catches whatever ends the loop, including the epoll_wait failure, so that no exception
    // escapes the thread. Without an application to tell, the error is only logged.
    if (AbstractApp* app = this->app()) {
      app->HandleModuleException(e);
    } else {
      ORVU_LOG(LogTopic::kGeneral, kLogErr, "Thread {} encountered an unrecoverable error: {}", name(), e.what());
    }
    return;
  }
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Module stopped");
}

void AbstractUDPServer::DeleteAllConns() {
  std::lock_guard<std::mutex> sendLock(send_mutex_);
  std::lock_guard<std::mutex> sockLock(sock_mutex_);
  // Closes the sockets but keeps the slots, so indexes and counts stay valid. Holding both locks
  // means no sender is in the middle of using a socket.
  for (auto& s : udp_socks_) s->Close();
}

// Searches circularly from index: with three slots, index 2 and slot 2 dead, it tries 0 and then
// 1. Null means that all are dead or there are none. The caller holds sock_mutex_.
UdpSocket* AbstractUDPServer::LiveFrom(size_t index) {
  size_t count = udp_socks_.size();
  for (size_t i = 0; i < count; i++) {
    UdpSocket* s = udp_socks_[(index + i) % count].get();
    if (!s->dead()) return s;
  }
  return nullptr;
}

// Callers hold send_mutex_ until they are done with the result: sock_mutex_ is released on return,
// and it is send_mutex_ that then keeps the socket from being closed under them.
UdpSocket* AbstractUDPServer::GetUdpSock(const std::string& cidr) {
  std::lock_guard<std::mutex> lock(sock_mutex_);
  UdpSocket* chosen = nullptr;
  if (enable_mc_ && !cidr.empty()) {
    auto it = cidr_socks_.find(cidr);
    if (it == cidr_socks_.end()) {
      ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Failed to found udp socket cidr={}", cidr);
    } else {
      int32_t seen = 0;
      for (auto& s : udp_socks_) {
        if (s->dead() || s->sock->cidr_ != cidr) continue;
        // Counts live sockets of this CIDR until the turn is reached: turn 1 picks the second. If
        // one of two has died, turn 1 matches nothing and the choice falls to LiveFrom, which
        // ignores the CIDR.
        if (seen++ == it->second.first) {
          chosen = s.get();
          break;
        }
      }
    }
  }
  if (chosen == nullptr) chosen = LiveFrom(static_cast<size_t>(udp_sock_idx_));
  if (chosen != nullptr) {
    ORVU_LOG(LogTopic::kGeneral, kLogCtx, "Get udp socket cidr={} bind_ip={}", chosen->sock->cidr_,
             chosen->sock->peer_name_);
  }
  return chosen;
}

void AbstractUDPServer::UdpSockIdxInc(const std::string& cidr) {
  std::lock_guard<std::mutex> lock(sock_mutex_);
  // A failed send on a known CIDR moves only that CIDR's turn, so two sockets alternate 0, 1, 0.
  // An empty name, or multi-channel being off, advances the global index and all CIDR turns
  // together.
  if (enable_mc_ && !cidr.empty()) {
    auto it = cidr_socks_.find(cidr);
    if (it != cidr_socks_.end()) {
      it->second.first = (it->second.first + 1) % it->second.second;
      ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Try next udp socket cidr={} id={}", cidr, it->second.first);
    }
    return;
  }
  int32_t total = static_cast<int32_t>(udp_socks_.size());
  udp_sock_idx_ = (udp_sock_idx_ + 1) % total;
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Try next udp socket id={} total={}", udp_sock_idx_, total);
  for (auto& [name, entry] : cidr_socks_) {
    entry.first = (entry.first + 1) % entry.second;
    ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Try next udp socket cidr={} id={} total={}", name, entry.first,
             entry.second);
  }
}

void AbstractUDPServer::SendBufToNode(DatagramNode& node, const char* buf, size_t len) {
  std::list<NicAddress> nics = node.nic_list();
  uint16_t port = node.port_udp();
  bool sentOnce = false;
  size_t index = 0;
  // Sends to each standard address that passes the filter and does not stop at the first success,
  // so a node with two such addresses can receive the datagram twice. Socket errors stay inside
  // this method.
  for (auto it = nics.begin(); it != nics.end(); ++it, ++index) {
    const NicAddress& nic = *it;
    if (nic.type != NICADDRTYPE_STANDARD) continue;
    if (net_filter_ != nullptr && net_filter_->NumNets() > 0 && !net_filter_->IsContained(nic.ip)) {
      ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Couldn't sendmsg to {} cause net filter", nic.ip.ToStr());
      continue;
    }
    ORVU_LOG(LogTopic::kGeneral, kLogCtx, "Send buf to peer_ip={} port={}", nic.ip.ToStr(), port);
    try {
      // Taken anew for each address, so other senders can get in between, and held from the choice
      // of the socket until Sendto returns.
      std::lock_guard<std::mutex> sendLock(send_mutex_);
      IpAddr ip = nic.ip;
      std::string cidr = app_->QueryCidrByIp(ip);
      UdpSocket* sock = GetUdpSock(cidr);
      try {
        if (sock == nullptr) throw SocketException("No usable udp socket");
        if (sock->sock->Sendto(buf, len, 0, nic.ip, port, local_scope_id_) >= 0) sentOnce = true;
      } catch (SocketException&) {
        // The next send should try another socket, so the turn moves before the error goes on to
        // the outer handler.
        UdpSockIdxInc(cidr);
        throw;
      }
    } catch (SocketException& e) {
      if (index + 1 == nics.size() && !sentOnce) {
        ORVU_LOG(LogTopic::kGeneral, kLogWarn,
                 "Failed to send udpmsg by all routes. node_id={}, node_name={}, node_type={}, error={}", node.num_id(),
                 node.node_name(), NodeTypeToStr(node.node_type()), e.what());
      }
    }
  }
}

void AbstractUDPServer::SendBufToAddr(const IpAddr& ip, uint16_t port, const char* buf, size_t len) {
  std::lock_guard<std::mutex> sendLock(send_mutex_);
  IpAddr addr = ip;
  std::string cidr = app_->QueryCidrByIp(addr);
  UdpSocket* sock = GetUdpSock(cidr);
  try {
    if (sock == nullptr) throw SocketException("No usable udp socket");
    sock->sock->Sendto(buf, len, 0, ip, port, local_scope_id_);
  } catch (SocketException&) {
    // Moves the turn as SendBufToNode does, but passes the error on, so the caller must handle
    // SocketException.
    UdpSockIdxInc(cidr);
    throw;
  }
}

void AbstractUDPServer::SendMsgToNode(DatagramNode& node, NetMessage* msg) {
  // Feature numbers depend on the node type: 2 covers the NIC sync flag for servers but the
  // version info for clients. The flags have to be settled before CreateMsgBuf, since the buffer
  // is sent as serialized.
  switch (node.node_type()) {
    case NodeType::kMds:
    case NodeType::kOss:
    case NodeType::kMgr:
      if (!node.HasFeature(1)) msg->RemoveIpv6Flag();
      if (!node.HasFeature(2)) msg->RemoveSyncNicFlag();
      if (!node.HasFeature(4)) msg->RemoveVersionInfo();
      break;
    case NodeType::kClient:
      if (!node.HasFeature(1)) msg->RemoveIpv6Flag();
      if (!node.HasFeature(2)) msg->RemoveVersionInfo();
      msg->RemoveSyncNicFlag();
      break;
    default:
      ORVU_LOG(LogTopic::kGeneral, kLogWarn,
               "Failed to send msg because of unknown node type. msg_type={}, node_type={}",
               OpCodes::ToStr(msg->msg_type()), NodeTypeToStr(node.node_type()));
      msg->RemoveIpv6Flag();
      msg->RemoveSyncNicFlag();
      msg->RemoveVersionInfo();
      break;
  }
  node.PreProcessMsg(msg);
  std::vector<char> buf = CreateMsgBuf(*msg);
  SendBufToNode(node, buf.data(), buf.size());
}

void AbstractUDPServer::SendToNodes(const Nodes& nodes, NetMessage* msg, int numRetries, int intervalMs) {
  // Sends without waiting for answers: numRetries 2 gives three passes with two pauses, 0 gives
  // one pass, and -1 sends nothing.
  int passes = numRetries + 1;
  int interval = intervalMs == 0 ? kDefaultIntervalMs : intervalMs;
  if (nodes.empty() || passes <= 0) return;
  for (;;) {
    if (IsTerminating()) return;
    for (const auto& node : nodes) {
      if (node->SupportsMsg(msg)) SendMsgToNode(*node, msg);
    }
    // Each pass goes out from the next socket, so a path that silently loses datagrams is not used
    // for all passes.
    UdpSockIdxInc("");
    if (--passes <= 0) return;
    WaitForTerminate(std::chrono::milliseconds(interval));
  }
}

std::string AbstractUDPServer::AckIdPrefix(uint32_t seconds, uint32_t counter) {
  // Uppercase hex without leading zeros: seconds 101 and counter 26 give 65-1A, followed by the
  // tag. The caller appends the node's number to make the id of one node.
  return Hex(seconds) + "-" + Hex(counter) + kAckIdTag;
}

bool AbstractUDPServer::SendToNodeWithAck(const std::shared_ptr<DatagramNode>& node, AcknowledgeableMsg* msg,
                                          bool logFailures, int ackWaitMs, int numTries) {
  return SendToNodesWithAck(Nodes{node}, msg, logFailures, ackWaitMs, numTries);
}

bool AbstractUDPServer::SendToNodesWithAck(const Nodes& nodes, AcknowledgeableMsg* msg, bool logFailures,
                                           int ackWaitMs, int numTries) {
  uint32_t counter = IncAckCounter();
  struct timespec now {};
  Time::ReadClock(CLOCK_REALTIME, &now);
  std::string prefix = AckIdPrefix(static_cast<uint32_t>(now.tv_sec), counter);

  WaitAckMap waiting;
  WaitAckMap received;
  WaitAckNotification notification;
  for (const auto& node : nodes) {
    std::string id = prefix + std::to_string(node->num_id());
    // WaitAck holds a plain pointer; the shared pointers in nodes keep the node alive for the
    // whole call.
    waiting.emplace(id, WaitAck{id, node.get()});
  }
  // Registered before the first send, so that an acknowledgement arriving at once already finds
  // its entry.
  ack_store_->RegWaitAcks(&waiting, &received, &notification);

  const std::string typeName = OpCodes::ToStr(msg->msg_type());
  bool result = false;
  for (int triesLeft = numTries, tryNo = 0; triesLeft > 0; tryNo++) {
    if (IsTerminating()) break;
    WaitAckMap pending;
    {
      std::lock_guard<std::mutex> lock(notification.mutex);
      // Copied under the lock because the wait map is shared with the ack store. Sending then runs
      // without the lock, and a retry addresses only the nodes still waiting.
      pending = waiting;
    }
    for (const auto& [id, wait] : pending) {
      DatagramNode* node = wait.node;
      // The one message is reused for all nodes, so the id is set just before SendMsgToNode
      // serializes it. With numTries at 0 or below the loop is never entered and the result is
      // false.
      msg->SetAckId(id);
      ORVU_LOG(LogTopic::kWorkqueues, kLogDbg, "Send msg={} to node={}.{}.{} port={} ack={} ver={}", typeName,
               NodeTypeToStr(node->node_type()), node->node_name(), node->num_id(), node->port_udp(), id,
               node->version());
      SendMsgToNode(*node, msg);
    }
    if (ack_store_->WaitForAckCompletion(&waiting, &notification, ackWaitMs)) {
      if (tryNo > 0) ORVU_LOG(LogTopic::kWorkqueues, kLogInfo, "Send msg and retry succeed. msg_type={}", typeName);
      result = true;
      break;
    }
    UdpSockIdxInc("");
    triesLeft--;
    ORVU_LOG(LogTopic::kWorkqueues, kLogInfo, "Send msg, msg_type={} wait_acks_timeo={}ms and {}", typeName, ackWaitMs,
             triesLeft > 0 ? "retry" : "exit");
    if (triesLeft == 0 && logFailures) {
      std::lock_guard<std::mutex> lock(notification.mutex);
      int logged = 0;
      for (const auto& [id, wait] : waiting) {
        // Names at most three of the missing nodes, which keeps the log short when a large group
        // does not answer.
        if (logged++ == 3) break;
        ORVU_LOG(LogTopic::kWorkqueues, kLogInfo, "Failed to get ack msg_type={} node_type={} node_name={} node_id={} port={}",
                 typeName, NodeTypeToStr(wait.node->node_type()), wait.node->node_name(), wait.node->num_id(),
                 wait.node->port_udp());
      }
    }
  }
  // The store was given pointers to maps and a notification that live on this stack, so they must
  // be withdrawn before returning, whether the loop ended by success, by termination or by running
  // out of tries.
  ack_store_->UnregWaitAcks(&waiting);
  return result;
}
