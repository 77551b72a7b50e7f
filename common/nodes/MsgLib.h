// The request client: one request/response exchange with a node over a socket of its pool, the
// framing of sent and received messages, the mapping of control replies to result codes and one
// retry of a failed send. Free functions without state; any thread may call them. Failures come
// back as OrvuErr; only the two RecvMsgBuf functions let socket exceptions through.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "common/toolkit/OrvuErr.h"

class NetMessage;
class Node;
class Socket;

// How long the receive of a reply may wait.
struct RpcTimeoutCfg {
  static constexpr int kMinTimeoutMs = 120000;

  int32_t timeout_ms = 0;
  bool min_timeout = false;    // at least kMinTimeoutMs; negative: for ever
  bool exact_timeout = false;  // exactly timeout_ms; negative: for ever

  // The wait of one receive in ms: -1 for ever, 0 no wait (only a reply already readable).
  int EffectiveWaitMs() const {
    if (exact_timeout) return timeout_ms < 0 ? -1 : timeout_ms;
    if (min_timeout) return timeout_ms < 0 ? -1 : (timeout_ms > kMinTimeoutMs ? timeout_ms : kMinTimeoutMs);
    return 0;
  }
  static RpcTimeoutCfg Min(int32_t ms = 0) { return RpcTimeoutCfg{ms, true, false}; }
  static RpcTimeoutCfg Exact(int32_t ms) { return RpcTimeoutCfg{ms, false, true}; }
};

// One exchange. The caller fills it; the client fills the reply fields, which the record owns.
struct ReqRespArgs {
  using StreamFn = OrvuErr (*)(Socket* sock, void* ctx);

  // Exchange flags.
  static constexpr uint8_t kFlagTryAgainLogged = 1;
  static constexpr uint8_t kFlagIndirectErrLogged = 2;
  // With stream_fn: the request waits to leave with the stream's first bytes (a TCP connection's
  // StandardSocket::HoldOutput), in one send; the stream may send it earlier with
  // StandardSocket::FlushHeldOutput, and any receive does.
  static constexpr uint8_t kFlagJoinStream = 4;
  static constexpr uint8_t kFlagQuietConnect = 8;  // don't log a failed connection
  static constexpr uint8_t kFlagQuiet = 16;
  // The peer answers the request with one reply and sends nothing else on the connection (a
  // mirror buddy's forward): the reply is waited for at once and taken with one receive when it
  // has arrived whole; bytes past it break the exchange, and the connection is closed.
  static constexpr uint8_t kFlagLoneReply = 32;

  // sock_state
  static constexpr uint8_t kSockStateFresh = 1;
  static constexpr uint8_t kSockStateError = 2;
  // The wait for the reply was ended by the calling thread's stop: no retry, and the peer keeps
  // its standing.
  static constexpr uint8_t kSockStateCut = 3;

  ReqRespArgs() = default;
  ReqRespArgs(Node* n, NetMessage* r, unsigned type, RpcTimeoutCfg t) : node(n), req(r), resp_type(type), timeout(t) {}
  ~ReqRespArgs();
  ReqRespArgs(const ReqRespArgs&) = delete;
  ReqRespArgs& operator=(const ReqRespArgs&) = delete;

  // Deletes the reply message and frees the reply buffer.
  void ReleaseReply();

  const Node* local_node = nullptr;  // filled from the application when null
  Node* node = nullptr;              // target; not owned
  NetMessage* req = nullptr;         // not owned
  unsigned resp_type = 0;
  char* resp_buf = nullptr;          // malloc'ed, owned
  NetMessage* resp_msg = nullptr;    // owned
  Socket* sock = nullptr;            // send-only: the socket the reply is still to be read from
  // Send-only: the node whose pool holds sock, kept alive until the reply is read.
  std::shared_ptr<Node> sock_node;
  bool send_only = false;
  RpcTimeoutCfg timeout;
  // Non-zero: every attempt of the exchange together (connects, receives, retries, TryAgain
  // pauses) waits at most this long; each attempt then waits exactly what is left of it, so
  // timeout is overwritten. 0: timeout alone decides each attempt.
  uint32_t budget_ms = 0;
  uint8_t flags = 0;
  StreamFn stream_fn = nullptr;      // streams extra data right after the request
  void* stream_ctx = nullptr;
  uint8_t sock_state = 0;
  // The last control reply's text (a refusal's reason), empty without one.
  std::string control_text;
};

namespace MsgLib {

constexpr uint32_t kMaxMsgLen = 134217728;  // 128 MiB; larger replies are refused
constexpr uint32_t kRecvBufLen = 65536;
constexpr uint32_t kSendBufLen = 2048;

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

// One received framed message; empty (null, 0) when nothing usable was received.
struct RecvBuf {
  std::unique_ptr<char, FreeDeleter> buf;
  uint32_t len = 0;
};

// Result of SendReq(Node&, ...): owns the reply.
struct RpcCtx {
  RpcCtx() = default;
  ~RpcCtx();
  RpcCtx(RpcCtx&& o) noexcept;
  RpcCtx& operator=(RpcCtx&&) = delete;
  RpcCtx(const RpcCtx&) = delete;

  OrvuErr err = OrvuErr::OK;
  char* resp_buf = nullptr;
  NetMessage* resp_msg = nullptr;
};

// Whether replies of this type travel over the node's sync pool.
bool IsSyncPoolRespType(unsigned resp_type);

// Header and payload in one buffer of exactly msg_len bytes.
std::vector<char> CreateMsgBuf(const NetMessage& msg);
RecvBuf RecvMsgBuf(Socket* sock, RpcTimeoutCfg cfg);
// Into the caller's buffer (cap >= 40); 0 when the message is longer than cap.
unsigned long RecvMsgBuf(Socket* sock, char* buf, unsigned long cap, int timeout_ms);

OrvuErr SendReqComm(ReqRespArgs* args);
OrvuErr HandleControlResponse(ReqRespArgs* args);
OrvuErr SendReqRaw(ReqRespArgs* args);
bool SendReq(ReqRespArgs* args);
RpcCtx SendReq(Node& node, NetMessage* req, unsigned resp_type, RpcTimeoutCfg cfg);
bool SendReq(Node& node, NetMessage* req, unsigned resp_type, char** resp_buf, NetMessage** resp_msg,
             RpcTimeoutCfg cfg);
OrvuErr SendReqWithoutResp(ReqRespArgs* args);
// The second half of a send-only exchange with args->node: reads the reply waiting on
// args->sock and finishes like SendReqComm. With more set, a time-out before any byte of the
// reply arrived answers TryAgain and leaves the socket in args->sock; a reply once begun is read
// to its end waiting at least RpcTimeoutCfg::kMinTimeoutMs. Every other outcome gives the socket
// back or closes it and clears args->sock.
OrvuErr RecvSentResp(ReqRespArgs* args, bool more);
// Closes a send-only socket whose reply will never be read, through the pool of sock_node (or
// of node when sock_node is unset), and clears sock and sock_node.
void DropSentSock(ReqRespArgs* args);
bool AdjustRecvTimeoutMs(const RpcTimeoutCfg& cfg, ReqRespArgs* args, int& elapsed_ms);
// With args->budget_ms set: gives the next attempt of an exchange elapsed_ms into its budget
// what is left of it; false when nothing is. True without a budget.
bool NarrowToBudget(ReqRespArgs* args, uint64_t elapsed_ms);

}  // namespace MsgLib
