// Life of a verbs-layer socket: construction, binding and listening, the active connect with its
// private-data handshake, the passive side that answers connection requests, shutdown, release.
#include "common/net/sock/rdma/IBVSocket.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "common/toolkit/IpAddr.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/SocketTk.h"

namespace {

constexpr int kResolveTimeoutMs = 3000;
constexpr int kListenBacklog = 1024;

const void* P(const void* p) { return p; }

std::string EndpointOf(const sockaddr_in& sa) {
  IpAddr ip(sa.sin_addr);
  return SocketTk::EndpointAddrToStr(&ip, ntohs(sa.sin_port));
}

rdma::ConnParam ParamsWith(const uint8_t* data) {
  rdma::ConnParam p;
  p.private_data = data;
  p.private_data_len = IBVCommDest::kWireSize;
  p.responder_resources = 255;
  p.initiator_depth = 255;
  p.flow_control = 0;
  p.retry_count = 7;
  p.rnr_retry_count = 7;
  return p;
}

void init_comm_dest(IBVSocket* sock) {
  IBVCommContext* ctx = sock->comm_ctx;
  std::memcpy(sock->local_dest.magic, IBVCommDest::kMagic, sizeof(IBVCommDest::kMagic));
  sock->local_dest.version = IBVCommDest::kVersion;
  sock->local_dest.control_addr = reinterpret_cast<uint64_t>(&ctx->control_word);
  sock->local_dest.control_rkey = sock->verbs->MrRkey(ctx->controlMR);
  sock->local_dest.buf_num = ctx->buf_num;
  sock->local_dest.buf_size = ctx->buf_size;
}

bool init_epollfd(IBVSocket* sock) {
  sock->epoll_fd = epoll_create(1);
  if (sock->epoll_fd == -1) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Epoll initialization error");
    return false;
  }
  int fds[2] = {ibvsock_get_recv_completion_fd(sock), ibvsock_get_conn_manager_fd(sock)};
  for (int i = 0; i < 2; i++) {
    if (i == 1 && sock->cm_channel == nullptr) break;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fds[i];
    if (epoll_ctl(sock->epoll_fd, EPOLL_CTL_ADD, fds[i], &ev) == -1) {
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to add sock to epoll set");
      close(sock->epoll_fd);
      sock->epoll_fd = -1;
      return false;
    }
  }
  return true;
}

void close_epollfd(IBVSocket* sock) {
  if (sock->epoll_fd != -1) close(sock->epoll_fd);
  sock->epoll_fd = -1;
}

// Guards the tie between an accepted connection's cm_id and its IBVSocket. The listener's
// event thread reads the tie and works on the socket under it; teardown cuts the tie under it
// before freeing anything, so a disconnect event never reaches freed memory. One lock for the
// process: it must outlive every socket, and it is taken only on disconnects and teardowns.
std::mutex& id_context_lock() {
  static std::mutex mu;
  return mu;
}

void detach_id_context(IBVSocket* sock) {
  if (sock->cm_id == nullptr) return;
  std::lock_guard<std::mutex> lock(id_context_lock());
  if (sock->verbs->IdContext(sock->cm_id) == sock) sock->verbs->SetIdContext(sock->cm_id, nullptr);
}

void ibvsock_close(IBVSocket* sock) {
  detach_id_context(sock);
  if (sock->delayed_events != nullptr) {
    for (auto& e : *sock->delayed_events) sock->verbs->AckCmEvent(e.first);
    delete sock->delayed_events;
    sock->delayed_events = nullptr;
  }
  __ibvsock_cleanup_comm_ctx(sock->verbs, sock->cm_id, sock->comm_ctx, sock->epoll_fd);
  sock->comm_ctx = nullptr;
  delete sock->remote_dest;
  sock->remote_dest = nullptr;
  if (sock->cm_id != nullptr) {
    ORVU_LOG(LogTopic::kGeneral, kLogDbg, "destroy id: {}", P(sock->cm_id));
    sock->verbs->DestroyId(sock->cm_id);
    sock->cm_id = nullptr;
  }
  if (sock->cm_channel != nullptr) {
    sock->verbs->DestroyEventChannel(sock->cm_channel);
    sock->cm_channel = nullptr;
  }
}

bool set_nonblock(int fd, int* oldFlags) {
  *oldFlags = fcntl(fd, F_GETFL);
  return *oldFlags >= 0 && fcntl(fd, F_SETFL, *oldFlags | O_NONBLOCK) == 0;
}

// Parses the peer's reply on the connecting side and lowers the geometry both ends use to what
// the peer can take.
bool take_remote_dest(IBVSocket* sock, const rdma::CmEventInfo& info) {
  if (!__ibvsock_parse_comm_dest(info.private_data, info.private_data_len, &sock->remote_dest)) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Received a bad private data. length={}", info.private_data_len);
    return false;
  }
  IBVCommContext* ctx = sock->comm_ctx;
  if (sock->remote_dest->buf_num < 1 || sock->remote_dest->buf_size < IBVCommContext::kMinBufSize) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Received a bad private data. length={}", info.private_data_len);
    return false;
  }
  if (sock->remote_dest->buf_num < ctx->flow_buf_num) {
    ctx->flow_buf_num = sock->remote_dest->buf_num;
    ctx->recvs_before_credit = ctx->send_credits = ctx->flow_buf_num - 1;
  }
  if (sock->remote_dest->buf_size < ctx->max_msg_size) ctx->max_msg_size = sock->remote_dest->buf_size;
  return true;
}

void handle_connect_request(IBVSocket* listener, const rdma::CmEventInfo& info, rdma::CmEvent* ev) {
  rdma::Verbs* verbs = listener->verbs;
  auto reject = [&]() {
    if (verbs->Reject(info.id, nullptr, 0) != 0) ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to reject rdma");
    verbs->AckCmEvent(ev);
    // Nobody else holds the refused request's id.
    verbs->DestroyId(info.id);
  };
  IBVCommDest* dest = nullptr;
  if (!__ibvsock_parse_comm_dest(info.private_data, info.private_data_len, &dest)) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Received a bad private data len={}", info.private_data_len);
    reject();
    return;
  }
  // The peer asks; the listener's own limits bound what it gets.
  IBVCommConfig cfg{std::min(dest->buf_num, listener->accept_limits.buf_num),
                    std::min(dest->buf_size, listener->accept_limits.buf_size)};
  auto* sock = new (std::nothrow) IBVSocket();
  if (sock == nullptr) {
    delete dest;
    reject();
    return;
  }
  sock->verbs = verbs;
  sock->cm_id = info.id;
  if (!__ibvsock_create_comm_ctx(sock, info.id, &cfg, &sock->comm_ctx)) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to create comm context");
    delete sock;
    delete dest;
    reject();
    return;
  }
  sock->remote_dest = dest;
  sock->epoll_fd = -1;
  sock->sock_valid = true;
  init_comm_dest(sock);
  uint8_t wire[IBVCommDest::kWireSize];
  sock->local_dest.Encode(wire);
  if (verbs->Accept(info.id, ParamsWith(wire)) != 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to accept rdma");
    verbs->AckCmEvent(ev);
    ibvsock_close(sock);
    delete sock;
    return;
  }
  if (!init_epollfd(sock)) {
    verbs->AckCmEvent(ev);
    ibvsock_close(sock);
    delete sock;
    return;
  }
  verbs->SetIdContext(info.id, sock);
  verbs->AckCmEvent(ev);
}

void handle_disconnected(IBVSocket* listener, const rdma::CmEventInfo& info) {
  rdma::Verbs* verbs = listener->verbs;
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Disconnect event={} cm={} peer={}", rdma::CmEventStr(info.type),
           P(info.id), EndpointOf(verbs->IdDstAddr(info.id)));
  // The owner of the connection may be tearing it down on another thread: it cannot free the
  // socket or its context while the tie is held here.
  std::lock_guard<std::mutex> tie(id_context_lock());
  auto* sock = static_cast<IBVSocket*>(verbs->IdContext(info.id));
  if (sock == nullptr) return;
  sock->err_state = -1;
  IBVCommContext* ctx = sock->comm_ctx;
  if (ctx == nullptr) return;
  std::shared_lock<std::shared_mutex> lock(ctx->qp_lock);
  if (ctx->qp != nullptr && verbs->ModifyQpToError(ctx->qp) != 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to modify qp IBV_QP_STATE cm={} err={}", P(info.id),
             std::strerror(errno));
  }
}

}  // namespace

void IBVCommDest::Encode(uint8_t out[kWireSize]) const {
  auto put = [&](size_t off, uint64_t v, size_t n) {
    for (size_t i = 0; i < n; i++) out[off + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  std::memcpy(out, magic, 8);
  put(8, version, 8);
  put(16, control_addr, 8);
  put(24, control_rkey, 4);
  put(28, buf_num, 4);
  put(32, buf_size, 4);
}

IBVCommDest IBVCommDest::Decode(const uint8_t* in) {
  auto get = [&](size_t off, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; i++) v |= static_cast<uint64_t>(in[off + i]) << (8 * i);
    return v;
  };
  IBVCommDest d;
  std::memcpy(d.magic, in, 8);
  d.version = get(8, 8);
  d.control_addr = get(16, 8);
  d.control_rkey = static_cast<uint32_t>(get(24, 4));
  d.buf_num = static_cast<uint32_t>(get(28, 4));
  d.buf_size = static_cast<uint32_t>(get(32, 4));
  return d;
}

bool __ibvsock_parse_comm_dest(const void* data, size_t len, IBVCommDest** dest) {
  if (data == nullptr || len < IBVCommDest::kWireSize) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Bad private data size. length={}", len);
    return false;
  }
  IBVCommDest d = IBVCommDest::Decode(static_cast<const uint8_t*>(data));
  if (std::memcmp(d.magic, IBVCommDest::kMagic, sizeof(d.magic)) != 0 || d.version != IBVCommDest::kVersion) {
    return false;
  }
  *dest = new IBVCommDest(d);
  return true;
}

void ibvsock_init(IBVSocket* sock, rdma::Verbs* verbs) {
  sock->verbs = verbs;
  sock->epoll_fd = -1;
  sock->timeout_log = true;
  sock->op_timeout_ms = 1000;
  sock->submit_size_kb = 64;
  sock->cm_channel = verbs->CreateEventChannel();
  if (sock->cm_channel == nullptr) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to create rdma event channel");
    return;
  }
  sock->cm_id = verbs->CreateId(sock->cm_channel);
  if (sock->cm_id == nullptr) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to create rdma id");
    return;
  }
  sock->sock_valid = true;
}

IBVSocket* ibvsock_construct(rdma::Verbs* verbs) {
  auto* sock = new (std::nothrow) IBVSocket();
  if (sock == nullptr) return nullptr;
  ibvsock_init(sock, verbs);
  return sock;
}

bool ibvsock_get_sock_valid(IBVSocket* sock) { return sock->sock_valid; }

void ibvsock_uninit(IBVSocket* sock) {
  close_epollfd(sock);
  ibvsock_close(sock);
}

void ibvsock_destruct(IBVSocket* sock) {
  if (sock == nullptr) return;
  ibvsock_uninit(sock);
  delete sock;
}

bool ibvsock_bind_to_addr(IBVSocket* sock, uint32_t ipv4, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = ipv4;
  sa.sin_port = htons(port);
  if (sock->cm_id == nullptr || sock->verbs->BindAddr(sock->cm_id, sa) != 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Failed to bind rdma addr. port={}", port);
    sock->err_state = -1;
    return false;
  }
  return true;
}

bool ibvsock_bind(IBVSocket* sock, uint16_t port) { return ibvsock_bind_to_addr(sock, INADDR_ANY, port); }

bool ibvsock_listen(IBVSocket* sock) {
  if (sock->cm_id == nullptr || sock->verbs->Listen(sock->cm_id, kListenBacklog) != 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to listen rdma");
    sock->err_state = -1;
    return false;
  }
  sock->delayed_events = new std::deque<std::pair<rdma::CmEvent*, rdma::CmEventInfo>>();
  return true;
}

int ibvsock_conn_by_ip(IBVSocket* sock, const in_addr* ip, uint16_t port, IBVCommConfig* cfg,
                       uint32_t conn_timeout_ms) {
  rdma::Verbs* verbs = sock->verbs;
  rdma::CmEvent* ev = nullptr;
  rdma::CmEventInfo info;
  auto failed = [&]() {
    sock->err_state = -1;
    if (ev != nullptr) verbs->AckCmEvent(ev);
    return kIbvConnFailedOther;
  };
  if (sock->cm_id == nullptr || sock->cm_channel == nullptr) return failed();
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_addr = *ip;
  dst.sin_port = htons(port);
  if (verbs->ResolveAddr(sock->cm_id, dst, kResolveTimeoutMs) != 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to resolve rdma addr cm={} err={}", P(sock->cm_id),
             std::strerror(errno));
    return failed();
  }
  if (verbs->GetCmEvent(sock->cm_channel, &ev, &info) != 0) {
    ev = nullptr;
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Failed to get event cm={} err={}", P(sock->cm_id), std::strerror(errno));
    return failed();
  }
  if (info.type != rdma::CmEventType::kAddrResolved) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Unexpected event={} cm={}", rdma::CmEventStr(info.type), P(sock->cm_id));
    return failed();
  }
  verbs->AckCmEvent(ev);
  ev = nullptr;
  if (sock->type_of_service != 0 && verbs->SetTypeOfService(sock->cm_id, sock->type_of_service) != 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to set type of service type={}", sock->type_of_service);
    return failed();
  }
  if (verbs->ResolveRoute(sock->cm_id, kResolveTimeoutMs) != 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to resolve rdma route");
    return failed();
  }
  if (verbs->GetCmEvent(sock->cm_channel, &ev, &info) != 0) {
    ev = nullptr;
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Failed to get event cm={} err={}", P(sock->cm_id), std::strerror(errno));
    return failed();
  }
  if (info.type != rdma::CmEventType::kRouteResolved) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Unexpected cm event={}", rdma::CmEventStr(info.type));
    return failed();
  }
  verbs->AckCmEvent(ev);
  ev = nullptr;
  if (!__ibvsock_create_comm_ctx(sock, sock->cm_id, cfg, &sock->comm_ctx)) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to create comm ctx");
    return failed();
  }
  init_comm_dest(sock);
  uint8_t wire[IBVCommDest::kWireSize];
  sock->local_dest.Encode(wire);
  if (verbs->Connect(sock->cm_id, ParamsWith(wire)) != 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to connect rdma");
    return failed();
  }
  int fd = verbs->EventChannelFd(sock->cm_channel);
  int oldFlags = 0;
  if (!set_nonblock(fd, &oldFlags)) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to set channel with O_NONBLOCK");
    return failed();
  }
  pollfd pfd{fd, POLLIN, 0};
  int rc = poll(&pfd, 1, static_cast<int>(conn_timeout_ms));
  if (rc <= 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Poll error or timeout ret={} conn_timeout={}", rc, conn_timeout_ms);
    fcntl(fd, F_SETFL, oldFlags);
    return failed();
  }
  if (verbs->GetCmEvent(sock->cm_channel, &ev, &info) != 0) {
    ev = nullptr;
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Failed to get event cm={} err={}", P(sock->cm_id), std::strerror(errno));
    fcntl(fd, F_SETFL, oldFlags);
    return failed();
  }
  if (fcntl(fd, F_SETFL, oldFlags) != 0) return failed();
  if (info.type == rdma::CmEventType::kEstablished) {
    if (!take_remote_dest(sock, info)) return failed();
    verbs->AckCmEvent(ev);
    ev = nullptr;
    if (!init_epollfd(sock)) return failed();
    return kIbvConnOk;
  }
  if (info.type == rdma::CmEventType::kRejected) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Connection rejected");
    failed();
    return kIbvConnRejected;
  }
  ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Unexpected conn manager event. event={}", rdma::CmEventStr(info.type));
  return failed();
}

bool ibvsock_conn_by_name(IBVSocket* sock, const char* host, uint16_t port, IBVCommConfig* cfg,
                          uint32_t conn_timeout_ms) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host, nullptr, &hints, &res);
  if (rc != 0 || res == nullptr) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Name resolution error. hostname={}, port={}, err={}", host, port,
             gai_strerror(rc));
    return false;
  }
  in_addr ip = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
  freeaddrinfo(res);
  return ibvsock_conn_by_ip(sock, &ip, port, cfg, conn_timeout_ms) == kIbvConnOk;
}

int ibvsock_accept(IBVSocket* listener, IBVSocket** out, sockaddr* peer, uint32_t* peer_len) {
  rdma::Verbs* verbs = listener->verbs;
  *out = nullptr;
  rdma::CmEvent* ev = nullptr;
  rdma::CmEventInfo info;
  if (listener->delayed_events != nullptr && !listener->delayed_events->empty()) {
    ev = listener->delayed_events->front().first;
    info = listener->delayed_events->front().second;
    listener->delayed_events->pop_front();
  } else if (listener->cm_channel == nullptr || verbs->GetCmEvent(listener->cm_channel, &ev, &info) != 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Failed to get event cm={} err={}", P(listener->cm_id),
             std::strerror(errno));
    listener->err_state = -1;
    return 0;
  }
  using T = rdma::CmEventType;
  switch (info.type) {
    case T::kConnectRequest:
      handle_connect_request(listener, info, ev);
      return 1;
    case T::kEstablished: {
      auto* sock = static_cast<IBVSocket*>(verbs->IdContext(info.id));
      sockaddr_in dst = verbs->IdDstAddr(info.id);
      dst.sin_family = AF_INET;
      std::memcpy(peer, &dst, sizeof(dst));
      *peer_len = sizeof(dst);
      verbs->AckCmEvent(ev);
      if (sock == nullptr) return 1;
      *out = sock;
      return 2;
    }
    case T::kDisconnected:
      handle_disconnected(listener, info);
      verbs->AckCmEvent(ev);
      return 1;
    case T::kConnectError:
    case T::kUnreachable:
    case T::kRejected: {
      auto* sock = static_cast<IBVSocket*>(verbs->IdContext(info.id));
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Ignoring cm event={} sock={}", rdma::CmEventStr(info.type), P(sock));
      verbs->AckCmEvent(ev);
      if (sock != nullptr) {
        verbs->SetIdContext(info.id, nullptr);
        close_epollfd(sock);
        ibvsock_close(sock);
        delete sock;
      }
      return 1;
    }
    default:
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Ignoring cm event={}", rdma::CmEventStr(info.type));
      verbs->AckCmEvent(ev);
      return 1;
  }
}

bool ibvsock_chk_delayed_events(IBVSocket* listener) {
  if (listener->delayed_events == nullptr || listener->cm_channel == nullptr) return false;
  if (!listener->delayed_events->empty()) return true;
  int fd = listener->verbs->EventChannelFd(listener->cm_channel);
  int oldFlags = 0;
  if (!set_nonblock(fd, &oldFlags)) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to set conn manager channel non-blocking. sys_err={}",
             std::strerror(errno));
    return false;
  }
  rdma::CmEvent* ev = nullptr;
  rdma::CmEventInfo info;
  bool got = listener->verbs->GetCmEvent(listener->cm_channel, &ev, &info) == 0;
  if (got) listener->delayed_events->emplace_back(ev, info);
  if (fcntl(fd, F_SETFL, oldFlags) != 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to set conn manager channel blocking. sys_err={}",
             std::strerror(errno));
    return false;
  }
  return got;
}

void ibvsock_set_zcopy_flag(IBVSocket* sock, const IBVCommConfig* local) {
  IBVCommContext* ctx = sock->comm_ctx;
  if (ctx == nullptr) return;
  // Judged on what the peer asked for: its zero-copy traffic is sized by its own geometry.
  uint32_t num = sock->remote_dest != nullptr ? sock->remote_dest->buf_num : ctx->buf_num;
  uint32_t size = sock->remote_dest != nullptr ? sock->remote_dest->buf_size : ctx->buf_size;
  if (local->buf_num < num || local->buf_size < size) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn,
             "Disable zcopy as local buf num={} or size={} is less then remote buf num={} size={}", local->buf_num,
             local->buf_size, num, size);
    ctx->zcopy = false;
  } else {
    ctx->zcopy = true;
  }
}

bool ibvsock_shutdown(IBVSocket* sock) {
  IBVCommContext* ctx = sock->comm_ctx;
  if (ctx != nullptr && sock->err_state == 0 && ctx->used_send_bufs != 0) {
    if (__ibvsock_wait4total_send_complete(sock, ctx->used_send_bufs, 0, 0) != 0) {
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to wait for incomplete send requests");
      return false;
    }
    ctx->used_send_bufs = 0;
  }
  if (sock->cm_channel != nullptr && sock->cm_id != nullptr && sock->verbs->Disconnect(sock->cm_id) != 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Rdma disconnect error");
  }
  return true;
}

int ibvsock_get_recv_completion_fd(IBVSocket* sock) {
  if (sock->comm_ctx == nullptr || sock->comm_ctx->compChannel == nullptr) return -1;
  return sock->verbs->CompChannelFd(sock->comm_ctx->compChannel);
}

int ibvsock_get_conn_manager_fd(IBVSocket* sock) {
  return sock->cm_channel != nullptr ? sock->verbs->EventChannelFd(sock->cm_channel) : -1;
}

void ibvsock_set_type_of_service(IBVSocket* sock, unsigned char tos) { sock->type_of_service = tos; }
void ibvsock_set_send_notify_mode(IBVSocket* sock, bool on) { sock->send_notify_mode = on; }
void ibvsock_set_timeout_log(IBVSocket* sock, bool on) { sock->timeout_log = on; }

bool ibvsock_rdma_devs_exist(rdma::Verbs* verbs) { return verbs->DeviceCount() > 0; }

namespace {
bool query_port1(rdma::Verbs* verbs, void* context, rdma::PortState* state, rdma::LinkLayer* layer) {
  if (context == nullptr || verbs->QueryPort(static_cast<rdma::Context*>(context), 1, state, layer) != 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to query port for device with ib verbs");
    return false;
  }
  return true;
}
}  // namespace

bool is_hca_state_up(rdma::Verbs* verbs, void* verbs_context) {
  rdma::PortState state{};
  rdma::LinkLayer layer{};
  return query_port1(verbs, verbs_context, &state, &layer) && state == rdma::PortState::kActive;
}

bool is_hca_link_layer_eth(rdma::Verbs* verbs, void* verbs_context) {
  rdma::PortState state{};
  rdma::LinkLayer layer{};
  return query_port1(verbs, verbs_context, &state, &layer) && layer == rdma::LinkLayer::kEthernet;
}

void ibvsock_fork_init_once(rdma::Verbs* verbs) { verbs->ForkInit(); }
