/*
 * Runs one epoll set that holds the wake-up and the listening sockets. The constructor does the
 * whole set-up, so a port that can't be bound fails there and not in the thread. ListenLoop then
 * sends each ready event to the TCP or the RDMA handler, which accepts, fills in the socket's
 * network tag and local name, and gives it to HandOver. A failed accept costs that one connection,
 * while an exception that leaves ListenLoop ends the thread. ReleaseSocks is the shared clean-up
 * for a failed constructor, the end of Run and the destructor.
 */
#include "common/net/sock/ConnAcceptor.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "common/net/sock/NetApp.h"
#include "common/net/sock/NetworkCard.h"
#include "common/net/sock/RDMASocket.h"
#include "common/net/sock/SockHandoverPipe.h"
#include "common/net/sock/StandardSocket.h"
#include "common/net/sock/rdma/RDMASocketImpl.h"
#include "common/net/sock/rdma/RdmaSettings.h"
#include "common/threading/AbstractApp.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/NamedException.h"
#include "common/toolkit/SocketTk.h"
#include "common/toolkit/Time.h"

namespace {

std::string ErrText(int err) { return std::strerror(err); }

// The address form is chosen by the length the accept reported, not by the family field: the size
// of sockaddr_in6 selects IPv6, and any other length is read as IPv4. The port is returned in host
// byte order.
IpAddr AddrOf(const struct sockaddr_storage& ss, socklen_t len, uint16_t* port) {
  if (len == sizeof(struct sockaddr_in6)) {
    const auto& in6 = reinterpret_cast<const struct sockaddr_in6&>(ss);
    *port = ntohs(in6.sin6_port);
    return IpAddr(in6.sin6_addr);
  }
  const auto& in = reinterpret_cast<const struct sockaddr_in&>(ss);
  *port = ntohs(in.sin_port);
  return IpAddr(in.sin_addr);
}

int OpenSpareFd() { return open("/dev/null", O_RDONLY | O_CLOEXEC); }

// The lowest descriptor number a new connection may not have: connections may hold all but a
// reserve of the limit, which stays for the store, the logs and the server's own connections.
// A new descriptor is the lowest free number, so one at or above this leaves at most the reserve.
int ConnFdCeiling() {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return INT_MAX;
  const uint64_t cur = limit.rlim_cur;
  // With a limit of 1024 the reserve is max(64, 128) = 128 and the ceiling 896; with 256 it is
  // max(64, 32) = 64 and the ceiling 192. A limit of 64 or less gives a ceiling of 0, which turns
  // every TCP connection away.
  const uint64_t reserve =
      std::max<uint64_t>(ConnAcceptor::kFdReserveMin, cur / ConnAcceptor::kFdReserveShare);
  return cur > reserve ? static_cast<int>(std::min<uint64_t>(cur - reserve, INT_MAX)) : 0;
}

// A monotonic clock keeps the log interval right when the wall clock is set; the coarse variant's
// lower resolution doesn't matter over seconds.
int64_t NowMs() {
  struct timespec ts {};
  Time::ReadClock(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

ConnAcceptor::ConnAcceptor(NetApp* app, std::list<NicAddress>& nics, unsigned short port, RdmaListenerFactory rdma)
    : Thread("connac"), app_(app), rdma_factory_(std::move(rdma)) {
  if (!rdma_factory_) {
    // The lambda keeps a plain pointer to the verbs, so they must stay valid for as long as the
    // factory may be called.
    rdma::Verbs* verbs = &RdmaSettings::VerbsOf(dynamic_cast<RdmaSettings*>(app));
    rdma_factory_ = [verbs](const std::list<NicAddress>& local) { return RDMASocketImpl::CreateListener(local, verbs); };
  }
  NicListCapabilities caps;
  NetworkCard::SupportedCapabilities(&nics, &caps);
  epoll_fd_ = epoll_create(10);
  if (epoll_fd_ == -1) throw ModuleInitException("Failed epoll_create() err=" + ErrText(errno));
  try {
    wake_ = std::make_unique<EpollWake>(epoll_fd_);
  } catch (...) {
    // A constructor that throws never reaches its own destructor, so the raw descriptors and
    // sockets must be released by hand here and below.
    ReleaseSocks();
    throw;
  }
  if (!InitSocks(port, &caps)) {
    ReleaseSocks();
    throw ModuleInitException("Unable to initialize socket");
  }
  // A failure leaves -1, which is tolerated: CloseAtFdLimit checks for it and tries again to open
  // the spare.
  spare_fd_ = OpenSpareFd();
}

ConnAcceptor::~ConnAcceptor() { ReleaseSocks(); }

void ConnAcceptor::TerminateSelf() {
  // The flag must be set before the wake-up. The other way round, the thread could drain the
  // wake-up, still see no terminate request and sleep for up to another kWaitMs.
  Thread::TerminateSelf();
  wake_->Wake();
}

// On false, whatever was already made stays in the members, and the caller must run ReleaseSocks.
// Once the NIC list shows RDMA, a failure there fails the whole set-up; there is no falling back
// to TCP alone.
bool ConnAcceptor::InitSocks(unsigned short port, NicListCapabilities* caps) {
  tcp_listen_sock_ = nullptr;
  rdma_listen_sock_ = nullptr;
  std::list<NicAddress> localNics;
  if (auto list = app_->local_nic_list_ptr()) localNics = *list;

  if (caps->supports_rdma) {
    try {
      rdma_listen_sock_ = rdma_factory_(localNics).release();
      rdma_listen_sock_->Bind(port);
      rdma_listen_sock_->Listen();
      struct epoll_event ev {};
      ev.events = EPOLLIN;
      // Stored as Pollable* because ListenLoop casts the void pointer back to exactly that type; a
      // derived pointer could hold a different address.
      ev.data.ptr = static_cast<Pollable*>(rdma_listen_sock_);
      if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, rdma_listen_sock_->GetFD(), &ev) == -1) {
        ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to add RDMA listen sock to epoll set. sys_err={}",
                 ErrText(errno));
        return false;
      }
      ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Listening for RDMA connections. port={}", port);
    } catch (SocketException& e) {
      ORVU_LOG(LogTopic::kGeneral, kLogErr, "RDMA socket error. err={}", e.what());
      return false;
    }
  }

  try {
    tcp_listen_sock_ = new StandardSocket(AF_INET6, SOCK_STREAM, 0, localNics);
    // Must come before Bind, so that a restarted server can take the port while old connections
    // still linger in TIME_WAIT.
    tcp_listen_sock_->SetSoReuseAddr(true);
    // Accepted connections take the buffer size over from the listening socket.
    tcp_listen_sock_->SetSoRcvBuf(app_->tcp_buf_size());
    tcp_listen_sock_->Bind(port);
    tcp_listen_sock_->Listen();
    // A wake-up whose connection is gone by the accept must not block the thread.
    fcntl(tcp_listen_sock_->GetFD(), F_SETFL, fcntl(tcp_listen_sock_->GetFD(), F_GETFL, 0) | O_NONBLOCK);
    struct epoll_event ev {};
    ev.events = EPOLLIN;
    ev.data.ptr = static_cast<Pollable*>(tcp_listen_sock_);
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, tcp_listen_sock_->GetFD(), &ev) == -1) {
      ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to add TCP listen sock to epoll set. sys_err={}", ErrText(errno));
      return false;
    }
  } catch (SocketException& e) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "TCP socket error. err={}", e.what());
    return false;
  }
  ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Listening for TCP connections. port={}", port);
  return true;
}

// Can be called repeatedly, since each member is reset once released; the destructor normally runs
// it a second time after Run. It leaves wake_ alone, so TerminateSelf still works after the thread
// has cleaned up.
void ConnAcceptor::ReleaseSocks() {
  if (spare_fd_ != -1) {
    close(spare_fd_);
    spare_fd_ = -1;
  }
  if (epoll_fd_ != -1) {
    close(epoll_fd_);
    epoll_fd_ = -1;
  }
  delete tcp_listen_sock_;
  tcp_listen_sock_ = nullptr;
  delete rdma_listen_sock_;
  rdma_listen_sock_ = nullptr;
}

// Each option has its own try block, so one that fails is logged and neither stops the others nor
// costs the connection.
void ConnAcceptor::SetSocketOptions(StandardSocket* sock) {
  try {
    sock->SetTcpCork(false);
  } catch (SocketException& e) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Failed to disable TcpCork. fd={}, err={}", sock->GetFD(), e.what());
  }
  try {
    sock->SetTcpNoDelay(true);
  } catch (SocketException& e) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Failed to enable TcpNoDelay. fd={}, err={}", sock->GetFD(), e.what());
  }
  try {
    sock->SetSoKeepAlive(true);
  } catch (SocketException& e) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Failed to enable SoKeepAlive. fd={}, err={}", sock->GetFD(), e.what());
  }
}

void ConnAcceptor::HandOver(std::unique_ptr<Socket> sock) {
  StreamListenerEndpoint* listener = app_->GetStatefulMsgSvrByFD(sock->GetFD());
  if (listener == nullptr) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "No stream listener for new connection. Closing it. sock={}",
             sock->ToStr());
    return;
  }
  // A socket that could not be written into the pipe has no other owner: close it here.
  if (!listener->accepted_sock_pipe()->Send(SockHandoverPipe::kNewConnection, sock.get())) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to hand over new connection. Closing it. sock={} err={}",
             sock->ToStr(), ErrText(errno));
    return;
  }
  // The listener may already be using the socket, or have deleted it, once Send succeeds. From
  // there on this thread may only give up its pointer, not read through it.
  sock.release();
}

void ConnAcceptor::HandleNewStandardConnection(StandardSocket* listen) {
  try {
    struct sockaddr_storage peerSa {};
    // Passes in the room available and comes back as the real address length, which AddrOf relies
    // on.
    socklen_t peerLen = sizeof(struct sockaddr_in6);
    int err = 0;
    std::unique_ptr<StandardSocket> sock(
        listen->TryAccept(reinterpret_cast<struct sockaddr*>(&peerSa), &peerLen, &err));
    if (!sock) {
      if (err == EAGAIN || err == EWOULDBLOCK) return;
      // EMFILE is the limit of this process, ENFILE that of the whole system; both leave the
      // connection waiting in the queue.
      if (err == EMFILE || err == ENFILE) return CloseAtFdLimit(listen);
      throw SocketException("Failed accept() err=" + ErrText(err));
    }
    // The ceiling is worked out anew for each connection, so a changed limit counts at once. With
    // a limit of 1024, descriptor 895 is kept and 896 closed.
    if (sock->GetFD() >= ConnFdCeiling()) {
      sock.reset();
      ++fd_limit_closed_;
      return NoteFdLimitClosures();
    }

    struct sockaddr_storage localSa {};
    socklen_t localLen = sizeof(struct sockaddr_in6);
    // The listener is bound to the wildcard address, so only the accepted socket can tell which
    // local address the peer reached.
    getsockname(sock->GetFD(), reinterpret_cast<struct sockaddr*>(&localSa), &localLen);
    uint16_t peerPort = 0;
    uint16_t localPort = 0;
    IpAddr peer = AddrOf(peerSa, peerLen, &peerPort);
    IpAddr local = AddrOf(localSa, localLen, &localPort);

    // The tags must be complete before HandOver, because request processing picks its per-network
    // statistics by cidr_id_ and may start as soon as the pipe record is written.
    sock->cidr_ = app_->QueryCidrByIp(local);
    sock->cidr_id_ = app_->CidrToId(sock->cidr_);
    SetSocketOptions(sock.get());
    sock->local_ip_ = local;
    sock->local_name_ = SocketTk::EndpointAddrToStr(&local, localPort);
    ORVU_LOG(LogTopic::kGeneral, kLogCtx, "Accepted new connection from={} local={} sock={} cidr={} cidr_id={}",
             SocketTk::EndpointAddrToStr(&peer, peerPort), sock->local_name_, sock->GetFD(), sock->cidr_,
             sock->cidr_id_);
    HandOver(std::move(sock));
  } catch (SocketException& e) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Continue after accept error: {}", e.what());
  }
}

// At the descriptor limit itself (the reserve used up by others) the waiting connection stays in
// the kernel's queue and the listening socket stays readable, so the wait would return at once
// for ever. The spare descriptor makes room to take that connection and close it: its peer
// learns at once, and the thread waits again.
void ConnAcceptor::CloseAtFdLimit(StandardSocket* listen) {
  bool closed = false;
  if (spare_fd_ != -1) {
    close(spare_fd_);
    // Another thread can take the freed number first; the accept then fails, closed stays false
    // and the pause below applies.
    const int fd = accept4(listen->GetFD(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd != -1) {
      close(fd);
      closed = true;
      ++fd_limit_closed_;
    }
  }
  // Reopened only after the accepted connection is closed, as that is what frees a number for it.
  spare_fd_ = OpenSpareFd();
  NoteFdLimitClosures();
  // Nothing could be closed (the spare is gone too): wait a moment rather than spin.
  if (!closed) usleep(kFdLimitPauseMs * 1000);
}

// One line for the connections closed at the limit: the first at once, then at most one per
// kFdLimitLineMs (also from an idle wait's end, so the rest of a burst is told too).
void ConnAcceptor::NoteFdLimitClosures() {
  if (fd_limit_closed_ == 0) return;
  const int64_t now = NowMs();
  // -1 means no line has been written yet. If a first closure is logged at 0 ms and 40 more follow
  // by 100 ms, those 40 are only counted, until a closure or idle wait at 5000 ms or later reports
  // them together.
  if (fd_limit_line_ms_ != -1 && now - fd_limit_line_ms_ < kFdLimitLineMs) return;
  struct rlimit limit {};
  getrlimit(RLIMIT_NOFILE, &limit);
  ORVU_LOG(LogTopic::kGeneral, kLogWarn,
           "Closed {} new connections at the descriptor limit (RLIMIT_NOFILE={}; connections, one "
           "descriptor each, may hold all but max({}, 1/{} of it))",
           fd_limit_closed_, static_cast<uint64_t>(limit.rlim_cur), kFdReserveMin, kFdReserveShare);
  fd_limit_closed_ = 0;
  fd_limit_line_ms_ = now;
}

void ConnAcceptor::HandleNewRDMAConnection(RDMASocket* listen) {
  // One wake-up can stand for several events, so they are taken until none is left. The try block
  // sits inside the loop so that one failed accept doesn't leave the others waiting.
  while (listen->CheckDelayedEvents()) {
    try {
      struct sockaddr_storage peerSa {};
      socklen_t peerLen = sizeof(struct sockaddr_in);
      Socket* raw = listen->Accept(reinterpret_cast<struct sockaddr*>(&peerSa), &peerLen);
      if (raw == nullptr) {
        ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Ignoring an internal event on the listening RDMA socket");
        continue;
      }
      // Owned before the type check, so the throw below also deletes the socket.
      std::unique_ptr<Socket> sock(raw);
      auto* rdmaSock = dynamic_cast<RDMASocket*>(raw);
      if (rdmaSock == nullptr) throw SocketException("RDMA endpoint accepted a non-RDMA socket");

      struct sockaddr_in localSa = rdmaSock->GetLocalAddr();
      IpAddr local(localSa.sin_addr);
      uint16_t localPort = ntohs(localSa.sin_port);
      uint16_t peerPort = 0;
      IpAddr peer = AddrOf(peerSa, peerLen, &peerPort);

      sock->cidr_ = app_->QueryCidrByIp(local);
      sock->cidr_id_ = app_->CidrToId(sock->cidr_);
      sock->local_ip_ = local;
      sock->local_name_ = SocketTk::EndpointAddrToStr(&local, localPort);
      ORVU_LOG(LogTopic::kGeneral, kLogCtx,
               "Accepted new RDMA connection from={} local={} sock_fd={} cidr={} cidr_id={}",
               SocketTk::EndpointAddrToStr(&peer, peerPort), sock->local_name_, sock->GetFD(), sock->cidr_,
               sock->cidr_id_);
      HandOver(std::move(sock));
    } catch (SocketException& e) {
      ORVU_LOG(LogTopic::kGeneral, kLogErr, "Trying to continue after RDMA connection accept error. err={}",
               e.what());
    }
  }
}

int ConnAcceptor::WaitForEvents(struct epoll_event* events, int maxEvents, int timeoutMs) {
  return epoll_wait(epoll_fd_, events, maxEvents, timeoutMs);
}

void ConnAcceptor::ListenLoop() {
  struct epoll_event events[kMaxEvents];
  while (!IsTerminating()) {
    int n = WaitForEvents(events, kMaxEvents, kWaitMs);
    // A wait that timed out is the chance to report closures held back by the rate limit when no
    // further connection comes.
    if (n == 0) NoteFdLimitClosures();
    if (n < 0) {
      int err = errno;
      // A signal only interrupts the wait; going round again also re-checks the terminate flag.
      if (err == EINTR) continue;
      // A server that runs on without accepting is worse than one that stops.
      ORVU_LOG(LogTopic::kGeneral, kLogErr, "Unrecoverable epoll_wait error. sys_err={}", ErrText(err));
      throw SocketException("Unrecoverable epoll_wait error. sys_err=" + ErrText(err));
    }
    for (int i = 0; i < n; i++) {
      // Must be tested before the cast, since an EpollWake is not a Pollable. The loop goes on
      // with the rest of the batch, and the terminate flag is looked at afterwards.
      if (events[i].data.ptr == wake_->tag()) {
        wake_->Drain();
        continue;
      }
      auto* p = static_cast<Pollable*>(events[i].data.ptr);
      if (rdma_listen_sock_ != nullptr && p == static_cast<Pollable*>(rdma_listen_sock_)) {
        HandleNewRDMAConnection(rdma_listen_sock_);
      } else if (tcp_listen_sock_ != nullptr && p == static_cast<Pollable*>(tcp_listen_sock_)) {
        HandleNewStandardConnection(tcp_listen_sock_);
      } else {
        ORVU_LOG(LogTopic::kGeneral, kLogWarn,
                 "It's should never happen. Ignoring event for unknown connection. fd={}", p ? p->GetFD() : -1);
      }
    }
  }
}

void ConnAcceptor::Run() {
  Thread::RegSignalHandler();
  try {
    ListenLoop();
  } catch (std::exception& e) {
    // The listening sockets are closed before the failure is reported, so no new peers queue up on
    // a port that nobody serves while the application reacts.
    ReleaseSocks();
    if (AbstractApp* app = this->app()) {
      app->HandleModuleException(e);
    } else {
      ORVU_LOG(LogTopic::kGeneral, kLogErr, "Thread {} encountered an unrecoverable error: {}", name(), e.what());
    }
    return;
  }
  ReleaseSocks();
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Module stopped");
}
