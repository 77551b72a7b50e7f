// Data path of the verbs layer: two-sided messages with credit flow control, completion waits,
// zero-copy receive and send, the connection probe, and one-sided RDMA READ and WRITE.
#include <cxxabi.h>
#include <execinfo.h>
#include <poll.h>
#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/net/sock/rdma/IBVSocket.h"
#include "common/toolkit/Log.h"

namespace {

using Clock = std::chrono::steady_clock;

// Bounds the wait for a credit before each single message, so a long send may wait up to three
// minutes several times over.
constexpr int kSendCreditWaitMs = 180000;
// One round of the blocking receive, about 17.5 minutes. Its expiry is not seen by the caller,
// because recv_common starts another round.
constexpr int kBlockingWaitMs = 1048576;
constexpr int kAckEventBatch = 64;
constexpr int kSendPollBatch = 128;
constexpr uint32_t kMaxChainWrs = 65;
// The probe ids overlap with those of sends: send buffer 1 also has wr_id 3 and buffer 2 has wr_id
// 4. Completions are therefore sorted by opcode first, and the id is checked only within that
// opcode.
constexpr uint64_t kProbeWriteId = 3;
constexpr uint64_t kProbeReadId = 4;

const void* P(const void* p) { return p; }

int64_t ElapsedMs(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Hands receive buffer i back to the queue pair under wr_id i + 1, so id 0 is never posted and a
// completion's buffer is wr_id - 1. The buffer belongs to the hardware from here until its
// completion, so its contents must have been consumed before the call.
int post_recv(IBVSocket* sock, IBVCommContext* ctx, uint32_t i) {
  rdma::Sge sge{reinterpret_cast<uint64_t>(ctx->recv_bufs[i]), ctx->buf_size, sock->verbs->MrLkey(ctx->recvMR)};
  int err = sock->verbs->PostRecv(ctx->qp, i + 1, sge);
  if (err != 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to recv ibv post. err={}", std::strerror(err));
    return -1;
  }
  return 0;
}

// Every message sent uses one of the peer's receive buffers and also serves the peer as a credit,
// because qos_on_recv refills the credits on any arrival. The countdown to an explicit credit
// message therefore starts again with each send.
void qos_on_send_upd_counters(IBVCommContext* ctx) {
  if (ctx->send_credits > 0) ctx->send_credits--;
  ctx->recvs_before_credit = ctx->flow_buf_num - 1;
}

// Posts one signaled SEND from send slot i. The data need not lie in send_bufs[i], since
// ibvsock_zcopy_send passes other memory, but the slot must have been taken with take_send_buf so
// that its completion is counted. Counters change only after a successful post; on failure the
// caller gives the slot back.
int post_send(IBVSocket* sock, uint32_t i, const char* data, uint32_t len, uint32_t lkey) {
  IBVCommContext* ctx = sock->comm_ctx;
  rdma::SendWr wr;
  wr.wr_id = i + 2;
  wr.sge = rdma::Sge{reinterpret_cast<uint64_t>(data), len, lkey};
  wr.opcode = rdma::SendOpcode::kSend;
  wr.signaled = true;
  rdma::SendWr* bad = nullptr;
  int err = sock->verbs->PostSend(ctx->qp, &wr, &bad);
  if (err != 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Failed to post send err={} opcode={} qp_num={}", std::strerror(err), 2,
             sock->verbs->QpNum(ctx->qp));
    return -1;
  }
  qos_on_send_upd_counters(ctx);
  return 0;
}

// The next free send buffer; waits for all of them once every one is in use.
int take_send_buf(IBVSocket* sock, uint32_t* index) {
  IBVCommContext* ctx = sock->comm_ctx;
  // Slots are handed out in rising order and recovered in bulk. With buf_num 4, the fifth request
  // waits for four send completions and then starts again at slot 0. Reusing a slot without that
  // wait would overwrite data the hardware may still be reading.
  if (ctx->used_send_bufs >= ctx->buf_num) {
    if (__ibvsock_wait4total_send_complete(sock, ctx->buf_num, 0, 0) != 0) return -1;
    ctx->used_send_bufs = 0;
  }
  *index = ctx->used_send_bufs++;
  return 0;
}

// Does the credit bookkeeping for one arrived message. With flow_buf_num 4, a side that receives
// three messages without sending anything counts 3, 2, 1, 0 and then sends one byte, which refills
// the peer's credits. Without it, a one-way stream would stop as soon as the sender's credits ran
// out.
int qos_on_recv(IBVSocket* sock) {
  IBVCommContext* ctx = sock->comm_ctx;
  if (ctx->recvs_before_credit > 0) ctx->recvs_before_credit--;
  // Refilled before the credit message goes out, because that message is charged like any other.
  // With flow_buf_num 4 the credits become 3 and drop to 2 after the post, which also resets
  // recvs_before_credit to 3.
  ctx->send_credits = ctx->flow_buf_num - 1;
  if (ctx->recvs_before_credit != 0) return 0;
  uint32_t i = 0;
  if (take_send_buf(sock, &i) != 0) return -1;
  if (post_send(sock, i, ctx->send_bufs[i], 1, sock->verbs->MrLkey(ctx->sendMR)) != 0) {
    // The post failed, so no completion will come for this slot. Leaving it counted would make a
    // later wait expect one completion too many.
    ctx->used_send_bufs--;
    return -1;
  }
  return 0;
}

// Acknowledges completion events in groups of 64 to save the cost of doing it for each one. Up to
// 63 stay counted in *unacked, and they must be acknowledged before the completion queue is
// destroyed, because the destroy call waits for them.
void ack_event(rdma::Verbs* verbs, rdma::Cq* cq, uint32_t* unacked) {
  if (++*unacked >= kAckEventBatch) {
    verbs->AckCqEvents(cq, *unacked);
    *unacked = 0;
  }
}

// Waits for one receive completion and returns 1 with wc filled, 0 on timeout or -1 on failure. It
// sleeps on epoll_fd, which reports completion events and, on the connecting side,
// connection-manager events. The status in wc is not examined here; recv_wc does that.
int wait4recv_complete_event(IBVSocket* sock, int timeout_ms, rdma::Wc* wc) {
  IBVCommContext* ctx = sock->comm_ctx;
  rdma::Verbs* verbs = sock->verbs;
  // Polls before sleeping, since a completion that is already queued may have had its event
  // consumed by an earlier call, and then nothing would wake epoll_wait.
  int n = verbs->PollCq(ctx->recvCQ, 1, wc);
  if (n < 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to poll cq result={} cm={}", n, P(sock->cm_id));
    return -1;
  }
  if (sock->err_state != 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "err_state={} cm={}", sock->err_state.load(), P(sock->cm_id));
    return -1;
  }
  if (n == 1) return 1;
  int compFd = verbs->CompChannelFd(ctx->compChannel);
  auto start = Clock::now();
  for (;;) {
    // The wait is cut into slices of op_timeout_ms so that a dead peer is noticed early. With
    // timeout_ms 1000 and op_timeout_ms 300 the slices are about 300, 300, 300 and 100, with a
    // connection probe after each of the first three. A negative timeout has no end of its own and
    // keeps waiting one op_timeout_ms at a time.
    int64_t remaining = timeout_ms < 0 ? sock->op_timeout_ms : timeout_ms - ElapsedMs(start);
    if (remaining < 0) remaining = 0;
    int slice = static_cast<int>(sock->op_timeout_ms > 0 ? std::min<int64_t>(remaining, sock->op_timeout_ms)
                                                         : remaining);
    epoll_event ev{};
    int rc = epoll_wait(sock->epoll_fd, &ev, 1, slice);
    if (sock->err_state != 0) {
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "err_state={} cm={}", sock->err_state.load(), P(sock->cm_id));
      return -1;
    }
    if (rc < 0) {
      if (errno == EINTR) continue;
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Epoll error={} cm={}", std::strerror(errno), P(sock->cm_id));
      return -1;
    }
    if (rc == 0) {
      // With timeout_ms 0 no time is ever left, so a non-blocking check returns here without the
      // cost of a probe.
      bool timeLeft = timeout_ms < 0 || ElapsedMs(start) < timeout_ms;
      if (!timeLeft) return 0;
      if (ibvsock_check_conn(sock) != 0) return -1;
      continue;
    }
    if (ev.data.fd == compFd) {
      rdma::Cq* cq = nullptr;
      if (verbs->GetCqEvent(ctx->compChannel, &cq) != 0) {
        ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to get cq event err={}", std::strerror(errno));
        return -1;
      }
      if (cq != ctx->recvCQ) {
        ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Event for unknown cq={}", P(cq));
        return -1;
      }
      // Notification is requested again before the poll below. In the opposite order, a completion
      // arriving between the two steps would raise no event and the next epoll_wait could sleep
      // past it.
      if (verbs->ReqNotifyCq(ctx->recvCQ) != 0) {
        ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to request cq notification err={}", std::strerror(errno));
        return -1;
      }
      ack_event(verbs, ctx->recvCQ, &ctx->unacked_recv_events);
      n = verbs->PollCq(ctx->recvCQ, 1, wc);
      if (n < 0) {
        ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to poll cq result={}", n);
        return -1;
      }
      // An event can arrive for a completion that an earlier poll already took. The queue is then
      // empty and the wait goes on.
      if (n == 1) return 1;
      continue;
    }
    // The connecting side's own connection-manager channel.
    rdma::CmEvent* cmEv = nullptr;
    rdma::CmEventInfo info;
    if (verbs->GetCmEvent(sock->cm_channel, &cmEv, &info) != 0) {
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to get event cm={} err={}", P(sock->cm_id), std::strerror(errno));
      sock->err_state = -1;
      return -1;
    }
    // These two events end the connection; others are only logged and the wait continues. Both
    // paths acknowledge the event, because destroying the connection id waits until its events are
    // acknowledged.
    if (info.type == rdma::CmEventType::kDisconnected || info.type == rdma::CmEventType::kUnreachable) {
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Unexpected event={} cm={}", rdma::CmEventStr(info.type), P(info.id));
      verbs->AckCmEvent(cmEv);
      sock->err_state = -1;
      return -1;
    }
    const char* name = rdma::CmEventStr(info.type);
    const void* id = P(info.id);
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Ignore event={} cm={}", name, id);
    verbs->AckCmEvent(cmEv);
    int64_t used = ElapsedMs(start);
    if (sock->op_timeout_ms > 0 && used > sock->op_timeout_ms) {
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Stop recv complete event={} id={} timeout={} used={}ms", name, id,
               timeout_ms, used);
      return 0;
    }
  }
}

// Takes one message, credit or data, and applies flow control to it. On 1 the buffer wr_id - 1
// belongs to the caller, who must post it again once its contents are used.
int recv_wc(IBVSocket* sock, int timeout_ms, rdma::Wc* wc) {
  IBVCommContext* ctx = sock->comm_ctx;
  int rc = wait4recv_complete_event(sock, timeout_ms, wc);
  if (rc == 0) {
    // A timeout of 0 is a plain check for data, where finding nothing is normal and not worth a
    // log line.
    if (timeout_ms != 0 && sock->timeout_log) {
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Waiting for recv completion timedout={}ms cm={}", timeout_ms,
               P(sock->cm_id));
    }
    return 0;
  }
  if (rc < 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Retried completion event result={} cm={}", rc, P(sock->cm_id));
    return -1;
  }
  if (wc->status != rdma::kWcSuccess || sock->err_state != 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Connection ib sock wc_status={}, cm_id={}, err state={}",
             __ibvsock_wc_status_str(wc->status), P(sock->cm_id), sock->err_state.load());
    return -1;
  }
  // Ids 1 to buf_num are valid. The test against 1 comes first because wr_id is unsigned and 0 - 1
  // would wrap. Callers index recv_bufs with the result without checking again.
  if (wc->wr_id < 1 || wc->wr_id - 1 >= ctx->buf_num) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Completion for unknown/invalid. wr_id={}", wc->wr_id);
    return -1;
  }
  ORVU_LOG(LogTopic::kGeneral, kLogCtx, "Received {} bytes", wc->byte_len);
  // The credit may leave before the caller has posted this message's buffer again. Both sides
  // count with flow_buf_num - 1, which keeps one buffer in reserve for that moment.
  if (qos_on_recv(sock) != 0) return -1;
  return 1;
}

// Returns 1 when a message may be sent, 0 on timeout and -1 on failure. With no credits left, the
// next message from the peer has to be its one-byte credit, which is taken here and its buffer
// posted again. The receive functions call this first too, so that a credit message is not
// delivered as data.
int qos_on_send_wait(IBVSocket* sock, int timeout_ms) {
  IBVCommContext* ctx = sock->comm_ctx;
  if (ctx->send_credits != 0) return 1;
  rdma::Wc wc;
  int rc = recv_wc(sock, timeout_ms, &wc);
  if (rc <= 0) return rc;
  // Anything other than one byte here means the two sides disagree about the credit count, so the
  // connection is given up rather than data being dropped.
  if (wc.byte_len != 1) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Received flow control packet length mismatch. length={}", wc.byte_len);
    return -1;
  }
  if (post_recv(sock, ctx, static_cast<uint32_t>(wc.wr_id - 1)) != 0) return -1;
  return 1;
}

// Copies from the message held in pending_wc and keeps the rest for later calls. A message of 1000
// bytes read with len 600 gives 600, leaving recv_consumed at 600, and then 400, after which the
// buffer is posted again. One call never joins two messages, so a short result is normal.
long copy_pending(IBVSocket* sock, char* buf, size_t len) {
  IBVCommContext* ctx = sock->comm_ctx;
  uint32_t index = static_cast<uint32_t>(ctx->pending_wc.wr_id - 1);
  // A length the fabric reports beyond the buffer is never copied from.
  size_t total = std::min<size_t>(ctx->pending_wc.byte_len, ctx->buf_size);
  size_t avail = total > ctx->recv_consumed ? total - ctx->recv_consumed : 0;
  const char* src = ctx->recv_bufs[index] + ctx->recv_consumed;
  // A len equal to what remains takes the path below, so the buffer goes back at once and no empty
  // remainder stays pending.
  if (len < avail) {
    std::memcpy(buf, src, len);
    ctx->recv_consumed += static_cast<uint32_t>(len);
    return static_cast<long>(len);
  }
  std::memcpy(buf, src, avail);
  ctx->recv_pending = false;
  if (post_recv(sock, ctx, index) != 0) {
    // The peer's credits rely on this buffer being posted again, so the connection cannot continue
    // without it.
    sock->err_state = -1;
    return -1;
  }
  return static_cast<long>(avail);
}

// Shared body of the timed and the blocking receive. A new message is fetched only when none is
// pending, so leftover bytes are returned at once without touching the network.
long recv_common(IBVSocket* sock, char* buf, size_t len, int timeout_ms, bool retryTimeouts) {
  if (sock->err_state != 0 || sock->comm_ctx == nullptr) {
    ORVU_LOG(LogTopic::kGeneral, kLogDbg, "err_state={} cm={}", sock->err_state.load(), P(sock->cm_id));
    return kIbvRefused;
  }
  IBVCommContext* ctx = sock->comm_ctx;
  while (!ctx->recv_pending) {
    int rc = qos_on_send_wait(sock, timeout_ms);
    // The result goes straight into pending_wc, but it counts only once recv_pending is set below.
    if (rc == 1) rc = recv_wc(sock, timeout_ms, &ctx->pending_wc);
    if (rc == 0) {
      // The retry begins again with the credit check. If the credit message was taken and only the
      // data wait timed out, the credits are already refilled and the check passes immediately.
      if (retryTimeouts) continue;
      return kIbvTimedOut;
    }
    if (rc < 0) {
      sock->err_state = -1;
      return kIbvConnFailed;
    }
    ctx->recv_pending = true;
    ctx->recv_consumed = 0;
  }
  return copy_pending(sock, buf, len);
}

// Logs the current stack with readable function names. A frame such as prog(_Z3foov+0x1f) yields
// foo() and +0x1f. A frame without that shape is logged with both parts empty.
void log_call_stack() {
  void* frames[32];
  int n = backtrace(frames, 32);
  char** texts = backtrace_symbols(frames, n);
  if (texts == nullptr) return;
  for (int i = 0; i < n; i++) {
    std::string text = texts[i];
    std::string fn;
    std::string offset;
    // When a search fails, the next one starts from npos and fails as well, so the single test
    // below covers every malformed frame.
    auto open = text.find('(');
    auto plus = text.find('+', open);
    auto close = text.find(')', plus);
    if (open != std::string::npos && plus != std::string::npos && close != std::string::npos) {
      std::string mangled = text.substr(open + 1, plus - open - 1);
      offset = text.substr(plus, close - plus);
      int status = 0;
      char* d = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
      fn = status == 0 && d != nullptr ? d : mangled;
      std::free(d);
    }
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "{} {} {}", text, fn, offset);
  }
  // backtrace_symbols returns one allocated block holding both the array and the strings, so a
  // single free releases it.
  std::free(texts);
}

}  // namespace

const char* __ibvsock_wc_status_str(int status) {
  switch (status) {
    case rdma::kWcWrFlushErr:
      return "work request flush error";
    case rdma::kWcRetryExcErr:
      return "retries exceeded error";
    case rdma::kWcRespTimeoutErr:
      return "response timeout error";
    default:
      return "<undefined>";
  }
}

// Collects completions from the send queue until the three counts reach zero. The counts must
// match what is really outstanding: a completion of a kind not expected fails the wait, and one
// that never comes runs into the deadline. Failure leaves the counts unknown, so callers mark the
// socket as broken.
int __ibvsock_wait4total_send_complete(IBVSocket* sock, uint32_t sends, uint32_t writes, uint32_t reads) {
  IBVCommContext* ctx = sock->comm_ctx;
  rdma::Verbs* verbs = sock->verbs;
  auto start = Clock::now();
  uint64_t total = uint64_t{sends} + writes + reads;
  // Each outstanding request adds op_timeout_ms to the budget. Four sends and one read at 250 ms
  // give 1250, and the slice of a single sleep is then capped at 1000.
  uint64_t budget = total * sock->op_timeout_ms;
  int slice = static_cast<int>(std::min<uint64_t>(budget, 1000));
  int64_t deadline = -1;
  uint64_t pendingForLog = total;
  bool lastFound = true;
  rdma::Wc wc[kSendPollBatch];
  for (;;) {
    // The first pass polls without sleeping, and so does a pass after completions were found,
    // because entries already in the queue may raise no further event. Without send_notify_mode
    // the loop never sleeps and polls until the deadline.
    if (!lastFound && sock->send_notify_mode) {
      pollfd pfd{verbs->CompChannelFd(ctx->send_comp_channel), POLLIN, 0};
      int rc = poll(&pfd, 1, slice);
      if (rc < 0) {
        ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to poll send_comp_channel ret={} err={}", rc,
                 std::strerror(errno));
        return -1;
      }
      if (rc == 0) {
        ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Poll send_comp_channel timeout");
      } else if (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) {
        ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Get error events=0x{:x}", pfd.revents);
        return -1;
      } else {
        rdma::Cq* cq = nullptr;
        rc = verbs->GetCqEvent(ctx->send_comp_channel, &cq);
        if (rc != 0) {
          ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to get cq event ret={} err={}", rc, std::strerror(errno));
          return -1;
        }
        rc = verbs->ReqNotifyCq(ctx->sendCQ);
        if (rc != 0) {
          ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to notify cq ret={} err={}", rc, std::strerror(errno));
          return -1;
        }
        ack_event(verbs, ctx->sendCQ, &ctx->unacked_send_events);
      }
    }
    int n = verbs->PollCq(ctx->sendCQ, kSendPollBatch, wc);
    if (n < 0) {
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Bad ibv_poll_cq result. num_elements={}", n);
      return -1;
    }
    if (deadline < 0) {
      // The deadline is fixed once, after the first poll, and leaves out requests that were
      // already complete. With a budget of 1250 and two found at 250 ms each it becomes 750; 5000
      // is the upper limit.
      uint64_t found = static_cast<uint64_t>(n) * sock->op_timeout_ms;
      deadline = static_cast<int64_t>(std::min<uint64_t>(budget > found ? budget - found : 0, 5000));
      pendingForLog = total > static_cast<uint64_t>(n) ? total - n : 0;
    }
    lastFound = n > 0;
    for (int i = 0; i < n; i++) {
      // The status is checked before the opcode because verbs leaves the opcode of a failed
      // completion undefined.
      if (wc[i].status != rdma::kWcSuccess || sock->err_state != 0) {
        ORVU_LOG(LogTopic::kGeneral, kLogWarn,
                 "Connection IBVSocket (wait for total send completion). wc_status={}, status_msg={}", wc[i].status,
                 __ibvsock_wc_status_str(wc[i].status));
        return -1;
      }
      switch (wc[i].opcode) {
        case rdma::WcOpcode::kRdmaWrite:
          if (wc[i].wr_id != kProbeWriteId) {
            ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Bad write completion wr_id. wr_id={}", wc[i].wr_id);
            return -1;
          }
          if (writes == 0) {
            ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Received bad/unexpected RDMA write completion");
            return -1;
          }
          writes--;
          break;
        case rdma::WcOpcode::kRdmaRead:
          if (wc[i].wr_id != kProbeReadId) {
            ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Bad read completion wr_id. wr_id={}", wc[i].wr_id);
            return -1;
          }
          if (reads == 0) {
            ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Received bad/unexpected RDMA read completion");
            return -1;
          }
          reads--;
          break;
        case rdma::WcOpcode::kSend:
          // Send ids are slot + 2, so valid values run from 2 to buf_num + 1. The lower test also
          // prevents unsigned wrap in the subtraction.
          if (wc[i].wr_id < 2 || wc[i].wr_id - 2 >= ctx->buf_num) {
            ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Bad send completion wr_id. wr_id={}", wc[i].wr_id);
            return -1;
          }
          if (sends == 0) {
            ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Received bad/unexpected send completion");
            return -1;
          }
          sends--;
          break;
        default:
          ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Bad/unexpected completion opcode. op_code={}",
                   static_cast<int>(wc[i].opcode));
          return -1;
      }
    }
    // Tested before the deadline, so a poll that brings the last completion succeeds even when it
    // is late.
    if (sends == 0 && writes == 0 && reads == 0) return 0;
    if (ElapsedMs(start) >= deadline) {
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to send {} request within {}ms timeout", pendingForLog, deadline);
      return -1;
    }
  }
}

// Copies the data into registered send buffers in pieces of at most max_msg_size. With a limit of
// 4096, 10000 bytes go out as 4096, 4096 and 1808. It returns once the last piece is posted, not
// delivered; buf may be reused then because only the copies are still in use. A len of 0 sends
// nothing.
long ibvsock_send(IBVSocket* sock, const char* buf, size_t len, int flags) {
  (void)flags;
  if (sock->err_state != 0 || sock->comm_ctx == nullptr) {
    ORVU_LOG(LogTopic::kGeneral, kLogDbg, "err state is {}, cm_id is {}", sock->err_state.load(), P(sock->cm_id));
    return kIbvRefused;
  }
  IBVCommContext* ctx = sock->comm_ctx;
  size_t done = 0;
  while (done < len) {
    uint32_t i = 0;
    if (qos_on_send_wait(sock, kSendCreditWaitMs) < 1 || take_send_buf(sock, &i) != 0) {
      sock->err_state = -1;
      return kIbvConnFailed;
    }
    uint32_t chunk = static_cast<uint32_t>(std::min<size_t>(ctx->max_msg_size, len - done));
    std::memcpy(ctx->send_bufs[i], buf + done, chunk);
    if (post_send(sock, i, ctx->send_bufs[i], chunk, sock->verbs->MrLkey(ctx->sendMR)) != 0) {
      ctx->used_send_bufs--;
      sock->err_state = -1;
      return kIbvConnFailed;
    }
    done += chunk;
  }
  return static_cast<long>(len);
}

// Sends straight from the receive area of a connection, usually another one, whose context comes
// from ibvsock_get_mem_ctx. This suits forwarding what ibvsock_zcopy_recvT returned. The hardware
// may still read the memory after the return, so it must stay unchanged until the send completes.
long ibvsock_zcopy_send(IBVSocket* sock, const char* buf, size_t len, int flags, void* mem_ctx) {
  if (sock->err_state != 0 || sock->comm_ctx == nullptr) {
    ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Error state={}, cm_id={}", sock->err_state.load(), P(sock->cm_id));
    return kIbvRefused;
  }
  IBVCommContext* ctx = sock->comm_ctx;
  auto* other = static_cast<IBVCommContext*>(mem_ctx);
  // The length is limited before buf + len is formed, so a huge len cannot wrap the pointer past
  // the last comparison.
  bool inRegion = other != nullptr && other->recv_area != nullptr && buf >= other->recv_area &&
                  len <= 2 * static_cast<size_t>(other->buffer_space) &&
                  buf + len <= other->recv_area + 2 * static_cast<size_t>(other->buffer_space);
  // A local key works only with queue pairs of the same protection domain, and a zero-copy send is
  // a single message. Whatever does not qualify is sent through the copying path instead.
  if (!inRegion || other->pd != ctx->pd || len > ctx->max_msg_size) return ibvsock_send(sock, buf, len, flags);
  uint32_t i = 0;
  // A slot is taken although its memory stays unused. It supplies the wr_id and keeps
  // used_send_bufs equal to the number of completions still to come.
  if (qos_on_send_wait(sock, kSendCreditWaitMs) < 1 || take_send_buf(sock, &i) != 0) {
    sock->err_state = -1;
    return kIbvConnFailed;
  }
  if (post_send(sock, i, buf, static_cast<uint32_t>(len), sock->verbs->MrLkey(other->recvMR)) != 0) {
    ctx->used_send_bufs--;
    sock->err_state = -1;
    return kIbvConnFailed;
  }
  return static_cast<long>(len);
}

long ibvsock_recvT(IBVSocket* sock, char* buf, size_t len, int flags, int timeout_ms) {
  (void)flags;
  return recv_common(sock, buf, len, timeout_ms, false);
}

long ibvsock_recv(IBVSocket* sock, char* buf, size_t len, int flags) {
  (void)flags;
  return recv_common(sock, buf, len, kBlockingWaitMs, true);
}

// Lends receive buffers to the caller instead of copying. Whole messages are added until want is
// reached, so the result may exceed it: with messages of 4096 and want 6000, two entries and 8192
// are returned. The number of entries is not reported; the caller follows the lengths up to the
// returned total.
long ibvsock_zcopy_recvT(IBVSocket* sock, iovec** out, size_t want, int flags, int timeout_ms) {
  (void)flags;
  if (sock->err_state != 0 || sock->comm_ctx == nullptr) {
    ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Error state={} cm_id=", sock->err_state.load());
    return kIbvRefused;
  }
  IBVCommContext* ctx = sock->comm_ctx;
  // Entries of earlier calls stay in the list until ibvsock_zcopy_post_recvs, so this call's part
  // begins behind them.
  uint32_t first = ctx->zcopy_count;
  int rc = qos_on_send_wait(sock, timeout_ms);
  if (rc == 0) return kIbvTimedOut;
  if (rc < 0) {
    sock->err_state = -1;
    return kIbvConnFailed;
  }
  size_t total = 0;
  // Stops when every buffer is lent out, as no further message could arrive. If that is so on
  // entry, the result is 0.
  while (total < want && ctx->zcopy_count < ctx->buf_num) {
    rdma::Wc wc;
    rc = recv_wc(sock, timeout_ms, &wc);
    if (rc == 0) return kIbvTimedOut;
    if (rc < 0) {
      sock->err_state = -1;
      return kIbvConnFailed;
    }
    uint32_t index = static_cast<uint32_t>(wc.wr_id - 1);
    size_t n = std::min<size_t>(wc.byte_len, ctx->buf_size);
    ctx->zcopy_iov[ctx->zcopy_count] = iovec{ctx->recv_bufs[index], n};
    ctx->zcopy_index_list[ctx->zcopy_count] = index;
    ctx->zcopy_count++;
    total += n;
  }
  *out = &ctx->zcopy_iov[first];
  return static_cast<long>(total);
}

// Returns all lent buffers to the hardware and empties the list. Iovecs from earlier
// ibvsock_zcopy_recvT calls must not be used afterwards, since new messages may overwrite their
// memory.
int ibvsock_zcopy_post_recvs(IBVSocket* sock) {
  IBVCommContext* ctx = sock->comm_ctx;
  if (ctx == nullptr) return -1;
  for (uint32_t i = 0; i < ctx->zcopy_count; i++) {
    if (post_recv(sock, ctx, ctx->zcopy_index_list[i]) != 0) {
      ctx->zcopy_count = 0;
      ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to post recv res={}", -1);
      sock->err_state = -1;
      return -1;
    }
  }
  ctx->zcopy_count = 0;
  return 0;
}

// Reports zeros when there is no connection or zero-copy is off, which tells the caller not to use
// the zero-copy receive.
void ibvsock_recv_buf_info(IBVSocket* sock, uint32_t* buf_num, uint32_t* buf_size) {
  IBVCommContext* ctx = sock->comm_ctx;
  bool on = ctx != nullptr && ctx->zcopy;
  *buf_num = on ? ctx->buf_num : 0;
  *buf_size = on ? ctx->buf_size : 0;
}

// The result is meant for the mem_ctx argument of ibvsock_zcopy_send and becomes invalid when this
// socket's context is freed.
void* ibvsock_get_mem_ctx(IBVSocket* sock) { return sock->comm_ctx; }

void ibvssock_get_parity_buf_info(IBVSocket* sock, char** buf, uint32_t* size) {
  IBVCommContext* ctx = sock->comm_ctx;
  *buf = ctx != nullptr ? ctx->parity_buf : nullptr;
  *size = ctx != nullptr ? ctx->buffer_space : 0;
}

// Returns 1 when data is waiting, 0 when there is none and -1 on a broken socket. A message found
// here stays in pending_wc, and the next ibvsock_recv or ibvsock_recvT delivers it without
// waiting.
long ibvsock_nonblock_recv_check(IBVSocket* sock) {
  if (sock == nullptr) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Sock is null");
    return -1;
  }
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "epoll_fd={} cm={}", sock->epoll_fd, P(sock->cm_id));
  IBVCommContext* ctx = sock->comm_ctx;
  if (ctx == nullptr) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Sock context is null cm={}", P(sock->cm_id));
    return -1;
  }
  if (sock->err_state != 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogDbg, "err_state={} cm={}", sock->err_state.load(), P(sock->cm_id));
    return -1;
  }
  if (ctx->recv_pending) return 1;
  int rc = qos_on_send_wait(sock, 0);
  if (rc == 1) rc = recv_wc(sock, 0, &ctx->pending_wc);
  else if (rc == 0) return 0;
  if (rc == 0) return 0;
  if (rc < 0) {
    sock->err_state = -1;
    return -1;
  }
  // A credit message arriving here was consumed by the credit wait; only data is pending.
  ctx->recv_pending = true;
  ctx->recv_consumed = 0;
  return 1;
}

// Tests the connection by looking at the queue pair state and then reading the peer's control word
// with an RDMA READ. The peer's hardware answers on its own, so a busy peer process still passes.
// Any failure sets err_state.
int ibvsock_check_conn(IBVSocket* sock) {
  IBVCommContext* ctx = sock->comm_ctx;
  if (ctx == nullptr) return -1;
  rdma::Verbs* verbs = sock->verbs;
  {
    // Shared access keeps the queue pair from being changed by a holder of the exclusive lock
    // while its state is read.
    std::shared_lock<std::shared_mutex> lock(ctx->qp_lock);
    rdma::QpAttr attr;
    bool bad = false;
    int err = 0;
    if (ctx->qp == nullptr) {
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Detected QP null");
      log_call_stack();
      bad = true;
    } else if (verbs->QueryQp(ctx->qp, &attr) != 0) {
      err = errno;
      bad = true;
    } else if (attr.state == rdma::QpState::kErr) {
      bad = true;
    }
    if (bad) {
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Detected QP error state err={}", std::strerror(err));
      sock->err_state = -1;
      return -1;
    }
  }
  // The peer's control address and key come from its private data, so without that there is
  // nothing to read.
  if (sock->remote_dest == nullptr) {
    sock->err_state = -1;
    return -1;
  }
  rdma::SendWr wr;
  wr.wr_id = kProbeReadId;
  wr.sge = rdma::Sge{reinterpret_cast<uint64_t>(&ctx->control_reset_word), sizeof(ctx->control_reset_word),
                     verbs->MrLkey(ctx->controlResetMR)};
  wr.opcode = rdma::SendOpcode::kRdmaRead;
  wr.signaled = true;
  wr.remote_addr = sock->remote_dest->control_addr;
  wr.rkey = sock->remote_dest->control_rkey;
  rdma::SendWr* bad = nullptr;
  int err = verbs->PostSend(ctx->qp, &wr, &bad);
  if (err != 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to post send err={} opcode={} qp_num={}", std::strerror(err),
             static_cast<int>(rdma::SendOpcode::kRdmaRead), verbs->QpNum(ctx->qp));
    sock->err_state = -1;
    return -1;
  }
  // Completions of earlier sends share this queue with the probe, so all of them are collected in
  // the same wait. That frees every send slot, which is why the count is set to 0 afterwards.
  int rc = __ibvsock_wait4total_send_complete(sock, ctx->used_send_bufs, 0, 1);
  ctx->used_send_bufs = 0;
  if (rc != 0) {
    sock->err_state = -1;
    return -1;
  }
  ctx->control_reset_word = 0;
  return 0;
}

// One-sided transfers.

namespace {

// The local key of a user buffer, registering it (exactly the bytes needed from its start) on
// first use or when a transfer reaches past what was registered.
bool get_buff_key(IBVCommContext* ctx, char* lbuf, size_t extent, uint32_t* lkey) {
  // Held across lookup and registration, so two threads using the same buffer for the first time
  // do not both register it.
  std::lock_guard<std::mutex> lock(ctx->worker_mrs_lock);
  auto key = reinterpret_cast<uintptr_t>(lbuf);
  auto it = ctx->worker_mrs.find(key);
  // A region longer than needed is reused. After 8192 bytes were registered, a transfer reaching
  // 4096 uses the same key, while one reaching 16384 registers again and replaces the entry.
  if (it != ctx->worker_mrs.end() && it->second.second >= extent) {
    *lkey = ctx->verbs_api->MrLkey(it->second.first);
    return true;
  }
  rdma::Mr* mr = nullptr;
  // Only this side names the buffer in its work requests, so no remote access is granted.
  if (__ibvsock_reg_buf(ctx, lbuf, extent, rdma::kAccessLocalWrite, &mr) != 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "ibv_postWrite(): failed to register buffer={}", P(lbuf));
    return false;
  }
  if (it != ctx->worker_mrs.end()) {
    // The old region is released only after the new one exists, so a failed registration leaves
    // the previous entry usable.
    ctx->verbs_api->DeregMr(it->second.first);
    it->second = {mr, extent};
  } else {
    ctx->worker_mrs.emplace(key, std::make_pair(mr, extent));
  }
  *lkey = ctx->verbs_api->MrLkey(mr);
  return true;
}

// Waits for the completion with id last; first to last are the ids of the caller's own chain. The
// send queue is shared, so the exclusive lock lets one thread at a time poll it and guards
// completion_map.
int wait4rdma_complete(IBVSocket* sock, uint64_t first, uint64_t last) {
  IBVCommContext* ctx = sock->comm_ctx;
  rdma::Verbs* verbs = sock->verbs;
  std::unique_lock<std::shared_mutex> lock(ctx->rdma_lock);
  // The previous holder of the lock may have polled this completion already and stored it in the
  // map. It would not appear in the queue a second time, so the map has to be searched first.
  auto found = ctx->completion_map.find(last);
  if (found != ctx->completion_map.end()) {
    ctx->completion_map.erase(found);
    return 0;
  }
  rdma::Wc wc[kSendPollBatch];
  for (;;) {
    int n = verbs->PollCq(ctx->sendCQ, kSendPollBatch, wc);
    if (n <= 0) {
      if (!sock->send_notify_mode) continue;
      pollfd pfd{verbs->CompChannelFd(ctx->send_comp_channel), POLLIN, 0};
      int rc = poll(&pfd, 1, 1000);
      if (rc < 0) {
        ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to poll send_comp_channel ret={} err={}", rc,
                 std::strerror(errno));
        return -1;
      }
      if (rc == 0) {
        ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Poll send_comp_channel timeout");
        continue;
      }
      if (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) {
        ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Get error events=0x{:x}", pfd.revents);
        return -1;
      }
      rdma::Cq* cq = nullptr;
      rc = verbs->GetCqEvent(ctx->send_comp_channel, &cq);
      if (rc != 0) {
        ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to get cq event ret={} err={}", rc, std::strerror(errno));
        return -1;
      }
      rc = verbs->ReqNotifyCq(ctx->sendCQ);
      if (rc != 0) {
        ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to notify cq ret={} err={}", rc, std::strerror(errno));
        return -1;
      }
      ack_event(verbs, ctx->sendCQ, &ctx->unacked_send_events);
      continue;
    }
    bool done = false;
    for (int i = 0; i < n; i++) {
      if (wc[i].status != rdma::kWcSuccess) {
        ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Connection status={}", wc[i].status);
        return -1;
      }
      switch (wc[i].opcode) {
        case rdma::WcOpcode::kRdmaRead:
        case rdma::WcOpcode::kRdmaWrite:
          if (wc[i].wr_id == last) {
            if (!ctx->completion_map.empty()) {
              ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Completion map size expected=0 current={} qp_num={}",
                       ctx->completion_map.size(), verbs->QpNum(ctx->qp));
              return -1;
            }
            done = true;
          } else if (wc[i].wr_id < first || wc[i].wr_id > last) {
            // An id outside the chain belongs to another waiter and is stored for it, as polling
            // has removed it from the queue.
            ctx->completion_map[wc[i].wr_id] = static_cast<int>(wc[i].opcode);
          } else {
            ctx->completion_map.erase(wc[i].wr_id);
          }
          break;
        case rdma::WcOpcode::kSend:
          if (ctx->used_send_bufs == 0) {
            ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Received bad/unexpected send completion.");
            return -1;
          }
          // Two-sided sends posted before the transfer complete ahead of it on the same queue
          // pair. Their slots are counted back here, otherwise a later wait would expect
          // completions that have already been taken.
          ctx->used_send_bufs--;
          break;
        default:
          ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Received unexpected CQ opcode={}", static_cast<int>(wc[i].opcode));
          return -1;
      }
    }
    if (done) return 0;
  }
}

// Links the requests, posts them with one call and waits until the last is complete. The chain
// must not be empty, because its first and last ids are used.
int post_chain(IBVSocket* sock, std::vector<rdma::SendWr>& chain, uint32_t n, rdma::SendOpcode op) {
  IBVCommContext* ctx = sock->comm_ctx;
  // The links are set only now, since a growing vector moves its elements and earlier pointers
  // would dangle. Only the last request is signaled: requests on one queue pair complete in order,
  // so its completion covers those before it.
  for (size_t i = 0; i < chain.size(); i++) {
    chain[i].next = i + 1 < chain.size() ? &chain[i + 1] : nullptr;
    chain[i].signaled = i + 1 == chain.size();
  }
  rdma::SendWr* bad = nullptr;
  int err = sock->verbs->PostSend(ctx->qp, chain.data(), &bad);
  if (err != 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo,
             "Failed to post send err={} opcode={} qp_num={} num_sgl={} i={} start_id={} err_id={}", std::strerror(err),
             static_cast<int>(op), sock->verbs->QpNum(ctx->qp), n, chain.size(), chain.front().wr_id,
             bad != nullptr ? bad->wr_id : 0);
    return -1;
  }
  if (wait4rdma_complete(sock, chain.front().wr_id, chain.back().wr_id) != 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Wait cq");
    return -1;
  }
  return 0;
}

rdma::SendWr MakeWr(IBVCommContext* ctx, uint64_t laddr, uint64_t len, uint32_t lkey, uint64_t raddr, uint32_t rkey,
                    rdma::SendOpcode op) {
  rdma::SendWr wr;
  // Ids come from a rising counter, so the first request of a chain has its lowest id and the last
  // its highest. wait4rdma_complete relies on that.
  wr.wr_id = ctx->rdma_wr_id.fetch_add(1);
  wr.sge = rdma::Sge{laddr, static_cast<uint32_t>(len), lkey};
  wr.opcode = op;
  wr.remote_addr = raddr;
  wr.rkey = rkey;
  return wr;
}

// Sends each entry as one request, in chains of at most 65 that are awaited one after the other.
// 150 entries make chains of 65, 65 and 20. A failure stops the loop, but chains before it have
// already taken effect.
int post_rdma_vec(IBVSocket* sock, uint32_t n, const uint64_t* laddrs, const uint64_t* lens, uint32_t lkey,
                  const uint64_t* raddrs, uint32_t rkey, rdma::SendOpcode op) {
  IBVCommContext* ctx = sock->comm_ctx;
  std::vector<rdma::SendWr> chain;
  for (uint32_t i = 0; i < n; i++) {
    chain.push_back(MakeWr(ctx, laddrs[i], lens[i], lkey, raddrs[i], rkey, op));
    if (chain.size() == kMaxChainWrs || i + 1 == n) {
      if (post_chain(sock, chain, n, op) != 0) return -1;
      chain.clear();
    }
  }
  return 0;
}

// Like post_rdma_vec, but no chain carries more than submit_size_kb. With 64 KB and two entries of
// 40000 bytes, the first chain holds 40000 and 25536 bytes, the second the remaining 14464.
// submit_size_kb must not be 0, which vector_op ensures.
int post_rdma_vec_align(IBVSocket* sock, uint32_t n, const uint64_t* laddrs, const uint64_t* lens, uint32_t lkey,
                        const uint64_t* raddrs, uint32_t rkey, rdma::SendOpcode op) {
  IBVCommContext* ctx = sock->comm_ctx;
  const uint64_t budgetBytes = sock->submit_size_kb * 1024;
  uint64_t budget = budgetBytes;
  std::vector<rdma::SendWr> chain;
  for (uint32_t j = 0; j < n; j++) {
    uint64_t offset = 0;
    // An entry of length 0 still gets one empty request. Its offset never moves, so the break at
    // the end of the loop body is what ends it.
    while (offset < lens[j] || (lens[j] == 0 && offset == 0)) {
      uint64_t take = std::min(lens[j] - offset, budget);
      ORVU_LOG(LogTopic::kGeneral, kLogDbg,
               "Init wr i={} len={} addr={:x} remote_addr={:x} j={} start={:x} rbuf={:x} len={} offset={} remainder={}",
               chain.size(), take, laddrs[j] + offset, raddrs[j] + offset, j, laddrs[j], raddrs[j], lens[j], offset,
               budget);
      chain.push_back(MakeWr(ctx, laddrs[j] + offset, take, lkey, raddrs[j] + offset, rkey, op));
      offset += take;
      budget -= take;
      bool lastOfAll = j + 1 == n && offset >= lens[j];
      // A piece of the last entry either uses up the budget or finishes the entry, so posting at
      // once there leaves no request behind and splits nothing needlessly.
      if (budget == 0 || chain.size() == kMaxChainWrs || j + 1 == n) {
        if (post_chain(sock, chain, n, op) != 0) return -1;
        chain.clear();
        budget = budgetBytes;
      }
      if (lastOfAll || lens[j] == 0) break;
    }
  }
  return 0;
}

// Runs a single READ or WRITE and returns after it completed. An lkey of 0 means the caller has
// not registered the buffer, and the key then comes from the cache kept by get_buff_key.
int one_sided(IBVSocket* sock, char* lbuf, char* laddr, size_t len, uint32_t lkey, uint64_t raddr, uint32_t rkey,
              rdma::SendOpcode op) {
  IBVCommContext* ctx = sock->comm_ctx;
  if (ctx == nullptr) return -1;
  if (lkey == 0) {
    // The registration starts at lbuf and must reach the end of the transfer: 512 bytes at offset
    // 4096 need 4608. An laddr below lbuf is refused first, since the difference would wrap to a
    // huge size.
    if (laddr < lbuf || !get_buff_key(ctx, lbuf, static_cast<size_t>(laddr - lbuf) + len, &lkey)) {
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "no local key localBuf={}", P(lbuf));
      return -1;
    }
  }
  std::vector<rdma::SendWr> chain{MakeWr(ctx, reinterpret_cast<uint64_t>(laddr), len, lkey, raddr, rkey, op)};
  chain[0].signaled = true;
  rdma::SendWr* bad = nullptr;
  int err = sock->verbs->PostSend(ctx->qp, chain.data(), &bad);
  if (err != 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to post send err={} opcode={} qp_num={}", std::strerror(err),
             static_cast<int>(op), sock->verbs->QpNum(ctx->qp));
    return -1;
  }
  return wait4rdma_complete(sock, chain[0].wr_id, chain[0].wr_id);
}

// Prepares the local key and chooses how the entries are grouped into chains. With a nonzero lkey,
// lbuf is not used.
int vector_op(IBVSocket* sock, char* lbuf, uint32_t n, const uint64_t* laddrs, const uint64_t* lens, uint32_t lkey,
              const uint64_t* raddrs, uint64_t rkey, rdma::SendOpcode op) {
  IBVCommContext* ctx = sock->comm_ctx;
  if (ctx == nullptr) return -1;
  if (lkey == 0) {
    uint64_t base = reinterpret_cast<uint64_t>(lbuf);
    uint64_t end = base;
    bool ok = true;
    // Finds the highest end of all entries so that one registration covers them. With lbuf at
    // 0x1000 and entries 0x1000 + 0x100 and 0x3000 + 0x200, the extent is 0x2200. An entry below
    // lbuf, or one whose end would overflow 64 bits, fails the call before anything is posted.
    for (uint32_t i = 0; i < n && ok; i++) {
      ok = laddrs[i] >= base && lens[i] <= UINT64_MAX - laddrs[i];
      if (ok) end = std::max(end, laddrs[i] + lens[i]);
    }
    if (!ok || !get_buff_key(ctx, lbuf, static_cast<size_t>(end - base), &lkey)) {
      ORVU_LOG(LogTopic::kGeneral, kLogInfo, "No local key localBuf={}", P(lbuf));
      return -1;
    }
  }
  if (n == 0) return 0;
  auto rk = static_cast<uint32_t>(rkey);
  if (sock->submit_size_kb == 0) return post_rdma_vec(sock, n, laddrs, lens, lkey, raddrs, rk, op);
  return post_rdma_vec_align(sock, n, laddrs, lens, lkey, raddrs, rk, op);
}

}  // namespace

// Copies len bytes from the peer's memory at raddr to laddr. The data is in place when 0 is
// returned.
int ibvsock_read(IBVSocket* sock, char* lbuf, char* laddr, size_t len, uint32_t lkey, uint64_t raddr, uint32_t rkey) {
  return one_sided(sock, lbuf, laddr, len, lkey, raddr, rkey, rdma::SendOpcode::kRdmaRead);
}

int ibvsock_write(IBVSocket* sock, char* lbuf, char* laddr, size_t len, uint32_t lkey, uint64_t raddr, uint32_t rkey) {
  return one_sided(sock, lbuf, laddr, len, lkey, raddr, rkey, rdma::SendOpcode::kRdmaWrite);
}

int ibvsock_readv(IBVSocket* sock, char* lbuf, uint32_t n, const uint64_t* laddrs, const uint64_t* lens, uint32_t lkey,
                  const uint64_t* raddrs, uint64_t rkey) {
  return vector_op(sock, lbuf, n, laddrs, lens, lkey, raddrs, rkey, rdma::SendOpcode::kRdmaRead);
}

// Writes each local range to the remote address with the same index, so the three arrays need n
// elements each. All entries share one local and one remote key.
int ibvsock_writev(IBVSocket* sock, char* lbuf, uint32_t n, const uint64_t* laddrs, const uint64_t* lens,
                   uint32_t lkey, const uint64_t* raddrs, uint64_t rkey) {
  return vector_op(sock, lbuf, n, laddrs, lens, lkey, raddrs, rkey, rdma::SendOpcode::kRdmaWrite);
}
