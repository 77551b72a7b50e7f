#include "common/nodes/MsgLib.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "common/net/message/AbstractNetMessageFactory.h"
#include "common/net/message/Encoder.h"
#include "common/net/message/NetMessage.h"
#include "common/net/message/OpCodes.h"
#include "common/net/message/SpecialRespMsg.h"
#include "common/net/sock/NetApp.h"
#include "common/net/sock/Socket.h"
#include "common/net/sock/SocketException.h"
#include "common/net/sock/StandardSocket.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeConnPool.h"
#include "common/nodes/NodesApp.h"
#include "common/threading/Thread.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/NamedException.h"

ReqRespArgs::~ReqRespArgs() { ReleaseReply(); }

void ReqRespArgs::ReleaseReply() {
  delete resp_msg;
  resp_msg = nullptr;
  std::free(resp_buf);
  resp_buf = nullptr;
}

namespace {

// A request's name in a log line, looked up only when a line is written: every exchange carries
// one, few log.
struct OpName {
  int type;
};

}  // namespace

template <>
struct fmt::formatter<OpName> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const OpName& op, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(OpCodes::ToStr(op.type), ctx);
  }
};

namespace MsgLib {

RpcCtx::~RpcCtx() {
  delete resp_msg;
  std::free(resp_buf);
}

RpcCtx::RpcCtx(RpcCtx&& o) noexcept : err(o.err), resp_buf(o.resp_buf), resp_msg(o.resp_msg) {
  o.resp_buf = nullptr;
  o.resp_msg = nullptr;
}

bool IsSyncPoolRespType(unsigned resp_type) {
  switch (resp_type) {
    case 2084:  // ResyncLocalFileResp
    case 2090:  // ListChunkDirIncrementalResp
    case 2092:  // RmChunkPathsResp
    case 2114:  // ResyncSessionStoreResp
    case 2116:  // ResyncRawInodesResp
      return true;
    default:
      return false;
  }
}

namespace {

uint32_t EncodeInto(const NetMessage& msg, char* buf, uint32_t cap, bool* ok) {
  Encoder enc(buf, cap);
  msg.header().Encode(enc);
  msg.EncodePayload(enc);
  uint32_t len = enc.position();
  *ok = enc.Ok();
  if (*ok) {
    Encoder len_enc(buf, 4);
    len_enc.Put(len);
  }
  return len;
}

std::string PeerOf(Socket* sock) { return sock ? sock->peer_name_ : std::string(); }

// The pool and NIC list an exchange uses; the list is the application's own, shared, not a copy
// per exchange.
NodeConnPool* ChoosePool(ReqRespArgs* args, std::shared_ptr<std::list<NicAddress>>* nics) {
  NetApp* app = NetApp::OfCurrentThread();
  NodeConnPool* pool;
  if (IsSyncPoolRespType(args->resp_type)) {
    pool = args->node->sync_pool();
    if (app) *nics = app->sync_nic_list_ptr();
  } else {
    pool = args->node->conn_pool();
    if (app) *nics = app->local_nic_list_ptr();
  }
  return pool;
}

const std::list<NicAddress>& NicsOf(const std::shared_ptr<std::list<NicAddress>>& nics) {
  static const std::list<NicAddress> none;
  return nics ? *nics : none;
}

void FillLocalNode(ReqRespArgs* args) {
  if (args->local_node) return;
  NodesApp* app = NodesApp::OfCurrentThread();
  if (app) args->local_node = app->local_node();
}

// Closes the socket an exchange still holds and drops the reply.
OrvuErr Finish(ReqRespArgs* args, NodeConnPool* pool, Socket*& sock, OrvuErr result) {
  if (sock) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "err={} node={} op={} peer={} local={}", OrvuErrToStr(result),
             args->node->ToStr(), OpCodes::ToStr(args->req->msg_type()), sock->peer_name_, sock->local_name_);
    pool->InvalidateSock(sock);
    sock = nullptr;
  }
  args->ReleaseReply();
  return result;
}

bool IsFreshFirstUse(Socket* sock) { return sock && sock->first_used(); }

uint8_t MarkFailure(const SocketException& e) {
  return dynamic_cast<const SocketWaitCutException*>(&e) != nullptr ? ReqRespArgs::kSockStateCut
                                                                     : ReqRespArgs::kSockStateError;
}

// Steps after the receive, shared by the exchange and the send-only receive: decodes the reply,
// maps control replies, and gives the socket back or closes it.
OrvuErr TakeReply(ReqRespArgs* args, NodeConnPool* pool, Socket*& sock, RecvBuf reply, OpName op) {
  if (!reply.buf || reply.len < kMsgHeaderLen) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Failed to receive resp peer={} from={} op={} local={}",
             args->node->ToStr(), sock->peer_name_, op, sock->local_name_);
    return Finish(args, pool, sock, OrvuErr::RpcSendFailed);
  }
  uint32_t reply_len = reply.len;
  args->resp_buf = reply.buf.release();

  NetApp* app = NetApp::OfCurrentThread();
  AbstractNetMessageFactory* factory = app ? app->net_msg_factory() : nullptr;
  if (!factory) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "No message factory to decode resp op={}", op);
    return Finish(args, pool, sock, OrvuErr::InternalError);
  }
  args->resp_msg = factory->CreateMessage(args->resp_buf, reply_len).release();

  unsigned type = args->resp_msg->msg_type();
  if (type == SpecialRespMsg::kMsgType) {
    OrvuErr r = HandleControlResponse(args);
    if (r != OrvuErr::InternalError && r != OrvuErr::MgrNotMaster) {
      pool->ReleaseSocket(sock);
      sock = nullptr;
    }
    return Finish(args, pool, sock, r);
  }
  if (type == args->resp_type) {
    sock->pair_nic_list_.reset();
    sock->local_nic_ = nullptr;
    pool->ReleaseSocket(sock);
    return OrvuErr::OK;
  }
  ORVU_LOG(LogTopic::kGeneral, kLogErr, "Received invalid resp op={} expected={} peer={}@{}", OpCodes::ToStr(type),
           OpCodes::ToStr(static_cast<int>(args->resp_type)), args->node->ToStr(), sock->peer_name_);
  return Finish(args, pool, sock, OrvuErr::RpcSendFailed);
}

// Wipes a send buffer that holds credentials when it goes out of scope, on every path.
struct SecretBufWiper {
  std::vector<char>& buf;
  bool on;
  ~SecretBufWiper() {
    if (on && buf.capacity() > 0) explicit_bzero(buf.data(), buf.capacity());
  }
};

}  // namespace

std::vector<char> CreateMsgBuf(const NetMessage& msg) {
  std::vector<char> buf(kSendBufLen, 0);
  bool ok = false;
  uint32_t len = EncodeInto(msg, buf.data(), kSendBufLen, &ok);
  if (!ok || len > kSendBufLen) {
    if (msg.HoldsSecrets()) explicit_bzero(buf.data(), buf.size());
    buf.assign(len, 0);
    EncodeInto(msg, buf.data(), len, &ok);
  }
  buf.resize(len);
  return buf;
}

namespace {

// One framed message into buf (kRecvBufLen bytes, malloc'ed) whose first `have` bytes are
// already there; the rest is received waiting up to wait ms per receive.
// The wait for a reply's first bytes on a thread whose stop cuts such waits: in slices that look
// at the stop request. Answers how many bytes arrived (at least one).
size_t RecvFirstBytesStoppable(Socket* sock, Thread& self, char* buf, size_t len, int wait) {
  constexpr int kSliceMs = 200;
  int left = wait;
  for (;;) {
    const int slice = left < 0 ? kSliceMs : std::min(left, kSliceMs);
    try {
      ssize_t n = sock->RecvT(buf, len, 0, slice);
      if (n <= 0) throw SocketDisconnectException("Soft disconnect peer=" + PeerOf(sock));
      return static_cast<size_t>(n);
    } catch (const SocketTimeoutException&) {
      if (left >= 0) {
        left -= slice;
        if (left <= 0) throw;
      }
      if (self.IsTerminating()) throw SocketWaitCutException("Reply wait ended by the stop peer=" + PeerOf(sock));
    }
  }
}

RecvBuf RecvFramed(Socket* sock, std::unique_ptr<char, FreeDeleter> buf, size_t have, int wait) {
  RecvBuf out;
  Thread* self = Thread::CurrentThread();
  if (have < kMsgHeaderLen && wait != 0 && self != nullptr && self->stop_cuts_reply_waits()) {
    have += RecvFirstBytesStoppable(sock, *self, buf.get() + have, kMsgHeaderLen - have, wait);
  }
  if (have < kMsgHeaderLen) {
    sock->RecvExactT(buf.get() + have, kMsgHeaderLen - have, 0, wait);
    have = kMsgHeaderLen;
  }
  uint32_t len = 0;
  for (int i = 0; i < 4; ++i) len |= static_cast<uint32_t>(static_cast<unsigned char>(buf.get()[i])) << (8 * i);
  if (len > kMaxMsgLen) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Received a overbig msg size={} from={}", len, PeerOf(sock));
    return out;
  }
  // Only a lone reply's single receive takes more than the header at once: more than the reply
  // means the peer broke the exchange, and what follows cannot be trusted.
  if (have > len) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Received bytes past the reply size={} received={} from={}", len, have,
             PeerOf(sock));
    return out;
  }
  if (len > kRecvBufLen) {
    std::unique_ptr<char, FreeDeleter> big(static_cast<char*>(std::malloc(len)));
    if (!big) {
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to realloc len={} peer={}", len, PeerOf(sock));
      return out;
    }
    std::memcpy(big.get(), buf.get(), have);
    buf = std::move(big);
  }
  if (len > have) sock->RecvExactT(buf.get() + have, len - have, 0, wait);
  out.buf = std::move(buf);
  out.len = len;
  return out;
}

std::unique_ptr<char, FreeDeleter> AllocRecvBuf(Socket* sock) {
  std::unique_ptr<char, FreeDeleter> buf(static_cast<char*>(std::malloc(kRecvBufLen)));
  if (!buf) ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to alloc mem peer={}", PeerOf(sock));
  return buf;
}

}  // namespace

RecvBuf RecvMsgBuf(Socket* sock, RpcTimeoutCfg cfg) {
  std::unique_ptr<char, FreeDeleter> buf = AllocRecvBuf(sock);
  if (!buf) return RecvBuf();
  return RecvFramed(sock, std::move(buf), 0, cfg.EffectiveWaitMs());
}

namespace {

// The reply of a request just sent on a connection that carries nothing else
// (ReqRespArgs::kFlagLoneReply). It cannot be there yet, so the thread sleeps in one receive
// bounded by the wait instead of a receive that would find nothing, or a poll and a receive;
// that receive takes what has arrived, mostly all of it. A thread whose stop cuts reply waits, a
// zero wait and other transports take the usual road.
RecvBuf RecvLoneReply(Socket* sock, RpcTimeoutCfg cfg) {
  const int wait = cfg.EffectiveWaitMs();
  auto* tcp = dynamic_cast<StandardSocket*>(sock);
  const Thread* self = Thread::CurrentThread();
  if (tcp == nullptr || wait == 0 || (self != nullptr && self->stop_cuts_reply_waits())) {
    return RecvMsgBuf(sock, cfg);
  }
  // Arrived, hung up or failed: the receive answers which, and throws for the last two and for
  // silence. It goes into the thread's own receive area: a forward's reply is small and mostly
  // whole by now, so the record gets a buffer of the reply's size instead of a fresh full-size
  // one per forward.
  thread_local std::unique_ptr<char[]> area;
  if (!area) area = std::make_unique<char[]>(kRecvBufLen);
  const ssize_t got = tcp->RecvWithin(area.get(), kRecvBufLen, wait);
  const size_t have = static_cast<size_t>(got);
  if (have >= kMsgHeaderLen) {
    uint32_t len = 0;
    for (int i = 0; i < 4; ++i) len |= static_cast<uint32_t>(static_cast<unsigned char>(area[i])) << (8 * i);
    if (len == have) {
      RecvBuf out;
      out.buf.reset(static_cast<char*>(std::malloc(len)));
      if (!out.buf) {
        ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to alloc mem peer={}", PeerOf(sock));
        return RecvBuf();
      }
      std::memcpy(out.buf.get(), area.get(), len);
      out.len = len;
      return out;
    }
  }
  // Cut short or too long: the usual road judges and completes it.
  std::unique_ptr<char, FreeDeleter> buf = AllocRecvBuf(sock);
  if (!buf) return RecvBuf();
  std::memcpy(buf.get(), area.get(), have);
  return RecvFramed(sock, std::move(buf), have, wait);
}

}  // namespace

unsigned long RecvMsgBuf(Socket* sock, char* buf, unsigned long cap, int timeout_ms) {
  sock->RecvExactT(buf, kMsgHeaderLen, 0, timeout_ms);
  uint32_t len = 0;
  for (int i = 0; i < 4; ++i) len |= static_cast<uint32_t>(static_cast<unsigned char>(buf[i])) << (8 * i);
  if (len > cap) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Received a too big msg from={}", PeerOf(sock));
    return 0;
  }
  if (len > kMsgHeaderLen) sock->RecvExactT(buf + kMsgHeaderLen, len - kMsgHeaderLen, 0, timeout_ms);
  return len;
}

OrvuErr HandleControlResponse(ReqRespArgs* args) {
  auto* ctrl = dynamic_cast<SpecialRespMsg*>(args->resp_msg);
  int32_t code = ctrl ? static_cast<int32_t>(ctrl->int_value()) : -1;
  std::string text = ctrl ? std::string(ctrl->str_value()) : std::string();
  args->control_text = text;
  std::string op = OpCodes::ToStr(args->req->msg_type());
  switch (code) {
    case 0:
      if (!(args->flags & ReqRespArgs::kFlagTryAgainLogged)) {
        ORVU_LOG(LogTopic::kCommunication, kLogDbg, "Peer asking for a tryagain peer={} reason={} op={}",
                 args->node->ToStr(), text, op);
      }
      args->flags |= ReqRespArgs::kFlagTryAgainLogged;
      return OrvuErr::TryAgain;
    case 1:
      if (!(args->flags & ReqRespArgs::kFlagIndirectErrLogged)) {
        ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Peer reported indirect rpc error node={} details={} op={}",
                 args->node->ToStr(), text, op);
      }
      args->flags |= ReqRespArgs::kFlagIndirectErrLogged;
      return OrvuErr::RpcSendFailed;
    case 3:
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Request denied by slave mgr={}", args->node->ToStr());
      return OrvuErr::MgrNotMaster;
    case 4:
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Mds S3 reload worker busy peer={}", args->node->ToStr());
      return OrvuErr::S3WorkerBusy;
    default:
      ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Peer replied with unknown control code node={} code={} details={} op={}",
               args->node->ToStr(), code, text, op);
      return OrvuErr::InternalError;
  }
}

OrvuErr SendReqComm(ReqRespArgs* args) {
  FillLocalNode(args);
  args->resp_buf = nullptr;
  args->resp_msg = nullptr;
  std::shared_ptr<std::list<NicAddress>> nics;
  NodeConnPool* pool = ChoosePool(args, &nics);
  const OpName op{args->req->msg_type()};
  Socket* sock = nullptr;
  if (!pool) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Node has no connection pool node={} op={}", args->node->ToStr(), op);
    return OrvuErr::RpcSendFailed;
  }
  try {
    sock = pool->AcquireSocket(args->local_node, NicsOf(nics), true);
    if (!sock) return Finish(args, pool, sock, OrvuErr::RpcSendFailed);
    if (IsFreshFirstUse(sock)) args->sock_state = ReqRespArgs::kSockStateFresh;

    std::vector<char> buf = CreateMsgBuf(*args->req);
    SecretBufWiper wiper{buf, args->req->HoldsSecrets()};
    if (buf.empty()) {
      ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to alloc memory for send buffer");
      return Finish(args, pool, sock, OrvuErr::OutOfMemory);
    }
    auto* held = (args->flags & ReqRespArgs::kFlagJoinStream) != 0 && args->stream_fn && !args->req->HoldsSecrets()
                     ? dynamic_cast<StandardSocket*>(sock)
                     : nullptr;
    if (held != nullptr) {
      held->HoldOutput(buf.data(), buf.size());
    } else {
      sock->Send(buf.data(), buf.size(), 0);
    }
    if (args->stream_fn) {
      OrvuErr r = args->stream_fn(sock, args->stream_ctx);
      if (r != OrvuErr::OK) return Finish(args, pool, sock, r);
      if (held != nullptr) held->FlushHeldOutput();  // a stream that sent nothing
    }

    // This server's own worker carries a request out whether or not its sender still waits (a
    // rename's insert into a directory of its own mirror group, whose forward to the secondary
    // may take the whole peer budget): a sender that gave up would go on as if it had not
    // happened, and the file would keep both names. Only the answer ends such a wait.
    const RpcTimeoutCfg wait = pool->AnswersInProcess() ? RpcTimeoutCfg::Exact(-1) : args->timeout;
    RecvBuf reply = (args->flags & ReqRespArgs::kFlagLoneReply) != 0 ? RecvLoneReply(sock, wait)
                                                                     : RecvMsgBuf(sock, wait);
    return TakeReply(args, pool, sock, std::move(reply), op);
  } catch (const SocketConnectException& e) {
    if (!(args->flags & ReqRespArgs::kFlagQuietConnect)) {
      ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Failed to connect node={} op={}", args->node->ToStr(), op);
    }
    return Finish(args, pool, sock, OrvuErr::RpcSendFailed);
  } catch (const SocketException& e) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Failed rpc err='{}' peer={} op={}", e.what(), args->node->ToStr(), op);
    args->sock_state = MarkFailure(e);
    if (args->sock_state == ReqRespArgs::kSockStateError && IsFreshFirstUse(sock)) pool->AddUnreachable(sock);
    return Finish(args, pool, sock, OrvuErr::RpcSendFailed);
  } catch (const std::exception& e) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Unknown exception err='{}' peer={} op={}", e.what(), args->node->ToStr(),
             op);
    return Finish(args, pool, sock, OrvuErr::RpcSendFailed);
  }
}

bool NarrowToBudget(ReqRespArgs* args, uint64_t elapsed_ms) {
  if (args->budget_ms == 0) return true;
  if (elapsed_ms >= args->budget_ms) return false;
  args->timeout = RpcTimeoutCfg::Exact(static_cast<int32_t>(args->budget_ms - elapsed_ms));
  return true;
}

OrvuErr SendReqRaw(ReqRespArgs* args) {
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  };
  NarrowToBudget(args, 0);
  OrvuErr r = SendReqComm(args);
  if (args->sock_state == ReqRespArgs::kSockStateCut) return r;  // a stop, not the peer's fault
  if (r == OrvuErr::RpcSendFailed && NarrowToBudget(args, elapsed())) {
    ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Retrying rpc peer={} msg={}", args->node->ToStr(),
             OpCodes::ToStr(args->req->msg_type()));
    r = SendReqComm(args);
  }
  if ((r == OrvuErr::RpcSendFailed || r == OrvuErr::MgrNotMaster) && args->node->node_type() == NodeType::kMgr) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Mark mgr to slave as rpc failed peer={} msg={}", args->node->ToStr(),
             OpCodes::ToStr(args->req->msg_type()));
    args->node->set_is_master(false);
  } else if (r == OrvuErr::RpcSendFailed) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to rpc peer={} msg={}", args->node->ToStr(),
             OpCodes::ToStr(args->req->msg_type()));
  }
  return r;
}

bool SendReq(ReqRespArgs* args) { return SendReqRaw(args) == OrvuErr::OK; }

RpcCtx SendReq(Node& node, NetMessage* req, unsigned resp_type, RpcTimeoutCfg cfg) {
  ReqRespArgs args(&node, req, resp_type, cfg);
  RpcCtx ctx;
  ctx.err = SendReqRaw(&args);
  ctx.resp_buf = args.resp_buf;
  ctx.resp_msg = args.resp_msg;
  args.resp_buf = nullptr;
  args.resp_msg = nullptr;
  return ctx;
}

bool SendReq(Node& node, NetMessage* req, unsigned resp_type, char** resp_buf, NetMessage** resp_msg,
             RpcTimeoutCfg cfg) {
  RpcCtx ctx = SendReq(node, req, resp_type, cfg);
  *resp_buf = ctx.resp_buf;
  *resp_msg = ctx.resp_msg;
  ctx.resp_buf = nullptr;
  ctx.resp_msg = nullptr;
  return ctx.err == OrvuErr::OK;
}

OrvuErr SendReqWithoutResp(ReqRespArgs* args) {
  FillLocalNode(args);
  std::shared_ptr<std::list<NicAddress>> nics;
  NodeConnPool* pool = ChoosePool(args, &nics);
  const OpName op{args->req->msg_type()};
  Socket* sock = nullptr;
  if (!pool) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Node has no connection pool node={} op={}", args->node->ToStr(), op);
    return OrvuErr::RpcSendFailed;
  }
  auto fail = [&](OrvuErr r) {
    if (sock) {
      ORVU_LOG(LogTopic::kGeneral, kLogInfo, "err={} node={} op={} peer={} local={}", OrvuErrToStr(r),
               args->node->ToStr(), op, sock->peer_name_, sock->local_name_);
      pool->InvalidateSock(sock);
    }
    return r;
  };
  try {
    sock = pool->AcquireSocket(args->local_node, NicsOf(nics), false);
    if (!sock) {
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to acquire availabe sock to peer={}", args->node->ToStr());
      return OrvuErr::TryAgain;
    }
    if (IsFreshFirstUse(sock)) args->sock_state = ReqRespArgs::kSockStateFresh;
    std::vector<char> buf = CreateMsgBuf(*args->req);
    SecretBufWiper wiper{buf, args->req->HoldsSecrets()};
    if (buf.empty()) {
      ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to alloc memory for send buffer");
      return fail(OrvuErr::OutOfMemory);
    }
    sock->Send(buf.data(), buf.size(), 0);
    if (args->stream_fn) {
      OrvuErr r = args->stream_fn(sock, args->stream_ctx);
      if (r != OrvuErr::OK) return fail(r);
    }
    args->sock = sock;
    return OrvuErr::OK;
  } catch (const SocketConnectException&) {
    if (!(args->flags & ReqRespArgs::kFlagQuietConnect)) {
      ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Failed to connect node={} op={}", args->node->ToStr(), op);
    }
    return fail(OrvuErr::RpcSendFailed);
  } catch (const SocketException& e) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Failed rpc err='{}' peer={} op={}", e.what(), args->node->ToStr(), op);
    args->sock_state = MarkFailure(e);
    if (args->sock_state == ReqRespArgs::kSockStateError && IsFreshFirstUse(sock)) pool->AddUnreachable(sock);
    return fail(OrvuErr::RpcSendFailed);
  } catch (const std::exception& e) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Unknown exception err='{}' peer={} op={}", e.what(), args->node->ToStr(),
             op);
    return fail(OrvuErr::RpcSendFailed);
  }
}

OrvuErr RecvSentResp(ReqRespArgs* args, bool more) {
  args->resp_buf = nullptr;
  args->resp_msg = nullptr;
  Socket* sock = args->sock;
  if (!sock) return OrvuErr::RpcSendFailed;
  std::shared_ptr<std::list<NicAddress>> nics;
  NodeConnPool* pool = ChoosePool(args, &nics);
  const OpName op{args->req->msg_type()};
  if (!pool) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Node has no connection pool node={} op={}", args->node->ToStr(), op);
    args->sock = nullptr;
    return OrvuErr::RpcSendFailed;
  }
  std::unique_ptr<char, FreeDeleter> buf = AllocRecvBuf(sock);
  args->sock = nullptr;
  if (!buf) return Finish(args, pool, sock, OrvuErr::RpcSendFailed);
  try {
    int wait = args->timeout.EffectiveWaitMs();
    size_t have = 0;
    try {
      // Only a wait that saw no byte may be repeated: a message cut by a time-out would leave
      // the stream in its middle.
      have = static_cast<size_t>(sock->RecvT(buf.get(), kMsgHeaderLen, 0, wait));
    } catch (const SocketTimeoutException&) {
      if (!more) throw;
      args->sock = sock;
      return OrvuErr::TryAgain;
    }
    if (wait >= 0 && wait < RpcTimeoutCfg::kMinTimeoutMs) wait = RpcTimeoutCfg::kMinTimeoutMs;
    return TakeReply(args, pool, sock, RecvFramed(sock, std::move(buf), have, wait), op);
  } catch (const SocketException& e) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Failed rpc err='{}' peer={} op={}", e.what(), args->node->ToStr(), op);
    args->sock_state = MarkFailure(e);
    if (args->sock_state == ReqRespArgs::kSockStateError && IsFreshFirstUse(sock)) pool->AddUnreachable(sock);
    return Finish(args, pool, sock, OrvuErr::RpcSendFailed);
  } catch (const std::exception& e) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Unknown exception err='{}' peer={} op={}", e.what(), args->node->ToStr(),
             op);
    return Finish(args, pool, sock, OrvuErr::RpcSendFailed);
  }
}

void DropSentSock(ReqRespArgs* args) {
  Node* owner = args->sock_node ? args->sock_node.get() : args->node;
  if (args->sock && owner) {
    NodeConnPool* pool = IsSyncPoolRespType(args->resp_type) ? owner->sync_pool() : owner->conn_pool();
    if (pool) pool->InvalidateSock(args->sock);
  }
  args->sock = nullptr;
  args->sock_node.reset();
}

bool AdjustRecvTimeoutMs(const RpcTimeoutCfg& cfg, ReqRespArgs* args, int& elapsed_ms) {
  int wait = cfg.EffectiveWaitMs();
  bool finite;
  if (cfg.exact_timeout) {
    finite = wait != -1;
  } else if (cfg.min_timeout) {
    finite = cfg.timeout_ms >= 0;
  } else {
    finite = true;
  }
  args->timeout = RpcTimeoutCfg::Exact(1);
  if (args->sock) args->sock->SetTimeOutLog(false);
  ++elapsed_ms;
  if (elapsed_ms == wait && args->sock) args->sock->SetTimeOutLog(true);
  return !finite || elapsed_ms <= wait;
}

}  // namespace MsgLib
