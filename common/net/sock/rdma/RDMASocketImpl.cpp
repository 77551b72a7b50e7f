/*
 * Drives one IBVSocket through the steps of a stream socket. A client is constructed, optionally
 * given buffers, and then connected; a listener is constructed, bound, set listening, and then
 * asked to accept, which wraps each new verbs socket in a further object of this class. The
 * pollable descriptor stays -1 until Connect or Listen succeeds, while an accepted socket has it
 * from the start. Send and receive calls turn verbs results into exceptions, whereas the one-sided
 * read and write calls return them to the caller.
 */
#include "common/net/sock/rdma/RDMASocketImpl.h"

#include <arpa/inet.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstring>

#include "common/net/sock/rdma/RdmaSettings.h"
#include "common/threading/AbstractApp.h"
#include "common/threading/AppCast.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/SocketTk.h"

namespace {

// Looks the application up on each call, so a changed setting applies from the next operation. A
// thread whose application lacks the interface shares one static object with the base class
// values, for example an operation timeout of 1000 ms.
RdmaSettings& Settings() {
  static RdmaSettings defaults;
  RdmaSettings* s = RdmaSettings::OfCurrentThread();
  return s != nullptr ? *s : defaults;
}

}  // namespace

RdmaSettings* RdmaSettings::OfCurrentThread() { return CurrentAppAs<RdmaSettings>(); }

rdma::Verbs& RdmaSettings::VerbsOf(RdmaSettings* settings) {
  return settings != nullptr ? settings->verbs() : rdma::Verbs::System();
}

rdma::Verbs& RdmaSettings::verbs() { return rdma::Verbs::System(); }

// A constructor that throws never reaches its destructor, so the failure path has to release the
// verbs socket itself.
RDMASocketImpl::RDMASocketImpl(const std::list<NicAddress>& nics, rdma::Verbs* verbs) {
  nic_type_ = NICADDRTYPE_RDMA;
  nic_list_ = nics;
  ibvsock_ = ibvsock_construct(verbs);
  if (ibvsock_ == nullptr) throw SocketException("ibvsock_construct err=" + std::to_string(errno));
  if (!ibvsock_get_sock_valid(ibvsock_)) {
    // Saved before the destruct call, which may overwrite errno, so the exception reports the
    // original cause.
    int err = errno;
    ibvsock_destruct(ibvsock_);
    ibvsock_ = nullptr;
    throw SocketException("ibvsock_get_sock_valid err=" + std::to_string(err));
  }
}

RDMASocketImpl::RDMASocketImpl(IBVSocket* accepted, in_addr peer, std::string peerDescription,
                               const std::list<NicAddress>& nics)
    : ibvsock_(accepted) {
  nic_type_ = NICADDRTYPE_RDMA;
  fd_ = ibvsock_get_recv_completion_fd(accepted);
  peer_ip_ = IpAddr(peer);
  peer_name_ = std::move(peerDescription);
  nic_list_ = nics;
}

RDMASocketImpl::~RDMASocketImpl() {
  if (ibvsock_ != nullptr) ibvsock_destruct(ibvsock_);
}

std::unique_ptr<RDMASocket> RDMASocketImpl::CreateListener(const std::list<NicAddress>& nics, rdma::Verbs* verbs) {
  return std::make_unique<RDMASocketImpl>(nics, verbs);
}

// The timeout lives in the verbs socket, so it has to be stored before the blocking call that is
// meant to obey it.
void RDMASocketImpl::TakeOpTimeout() { ibvsock_->op_timeout_ms = Settings().rdma_timeout_ms(); }

void RDMASocketImpl::Connect(const char* host, uint16_t port) { Socket::Connect(host, port, AF_UNSPEC, SOCK_STREAM); }

// Accepts IPv4 only. The family is checked before any address field is used, and a peer name that
// is already set is kept for messages instead of being replaced by ip:port.
void RDMASocketImpl::Connect(const struct sockaddr* addr, socklen_t len) {
  (void)len;
  const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
  if (addr->sa_family != AF_INET) throw SocketConnectException("RDMASocket unable to connect to: " + peer_name_);
  peer_ip_ = IpAddr(in->sin_addr);
  uint16_t port = ntohs(in->sin_port);
  if (peer_name_.empty()) peer_name_ = peer_ip_.ToStr() + ":" + std::to_string(port);
  auto start = std::chrono::steady_clock::now();
  // The buffer layout is taken from comm_cfg_ here, so SetBuffers has to run before Connect to
  // have an effect on the connection.
  int rc = ibvsock_conn_by_ip(ibvsock_, &in->sin_addr, port, &comm_cfg_, Settings().rdma_conn_timeout_ms());
  auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // Runs before the result is examined, so slow failures are logged as well as slow successes: 999
  // ms stays silent, 1000 ms is logged.
  if (elapsed > 999) ORVU_LOG(LogTopic::kGeneral, kLogInfo, "elapsed_ms={}", elapsed);
  if (rc == kIbvConnOk) {
    fd_ = ibvsock_get_recv_completion_fd(ibvsock_);
    return;
  }
  ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to connect RDMASocket. peername={}", peer_name_);
  // A rejection gets its own exception type, so callers can tell a peer that answered and refused
  // from one that could not be reached.
  if (rc == kIbvConnRejected) throw SocketConnectRejectException(peer_name_ + " rejected connection");
  throw SocketConnectException("RDMASocket unable to connect to: " + peer_name_);
}

void RDMASocketImpl::BindToAddr(uint16_t port) { BindToAddr(0, port); }

// An ipv4 of 0, which the port-only overload passes, is the wildcard address and binds to all
// local interfaces.
void RDMASocketImpl::BindToAddr(uint32_t ipv4, uint16_t port) {
  if (!ibvsock_bind_to_addr(ibvsock_, ipv4, port)) {
    throw SocketException("RDMASocket unable to bind to port: " + std::to_string(port));
  }
}

void RDMASocketImpl::Listen() {
  if (!ibvsock_listen(ibvsock_)) throw SocketException("RDMASocket unable to listen.");
  // A listener becomes readable through connection-manager events, not receive completions, hence
  // a different descriptor than after Connect.
  fd_ = ibvsock_get_conn_manager_fd(ibvsock_);
}

// Returns null without throwing when the verbs layer answers 1, so callers must check the pointer.
// The returned object is allocated with new and belongs to the caller.
Socket* RDMASocketImpl::Accept(struct sockaddr* addr, socklen_t* addrLen) {
  RdmaSettings& s = Settings();
  IBVCommConfig local{s.rdma_buf_num(), s.rdma_buf_size()};
  // The limits have to be in place before ibvsock_accept runs; they are read afresh for each
  // accept.
  ibvsock_->accept_limits = local;
  IBVSocket* accepted = nullptr;
  sockaddr_storage peer{};
  uint32_t peerLen = sizeof(peer);
  int rc = ibvsock_accept(ibvsock_, &accepted, reinterpret_cast<sockaddr*>(&peer), &peerLen);
  if (rc == 1) return nullptr;
  if (rc == 0 || accepted == nullptr) throw SocketException("RDMASocket unable to accept.");
  ibvsock_set_zcopy_flag(accepted, &local);
  if (addr != nullptr && addrLen != nullptr) {
    // Copies no more than the caller has room for but reports the full length, as accept() does:
    // with room for 8 bytes and a 16-byte address, 8 are copied and 16 is reported.
    std::memcpy(addr, &peer, std::min<size_t>(*addrLen, peerLen));
    *addrLen = peerLen;
  }
  const auto& in = reinterpret_cast<const sockaddr_in&>(peer);
  IpAddr ip(in.sin_addr);
  std::string desc = SocketTk::EndpointAddrToStr(&ip, ntohs(in.sin_port));
  return new RDMASocketImpl(accepted, in.sin_addr, desc, nic_list_);
}

void RDMASocketImpl::Shutdown() {
  if (!ibvsock_shutdown(ibvsock_)) ORVU_LOG(LogTopic::kGeneral, kLogWarn, "RDMASocket shutdown failed.");
}

// The time limit is not used; this does exactly what Shutdown does.
void RDMASocketImpl::ShutdownAndRecvDisconnect(int ms) {
  (void)ms;
  Shutdown();
}

void RDMASocketImpl::SetSendNotifyMode(bool on) { ibvsock_set_send_notify_mode(ibvsock_, on); }
void RDMASocketImpl::SetTimeOutLog(bool on) { ibvsock_set_timeout_log(ibvsock_, on); }

// All or nothing: a verbs result of 0 becomes len and anything else -1. No exception is thrown and
// the byte statistics are not touched.
ssize_t RDMASocketImpl::read(char* lbuf, char* laddr, size_t len, uint32_t lkey, uint64_t raddr, uint32_t rkey) {
  return ibvsock_read(ibvsock_, lbuf, laddr, len, lkey, raddr, rkey) == 0 ? static_cast<ssize_t>(len) : -1;
}

ssize_t RDMASocketImpl::write(char* lbuf, char* laddr, size_t len, uint32_t lkey, uint64_t raddr, uint32_t rkey) {
  return ibvsock_write(ibvsock_, lbuf, laddr, len, lkey, raddr, rkey) == 0 ? static_cast<ssize_t>(len) : -1;
}

ssize_t RDMASocketImpl::readv(char* lbuf, uint32_t n, const uint64_t* laddrs, const uint64_t* lens, uint32_t lkey,
                              const uint64_t* raddrs, uint64_t rkey) {
  // Refreshed before each vectored transfer, whose verbs result is returned unchanged.
  ibvsock_->submit_size_kb = Settings().rdma_submit_size_kb();
  return ibvsock_readv(ibvsock_, lbuf, n, laddrs, lens, lkey, raddrs, rkey);
}

ssize_t RDMASocketImpl::writev(char* lbuf, uint32_t n, const uint64_t* laddrs, const uint64_t* lens, uint32_t lkey,
                               const uint64_t* raddrs, uint64_t rkey) {
  ibvsock_->submit_size_kb = Settings().rdma_submit_size_kb();
  return ibvsock_writev(ibvsock_, lbuf, n, laddrs, lens, lkey, raddrs, rkey);
}

ssize_t RDMASocketImpl::Send(const void* buf, size_t len, int flags) {
  TakeOpTimeout();
  long rc = ibvsock_send(ibvsock_, static_cast<const char*>(buf), len, flags);
  if (rc < 0) throw SocketDisconnectException("Disconnect during send() to: " + peer_name_);
  AddSentBytes(len);
  // Any non-negative result counts as the whole buffer sent, so len is both counted and returned.
  return static_cast<ssize_t>(len);
}

ssize_t RDMASocketImpl::Sendto(const void* buf, size_t len, int flags, const struct sockaddr* to, socklen_t toLen) {
  (void)to;
  (void)toLen;
  return Send(buf, len, flags);
}

// Never returns 0: an orderly end of the stream also arrives as an exception, told apart from a
// broken connection only by its message.
ssize_t RDMASocketImpl::Recv(void* buf, size_t len, int flags) {
  TakeOpTimeout();
  long rc = ibvsock_recv(ibvsock_, static_cast<char*>(buf), len, flags);
  if (rc == 0) throw SocketDisconnectException("Soft disconnect from " + peer_name_);
  if (rc < 0) throw SocketDisconnectException("Recv(): Hard disconnect from " + peer_name_);
  AddReceivedBytes(static_cast<uint64_t>(rc));
  return rc;
}

ssize_t RDMASocketImpl::RecvT(void* buf, size_t len, int flags, int timeoutMs) {
  TakeOpTimeout();
  long rc = ibvsock_recvT(ibvsock_, static_cast<char*>(buf), len, flags, timeoutMs);
  if (rc > 0) {
    AddReceivedBytes(static_cast<uint64_t>(rc));
    return rc;
  }
  // A timeout has its own exception type so that callers can handle it differently from a
  // disconnect, which covers the remaining results.
  if (rc == kIbvTimedOut) throw SocketTimeoutException("Receive timed out from: " + peer_name_);
  throw SocketDisconnectException("Received disconnect from " + peer_name_);
}

ssize_t RDMASocketImpl::ZcopyRecvT(struct iovec** bufs, size_t count, int flags, int timeoutMs) {
  long rc = ibvsock_zcopy_recvT(ibvsock_, bufs, count, flags, timeoutMs);
  if (rc > 0) {
    AddReceivedBytes(static_cast<uint64_t>(rc));
    return rc;
  }
  if (rc == kIbvTimedOut) throw SocketTimeoutException("Receive timed out from: " + peer_name_);
  throw SocketDisconnectException("Received disconnect from " + peer_name_);
}

ssize_t RDMASocketImpl::ZcopySend(const void* buf, size_t len, int flags, void* memCtx) {
  long rc = ibvsock_zcopy_send(ibvsock_, static_cast<const char*>(buf), len, flags, memCtx);
  if (rc < 0) throw SocketDisconnectException("Disconnect during ZcopySend() to: " + peer_name_);
  AddSentBytes(len);
  return static_cast<ssize_t>(len);
}

void RDMASocketImpl::ZcopyBufferInfo(uint32_t* num, uint32_t* size) { ibvsock_recv_buf_info(ibvsock_, num, size); }
int RDMASocketImpl::PostRecvs() { return ibvsock_zcopy_post_recvs(ibvsock_); }
void* RDMASocketImpl::GetMemCtx() { return ibvsock_get_mem_ctx(ibvsock_); }

void RDMASocketImpl::GetParityBufferInfo(char** buf, uint32_t* size) {
  ibvssock_get_parity_buf_info(ibvsock_, buf, size);
}

void RDMASocketImpl::CheckConnection() {
  if (ibvsock_check_conn(ibvsock_) != 0) throw SocketDisconnectException("Disconnect from: " + peer_name_);
}

// True means the verbs check returned a positive result, false that it returned 0; a negative one
// is thrown as a disconnect.
bool RDMASocketImpl::NonblockingRecvCheck() {
  TakeOpTimeout();
  long rc = ibvsock_nonblock_recv_check(ibvsock_);
  if (rc < 0) throw SocketDisconnectException("Disconnect from " + peer_name_);
  return rc > 0;
}

bool RDMASocketImpl::CheckDelayedEvents() { return ibvsock_chk_delayed_events(ibvsock_); }

void RDMASocketImpl::SetBuffers(uint32_t bufNum, uint32_t bufSize) { comm_cfg_ = IBVCommConfig{bufNum, bufSize}; }

void RDMASocketImpl::SetTypeOfService(unsigned char tos) { ibvsock_set_type_of_service(ibvsock_, tos); }

void* RDMASocketImpl::GetIbvDevice() {
  // Without a connection-manager id there is no device to ask, so the result is null; GetLocalAddr
  // returns a zeroed address in the same case.
  if (ibvsock_->cm_id == nullptr) return nullptr;
  return ibvsock_->verbs->IdVerbs(ibvsock_->cm_id);
}

struct sockaddr_in RDMASocketImpl::GetLocalAddr() {
  if (ibvsock_->cm_id == nullptr) return {};
  return ibvsock_->verbs->IdSrcAddr(ibvsock_->cm_id);
}
