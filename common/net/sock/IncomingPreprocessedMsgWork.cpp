#include "common/net/sock/IncomingPreprocessedMsgWork.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>

#include "common/net/message/AbstractNetMessageFactory.h"
#include "common/net/message/NetMessage.h"
#include "common/net/message/OpCodes.h"
#include "common/net/sock/MsgServerApp.h"
#include "common/net/sock/NamedSocket.h"
#include "common/net/sock/NetApp.h"
#include "common/net/sock/RDMASocket.h"
#include "common/net/sock/SockHandoverPipe.h"
#include "common/net/sock/Socket.h"
#include "common/net/sock/StandardSocket.h"
#include "common/net/sock/TCPServerV2.h"
#include "common/threading/AbstractApp.h"
#include "common/threading/AppCast.h"
#include "common/toolkit/AuditLog.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/PeerLogLimiter.h"
#include "common/toolkit/RequestOrigin.h"
#include "common/toolkit/Time.h"

namespace {

// Read-only, statistics and management requests that may pass a resync's operation-log delay.
constexpr uint16_t kSkipDelayTypes[] = {
    1021, 1025, 1029, 1031, 1105, 1157, 1159, 1165, 1176, 2015, 2029, 2031, 2035, 2045,
    2051, 2101, 2103, 2117, 2169, 2179, 3031, 3033, 3035, 4001, 4003, 6003, 6007,
};
static_assert(std::size(kSkipDelayTypes) == 27);
static_assert(std::is_sorted(std::begin(kSkipDelayTypes), std::end(kSkipDelayTypes)));

// Requests that open a resync stream (session store 2113, raw tree 2115, database range 2143,
// operation log 2149, clients 3037): the handler keeps its worker until the peer's job ends.
// They are placed by the listener's round robin, never taken as a follow-up by whichever worker
// holds their connection: a job opens several at once, and follow-ups piling them onto the
// workers of one queue leave the last one waiting there, unread, while other queues idle and the
// job waits for it.
constexpr uint16_t kStreamTypes[] = {2113, 2115, 2143, 2149, 3037};
static_assert(std::is_sorted(std::begin(kStreamTypes), std::end(kStreamTypes)));
// One exception: a raw tree stream copies one directory, and a full resync sends one after the other
// on each connection, tens of thousands of them. The worker that keeps nothing but its
// connection takes the next one itself: nothing waits behind it, and each directory saves the
// way through a listener (the hand-over pipe, the listener's wake-up, a worker's wake-up).
constexpr uint16_t kRawTreeType = 2115;

unsigned ClampMicros(uint64_t us) {
  return static_cast<unsigned>(std::min<uint64_t>(us, std::numeric_limits<unsigned>::max()));
}

NetApp* NetAppOf(AbstractApp* app) { return AppCast<NetApp>(app); }

// The work-time listing prints the request a worker is processing through its text form.
[[maybe_unused]] const bool kMsgTextInstalled =
    (WorkInfo::SetMsgTextFn([](const NetMessage* msg) { return msg->ToStr(); }), true);

}  // namespace

IncomingPreprocessedMsgWork::IncomingPreprocessedMsgWork(AbstractApp* app, Socket* sock,
                                                         const NetMessageHeader& header)
    : app_(app), socket_(sock), header_(header), cidr_id_(sock->cidr_id_) {}

IncomingPreprocessedMsgWork::~IncomingPreprocessedMsgWork() {
  if (socket_ != nullptr) InvalidateConnection(socket_);
}

void IncomingPreprocessedMsgWork::DropConnection() {
  socket_->stats_ = &Socket::fake_stats_;
  InvalidateConnection(socket_);
  socket_ = nullptr;
}

void IncomingPreprocessedMsgWork::Process(char* bufIn, unsigned lenIn, char* bufOut, unsigned lenOut) {
  // The peer as the lines below name it, formatted only for a line that is written; copied
  // first, as a handler that takes the connection over may free the socket before a catch.
  const Socket::Label peer = socket_->label();
  const auto from = [&peer] { return peer.ToStr(); };
  TimeFine start;

  HighResolutionStats& stats = cidr_stats()[socket_->cidr_id_];
  stats.net_bytes_received += kMsgHeaderLen;
  socket_->stats_ = &stats;

  // Wraps for a length below the header's own, which is refused with the rest.
  const uint32_t payloadLen = header_.msg_len - kMsgHeaderLen;
  if (header_.msg_len < kMsgHeaderLen || payloadLen > lenIn || header_.msg_type == 0) {
    ORVU_LOG_PEER(socket_->peer_ip_.ToStr(), LogTopic::kGeneral, kLogWarn,
                  "Received msg op={} payload={} buflen={} osd={} from={}", OpCodes::ToStr(header_.msg_type), payloadLen,
                  lenIn, header_.target_id, from());
    DropConnection();
    return;
  }

  MsgServerApp* settings = MsgServerApp::Of(app_);
  const uint64_t authHash = settings != nullptr ? settings->conn_auth_hash() : 0;
  // Decided before any payload is read: an unauthenticated peer never holds the worker.
  const bool authorised = authHash == 0 || socket_->authenticated_ || header_.msg_type == kAuthChannelType;
  if (!authorised) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Rejecting msg from unauth peer={}", from());
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Failed to handle msg peer={}", from());
    DropConnection();
    return;
  }

  std::unique_ptr<NetMessage> msg;
  try {
    if (payload_read_) {
      if (payloadLen != 0) std::memcpy(bufIn, payload_.data(), std::min<size_t>(payloadLen, payload_.size()));
      stats.net_bytes_received += payloadLen;  // read before the socket counted for this network
      std::vector<char>().swap(payload_);
      payload_share_.Reset();
    } else if (payloadLen != 0) {
      const int deadline = settings != nullptr ? settings->msg_recv_timeout_ms() : 0;
      RecvPayload(bufIn, payloadLen, deadline > 0 ? deadline : kRecvTimeoutMs);
    }

    NetApp* netApp = NetAppOf(app_);
    AbstractNetMessageFactory* factory = netApp != nullptr ? netApp->net_msg_factory() : nullptr;
    if (factory != nullptr) msg = factory->CreateMessage(&header_, bufIn, payloadLen);
    if (msg == nullptr || msg->msg_type() == 0) {
      ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Received a invalid msg from={}", from());
      msg.reset();
      DropConnection();
      return;
    }

    std::string unnamed;
    const std::string* known = OpCodes::Find(header_.msg_type);
    const std::string& op = known != nullptr ? *known : (unnamed = std::to_string(header_.msg_type));
    SetOpType(op, msg.get(), socket_->peer_node_type_, socket_->peer_node_id_, socket_->peer_ip_);
    ORVU_LOG(LogTopic::kGeneral, kLogCtx, "Start process msg={} from={}", op, from());

    bool keep = false;
    {
      // What the request creates counts against its peer's address; local unix sockets are the
      // operator's own tools.
      std::optional<RequestOrigin::Scope> origin;
      if (dynamic_cast<NamedSocket*>(socket_) == nullptr) origin.emplace(socket_->peer_ip_);
      NetMessage::RespCtx ctx(socket_, nullptr, bufOut, lenOut, extra_buf(),
                              static_cast<uint32_t>(std::min<uint64_t>(extra_buf_len(), UINT32_MAX)), &stats,
                              false);
      keep = msg->Process(ctx);

      const uint32_t compute = start.ElapsedMicro();
      const uint64_t queued = queued_time_us();
      const bool warn = !msg->IgnoreWarning() &&
                        (queued > queue_threshold_ms() * 1000 || compute > calc_threshold_ms() * 1000);
      // The message text carries client-supplied names: control characters are escaped so that
      // a name cannot start a line of its own.
      ORVU_LOG(LogTopic::kIoTimeo, warn ? kLogInfo : kLogCtx,
               "IOTIMEO \"op={} queued={} compute={} total={} msg=[{}] from={}\"", op,
               Time::Print(ClampMicros(queued)), Time::Print(compute), Time::Print(ClampMicros(queued + compute)),
               EscapeAuditText(msg->ToStr()), from());
      set_timing(false);
    }

    const bool release = msg->release_sock();
    SetInfoMsgNull();
    msg.reset();
    if (!release) {
      socket_ = nullptr;  // the handler has taken the connection over
      return;
    }
    if (keep) {
      // A connection with bytes read ahead has its next request here already: its descriptor
      // would not tell, so the listener takes it at once.
      auto* stream = dynamic_cast<StandardSocket*>(socket_);
      if (followable_ && follow_up() && stream != nullptr && stream->read_ahead() == 0) {
        // Kept for TakeFollowUp; the statistics it counted into go with this work.
        socket_->stats_ = &Socket::fake_stats_;
        held_ = true;
        return;
      }
      ReleaseSocketTo(NetAppOf(app_), &socket_, nullptr);
      return;
    }
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Failed to handle msg peer={}", from());
    DropConnection();
  } catch (SocketTimeoutException& e) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Connection timed out peer={} err='{}'", from(), e.what());
  } catch (SocketDisconnectException& e) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Disconnect by peer={} err='{}'", from(), e.what());
  } catch (SocketException& e) {
    if (socket_ != nullptr) {
      ORVU_LOG_PEER(socket_->peer_ip_.ToStr(), LogTopic::kGeneral, kLogWarn, "Connection error peer={} err='{}'", from(),
                    e.what());
    } else {
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Connection error peer={} err='{}'", from(), e.what());
    }
  }

  // Only a socket failure gets here. The work record must not keep pointing at the message.
  SetInfoMsgNull();
  if (msg != nullptr && !msg->release_sock()) {
    socket_ = nullptr;
    return;
  }
  msg.reset();
  if (socket_ != nullptr) DropConnection();
}

int IncomingPreprocessedMsgWork::held_fd() {
  return held_ ? socket_->GetFD() : -1;
}

Work* IncomingPreprocessedMsgWork::TakeFollowUp(bool ready) {
  if (!held_) return nullptr;
  held_ = false;
  Socket* sock = socket_;
  socket_ = nullptr;
  NetMessageHeader next{};
  std::vector<char> payload;
  bool whole = false;
  if (ready && NextFollowableRequest(sock, &next, &payload, &whole)) {
    auto* work = new IncomingPreprocessedMsgWork(app_, sock, next);
    if (whole) work->SetPayload(std::move(payload));
    work->set_followable(true);
    return work;
  }
  ReleaseSocketTo(NetAppOf(app_), &sock, nullptr);
  return nullptr;
}

bool IncomingPreprocessedMsgWork::NextFollowableRequest(Socket* sock, NetMessageHeader* out,
                                                        std::vector<char>* payload, bool* whole) {
  auto* stream = dynamic_cast<StandardSocket*>(sock);
  if (stream == nullptr) return false;
  // Bytes an earlier receive took beyond its request (a peer that sends before its reply):
  // the listener serves them, as it serves any connection with several requests queued.
  if (stream->read_ahead() != 0) return false;
  const int fd = sock->GetFD();
  // One receive of what has arrived: a small request is whole in it, header and payload. What
  // it takes and this follow-up does not serve stays with the socket (KeepReadAhead) for whoever
  // reads the connection next, so nothing is lost when the listener takes over.
  char buf[kFollowUpPeekLen];
  ssize_t got;
  do {
    got = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return false;  // nothing taken: the listener meets the end or the error itself
  const size_t n = static_cast<size_t>(got);
  const auto hand_back = [&] {
    stream->KeepReadAhead(buf, n);
    return false;
  };
  if (n < kMsgHeaderLen) return hand_back();
  const NetMessageHeader header = NetMessageHeader::Parse(buf, kMsgHeaderLen);
  // What the listener refuses, routes elsewhere or must read in parts stays the listener's.
  const bool keeps_worker = std::binary_search(std::begin(kStreamTypes), std::end(kStreamTypes), header.msg_type) &&
                            !(header.msg_type == kRawTreeType && sole_hold());
  if (header.msg_type == 0 || header.msg_len < kMsgHeaderLen || !TCPServerV2::RoutedToWorkQueue(header.msg_type) ||
      keeps_worker) {
    return hand_back();
  }
  MsgServerApp* settings = MsgServerApp::Of(app_);
  const uint64_t authHash = settings != nullptr ? settings->conn_auth_hash() : 0;
  if (authHash != 0 && !sock->authenticated_ && header.msg_type != kAuthChannelType) return hand_back();
  if (header.msg_len <= n) {
    payload->assign(buf + kMsgHeaderLen, buf + header.msg_len);
    stream->KeepReadAhead(buf + header.msg_len, n - header.msg_len);
    *whole = true;
  } else {
    // Served here only when the rest has arrived too: the work then reads it without waiting.
    int queued = 0;
    if (ioctl(fd, FIONREAD, &queued) != 0 || queued < 0 || n + static_cast<uint32_t>(queued) < header.msg_len) {
      return hand_back();
    }
    stream->KeepReadAhead(buf + kMsgHeaderLen, n - kMsgHeaderLen);
    *whole = false;
  }
  ORVU_LOG(LogTopic::kGeneral, kLogCtx, "Received msg={} from={}", OpCodes::ToStr(header.msg_type), sock->ToStr());
  sock->active_ = true;
  *out = header;
  return true;
}

void IncomingPreprocessedMsgWork::RecvPayload(char* buf, uint32_t len, int timeoutMs) {
  Time start;
  uint32_t received = 0;
  while (received < len) {
    const int64_t left = int64_t{timeoutMs} - static_cast<int64_t>(start.ElapsedMS());
    if (left <= 0) {
      throw SocketTimeoutException("Payload not received in " + std::to_string(timeoutMs) + " ms: " +
                                   std::to_string(received) + " of " + std::to_string(len) + " bytes");
    }
    const ssize_t n = socket_->RecvT(buf + received, len - received, 0, static_cast<int>(left));
    // A stream receive gives at least one byte; anything else would spin here for ever.
    if (n <= 0) throw SocketDisconnectException("Soft disconnect peer=" + socket_->peer_name_);
    received += static_cast<uint32_t>(n);
  }
}

bool IncomingPreprocessedMsgWork::CanSkipResyncOplogDelay() {
  if (!std::binary_search(std::begin(kSkipDelayTypes), std::end(kSkipDelayTypes), header_.msg_type)) return false;
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "This work={} will skip delay", OpCodes::ToStr(header_.msg_type));
  return true;
}

void IncomingPreprocessedMsgWork::InvalidateConnection(Socket* sock) {
  try {
    sock->ShutdownAndRecvDisconnect(0);
  } catch (SocketException&) {
    // the connection is deleted either way
  }
  delete sock;
}

void IncomingPreprocessedMsgWork::ReleaseSocket(Socket** sock, NetMessage* msg) {
  ReleaseSocketTo(NetApp::OfCurrentThread(), sock, msg);
}

bool IncomingPreprocessedMsgWork::CheckImmediateDataForRDMA(Socket* sock) {
  return CheckImmediateDataForRDMA(NetApp::OfCurrentThread(), sock);
}

namespace {

// False when no listener took the record; the socket then stays the caller's.
bool HandToListener(NetApp* app, SockHandoverPipe::Kind kind, Socket* sock) {
  StreamListenerEndpoint* listener = app != nullptr ? app->GetStatefulMsgSvrByFD(sock->GetFD()) : nullptr;
  // A connection with nothing read ahead is re-armed by this thread where its listener allows
  // it: no record, and no wake-up of the listener until the peer's next request.
  if (listener != nullptr && kind == SockHandoverPipe::kReturned && listener->ReturnConnection(sock)) return true;
  SockHandoverPipe* pipe = listener != nullptr ? listener->accepted_sock_pipe() : nullptr;
  if (pipe != nullptr && pipe->Send(kind, sock)) return true;
  ORVU_LOG(LogTopic::kGeneral, kLogWarn, "No listener took the connection. Disconnecting to node. peer={}",
           sock->peer_name_);
  return false;
}

}  // namespace

void IncomingPreprocessedMsgWork::ReleaseSocketTo(NetApp* app, Socket** sock, NetMessage* msg) {
  Socket* s = *sock;
  *sock = nullptr;
  if (msg != nullptr) msg->set_release_sock(false);
  if (s == nullptr) return;
  s->stats_ = &Socket::fake_stats_;
  if (CheckImmediateDataForRDMA(app, s)) return;
  // Bytes taken ahead are not seen by the listener's epoll set: it reads them at once instead.
  auto* stream = dynamic_cast<StandardSocket*>(s);
  const auto kind = stream != nullptr && stream->read_ahead() != 0 ? SockHandoverPipe::kPending : SockHandoverPipe::kReturned;
  if (!HandToListener(app, kind, s)) InvalidateConnection(s);
}

bool IncomingPreprocessedMsgWork::CheckImmediateDataForRDMA(NetApp* app, Socket* sock) {
  auto* rdma = dynamic_cast<RDMASocket*>(sock);
  if (rdma == nullptr) return false;
  try {
    if (!rdma->NonblockingRecvCheck()) return false;
  } catch (SocketDisconnectException& e) {
    ORVU_LOG(LogTopic::kGeneral, kLogDbg, "err={}", e.what());
    delete sock;
    return true;
  } catch (SocketException& e) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Connection error peer={} err={}", sock->peer_name_, e.what());
    delete sock;
    return true;
  }
  if (!HandToListener(app, SockHandoverPipe::kPending, sock)) InvalidateConnection(sock);
  return true;
}
