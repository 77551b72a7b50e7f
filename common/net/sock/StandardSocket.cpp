/*
 * Implements the stream and datagram transport over kernel sockets, from creating and connecting
 * to sending and receiving. Two buffers sit between callers and the descriptor: held output, which
 * goes out ahead of later data and before a receive or wait, and read-ahead, which Recv, RecvT and
 * RecvWithin hand out before asking the kernel. These three settle a kernel receive in RecvResult,
 * which counts bytes or throws. RecvT waits in poll; RecvWithin waits in recv under the socket's
 * receive time-out and falls back to RecvT. Nothing here locks, so one thread at a time may use a
 * socket.
 */
#include "common/net/sock/StandardSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/net/sock/NetApp.h"
#include "common/net/sock/NetworkCard.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/SocketTk.h"
#include "common/toolkit/Time.h"

namespace {

std::string ErrText(int err) { return std::strerror(err); }

// The address and port of an IPv4 or IPv6 socket address (IPv6 when len is that of sockaddr_in6).
IpAddr AddrOf(const struct sockaddr* sa, socklen_t len, uint16_t* port) {
  // The length alone picks the format, not the family field, so callers must pass the exact
  // structure size: the length of a sockaddr_storage would be read as IPv4.
  if (len == sizeof(struct sockaddr_in6)) {
    const auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(sa);
    *port = ntohs(in6->sin6_port);
    return IpAddr(in6->sin6_addr);
  }
  const auto* in = reinterpret_cast<const struct sockaddr_in*>(sa);
  *port = ntohs(in->sin_port);
  return IpAddr(in->sin_addr);
}

// Whole milliseconds since start, which must come from the same monotonic clock. The nanosecond
// difference may be negative and then corrects the seconds: from 10.9 s to 12.1 s gives 2 * 1000 -
// 800 = 1200.
int64_t ElapsedMs(const struct timespec& start) {
  struct timespec end {};
  Time::ReadClock(CLOCK_MONOTONIC, &end);
  return (int64_t(end.tv_sec) - start.tv_sec) * 1000 + (int64_t(end.tv_nsec) - start.tv_nsec) / 1000000;
}

}  // namespace

// Opens a new descriptor. The flag bits are masked off the type first, so SOCK_DGRAM |
// SOCK_NONBLOCK still counts as a datagram socket, for which an empty receive is no disconnect. On
// a thread with a NetApp the connect time-out comes from it; otherwise the member keeps its
// initial value.
StandardSocket::StandardSocket(int domain, int type, int protocol, const std::list<NicAddress>& nics)
    : family_(static_cast<unsigned short>(domain)),
      is_dgram_((type & ~(SOCK_NONBLOCK | SOCK_CLOEXEC)) == SOCK_DGRAM) {
  nic_list_ = nics;
  fd_ = socket(domain, type, protocol);
  if (fd_ == -1) throw SocketException("Failed socket() err=" + ErrText(errno));
  if (NetApp* app = NetApp::OfCurrentThread()) conn_timeout_ms_ = app->timeout_sock_conn_ms();
}

StandardSocket::StandardSocket(int fd, unsigned short family, IpAddr peer, std::string peerName,
                               const std::list<NicAddress>& nics)
    : fd_(fd), family_(family) {
  peer_ip_ = peer;
  peer_name_ = std::move(peerName);
  nic_list_ = nics;
}

StandardSocket::~StandardSocket() {
  if (fd_ != -1) close(fd_);
}

IpAddr StandardSocket::NoIpPeer() {
  struct in_addr all {};
  all.s_addr = INADDR_BROADCAST;
  return IpAddr(all);
}

void StandardSocket::CreateSocketPair(int family, int type, int protocol, const std::list<NicAddress>& nics,
                                      StandardSocket** first, StandardSocket** second) {
  IpAddr loopback;
  if (family == AF_INET6) {
    loopback = IpAddr(in6addr_loopback);
  } else {
    struct in_addr lo {};
    lo.s_addr = htonl(INADDR_LOOPBACK);
    loopback = IpAddr(lo);
  }
  int fds[2];
  if (socketpair(family, type, protocol, fds) != 0) {
    throw SocketConnectException("Unable to create local SocketPair. SysErr: " + ErrText(errno));
  }
  *first = nullptr;
  *second = nullptr;
  // Each descriptor has one owner throughout this block: its socket once that is built, this
  // function before. So when the second construction fails, deleting the first socket closes
  // fds[0] and only fds[1] is closed by hand.
  try {
    *first = new StandardSocket(fds[0], family, loopback, "Localhost:PeerFD#" + std::to_string(fds[0]), nics);
    *second = new StandardSocket(fds[1], family, loopback, "Localhost:PeerFD#" + std::to_string(fds[1]), nics);
  } catch (SocketException&) {
    if (*first) {
      delete *first;
      *first = nullptr;
    } else {
      close(fds[0]);
    }
    close(fds[1]);
    throw;
  }
}

void StandardSocket::Connect(const char* host, uint16_t port) { Socket::Connect(host, port, family_, SOCK_STREAM); }

// Connects with a time limit by making the descriptor non-blocking, starting the connect and
// polling for writability. The flags read beforehand are put back on success, so later sends and
// receives block or not as they did before.
void StandardSocket::Connect(const struct sockaddr* addr, socklen_t len) {
  uint16_t port = 0;
  peer_ip_ = AddrOf(addr, len, &port);
  if (peer_name_.empty()) peer_name_ = SocketTk::EndpointAddrToStr(&peer_ip_, port);

  int flags = fcntl(fd_, F_GETFL, 0);
  fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  if (connect(fd_, addr, len) == 0) {
    fcntl(fd_, F_SETFL, flags);
    return;
  }
  if (errno != EINPROGRESS) {
    throw SocketConnectException(fmt::format("Cant connect to peer={} err='{}'", peer_name_, ErrText(errno)));
  }
  struct pollfd pfd {};
  pfd.fd = fd_;
  pfd.events = POLLOUT;
  int ret = poll(&pfd, 1, conn_timeout_ms_);
  if (ret == 0) {
    throw SocketConnectException("Timeout(timeo=" + std::to_string(conn_timeout_ms_) +
                                 "ms) connecting to: " + peer_name_);
  }
  if (ret < 0) throw SocketConnectException("Error connecting to: " + peer_name_ + ". SysErr: " + ErrText(errno));
  // Waking up does not by itself mean success: a refused connect also ends the poll, with POLLERR
  // or POLLHUP set.
  if (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) {
    throw SocketConnectException(fmt::format("Cant connect to {}", peer_name_));
  }
  fcntl(fd_, F_SETFL, flags);
}

void StandardSocket::BindToAddr(uint16_t port) {
  int ret;
  if (family_ == AF_INET6) {
    struct sockaddr_in6 sa {};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_any;
    sa.sin6_port = htons(port);
    ret = bind(fd_, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa));
  } else {
    struct sockaddr_in sa {};
    sa.sin_family = family_;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    sa.sin_port = htons(port);
    ret = bind(fd_, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa));
  }
  if (ret != 0) {
    throw SocketException("Unable to bind to port: " + std::to_string(port) + ". SysErr: " + ErrText(errno));
  }
  peer_name_ = "Listen(Port: " + std::to_string(port) + ")";
}

namespace {

// The socket address of addr:port carrying the socket's own family; scope -1 means none.
socklen_t BuildBindAddr(unsigned short family, const IpAddr& addr, uint16_t port, int64_t scope,
                        struct sockaddr_storage* out) {
  std::memset(out, 0, sizeof(*out));
  if (addr.IsIpv6()) {
    auto* sa = reinterpret_cast<struct sockaddr_in6*>(out);
    sa->sin6_family = family;
    sa->sin6_port = htons(port);
    std::memcpy(&sa->sin6_addr, addr.addr, sizeof(sa->sin6_addr));
    if (scope >= 0) sa->sin6_scope_id = static_cast<uint32_t>(scope);
    return sizeof(struct sockaddr_in6);
  }
  auto* sa = reinterpret_cast<struct sockaddr_in*>(out);
  sa->sin_family = family;
  sa->sin_port = htons(port);
  std::memcpy(&sa->sin_addr, addr.addr, sizeof(sa->sin_addr));
  return sizeof(struct sockaddr_in);
}

}  // namespace

void StandardSocket::Bind(IpAddr& addr, uint16_t port) {
  // A link-local address names an interface only together with its scope.
  const int64_t scope = addr.IsIpv6() && addr.IsLinkLocal() ? addr.scope_id : -1;
  struct sockaddr_storage ss;
  socklen_t len = BuildBindAddr(family_, addr, port, scope, &ss);
  if (bind(fd_, reinterpret_cast<struct sockaddr*>(&ss), len) != 0) {
    throw SocketException("Unable to bind to " + SocketTk::EndpointAddrToStr(&addr, port) +
                          ". SysErr: " + ErrText(errno));
  }
  peer_name_ = "Listen" + SocketTk::EndpointAddrToStr(&addr, port);
}

// Tries the ports from basePort to basePort + portShift, both included, and keeps the first that
// binds: 8000 with a shift of 2 tries 8000, 8001 and 8002. An error on one port only moves on to
// the next, and the final exception carries the error of the last try.
void StandardSocket::Bind(IpAddr& addr, uint16_t basePort, uint16_t portShift) {
  int lastErr = 0;
  // The counter is wider than portShift; a 16-bit one would wrap at a shift of 65535 and never end
  // the loop.
  for (uint32_t i = 0; i <= portShift; i++) {
    uint16_t port = static_cast<uint16_t>(basePort + i);
    int64_t scope = -1;
    if (addr.IsIpv6() && addr.IsLinkLocal()) {
      scope = addr.scope_id;
      if (scope == -1) {
        ORVU_LOG(LogTopic::kGeneral, kLogWarn, "should set scope id cause a ipv6 local link addr");
      }
    }
    struct sockaddr_storage ss;
    socklen_t len = BuildBindAddr(family_, addr, port, scope, &ss);
    if (bind(fd_, reinterpret_cast<struct sockaddr*>(&ss), len) == 0) {
      peer_name_ = "Listen" + SocketTk::EndpointAddrToStr(&addr, port);
      return;
    }
    lastErr = errno;
  }
  ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to bind to addr. base_port={} port_shift={}", basePort, portShift);
  throw SocketException("Unable to bind to ip: " + addr.ToStr() + " port: " + std::to_string(basePort) + "~" +
                        std::to_string(static_cast<uint16_t>(basePort + portShift)) + ". SysErr: " +
                        ErrText(lastErr));
}

void StandardSocket::Listen() {
  if (listen(fd_, 1024) != 0) throw SocketException("listen: " + ErrText(errno));
}

StandardSocket* StandardSocket::Accept(struct sockaddr* addr, socklen_t* addrLen) {
  int err = 0;
  StandardSocket* sock = TryAccept(addr, addrLen, &err);
  if (sock == nullptr) throw SocketException("Failed accept() err=" + ErrText(err));
  return sock;
}

// Returns null when accept itself fails and writes the error number to err only then, so the
// caller can act on the number. The new socket takes the listener's family and card list and
// belongs to the caller.
StandardSocket* StandardSocket::TryAccept(struct sockaddr* addr, socklen_t* addrLen, int* err) {
  struct sockaddr_storage local {};
  socklen_t localLen = sizeof(local);
  // The peer's address is needed for the new socket's name even when the caller does not ask for
  // it.
  if (addr == nullptr || addrLen == nullptr) {
    addr = reinterpret_cast<struct sockaddr*>(&local);
    addrLen = &localLen;
  }
  int fd = accept(fd_, addr, addrLen);
  if (fd == -1) {
    *err = errno;
    return nullptr;
  }
  uint16_t port = 0;
  IpAddr peer = AddrOf(addr, *addrLen, &port);
  try {
    return new StandardSocket(fd, family_, peer, SocketTk::EndpointAddrToStr(&peer, port), nic_list_);
  } catch (SocketException&) {
    close(fd);
    throw;
  }
}

void StandardSocket::Shutdown() {
  if (shutdown(fd_, SHUT_WR) != 0) throw SocketException("Error during socket shutdown(): " + ErrText(errno));
}

// Returns normally only when RecvT throws SocketDisconnectException, which stands for the peer's
// close and for a hard receive error alike. Running out of time leaves as RecvT's
// SocketTimeoutException, and reaching the byte limit as the one thrown at the end.
void StandardSocket::ShutdownAndRecvDisconnect(int ms) {
  Shutdown();
  struct timespec start {};
  Time::ReadClock(CLOCK_MONOTONIC, &start);
  char buf[1024];
  size_t drained = 0;
  try {
    while (drained < kMaxDrainBytes) {
      // The limit covers the whole drain, so each receive gets what is left of it: with ms 500 and
      // 180 gone, the next waits at most 320. The clamp at 0 matters, as a negative time-out would
      // make RecvT wait without end.
      const int left = static_cast<int>(std::max<int64_t>(0, int64_t{ms} - ElapsedMs(start)));
      drained += static_cast<size_t>(RecvT(buf, std::min(sizeof(buf), kMaxDrainBytes - drained), 0, left));
    }
  } catch (SocketDisconnectException&) {
    return;  // the peer has closed, which is what was waited for
  }
  throw SocketTimeoutException(
      fmt::format("Peer still sending after {} bytes at close: {}", drained, peer_name_));
}

ssize_t StandardSocket::read(char*, char*, size_t, uint32_t, uint64_t, uint32_t) {
  throw SocketException("tcp doesn't support gds");
}

ssize_t StandardSocket::write(char*, char*, size_t, uint32_t, uint64_t, uint32_t) {
  throw SocketException("tcp doesn't support gds");
}

ssize_t StandardSocket::readv(char*, uint32_t, const uint64_t*, const uint64_t*, uint32_t, const uint64_t*,
                              uint64_t) {
  throw SocketException("tcp doesn't support gds");
}

ssize_t StandardSocket::writev(char*, uint32_t, const uint64_t*, const uint64_t*, uint32_t, const uint64_t*,
                               uint64_t) {
  throw SocketException("tcp doesn't support gds");
}

ssize_t StandardSocket::ZcopyRecvT(struct iovec**, size_t, int, int) {
  ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Reached here is unexpected as TCP does not support zero copy");
  throw SocketException("TCP does not support zero copy recv");
}

void StandardSocket::GetParityBufferInfo(char** buf, uint32_t* size) {
  ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Reached here is unexpected, tcp does not supported zero copy");
  *buf = nullptr;
  *size = 0;
}

// Sends everything or throws, looping over partial sends. Held bytes go first in the same call,
// but the result counts only the caller's: 20 held and 100 given put 120 bytes on the wire and
// return 100.
ssize_t StandardSocket::Send(const void* buf, size_t len, int flags) {
  struct timespec start {};
  Time::ReadClock(CLOCK_MONOTONIC, &start);
  const size_t asked = len;
  // Held bytes and these in one call: copied behind the held ones.
  std::vector<char> joined;
  if (!held_out_.empty()) {
    // The swap empties held_out_ before anything is sent, so a failed send does not leave the
    // bytes to go out a second time.
    joined.swap(held_out_);
    joined.insert(joined.end(), static_cast<const char*>(buf), static_cast<const char*>(buf) + len);
    buf = joined.data();
    len = joined.size();
  }
  size_t sent = 0;
  while (sent < len) {
    // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error, thrown below, instead of a
    // SIGPIPE that would by default end the process.
    ssize_t n = send(fd_, static_cast<const char*>(buf) + sent, len - sent, flags | MSG_NOSIGNAL);
    if (n == -1) throw SocketException("send(2) got errno=" + ErrText(errno));
    AddSentBytes(n);
    sent += n;
  }
  int64_t usedMs = ElapsedMs(start);
  if (usedMs > 1000) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Send used={}ms to={} sent={}", usedMs, peer_ip_.ToStr(), len);
  }
  return static_cast<ssize_t>(asked);
}

void StandardSocket::HoldOutput(const char* bytes, size_t len) { held_out_.insert(held_out_.end(), bytes, bytes + len); }

void StandardSocket::FlushHeldOutput() {
  if (held_out_.empty()) return;
  std::vector<char> out;
  // Moved out first, because Send would otherwise find the same bytes in held_out_ and send them
  // twice.
  out.swap(held_out_);
  Send(out.data(), out.size(), 0);
}

ssize_t StandardSocket::Sendto(const void* buf, size_t len, int flags, const struct sockaddr* to, socklen_t toLen) {
  // An empty send does nothing at all: no datagram goes out and held output stays held.
  if (len == 0) return 0;
  FlushHeldOutput();
  size_t sent = 0;
  while (sent < len) {
    ssize_t n = sendto(fd_, static_cast<const char*>(buf) + sent, len - sent, flags | MSG_NOSIGNAL, to, toLen);
    if (n == -1) {
      std::string err = ErrText(errno);
      if (to != nullptr) {
        uint16_t port = 0;
        IpAddr peer = AddrOf(to, to->sa_family == AF_INET6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in),
                             &port);
        err += ", peer_ip=" + SocketTk::EndpointAddrToStr(&peer, port) + ", peer=" + peer_name_;
      }
      ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Failed to send msg err={}", err);
      throw SocketException("sendto(2) got err=" + err);
    }
    AddSentBytes(n);
    sent += n;
  }
  return static_cast<ssize_t>(len);
}

// An IPv4 address, or an IPv6 one that is not link-local, is sent to once. A link-local one needs
// an interface: a positive scopeId names it, otherwise the scopes of the local cards are tried in
// turn until a send succeeds.
ssize_t StandardSocket::Sendto(const void* buf, size_t len, int flags, IpAddr addr, uint16_t port, int scopeId) {
  if (!addr.IsIpv6()) {
    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    std::memcpy(&sa.sin_addr, addr.addr, sizeof(sa.sin_addr));
    return Sendto(buf, len, flags, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa));
  }
  struct sockaddr_in6 sa {};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(port);
  std::memcpy(&sa.sin6_addr, addr.addr, sizeof(sa.sin6_addr));
  if (!addr.IsLinkLocal()) return Sendto(buf, len, flags, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa));

  if (scopeId > 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogDbg, "send msg by scopeid {}", scopeId);
    sa.sin6_scope_id = static_cast<uint32_t>(scopeId);
    try {
      return Sendto(buf, len, flags, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa));
    } catch (SocketException& e) {
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to send with all routes. peer_ip={}, err={}", addr.ToStr(),
               e.what());
      throw;
    }
  }

  std::list<uint32_t> scopes = NetworkCard::scope_id_list(nic_list_);
  for (auto it = scopes.begin(); it != scopes.end(); ++it) {
    sa.sin6_scope_id = *it;
    bool last = std::next(it) == scopes.end();
    try {
      ssize_t n = Sendto(buf, len, flags, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa));
      if (n >= 0) return n;
    } catch (SocketException& e) {
      // A failure on an earlier scope is only logged, since the peer may sit behind another
      // interface; the last scope's failure reaches the caller.
      if (last) {
        ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to send with all routes. peer_ip={}, err={}", addr.ToStr(),
                 e.what());
        throw;
      }
    }
    ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Failed to send msg to peer={} scope={}", addr.ToStr(), *it);
  }
  // Reached when the cards give no scope to try: nothing was sent, and the caller gets -1 rather
  // than an exception.
  return -1;
}

ssize_t StandardSocket::Broadcast(const void* buf, size_t len, int flags, struct in_addr* addr, uint16_t port) {
  struct sockaddr_in sa {};
  sa.sin_family = family_;
  sa.sin_port = htons(port);
  sa.sin_addr = *addr;
  return Sendto(buf, len, flags, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa));
}

// Places bytes in front of those still unread, so the next receive gives them first. Used-up bytes
// are dropped before that: with "abcdef" kept and 2 taken, adding "xy" leaves "xycdef" at position
// 0.
void StandardSocket::KeepReadAhead(const char* bytes, size_t len) {
  if (len == 0) return;
  read_ahead_.erase(read_ahead_.begin(), read_ahead_.begin() + static_cast<std::ptrdiff_t>(read_ahead_pos_));
  read_ahead_pos_ = 0;
  read_ahead_.insert(read_ahead_.begin(), bytes, bytes + len);
}

// Gives up to len bytes of the read-ahead, or 0 when there are none. A peek copies without moving
// the position or counting, so the same bytes come again and enter the statistics once, when they
// are really taken.
size_t StandardSocket::TakeReadAhead(void* buf, size_t len, int flags) {
  const size_t n = std::min(len, read_ahead());
  if (n == 0) return 0;
  std::memcpy(buf, read_ahead_.data() + read_ahead_pos_, n);
  if ((flags & MSG_PEEK) != 0) return n;
  read_ahead_pos_ += n;
  if (read_ahead_pos_ == read_ahead_.size()) {
    // Swapping with an empty vector gives the memory back, which clear() would keep for as long as
    // the socket lives.
    std::vector<char>().swap(read_ahead_);
    read_ahead_pos_ = 0;
  }
  AddReceivedBytes(n);
  return n;
}

ssize_t StandardSocket::Recv(void* buf, size_t len, int flags) {
  FlushHeldOutput();
  if (const size_t kept = TakeReadAhead(buf, len, flags); kept != 0) return static_cast<ssize_t>(kept);
  ssize_t n = recv(fd_, buf, len, flags);
  return RecvResult(n, n < 0 ? errno : 0);
}

// Settles what a receive's outcome means: bytes are counted and returned, an error throws, and 0
// is an empty packet on a datagram socket but the peer's close on a stream. The error comes in as
// a value because the getsockopt below may change errno.
ssize_t StandardSocket::RecvResult(ssize_t n, int err) {
  if (n > 0) {
    AddReceivedBytes(n);
    return n;
  }
  if (n < 0) {
    struct timeval tv {};
    socklen_t tvLen = sizeof(tv);
    getsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, &tvLen);
    throw SocketDisconnectException(
        fmt::format("Recv() hard disconnect peer={} timeo={} err=({})", peer_name_, tv.tv_sec, ErrText(err)));
  }
  if (is_dgram_) {
    ORVU_LOG(LogTopic::kCommunication, kLogInfo, "Received empty udp packet peer={}", peer_name_);
    return 0;
  }
  throw SocketDisconnectException("Soft disconnect peer=" + peer_name_);
}

ssize_t StandardSocket::RecvT(void* buf, size_t len, int flags, int timeoutMs) {
  FlushHeldOutput();
  // What has arrived already is taken without a wait: the wait's own call is paid only when
  // nothing is there, which for a request's payload or a reply's body is rare.
  if (const size_t kept = TakeReadAhead(buf, len, flags); kept != 0) return static_cast<ssize_t>(kept);
  ssize_t first;
  do {
    first = recv(fd_, buf, len, flags | MSG_DONTWAIT);
  } while (first < 0 && errno == EINTR);
  // Zero is an outcome too, an end of stream or an empty datagram, and must not lead into the
  // wait.
  if (first >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return RecvResult(first, first < 0 ? errno : 0);
  if (timeoutMs == 0) throw SocketTimeoutException("Recv timed out from " + peer_name_);
  const short ev = PollFd(POLLIN, timeoutMs, "Recv");
  if (ev == 0) throw SocketTimeoutException("Recv timed out from " + peer_name_);
  // Data is checked before hang-up, so bytes that a peer sent just before closing are still
  // delivered.
  if (ev & POLLIN) return Recv(buf, len, flags);
  if (ev & POLLHUP) throw SocketException("Recv hung up from " + peer_name_);
  if (ev & POLLERR) throw SocketException("Recv EPOLLERR from " + peer_name_);
  throw SocketException(fmt::format("Recv got '{}' from {}", ErrText(EBADF), peer_name_));
}

// Waits in recv itself under the socket's receive time-out, which saves the separate poll when
// data is slow to come. A negative time-out waits without end and 0 does not wait. RecvT takes
// over when the descriptor does not block or the time is up.
ssize_t StandardSocket::RecvWithin(void* buf, size_t len, int timeoutMs) {
  FlushHeldOutput();
  if (const size_t kept = TakeReadAhead(buf, len, 0); kept != 0) return static_cast<ssize_t>(kept);
  // Zero cannot go to SO_RCVTIMEO, where it means no limit.
  if (timeoutMs == 0) return RecvT(buf, len, 0, 0);
  struct timespec start {};
  if (timeoutMs > 0) Time::ReadClock(CLOCK_MONOTONIC, &start);
  int64_t left = timeoutMs;
  for (;;) {
    // After a signal only the rest is set: of 1000 ms with 300 gone, 700. The shorter value stays
    // on the socket until a later call sets its own.
    ApplyRecvTimeoMs(left);
    const ssize_t n = recv(fd_, buf, len, 0);
    if (n >= 0) return RecvResult(n, 0);
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      // Early means a descriptor that does not block: the wait's rest goes to poll instead.
      if (timeoutMs < 0) return RecvT(buf, len, 0, -1);
      left = timeoutMs - ElapsedMs(start);
      // The wait is over: what arrived at its very end is still taken (RecvT with no wait).
      return RecvT(buf, len, 0, left > 0 ? static_cast<int>(left) : 0);
    }
    if (err != EINTR) return RecvResult(n, err);
    // A signal ends a timed receive early (it is never restarted): the rest of the wait follows.
    // So does a stop and resume, which may come long past the wait with the data there by then:
    // taken without a wait, not reported as silence.
    if (timeoutMs > 0) {
      left = timeoutMs - ElapsedMs(start);
      if (left <= 0) return RecvT(buf, len, 0, 0);
    }
  }
}

// Sets the receive time-out only when it differs from the one last set, so repeated waits of the
// same length cost no extra system call. This works only while recv_timeo_ms_ mirrors the socket's
// setting, which is why SetRecvTimeo updates it as well.
void StandardSocket::ApplyRecvTimeoMs(int64_t ms) {
  if (ms == recv_timeo_ms_) return;
  struct timeval tv {};
  if (ms > 0) {
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  }
  if (setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0) {
    recv_timeo_ms_ = kRecvTimeoUnknown;
    throw SocketException("SetRecvTimeo: " + ErrText(errno));
  }
  recv_timeo_ms_ = ms > 0 ? ms : -1;
}

short StandardSocket::PollFd(short events, int timeoutMs, const std::string& prefix) {
  FlushHeldOutput();
  struct pollfd pfd {};
  pfd.fd = fd_;
  pfd.events = events;
  // Kept bytes are unknown to the kernel, so poll could wait although there is something to read.
  if ((events & POLLIN) != 0 && read_ahead() != 0) return POLLIN;
  for (;;) {
    const int n = poll(&pfd, 1, timeoutMs);
    if (n > 0) return pfd.revents;
    if (n == 0) return 0;
    if (errno != EINTR) {
      throw SocketException(fmt::format("{} got '{}' from {}", prefix, ErrText(errno), peer_name_));
    }
  }
}

ssize_t StandardSocket::Recvfrom(void* buf, size_t len, int flags, struct sockaddr* from, socklen_t* fromLen) {
  FlushHeldOutput();
  ssize_t n = recvfrom(fd_, buf, len, flags, from, fromLen);
  if (n > 0) {
    AddReceivedBytes(n);
    return n;
  }
  if (n < 0) {
    throw SocketDisconnectException("Recvfrom(): Hard disconnect from " + peer_name_ + ": " + ErrText(errno));
  }
  if (is_dgram_) {
    if (ORVU_LOG_ENABLED(LogTopic::kCommunication, kLogInfo)) {
      uint16_t port = 0;
      IpAddr sender;
      if (from != nullptr && fromLen != nullptr) sender = AddrOf(from, *fromLen, &port);
      ORVU_LOG(LogTopic::kCommunication, kLogInfo, "Received empty UDP datagram. from={}, ip={}, port={}",
               peer_name_, sender.ToStr(), port);
    }
    return 0;
  }
  throw SocketDisconnectException("Soft disconnect from " + peer_name_);
}

ssize_t StandardSocket::RecvfromT(void* buf, size_t len, int flags, struct sockaddr* from, socklen_t* fromLen,
                                  int timeoutMs) {
  const std::string prefix = "recvfromT(): epoll(): " + peer_name_;
  const short ev = PollFd(POLLIN, timeoutMs, prefix);
  if (ev == 0) throw SocketTimeoutException("Receive from " + peer_name_ + " timed out");
  if (ev & POLLIN) return Recvfrom(buf, len, flags, from, fromLen);
  if (ev & POLLHUP) throw SocketException(prefix + ": Hung up");
  if (ev & POLLERR) throw SocketException(prefix + ": Error condition");
  throw SocketException(prefix + ": " + ErrText(EBADF));
}

// True when there is something to receive, false when the time ran out. Unlike PollFd it does not
// resume after a signal but throws SocketInterruptedPollException, which leaves the decision to go
// on waiting to the caller.
bool StandardSocket::WaitForIncomingData(int timeoutMs) {
  FlushHeldOutput();
  if (read_ahead() != 0) return true;
  struct pollfd pfd {};
  pfd.fd = fd_;
  pfd.events = POLLIN;
  int n = poll(&pfd, 1, timeoutMs);
  const std::string prefix = "WaitForIncomingData(): poll(): " + peer_name_;
  if (n == 0) return false;
  if (n > 0) {
    // POLLIN comes first: at a peer's close it can be set along with POLLHUP, and the receive that
    // follows then reports the close itself.
    if (pfd.revents & POLLIN) return true;
    if (pfd.revents & POLLERR) throw SocketException(prefix + ": Error condition");
    if (pfd.revents & POLLHUP) throw SocketException(prefix + ": Hung up");
    if (pfd.revents & POLLNVAL) throw SocketException(prefix + ": Invalid request/fd");
    return false;
  }
  if (errno == EINTR) throw SocketInterruptedPollException(prefix + ": " + ErrText(errno));
  throw SocketException(prefix + ": " + ErrText(errno));
}

void StandardSocket::SetIntOpt(int level, int option, int value, const char* errPrefix) {
  if (setsockopt(fd_, level, option, &value, sizeof(value)) != 0) {
    throw SocketException(std::string(errPrefix) + ErrText(errno));
  }
}

void StandardSocket::SetSendTimeo(uint32_t seconds) {
  struct timeval tv {};
  tv.tv_sec = seconds;
  if (setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0) {
    throw SocketException("SetSendTimeo: " + ErrText(errno));
  }
}

// Shares SO_RCVTIMEO with ApplyRecvTimeoMs, so the remembered value must follow, in milliseconds:
// 5 s is stored as 5000, and 0, which means no limit, as -1.
void StandardSocket::SetRecvTimeo(uint32_t seconds) {
  struct timeval tv {};
  tv.tv_sec = seconds;
  if (setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0) {
    recv_timeo_ms_ = kRecvTimeoUnknown;
    throw SocketException("SetRecvTimeo: " + ErrText(errno));
  }
  recv_timeo_ms_ = seconds > 0 ? int64_t{seconds} * 1000 : -1;
}

void StandardSocket::SetSoKeepAlive(bool on) {
  SetIntOpt(SOL_SOCKET, SO_KEEPALIVE, on ? 1 : 0, "SetSoKeepAlive: ");
  // The options below belong to TCP, so a unix-domain socket stops after the general switch.
  if (family_ != AF_INET && family_ != AF_INET6) return;
  NetApp defaults;
  NetApp* app = NetApp::OfCurrentThread();
  if (app == nullptr) app = &defaults;
  SetIntOpt(IPPROTO_TCP, TCP_KEEPIDLE, app->tcp_keep_idle_secs(), "setSoKeepIdle: ");
  SetIntOpt(IPPROTO_TCP, TCP_KEEPINTVL, app->tcp_keep_interval_secs(), "setSoKeepIntvl: ");
  SetIntOpt(IPPROTO_TCP, TCP_KEEPCNT, app->tcp_keep_count(), "setSoKeepCnt: ");
  // In milliseconds, unlike the idle time and interval above: sent data may stay unacknowledged
  // for 6 s before the kernel gives up the connection.
  SetIntOpt(IPPROTO_TCP, TCP_USER_TIMEOUT, 6000, "setUserTimeout: ");
}

void StandardSocket::SetSoBroadcast(bool on) {
  if (family_ == AF_INET6) return;
  SetIntOpt(SOL_SOCKET, SO_BROADCAST, on ? 1 : 0, "SetSoBroadcast: ");
}

void StandardSocket::SetSoReuseAddr(bool on) { SetIntOpt(SOL_SOCKET, SO_REUSEADDR, on ? 1 : 0, "SetSoReuseAddr: "); }

int StandardSocket::GetSoRcvBuf() {
  int size = 0;
  socklen_t len = sizeof(size);
  if (getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, &len) != 0) {
    throw SocketException("GetSoRcvBuf: " + ErrText(errno));
  }
  return size;
}

// Never shrinks the buffer. Asking for 262144 passes 131072, which the kernel doubles to 262144.
// The result is not checked: the kernel may cap the size, and the socket works with a smaller
// buffer too.
void StandardSocket::SetSoRcvBuf(int bytes) {
  if (GetSoRcvBuf() >= bytes) return;
  // The kernel doubles the value it is given.
  int half = bytes / 2;
  setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &half, sizeof(half));
}

void StandardSocket::SetTcpNoDelay(bool on) { SetIntOpt(IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0, "SetTcpNoDelay: "); }

void StandardSocket::SetTcpCork(bool on) { SetIntOpt(IPPROTO_TCP, TCP_CORK, on ? 1 : 0, "SetTcpCork: "); }

// Looks up the interface that carries the given IPv4 address, because SO_BINDTODEVICE wants a name
// and not an address. The comparison is on text, so ipv4Text must be in the plain dotted form
// inet_ntop writes. When no listed interface matches, the call returns without binding.
void StandardSocket::SetSoBindToDevice(const char* ipv4Text) {
  char buf[512];
  struct ifconf ifc {};
  ifc.ifc_len = sizeof(buf);
  ifc.ifc_buf = buf;
  if (ioctl(fd_, SIOCGIFCONF, &ifc) != 0) throw SocketException("SetSoBindToDevice: " + ErrText(errno));
  // The kernel has overwritten ifc_len with the number of bytes it filled, from which the number
  // of entries follows.
  int count = ifc.ifc_len / static_cast<int>(sizeof(struct ifreq));
  for (int i = 0; i < count; i++) {
    struct ifreq* req = &ifc.ifc_req[i];
    const auto* in = reinterpret_cast<const struct sockaddr_in*>(&req->ifr_addr);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
    if (std::strcmp(text, ipv4Text) != 0) continue;
    // The interface name is the first member of ifreq, so a pointer to the whole structure serves
    // as the name the option expects.
    if (setsockopt(fd_, SOL_SOCKET, SO_BINDTODEVICE, req, sizeof(*req)) != 0) {
      throw SocketException("SetSoBindToDevice: " + ErrText(errno));
    }
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "bind_to_device={}", req->ifr_name);
  }
}
