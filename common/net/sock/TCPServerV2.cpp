/*
 * Runs one listener thread that waits in epoll on many connections, reads requests from them and
 * hands each to a work queue. Sockets reach the thread through the handover pipe or through
 * ReturnConnection, and are kept in poll_list_ while they wait for a request. Stream sockets are
 * read without blocking, with unfinished requests parked in partial_ until more bytes arrive or
 * their deadline passes, while RDMA sockets deliver their header in one timed receive. Once a
 * request is ready the socket leaves poll_list_ and belongs to the work, so the listener must not
 * touch it again until it is given back. Apart from ReturnConnection, which works under
 * returned_mutex_, the connection handling here runs on the listener thread and takes no lock for
 * poll_list_ or partial_.
 */
#include "common/net/sock/TCPServerV2.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <vector>

#include "common/net/message/NetMessageHeader.h"
#include "common/net/message/OpCodes.h"
#include "common/net/sock/EpollWake.h"
#include "common/net/sock/IncomingPreprocessedMsgWork.h"
#include "common/net/sock/MsgServerApp.h"
#include "common/net/sock/NamedSocket.h"
#include "common/net/sock/RDMASocket.h"
#include "common/net/sock/Socket.h"
#include "common/net/sock/StandardSocket.h"
#include "common/threading/AbstractApp.h"
#include "common/threading/TCPServerWorkQueue.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/NamedException.h"
#include "common/toolkit/PeerLogLimiter.h"

namespace {

// Types that QueueWork routes one by one. None of them may also stand in kControlTypes, because
// that table is tested first and would win.
constexpr uint16_t kCloseFileType = 3003;
constexpr uint16_t kMigrateFileType = 2181;
constexpr uint16_t kUnlinkLocalFileType = 2011;
constexpr uint16_t kTieringCheckCleanType = 2137;
constexpr uint16_t kS3ChunkOpType = 2187;

// Types that go to control_queue(). IsControlType searches the table by bisection, so a new entry
// must go in at its sorted place, and the count asserted below changes with it.
constexpr uint16_t kControlTypes[] = {
    1013, 1021, 1025, 1029, 1031, 1055, 1060, 1062, 1081, 1088, 1105, 1107, 1127, 1129,
    1135, 1137, 1157, 1165, 1169, 1182, 1184, 1196, 1212, 1216, 1222, 2051, 2077, 2093,
    2117, 2135, 2157, 2185, 2191, 2201, 4001, 4007, 4011, 6003, 6004, 6007,
};
static_assert(std::size(kControlTypes) == 40);
static_assert(std::is_sorted(std::begin(kControlTypes), std::end(kControlTypes)));

std::string ErrText(int err) { return std::strerror(err); }

// 0 TCP, 1 RDMA, 2 named, as the log lines show it.
int SockTypeOf(Socket* sock) {
  if (dynamic_cast<RDMASocket*>(sock) != nullptr) return 1;
  if (dynamic_cast<NamedSocket*>(sock) != nullptr) return 2;
  return 0;
}

}  // namespace

// When a constructor throws, the destructor does not run, so every failure path after
// epoll_create() has to close epoll_fd_ by hand.
TCPServerV2::TCPServerV2(const std::string& name, AbstractApp* app, TCPServerWorkQueue* ownQueue)
    : Thread(name), app_(app), own_queue_(ownQueue) {
  // Linux ignores the size argument but requires it to be greater than zero.
  epoll_fd_ = epoll_create(10);
  if (epoll_fd_ < 0) throw ModuleInitException("Error during epoll_create(): " + ErrText(errno));
  if (!InitAcceptedSockPipe()) {
    pipe_read_end_.reset();
    sock_pipe_.reset();
    close(epoll_fd_);
    epoll_fd_ = -1;
    throw ModuleInitException("Unable to initialize sock return pipe");
  }
  try {
    wake_ = std::make_unique<EpollWake>(epoll_fd_);
  } catch (...) {
    close(epoll_fd_);
    epoll_fd_ = -1;
    throw;
  }
}

// The wake-up comes after the termination request, so that a loop roused from epoll_wait() finds
// the request when it tests IsTerminating() instead of going back to sleep.
void TCPServerV2::TerminateSelf() {
  Thread::TerminateSelf();
  wake_->Wake();
}

TCPServerV2::~TCPServerV2() {
  DeleteAllConns();
  if (epoll_fd_ != -1) close(epoll_fd_);
}

// Reports failure by returning false and leaves half-made members in place; the constructor resets
// them before it closes the epoll descriptor.
bool TCPServerV2::InitAcceptedSockPipe() {
  try {
    sock_pipe_ = std::make_unique<SockHandoverPipe>(true);
  } catch (SocketException& e) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "{}", e.what());
    return false;
  }
  pipe_read_end_ = std::make_unique<FileDescriptor>(sock_pipe_->read_fd());
  struct epoll_event ev {};
  ev.events = EPOLLIN;
  // The pointer goes through void*, so it must be stored as exactly the type ListenLoop casts it
  // back to, Pollable*. Storing a derived pointer could give a different address.
  ev.data.ptr = static_cast<Pollable*>(pipe_read_end_.get());
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, sock_pipe_->read_fd(), &ev) != 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to add sock return pipe (read side) to epoll set. sys_err={}",
             ErrText(errno));
    return false;
  }
  return true;
}

// Exceptions from the loop end here and do not leave the thread. serving_ turns false on both ways
// out, and on a failure before the application hears of it.
void TCPServerV2::Run() {
  try {
    RegSignalHandler();
    ListenLoop();
    serving_.store(false, std::memory_order_release);
    ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Module stopped");
  } catch (std::exception& e) {
    serving_.store(false, std::memory_order_release);
    if (app_ != nullptr) app_->HandleModuleException(e);
  }
}

// Each round first does the timed chores, which also shorten the wait, then sleeps in epoll_wait()
// and serves what it reports. If the nearest partial request is due in 120 ms and
// ReleaseStalledHolds() answers 30, the wait is 30 ms at most.
void TCPServerV2::ListenLoop() {
  struct epoll_event events[kMaxEvents];
  MsgServerApp* settings = MsgServerApp::Of(app_);
  while (!IsTerminating()) {
    // The setting may change at run time; an open message keeps its first byte's time.
    if (const int deadline = settings != nullptr ? settings->msg_recv_timeout_ms() : 0; deadline > 0) {
      header_recv_timeout_ms_ = deadline;
    }
    int wait = polling_mode_.load() ? 0 : wait_ms_;
    int next_deadline = ExpirePartialHeaders();
    // A result of -1 means no deadline is pending. It must not become the wait, since a negative
    // time-out makes epoll_wait() block without limit.
    if (next_deadline >= 0 && next_deadline < wait) wait = next_deadline;
    if (RetryBufferWaits() && wait > kBufferRetryMs) wait = kBufferRetryMs;
    if (const int held = ReleaseStalledHolds(); held >= 0 && held < wait) wait = held;
    CloseIdleConns();
    int n = epoll_wait(epoll_fd_, events, kMaxEvents, wait);
    // Must come before the events are handled. ReturnConnection records a socket before arming it,
    // so any returned socket in this batch is found here and listed first. Listed later, it would
    // enter poll_list_ after HandleNewData had already given it to a worker.
    TakeReturned();
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string text = "Failed to epoll_wait err=" + ErrText(errno);
      ORVU_LOG(LogTopic::kGeneral, kLogErr, "{}", text);
      // A listener that cannot poll serves nobody: the server stops rather than lose requests.
      throw SocketException(text);
    }
    if (n == 0) {
      CheckRDMAConnIdle();
      continue;
    }
    int roundsBefore = busy_rounds_++;
    for (int i = 0; i < n; i++) {
      // The wake-up tag is compared as a raw pointer before the cast, because it is told apart
      // from the pollables by address alone.
      if (events[i].data.ptr == wake_->tag()) {
        wake_->Drain();
        continue;
      }
      auto* pollable = static_cast<Pollable*>(events[i].data.ptr);
      if (pollable == pipe_read_end_.get()) {
        HandleAcceptedSock();
      } else {
        // Undoes the casts of EpollCtl step by step, Pollable to Channel to Socket, so that the
        // address comes out right whatever the class layout.
        HandleNewData(static_cast<Socket*>(static_cast<Channel*>(pollable)));
      }
    }
    // Under steady load epoll_wait() may never return 0, so the idle check would starve without
    // this second trigger.
    if (roundsBefore > kBusyRoundsBeforeIdleCheck) CheckRDMAConnIdle();
  }
}

// On failure errno is left as epoll_ctl() set it. Callers rely on that to tell ENOENT, a socket
// not yet in this epoll set, from a real error.
bool TCPServerV2::EpollCtl(int op, Socket* sock) {
  struct epoll_event ev {};
  ev.events = kEpollConnEvents;
  ev.data.ptr = static_cast<Pollable*>(static_cast<Channel*>(sock));
  return epoll_ctl(epoll_fd_, op, sock->GetFD(), &ev) == 0;
}

// Deletes the socket, so the caller must have removed it from poll_list_ and partial_ beforehand
// and must not use it afterwards. errno is saved first because the logging may overwrite it.
void TCPServerV2::DisposeOfFailedRegistration(Socket* sock, const char* what) {
  int err = errno;
  ORVU_LOG(LogTopic::kGeneral, kLogErr, "{} fd={}, sock_type={}, sys_err={}", what, sock->GetFD(), SockTypeOf(sock),
           ErrText(err));
  ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Disconnecting to node. peer={}", sock->peer_name_);
  delete sock;
}

// One set of counters shared by all listeners of the process, created on first use; C++ makes that
// initialisation thread-safe.
TCPServerV2::Counters& TCPServerV2::counters() {
  static Counters c;
  return c;
}

void TCPServerV2::AddToPollList(Socket* sock) {
  struct timespec now {};
  Time::ReadClock(CLOCK_MONOTONIC_COARSE, &now);
  // Milliseconds on the monotonic clock, so 12 s and 345000000 ns give 12345. CloseIdleConns reads
  // the same clock, and the difference is therefore not disturbed by changes to the wall time.
  sock->listed_at_ms_ = int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
  poll_list_.add(sock);
}

// For threads other than the listener, so it queues the socket in returned_ and leaves poll_list_
// alone. False means the socket was not taken and is still the caller's. True means it was taken,
// even if arming it failed.
bool TCPServerV2::ReturnConnection(Socket* sock) {
  // RDMA connections keep their own path (the immediate-data check).
  if (dynamic_cast<StandardSocket*>(sock) == nullptr) return false;
  std::lock_guard<std::mutex> lock(returned_mutex_);
  if (!takes_returns_) return false;
  returned_.push_back(sock);
  // Counted before the socket is armed and while the lock is held. An event from it thus finds the
  // count above zero, and TakeReturned then waits for the lock, so the socket cannot be served or
  // freed while it is still being armed here.
  returned_count_.fetch_add(1);
  // Listed already: a connection that cannot be armed is closed by the idle sweep.
  if (!EpollCtl(EPOLL_CTL_MOD, sock) && !(errno == ENOENT && EpollCtl(EPOLL_CTL_ADD, sock))) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to re-arm sock in epoll set. fd={} sys_err={}", sock->GetFD(),
             ErrText(errno));
  }
  return true;
}

// The count is read without the lock, so a round with nothing returned costs no locking. The swap
// keeps the lock short, and the listing happens outside it.
void TCPServerV2::TakeReturned() {
  if (returned_count_.load() == 0) return;
  std::vector<Socket*> taken;
  {
    std::lock_guard<std::mutex> lock(returned_mutex_);
    taken.swap(returned_);
    returned_count_.store(0);
  }
  for (Socket* sock : taken) AddToPollList(sock);
}

void TCPServerV2::HandleAcceptedSock() {
  SockHandoverPipe::Record rec{};
  // One record is taken per call. The pipe is registered level-triggered, so epoll_wait() reports
  // it again in the next round if more records are waiting.
  if (!sock_pipe_->Receive(&rec)) return;
  Socket* sock = rec.sock;
  switch (rec.kind) {
    case SockHandoverPipe::kNewConnection:
      // The socket is listed only after it has joined the epoll set, so on failure it can be
      // deleted without leaving an entry behind in poll_list_.
      if (!EpollCtl(EPOLL_CTL_ADD, sock)) {
        DisposeOfFailedRegistration(sock, "Failed to add sock to epoll set.");
        return;
      }
      AddToPollList(sock);
      return;
    case SockHandoverPipe::kReturned:
      if (EpollCtl(EPOLL_CTL_MOD, sock)) {
        AddToPollList(sock);
        return;
      }
      // A connection served last by another listener is new to this epoll set.
      if (errno == ENOENT) {
        if (!EpollCtl(EPOLL_CTL_ADD, sock)) {
          DisposeOfFailedRegistration(sock, "Failed to add sock to epoll set.");
          return;
        }
        AddToPollList(sock);
        return;
      }
      DisposeOfFailedRegistration(sock, "Failed to re-arm sock in epoll set.");
      return;
    case SockHandoverPipe::kPending:
      // Listed as a returned connection is, so a request left partial keeps its idle deadline.
      if (dynamic_cast<RDMASocket*>(sock) == nullptr) AddToPollList(sock);
      // Read at once instead of waiting for an event, because bytes held in the socket's
      // read-ahead are not reported by epoll. If the request turns out incomplete, the read path
      // arms the descriptor itself.
      HandleNewData(sock);
      return;
    default:
      ORVU_LOG(LogTopic::kGeneral, kLogErr, "Should never happen return_type={}", rec.kind);
      return;
  }
}

// Turns one ready socket into one queued request. When a helper says there is nothing to queue, it
// has already re-armed, parked or closed the socket, so this method just returns without touching
// it.
void TCPServerV2::HandleNewData(Socket* sock) {
  auto* rdma = dynamic_cast<RDMASocket*>(sock);
  if (rdma != nullptr && IsFalseAlarm(rdma)) return;

  MsgServerApp* settings = MsgServerApp::Of(app_);
  sock->SetSendNotifyMode(settings != nullptr && settings->enable_rdma_send_notify_mode());

  // Saved now: the socket belongs to the work once it is queued.
  const int fd = sock->GetFD();
  PartialMsg msg;
  if (rdma != nullptr) {
    // An RDMA request arrives as one message, already there once the check above saw data.
    if (!ReadRdmaHeader(sock, msg.buf)) return;
    msg.header = NetMessageHeader::Parse(msg.buf, sizeof(msg.buf));
  } else if (!ReadMsgNonBlocking(sock, &msg)) {
    return;
  }

  const NetMessageHeader& header = msg.header;
  if (header.msg_type == 0) {
    ORVU_LOG_PEER(sock->peer_ip_.ToStr(), LogTopic::kGeneral, kLogWarn, "Received msg={} from={}",
                  OpCodes::ToStr(header.msg_type), sock->ToStr());
  } else {
    ORVU_LOG(LogTopic::kGeneral, kLogCtx, "Received msg={} from={}", OpCodes::ToStr(header.msg_type), sock->ToStr());
  }
  // Marks the connection as used, which spares an RDMA socket from the next pass of
  // CheckRDMAConnIdle.
  sock->active_ = true;
  // Out of the poll list before the work exists in a queue: a worker may free or re-hand the
  // socket the moment it is queued.
  poll_list_.RmByFd(fd);
  // header refers into msg and stays valid here, since only the payload and the share are moved
  // out.
  QueueWork(sock, header, std::move(msg.payload), msg.payload_read, std::move(msg.share));
}

// Unlike the stream path, this may hold up the listener thread for as long as
// header_recv_timeout_ms_. False means the connection has been closed. The time-out and disconnect
// handlers stand before the SocketException one because they are its subclasses and would
// otherwise never be reached.
bool TCPServerV2::ReadRdmaHeader(Socket* sock, char* buf) {
  try {
    sock->RecvExactT(buf, kMsgHeaderLen, 0, header_recv_timeout_ms_);
    return true;
  } catch (SocketTimeoutException&) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Connection timed out from={}", sock->peer_name_);
  } catch (SocketDisconnectException& e) {
    ORVU_LOG(LogTopic::kGeneral, kLogCtx, "err={}", e.what());
  } catch (SocketException& e) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Connection error from={} err='{}'", sock->peer_name_, e.what());
  }
  CloseConnection(sock);
  return false;
}

// The listener's own records go first, while the socket can still be asked for its descriptor; the
// caller must not use the socket afterwards. It removes entries from both partial_ and poll_list_,
// so it must not be called while looping over either, which is why the sweeps collect their
// victims first.
void TCPServerV2::CloseConnection(Socket* sock) {
  partial_.erase(sock);
  poll_list_.RmByFd(sock->GetFD());
  IncomingPreprocessedMsgWork::InvalidateConnection(sock);
}

// Runs once per request, when its header is complete, and decides how much payload the listener
// reads itself. False means the connection was closed, and msg may be gone with it if it lived in
// partial_.
bool TCPServerV2::PlanPayload(Socket* sock, PartialMsg* msg) {
  msg->header = NetMessageHeader::Parse(msg->buf, kMsgHeaderLen);
  const NetMessageHeader& header = msg->header;
  MsgServerApp* settings = MsgServerApp::Of(app_);
  // Zero means that no authentication is demanded. A value other than zero also proves settings is
  // not null, which the block below relies on.
  const uint64_t authHash = settings != nullptr ? settings->conn_auth_hash() : 0;
  if (authHash != 0 && !sock->authenticated_) {
    // Before it authenticates a peer gets a few small authentication requests served and
    // nothing else: nothing more of it is read, nor does it reach a worker.
    const bool auth = header.msg_type == IncomingPreprocessedMsgWork::kAuthChannelType;
    const uint32_t maxMsgs = settings->conn_unauth_max_msgs();
    const uint32_t maxLen = settings->conn_unauth_msg_max_len();
    // The count goes up before the comparison, so with a maximum of 3 the fourth authentication
    // request is refused. Other message types are refused before they are counted.
    if (!auth || ++sock->unauth_msgs_ > maxMsgs || header.msg_len > maxLen) {
      counters().unauth_refused.fetch_add(1, std::memory_order_relaxed);
      ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Rejecting msg from unauth peer={} msg={} len={} nr={}", sock->ToStr(),
               OpCodes::ToStr(header.msg_type), header.msg_len, sock->unauth_msgs_);
      CloseConnection(sock);
      return false;
    }
  }
  // A header the work refuses anyway, and a payload too large to buffer here, go to the work as
  // they are.
  const bool valid = header.msg_len >= kMsgHeaderLen && header.msg_type != 0;
  // The validity test protects the unsigned subtraction: a msg_len one short of the header length
  // would otherwise wrap to 4294967295.
  const uint32_t payloadLen = valid ? header.msg_len - kMsgHeaderLen : 0;
  msg->payload_read = !valid || payloadLen == 0 || payloadLen <= kMaxBufferedPayload;
  // For a valid header whose payload fits, the whole payload is wanted and payload_read is true,
  // even when its length is 0. An oversized payload or an invalid header gives a want of 0 and
  // payload_read false, so the work is queued with the header alone.
  msg->payload_want = valid && msg->payload_read ? payloadLen : 0;
  if (!valid) msg->payload_read = false;
  return true;
}

// Resumable: each call continues from the counts kept in the request's partial_ entry, or starts a
// fresh one. True hands over a request and removes its entry. False means it is parked or the
// connection was closed, so the socket may no longer exist.
bool TCPServerV2::ReadMsgNonBlocking(Socket* sock, PartialMsg* out) {
  auto it = partial_.find(sock);
  PartialMsg fresh;
  PartialMsg& m = it != partial_.end() ? it->second : fresh;
  bool waiting = false;
  try {
    // A new request is taken with one receive of what has arrived, header and small payload
    // alike, instead of one each; the parts below then come from the socket's read-ahead, and
    // what lies beyond the request stays there for the connection's next reader.
    // A peer yet to authenticate has only its header read first, as before.
    auto* stream = dynamic_cast<StandardSocket*>(sock);
    MsgServerApp* settings = MsgServerApp::Of(app_);
    const bool vetted = settings == nullptr || settings->conn_auth_hash() == 0 || sock->authenticated_;
    // Only at the very start of a request, and only when nothing is kept from before; bytes
    // already read ahead are served by the loop without another system call.
    if (m.have == 0 && stream != nullptr && vetted && stream->read_ahead() == 0) {
      char first[kFirstReceive];
      try {
        const ssize_t n = sock->RecvT(first, sizeof(first), 0, 0);
        stream->KeepReadAhead(first, static_cast<size_t>(n));
      } catch (SocketTimeoutException&) {
        // nothing has arrived (a wake-up for a close or an error); the loop below meets it
      }
    }
    // Receives use a time-out of 0 and so never wait. With a 100-byte payload already read ahead,
    // the first round completes the header and sets payload_want to 100, the second grows the
    // buffer from 0 to 100 and fills it, and the third finds 100 of 100 and leaves.
    while (true) {
      try {
        if (m.have < kMsgHeaderLen) {
          m.have += sock->RecvT(m.buf + m.have, kMsgHeaderLen - m.have, 0, 0);
          // After a refusal the connection is closed and m may refer to an erased map entry, so
          // nothing may follow but the return.
          if (m.have == kMsgHeaderLen && !PlanPayload(sock, &m)) return false;
          continue;
        }
        if (m.payload_have >= m.payload_want) break;
        // Equal counts mean the buffer is full, or still empty at the start, while more payload is
        // wanted.
        if (m.payload_have == m.payload.size() && !GrowPayload(&m)) {
          // The listeners hold all they may: this request waits, unread, for bytes to free.
          m.waits_for_buffer = true;
          waiting = true;
          break;
        }
        m.payload_have +=
            sock->RecvT(m.payload.data() + m.payload_have, m.payload.size() - m.payload_have, 0, 0);
      } catch (SocketTimeoutException&) {
        waiting = true;  // nothing more has arrived yet
        break;
      }
    }
  } catch (SocketDisconnectException& e) {
    ORVU_LOG(LogTopic::kGeneral, kLogCtx, "err={}", e.what());
    CloseConnection(sock);
    return false;
  } catch (SocketException& e) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Connection error from={} err='{}'", sock->peer_name_, e.what());
    CloseConnection(sock);
    return false;
  }
  if (!waiting) {
    *out = std::move(m);
    if (it != partial_.end()) partial_.erase(it);
    return true;
  }
  // The rest comes later: keep the bytes; the message has one deadline from its first byte.
  const bool waitsForBuffer = m.waits_for_buffer;
  // A wake-up that brought no byte leaves no entry, so it starts no message deadline and the
  // connection stays subject to the idle sweep. The flag was copied above because m is emptied by
  // this move.
  if (m.have > 0 && it == partial_.end()) partial_.emplace(sock, std::move(m));
  if (waitsForBuffer) {
    counters().buffer_waits.fetch_add(1, std::memory_order_relaxed);
    ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Request waits for listener buffer. total={} from={}", ListenerBuffer::total(),
             sock->ToStr());
    // The descriptor is deliberately not armed: there is no room for its data, and events would
    // only wake the loop for nothing. RetryBufferWaits arms it once the buffer could grow.
    return false;
  }
  // A connection handed over with bytes read ahead may be new to this epoll set.
  if (!EpollCtl(EPOLL_CTL_MOD, sock) && !(errno == ENOENT && EpollCtl(EPOLL_CTL_ADD, sock))) {
    partial_.erase(sock);
    poll_list_.RmByFd(sock->GetFD());
    DisposeOfFailedRegistration(sock, "Failed to re-arm sock in epoll set.");
  }
  return false;
}

bool TCPServerV2::GrowPayload(PartialMsg* msg) {
  // Grows with what arrives, so a header's claim alone allocates little.
  constexpr size_t kFirstChunk = 64 * 1024;
  // Doubles from 64 KiB up to the wanted size: a 200 KiB payload gets 64, then 128, then 200 KiB,
  // while a 100-byte one gets exactly 100 bytes at once.
  const size_t to = std::min<size_t>(msg->payload_want, std::max(kFirstChunk, msg->payload.size() * 2));
  MsgServerApp* settings = MsgServerApp::Of(app_);
  const uint64_t limit = settings != nullptr ? settings->listener_buffer_bytes() : MsgServerApp::kListenerBufferBytes;
  // The bytes are reserved against the limit before they are allocated. On refusal the payload
  // stays as it was, so the same call can be repeated later.
  if (!msg->share.GrowTo(to, limit)) return false;
  msg->payload.resize(to);
  return true;
}

// Tries again for each request parked for lack of buffer space. True means at least one is still
// waiting, which makes ListenLoop cap its sleep at kBufferRetryMs, as no event announces freed
// bytes.
bool TCPServerV2::RetryBufferWaits() {
  bool still = false;
  std::vector<Socket*> failed;
  for (auto& [sock, msg] : partial_) {
    if (!msg.waits_for_buffer) continue;
    if (!GrowPayload(&msg)) {
      still = true;
      continue;
    }
    msg.waits_for_buffer = false;
    // Armed again, the connection reports what has arrived meanwhile.
    if (!EpollCtl(EPOLL_CTL_MOD, sock)) failed.push_back(sock);
  }
  // Done after the loop, because erasing an entry from partial_ while iterating over it would
  // invalidate the iterator in use.
  for (Socket* sock : failed) {
    partial_.erase(sock);
    poll_list_.RmByFd(sock->GetFD());
    DisposeOfFailedRegistration(sock, "Failed to re-arm sock in epoll set.");
  }
  return still;
}

void TCPServerV2::CloseIdleConns() {
  MsgServerApp* settings = MsgServerApp::Of(app_);
  const uint32_t idleSec = settings != nullptr ? settings->conn_idle_timeout_sec() : MsgServerApp::kConnIdleTimeoutSec;
  // A setting of 0 turns the sweep off. Since sweeps are at least kIdleSweepMs apart, a connection
  // can outlive its idle limit by roughly that long.
  if (idleSec == 0 || last_idle_sweep_.ElapsedMS() < kIdleSweepMs) return;
  last_idle_sweep_.SetToNow();
  struct timespec ts {};
  Time::ReadClock(CLOCK_MONOTONIC_COARSE, &ts);
  const int64_t now = int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
  std::vector<Socket*> idle;
  for (auto& [fd, pollable] : poll_list_.map()) {
    auto* sock = dynamic_cast<StandardSocket*>(pollable);
    // A request under way has its own deadline.
    if (sock == nullptr || partial_.count(sock) != 0) continue;
    // With a limit of 60 s, a socket listed at 1000000 ms is closed by the first sweep at or after
    // 1060000 ms.
    if (now - sock->listed_at_ms_ >= int64_t{idleSec} * 1000) idle.push_back(sock);
  }
  if (idle.empty()) return;
  // Counted and told before the peers can see the close.
  counters().idle_closed.fetch_add(idle.size(), std::memory_order_relaxed);
  ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Closing {} idle connections (idle over {} s)", idle.size(), idleSec);
  for (Socket* sock : idle) {
    // Taken out of the epoll set first, so that no later event can carry a pointer to a socket
    // that has been given up.
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, sock->GetFD(), nullptr);
    CloseConnection(sock);
  }
}

// Closes every request whose time is up, whether it lacks header bytes, payload or buffer space.
// Returns the milliseconds to the nearest remaining deadline, or -1 without one: with a limit of
// 5000 ms and requests aged 4200 and 1000 ms, the answer is 800.
int TCPServerV2::ExpirePartialHeaders() {
  int next = -1;
  std::vector<Socket*> expired;
  for (auto& [sock, partial] : partial_) {
    int64_t left = int64_t{header_recv_timeout_ms_} - static_cast<int64_t>(partial.first_byte.ElapsedMS());
    if (left <= 0) {
      expired.push_back(sock);
    } else if (next < 0 || left < next) {
      next = static_cast<int>(left);
    }
  }
  for (Socket* sock : expired) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Connection timed out from={}", sock->peer_name_);
    CloseConnection(sock);
  }
  return next;
}

// Chooses the queue by type, and for two types by feature flags as well. Only ordinary requests,
// those of the last branch, honour the socket's direct_ flag and are marked followable.
void TCPServerV2::QueueWork(Socket* sock, const NetMessageHeader& header, std::vector<char> payload,
                            bool payloadRead, ListenerBuffer::Reservation share) {
  const uint16_t type = header.msg_type;
  const uint16_t targetId = header.target_id;
  const uint16_t features = header.feature_flags;
  TCPServerWorkQueue* queue = nullptr;
  bool direct = false;
  bool normal = false;

  if (IsControlType(type)) {
    queue = control_queue();
  } else if (type == kCloseFileType) {
    queue = close_work_queue();
  } else if (type == kMigrateFileType) {
    queue = migrate_work_queue();
  } else if (type == kUnlinkLocalFileType) {
    queue = unlink_work_queue(targetId);
  } else if (type == kTieringCheckCleanType) {
    queue = (features & 2) ? s3_put_queue(targetId) : s3_normal_req_queue(targetId);
  } else if (type == kS3ChunkOpType) {
    // Bit 1 is tested before bit 2, so a request with both set (flags 3) goes to the get queue.
    // The tiering check above looks at bit 2 alone.
    if (features & 1) {
      queue = s3_get_queue(targetId);
    } else if (features & 2) {
      queue = s3_put_queue(targetId);
    } else {
      queue = work_queue(targetId);
    }
  } else {
    queue = work_queue(targetId);
    direct = sock->direct_;
    normal = true;
  }
  // A special queue that does not exist falls back to the general one, and the request then loses
  // its direct and followable treatment.
  if (queue == nullptr) {
    queue = work_queue(targetId);
    direct = false;
    normal = false;
  }

  if (queue == nullptr) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "No work queue for msg={} from={}", OpCodes::ToStr(type), sock->ToStr());
    // HandleNewData has already unlisted the socket and no partial entry is left, so the full
    // CloseConnection is not needed.
    IncomingPreprocessedMsgWork::InvalidateConnection(sock);
    return;
  }
  auto* work = new IncomingPreprocessedMsgWork(app_, sock, header);
  if (payloadRead) work->SetPayload(std::move(payload), std::move(share));
  work->set_followable(normal);
  if (direct) {
    queue->AddDirectWork(work, header.user_id);
  } else {
    queue->AddIndirectWork(work, header.user_id);
  }
}

// True tells the caller to stop: either there was no data and the socket was armed again, or it
// failed and has been deleted. False means a request can be read.
bool TCPServerV2::IsFalseAlarm(RDMASocket* sock) {
  try {
    if (sock->NonblockingRecvCheck()) return false;
    if (EpollCtl(EPOLL_CTL_MOD, sock)) return true;
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to rearm sock in epoll set err={}", ErrText(errno));
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Disconnecting to peer={}", sock->peer_name_);
  } catch (SocketDisconnectException& e) {
    ORVU_LOG(LogTopic::kGeneral, kLogDbg, "err={}", e.what());
  } catch (SocketException& e) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Connection error peer={} err={}", sock->peer_name_, e.what());
  } catch (std::exception& e) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Caught an exception err={}", e.what());
  }
  // Reached when arming failed or an exception was caught; the successful outcomes have returned
  // above.
  partial_.erase(sock);
  poll_list_.RmByFd(sock->GetFD());
  delete sock;
  return true;
}

void TCPServerV2::CheckRDMAConnIdle() {
  if (last_idle_check_.ElapsedMS() < kRdmaIdleCheckMs) {
    busy_rounds_ = 0;
    return;
  }
  std::vector<int> closed;
  for (auto& [fd, pollable] : poll_list_.map()) {
    auto* rdma = dynamic_cast<RDMASocket*>(pollable);
    if (rdma == nullptr) continue;
    // Works in two passes: one clears the flag, and the next closes the connection if no request
    // has set it again. A used connection therefore survives at least one full interval after its
    // last request.
    if (rdma->active_) {
      rdma->active_ = false;
      continue;
    }
    ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Disconnecting idle RDMA connection. peer={}", rdma->peer_name_);
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr) != 0) {
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to delete rdma sock from epoll, perr={}, err={}", rdma->peer_name_,
               ErrText(errno));
    }
    try {
      rdma->Shutdown();
    } catch (SocketException&) {
      // the connection is closed below either way
    }
    partial_.erase(rdma);
    delete rdma;
    closed.push_back(fd);
  }
  // Unlisted by the saved descriptor numbers, since the sockets are already deleted and the map
  // could not be changed while it was being iterated.
  for (int fd : closed) poll_list_.RmByFd(fd);
  last_idle_check_.SetToNow();
}

// The order matters: returns are refused first, then those already queued are listed, then the
// pipe is emptied, and only then is everything in the list freed.
void TCPServerV2::DeleteAllConns() {
  {
    std::lock_guard<std::mutex> lock(returned_mutex_);  // no worker still arms one after this
    takes_returns_ = false;
  }
  TakeReturned();  // freed with the rest of the list below
  if (sock_pipe_ != nullptr) {
    // Records still in the pipe carry sockets nobody else will free.
    struct pollfd pfd {};
    pfd.fd = sock_pipe_->read_fd();
    pfd.events = POLLIN;
    SockHandoverPipe::Record rec{};
    // The poll with a time-out of 0 keeps Receive() from blocking on an empty pipe.
    while (poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLIN) && sock_pipe_->Receive(&rec)) {
      if (rec.kind <= SockHandoverPipe::kPending) delete rec.sock;
    }
  }
  pipe_read_end_.reset();
  sock_pipe_.reset();
  partial_.clear();
  for (auto& [fd, pollable] : poll_list_.map()) delete pollable;
  poll_list_.clear();
}

bool TCPServerV2::IsControlType(uint16_t type) {
  return std::binary_search(std::begin(kControlTypes), std::end(kControlTypes), type);
}

// Repeats the type tests of QueueWork, so a type given its own branch there must be added here
// too. It judges by type alone: kS3ChunkOpType gives false, although without either flag it does
// end up in work_queue().
bool TCPServerV2::RoutedToWorkQueue(uint16_t type) {
  return !IsControlType(type) && type != kCloseFileType && type != kMigrateFileType && type != kUnlinkLocalFileType &&
         type != kTieringCheckCleanType && type != kS3ChunkOpType;
}

// Here every kind of request shares the one queue given to the constructor. When that is null,
// QueueWork finds no queue and drops the connection.
TCPServerWorkQueue* TCPServerV2::work_queue(uint16_t) { return own_queue_; }
// Without a queue there is nothing to release, and -1 leaves the wait in ListenLoop as it is.
int TCPServerV2::ReleaseStalledHolds() { return own_queue_ != nullptr ? own_queue_->ReleaseStalledHolds() : -1; }
TCPServerWorkQueue* TCPServerV2::unlink_work_queue(uint16_t) { return own_queue_; }
TCPServerWorkQueue* TCPServerV2::close_work_queue() { return own_queue_; }
TCPServerWorkQueue* TCPServerV2::s3_normal_req_queue(uint16_t) { return own_queue_; }
TCPServerWorkQueue* TCPServerV2::s3_get_queue(uint16_t) { return own_queue_; }
TCPServerWorkQueue* TCPServerV2::s3_put_queue(uint16_t) { return own_queue_; }
TCPServerWorkQueue* TCPServerV2::control_queue() { return own_queue_; }
TCPServerWorkQueue* TCPServerV2::migrate_work_queue() { return own_queue_; }
