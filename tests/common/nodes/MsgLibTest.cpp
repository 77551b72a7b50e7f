/*
 * Exercises the request and reply exchange against a scripted peer on real connections, and the
 * receive function alone against a socket with simulated time. A test picks a script, makes a node
 * that points at the peer's port, sends through the library, and then checks the result, the reply
 * and the state of the node's connection pool. The pool counts matter as much as the result: they
 * show whether a socket was kept for reuse or closed. The script has to be in place before the
 * node is made, because the port is copied into the node.
 */
#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>

#include "common/net/message/Encoder.h"
#include "common/net/message/SimpleMsg.h"
#include "common/net/message/SpecialRespMsg.h"
#include "common/net/sock/SocketException.h"
#include "common/net/sock/StandardSocket.h"
#include "common/nodes/MsgLib.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeConnPool.h"
#include "common/threading/TimerQueue.h"
#include "tests/common/nodes/NodesTestApp.h"
#include "tests/peers/ScriptedPeer.h"

using namespace nodestest;
using testpeers::PeerAction;
using testpeers::PeerMsg;
using testpeers::ScriptedPeer;

namespace {

// Builds a header alone with whatever length it is told, so a test can announce lengths that no
// real message would have.
std::vector<char> Header(uint32_t msg_len, uint16_t type) {
  NetMessageHeader h;
  h.msg_len = msg_len;
  h.msg_type = type;
  std::vector<char> buf(kMsgHeaderLen);
  Encoder enc(buf.data(), kMsgHeaderLen);
  h.Encode(enc);
  return buf;
}

// The payload begins right after the header, so the decoder gets the message without its first
// kMsgHeaderLen bytes.
uint32_t ValueOf(const PeerMsg& m) {
  SimpleIntMsg msg(0);
  msg.DecodePayload(m.bytes.data() + kMsgHeaderLen, m.bytes.size() - kMsgHeaderLen);
  return msg.value();
}

// Answers every test request with value + 1; set-up messages get nothing.
PeerAction Echo(const PeerMsg& m) {
  if (m.header.msg_type != kTestReqType) return PeerAction::None();
  return PeerAction::Reply(SimpleIntMsg(kTestRespType, ValueOf(m) + 1));
}

class MsgLibTest : public ::testing::Test {
 protected:
  // Reads the port of the current peer. The name, id and type reappear in the log texts the tests
  // match, such as oss.peer.4.
  std::unique_ptr<Node> MakeNode(NodeType type) {
    auto node = std::make_unique<Node>("peer", 4, 0, peer->port(), std::list<NicAddress>{MakeNic("127.0.0.1")}, nullptr);
    node->set_node_type(type);
    return node;
  }
  // Replaces the peer with one on its own port; a node made earlier still points at the previous
  // one.
  void Script(ScriptedPeer::Script s) { peer = std::make_unique<ScriptedPeer>(std::move(s)); }

  NodesTestApp app;
  std::unique_ptr<ScriptedPeer> peer = std::make_unique<ScriptedPeer>(&Echo);
};

// A connected socket whose receives come from a script on a virtual clock: the reply becomes
// readable `arrival_ms` after the receive starts; a receive that may wait less times out.
class VirtualTimeSocket : public StandardSocket {
 public:
  VirtualTimeSocket(int fd, std::vector<char> header, uint64_t total, int arrival_ms)
      : StandardSocket(fd, AF_UNIX, IpAddr(), "virtual", {}), header_(std::move(header)), total_(total),
        arrival_ms_(arrival_ms) {}

  // No real time passes: the wait allowed is just compared with the arrival time, so waits of
  // minutes can be tested at once. The arrival delay applies to each receive, not once per
  // message.
  ssize_t RecvT(void* buf, size_t len, int, int timeoutMs) override {
    // Recorded before the possible throw, so a receive that times out is in the list too.
    waits.push_back(timeoutMs);
    // A negative wait means no limit. With arrival at 5001 ms a wait of 5000 throws, with arrival
    // at 4999 it does not; a wait equal to the arrival time is enough.
    if (timeoutMs >= 0 && timeoutMs < arrival_ms_) throw SocketTimeoutException("Recv timed out from virtual");
    // Hands out no more than what is left of the total, and 0 bytes once all of it has been
    // served.
    size_t n = std::min<uint64_t>(len, total_ - served_);
    for (size_t i = 0; i < n; ++i) {
      // Bytes past the header are zeros made up on the fly, so a very large total needs no memory
      // here.
      static_cast<char*>(buf)[i] = served_ + i < header_.size() ? header_[served_ + i] : 0;
    }
    served_ += n;
    return static_cast<ssize_t>(n);
  }

  std::vector<int> waits;
  // Counts the bytes handed out, which shows how far a receiver read.
  uint64_t served_ = 0;

 private:
  std::vector<char> header_;
  uint64_t total_;
  int arrival_ms_;
};

// The base class is given a real descriptor, but the data comes from RecvT, so the other end can
// be closed at once. The announced length and the total available are separate, so they may
// disagree.
std::unique_ptr<VirtualTimeSocket> MakeVirtual(uint32_t msg_len, uint64_t total, int arrival_ms) {
  int fds[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
  close(fds[1]);
  return std::make_unique<VirtualTimeSocket>(fds[0], Header(msg_len, kTestRespType), total, arrival_ms);
}

}  // namespace

TEST(RpcTimeoutCfgTest, EffectiveWait) {
  // The fields are the value, the minimum flag and the exact flag. A minimum of 5000 is raised to
  // 120000, while 200000 is already larger and stays. Negative values become -1, which is no
  // limit. Without either flag the wait is 0, and with both the exact value wins.
  struct Case {
    RpcTimeoutCfg cfg;
    int wait;
  } cases[] = {
      {{5000, true, false}, 120000}, {{200000, true, false}, 200000}, {{-7, true, false}, -1},
      {{5000, false, true}, 5000},   {{-1, false, true}, -1},         {{5000, false, false}, 0},
      {{5000, true, true}, 5000},
  };
  for (const Case& c : cases) EXPECT_EQ(c.cfg.EffectiveWaitMs(), c.wait);
}

TEST(RecvMsgBufTest, WaitsFollowTheTimeoutOnAVirtualClock) {
  struct Case {
    RpcTimeoutCfg cfg;
    int arrival_ms;
    bool arrives;
    int wait;
  } cases[] = {
      {RpcTimeoutCfg::Min(5000), 100000, true, 120000}, {RpcTimeoutCfg::Min(-7), 10000000, true, -1},
      {RpcTimeoutCfg::Exact(5000), 4999, true, 5000},    {RpcTimeoutCfg::Exact(5000), 5001, false, 5000},
      {RpcTimeoutCfg{}, 1, false, 0},
  };
  for (const Case& c : cases) {
    // The message of 48 bytes is longer than its header, so it takes two receives, one for the
    // header and one for the rest.
    auto sock = MakeVirtual(48, 48, c.arrival_ms);
    if (c.arrives) {
      MsgLib::RecvBuf buf = MsgLib::RecvMsgBuf(sock.get(), c.cfg);
      EXPECT_EQ(buf.len, 48u);
      // Both receives get the full wait; the second does not get just what the first left over.
      EXPECT_EQ(sock->waits, (std::vector<int>{c.wait, c.wait}));
    } else {
      EXPECT_THROW(MsgLib::RecvMsgBuf(sock.get(), c.cfg), SocketTimeoutException);
      // The time-out hits the header receive, so there is no second one.
      EXPECT_EQ(sock->waits, (std::vector<int>{c.wait}));
    }
  }
}

TEST(RecvMsgBufTest, LengthLimit) {
  LogCapture log;
  // Announces one byte over the limit while offering far more data, so the refusal can only come
  // from the announced length.
  auto over = MakeVirtual(MsgLib::kMaxMsgLen + 1, 1ull << 40, 0);
  MsgLib::RecvBuf refused = MsgLib::RecvMsgBuf(over.get(), RpcTimeoutCfg::Min());
  // An overlong message is reported by an empty result and not by an exception, so callers have to
  // check the buffer.
  EXPECT_EQ(refused.buf, nullptr);
  EXPECT_EQ(refused.len, 0u);
  EXPECT_EQ(over->served_, kMsgHeaderLen);  // nothing read beyond the header
  EXPECT_EQ(log.Count("Received a overbig msg size=134217729 from=virtual"), 1u);

  // The limit itself is still accepted.
  auto exact = MakeVirtual(MsgLib::kMaxMsgLen, MsgLib::kMaxMsgLen, 0);
  MsgLib::RecvBuf taken = MsgLib::RecvMsgBuf(exact.get(), RpcTimeoutCfg::Min());
  EXPECT_NE(taken.buf, nullptr);
  EXPECT_EQ(taken.len, MsgLib::kMaxMsgLen);

  char small[64];
  auto big = MakeVirtual(100, 100, 0);
  // This form reads into the caller's buffer. 100 bytes do not fit into 64, so it returns 0 and
  // logs a different line than the general limit does.
  EXPECT_EQ(MsgLib::RecvMsgBuf(big.get(), small, sizeof(small), 10), 0u);
  EXPECT_EQ(log.Count("Received a too big msg from=virtual"), 1u);
}

TEST_F(MsgLibTest, MessagesGoOutWithTheirExactLength) {
  // The text is chosen to exceed kSendBufLen, so the message cannot fit into a buffer of that
  // fixed size.
  SimpleStringMsg big(kTestReqType, std::string(5000, 'x'));
  std::vector<char> buf = MsgLib::CreateMsgBuf(big);
  ASSERT_GT(buf.size(), MsgLib::kSendBufLen);
  EXPECT_EQ(NetMessageHeader::Parse(buf.data(), buf.size()).msg_len, buf.size());
  std::vector<char> small = MsgLib::CreateMsgBuf(SimpleIntMsg(kTestReqType, 1));
  // 40 bytes of header and 4 bytes for the integer.
  EXPECT_EQ(small.size(), 44u);
  EXPECT_EQ(NetMessageHeader::Parse(small.data(), small.size()).msg_len, 44u);

  auto node = MakeNode(NodeType::kOss);
  SimpleIntMsg req(kTestReqType, 41);
  MsgLib::RpcCtx ctx = MsgLib::SendReq(*node, &req, kTestRespType, RpcTimeoutCfg::Min());
  ASSERT_EQ(ctx.err, OrvuErr::OK);
  ASSERT_NE(ctx.resp_msg, nullptr);
  EXPECT_EQ(static_cast<SimpleIntMsg*>(ctx.resp_msg)->value(), 42u);
  // The socket is already back in the pool while the reply is still held by ctx.
  EXPECT_EQ(node->conn_pool()->avail_conns(), 1u);

  // The reply is not looked at; the point is that the peer received exactly the bytes CreateMsgBuf
  // produced.
  MsgLib::RpcCtx big_ctx = MsgLib::SendReq(*node, &big, kTestRespType, RpcTimeoutCfg::Min());
  std::vector<PeerMsg> got = peer->received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].header.msg_len, got[1].bytes.size());
  EXPECT_EQ(got[1].bytes.size(), buf.size());
}

TEST_F(MsgLibTest, BadReplyLengthsFailAndCloseTheSocket) {
  LogCapture log;
  // Three lengths are shorter than the 40-byte header, 39 by just one byte; the last is one above
  // the maximum.
  for (uint32_t len : {0u, 1u, 39u, MsgLib::kMaxMsgLen + 1}) {
    SCOPED_TRACE(len);
    Script([len](const PeerMsg&) { return PeerAction::Raw(Header(len, kTestRespType)); });
    auto node = MakeNode(NodeType::kOss);
    SimpleIntMsg req(kTestReqType, 1);
    ReqRespArgs args(node.get(), &req, kTestRespType, RpcTimeoutCfg::Exact(5000));
    EXPECT_EQ(MsgLib::SendReqComm(&args), OrvuErr::RpcSendFailed);
    EXPECT_EQ(args.resp_buf, nullptr);
    EXPECT_EQ(args.resp_msg, nullptr);
    // After a wrong length the start of the next message is unknown, so the socket must not go
    // back into the pool.
    EXPECT_EQ(node->conn_pool()->estab_conns(), 0u);
  }
  // Only the last length is too large, but all four exchanges end with the general failure line.
  EXPECT_EQ(log.Count("Received a overbig msg size=134217729 from="), 1u);
  EXPECT_EQ(log.Count("Failed to receive resp peer=oss.peer.4"), 4u);
}

TEST_F(MsgLibTest, ControlRepliesMapToResults) {
  // The kept field says whether the connection survives the control reply. Codes 0, 1 and 4 leave
  // it usable, codes 2, 3 and 5 close it.
  struct Case {
    uint32_t code;
    OrvuErr result;
    bool kept;
  } cases[] = {
      {0, OrvuErr::TryAgain, true},      {1, OrvuErr::RpcSendFailed, true}, {2, OrvuErr::InternalError, false},
      {3, OrvuErr::MgrNotMaster, false}, {4, OrvuErr::S3WorkerBusy, true},  {5, OrvuErr::InternalError, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    Script([code = c.code](const PeerMsg&) { return PeerAction::Reply(SpecialRespMsg(code, "why")); });
    auto node = MakeNode(NodeType::kMds);
    SimpleIntMsg req(kTestReqType, 1);
    ReqRespArgs args(node.get(), &req, kTestRespType, RpcTimeoutCfg::Min());
    EXPECT_EQ(MsgLib::SendReqComm(&args), c.result);
    // A control reply is turned into a result code and not handed to the caller as the reply
    // message.
    EXPECT_EQ(args.resp_msg, nullptr);
    EXPECT_EQ(node->conn_pool()->avail_conns(), c.kept ? 1u : 0u);
    EXPECT_EQ(node->conn_pool()->estab_conns(), c.kept ? 1u : 0u);
  }
}

TEST_F(MsgLibTest, TryAgainIsLoggedOncePerExchangeRecord) {
  LogCapture log;
  Script([](const PeerMsg&) { return PeerAction::Reply(SpecialRespMsg(0, "Switching in progress")); });
  auto node = MakeNode(NodeType::kMds);
  SimpleIntMsg req(kTestReqType, 1);
  ReqRespArgs args(node.get(), &req, kTestRespType, RpcTimeoutCfg::Min());
  EXPECT_EQ(MsgLib::SendReqComm(&args), OrvuErr::TryAgain);
  // Runs on the same record on purpose: the first call set a flag in args that silences the log
  // line, but the result is still TryAgain.
  EXPECT_EQ(MsgLib::SendReqComm(&args), OrvuErr::TryAgain);
  EXPECT_EQ(log.Count("Peer asking for a tryagain peer=mds.peer.4 reason=Switching in progress"), 1u);
  EXPECT_TRUE(args.flags & ReqRespArgs::kFlagTryAgainLogged);
}

TEST_F(MsgLibTest, UnexpectedReplyTypeFails) {
  LogCapture log;
  // Answers with the request's own type 5000 where 5001 is expected. The message is well formed,
  // so only the type check can reject it.
  Script([](const PeerMsg&) { return PeerAction::Reply(SimpleIntMsg(kTestReqType, 0)); });
  auto node = MakeNode(NodeType::kOss);
  SimpleIntMsg req(kTestReqType, 1);
  ReqRespArgs args(node.get(), &req, kTestRespType, RpcTimeoutCfg::Min());
  EXPECT_EQ(MsgLib::SendReqComm(&args), OrvuErr::RpcSendFailed);
  EXPECT_EQ(log.Count("Received invalid resp op=5000 expected=5001 peer=oss.peer.4@"), 1u);
  EXPECT_EQ(node->conn_pool()->estab_conns(), 0u);
}

TEST_F(MsgLibTest, DroppedConnectionIsRetriedOnce) {
  // Atomic because the script counts on the peer's side while the test reads the value.
  std::atomic<int> requests{0};
  Script([&](const PeerMsg& m) {
    if (m.header.msg_type != kTestReqType) return PeerAction::None();
    // The first request meets a close and the second is echoed, so the exchange succeeds only if
    // the request is sent again.
    return ++requests == 1 ? PeerAction::Close() : Echo(m);
  });
  auto node = MakeNode(NodeType::kOss);
  SimpleIntMsg req(kTestReqType, 9);
  ReqRespArgs args(node.get(), &req, kTestRespType, RpcTimeoutCfg::Min());
  EXPECT_EQ(MsgLib::SendReqRaw(&args), OrvuErr::OK);
  EXPECT_EQ(requests.load(), 2);
  // The retry goes over a new connection, as the first one was closed.
  EXPECT_EQ(peer->accepted(), 2u);
  ASSERT_NE(args.resp_msg, nullptr);
  EXPECT_EQ(static_cast<SimpleIntMsg*>(args.resp_msg)->value(), 10u);
}

TEST_F(MsgLibTest, FailuresAgainstAManagementNodeClearItsMasterFlag) {
  // Two drops use up the retry, so the peer sees 2 requests. The answer that it is not the master
  // is final and is not retried, so it sees 1. The last row shows that a node of another type
  // keeps its flag.
  struct Case {
    const char* what;
    NodeType type;
    PeerAction action;
    OrvuErr result;
    int requests;
    bool master_after;
  } cases[] = {
      {"mgr drops twice", NodeType::kMgr, PeerAction::Close(), OrvuErr::RpcSendFailed, 2, false},
      {"mgr not master", NodeType::kMgr, PeerAction::Reply(SpecialRespMsg(3, "")), OrvuErr::MgrNotMaster, 1, false},
      {"oss drops twice", NodeType::kOss, PeerAction::Close(), OrvuErr::RpcSendFailed, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<int> requests{0};
    Script([&](const PeerMsg& m) {
      if (m.header.msg_type != kTestReqType) return PeerAction::None();
      ++requests;
      return c.action;
    });
    auto node = MakeNode(c.type);
    // Set beforehand, so that a cleared flag can be told from one that was not set at all.
    node->set_is_master(true);
    SimpleIntMsg req(kTestReqType, 1);
    ReqRespArgs args(node.get(), &req, kTestRespType, RpcTimeoutCfg::Min());
    EXPECT_EQ(MsgLib::SendReqRaw(&args), c.result);
    EXPECT_EQ(requests.load(), c.requests);
    EXPECT_EQ(node->is_master(), c.master_after);
  }
}

TEST_F(MsgLibTest, NoWaitTimeoutNeedsAReplyAlreadyThere) {
  Script([](const PeerMsg& m) {
    if (m.header.msg_type != kTestReqType) return PeerAction::None();
    PeerAction a = Echo(m);
    // Makes sure the reply is not there yet when the sender looks for it.
    a.delay_ms = 200;
    return a;
  });
  auto node = MakeNode(NodeType::kOss);
  SimpleIntMsg req(kTestReqType, 1);
  // A default configuration waits 0 ms, so the exchange fails although the request itself was
  // sent.
  ReqRespArgs none(node.get(), &req, kTestRespType, RpcTimeoutCfg{});
  EXPECT_EQ(MsgLib::SendReqComm(&none), OrvuErr::RpcSendFailed);
  EXPECT_EQ(none.sock_state, ReqRespArgs::kSockStateError);
  // The same peer and delay succeed with a wait of 5000 ms, over a new connection because the
  // failed one is not reused.
  ReqRespArgs exact(node.get(), &req, kTestRespType, RpcTimeoutCfg::Exact(5000));
  EXPECT_EQ(MsgLib::SendReqComm(&exact), OrvuErr::OK);
}

// A reply the peer sends alone (a mirror forward's) is waited for first and taken with as few
// receives as have what it needs, whatever way it arrives; more bytes than the reply, silence
// and a close fail the exchange and close the connection.
TEST_F(MsgLibTest, LoneReplyArrivingInAnyShapeIsTakenWholeAndNothingMore) {
  // Builds a reply of 44 bytes plus padding and then writes the header again, because the length
  // in it must include the padding. The value sits before the padding and stays readable.
  auto reply_bytes = [](uint32_t value, size_t pad) {
    std::vector<char> bytes = MsgLib::CreateMsgBuf(SimpleIntMsg(kTestRespType, value));
    bytes.resize(bytes.size() + pad, 0);
    std::vector<char> head = Header(static_cast<uint32_t>(bytes.size()), kTestRespType);
    std::copy(head.begin(), head.end(), bytes.begin());
    return bytes;
  };
  struct Case {
    const char* name;
    std::function<PeerAction(std::vector<char>)> shape;  // from the reply to the request's value + 1
    OrvuErr result;
    size_t pad = 0;
  } cases[] = {
      {"whole", [](std::vector<char> r) { return PeerAction::Raw(std::move(r)); }, OrvuErr::OK},
      {"late", [](std::vector<char> r) { return PeerAction::Raw(std::move(r), 30); }, OrvuErr::OK},
      {"cut in the header", [](std::vector<char> r) { return PeerAction::Raw(std::move(r)).Split(7, 30); },
       OrvuErr::OK},
      {"cut after the header",
       [](std::vector<char> r) { return PeerAction::Raw(std::move(r)).Split(40, 30); }, OrvuErr::OK},
      {"larger than a receive buffer",
       [](std::vector<char> r) { return PeerAction::Raw(std::move(r)).Split(1000, 30); }, OrvuErr::OK,
       MsgLib::kRecvBufLen + 5000},
      {"more than the reply",
       [](std::vector<char> r) {
         // These three bytes are not part of the announced length: the header says 44, but 47
         // arrive.
         r.insert(r.end(), {'x', 'y', 'z'});
         return PeerAction::Raw(std::move(r));
       },
       OrvuErr::RpcSendFailed},
      {"silent", [](std::vector<char>) { return PeerAction::None(); }, OrvuErr::RpcSendFailed},
      {"closed", [](std::vector<char>) { return PeerAction::Close(); }, OrvuErr::RpcSendFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Script([&](const PeerMsg& m) {
      if (m.header.msg_type != kTestReqType) return PeerAction::None();
      return c.shape(reply_bytes(ValueOf(m) + 1, c.pad));
    });
    auto node = MakeNode(NodeType::kMds);
    SimpleIntMsg req(kTestReqType, 6);
    // Long enough for the pieces sent 30 ms apart, short enough that the silent case ends quickly.
    ReqRespArgs args(node.get(), &req, kTestRespType, RpcTimeoutCfg::Exact(300));
    // Selects the receive path under test; the flag has to be set before the exchange starts.
    args.flags |= ReqRespArgs::kFlagLoneReply;
    EXPECT_EQ(MsgLib::SendReqComm(&args), c.result);
    if (c.result == OrvuErr::OK) {
      ASSERT_NE(args.resp_msg, nullptr);
      EXPECT_EQ(static_cast<SimpleIntMsg*>(args.resp_msg)->value(), 7u);
      // The reply was taken to its end, so the connection can serve the next exchange.
      EXPECT_EQ(node->conn_pool()->avail_conns(), 1u);
    } else {
      EXPECT_EQ(args.resp_msg, nullptr);
      EXPECT_EQ(node->conn_pool()->estab_conns(), 0u);
    }
    if (std::string(c.name) == "more than the reply") {
      EXPECT_EQ(log.Count("Received bytes past the reply size=44 received=47 from="), 1u);
    }
  }
}

// A whole lone reply is handed over in a buffer of its own size, not a receive buffer per
// exchange, and each exchange's reply stays its own while later ones on the thread arrive.
TEST_F(MsgLibTest, LoneRepliesOwnBuffersOfTheirSizeAndOutliveTheNextExchange) {
  auto node = MakeNode(NodeType::kMds);
  // The requests are kept alive next to the exchange records, which are given plain pointers to
  // them.
  std::vector<std::unique_ptr<SimpleIntMsg>> reqs;
  std::vector<std::unique_ptr<ReqRespArgs>> kept;
  for (uint32_t value : {10u, 20u, 30u}) {
    reqs.push_back(std::make_unique<SimpleIntMsg>(kTestReqType, value));
    kept.push_back(std::make_unique<ReqRespArgs>(node.get(), reqs.back().get(), kTestRespType, RpcTimeoutCfg::Exact(2000)));
    kept.back()->flags |= ReqRespArgs::kFlagLoneReply;
    ASSERT_EQ(MsgLib::SendReqComm(kept.back().get()), OrvuErr::OK);
    ASSERT_NE(kept.back()->resp_buf, nullptr);
    // Measures the allocated block and not the message length, so a 44-byte reply handed over in a
    // full receive buffer would fail here.
    EXPECT_LT(malloc_usable_size(kept.back()->resp_buf), MsgLib::kRecvBufLen);
  }
  // Read only after all three exchanges. The values must be 11, 21 and 31; a buffer shared between
  // exchanges would show the last reply in the earlier records.
  for (size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(static_cast<SimpleIntMsg*>(kept[i]->resp_msg)->value(), 10u * (i + 1) + 1);
  }
}

// A timer task waiting for a peer that never answers holds its queue's stop for no longer than
// a wait slice; the task's exchange fails instead of waiting out the reply time-out.
TEST_F(MsgLibTest, AStopEndsATimerTasksWaitForASilentPeer) {
  // Silent to the first request only: the one after the stop must find the route still good.
  std::atomic<int> requests{0};
  Script([&requests](const PeerMsg& m) {
    // The type is tested first, so set-up messages do not raise the counter and cannot use up the
    // one silent answer.
    if (m.header.msg_type != kTestReqType || requests++ == 0) return PeerAction::None();
    return Echo(m);
  });
  auto node = MakeNode(NodeType::kMgr);
  node->set_is_master(true);
  constexpr int kReplyWaitMs = 120000;
  std::promise<OrvuErr> result;
  std::chrono::steady_clock::duration stopTook{};
  {
    TimerQueue queue(1, 1);
    queue.Enqueue(0, [&] {
      SimpleIntMsg req(kTestReqType, 1);
      ReqRespArgs args(node.get(), &req, kTestRespType, RpcTimeoutCfg::Exact(kReplyWaitMs));
      result.set_value(MsgLib::SendReqRaw(&args));
    });
    // The stop must hit a task that is already waiting for its reply, so the request has to reach
    // the peer first.
    ASSERT_TRUE(peer->WaitForMessages(1, 10000));
    const auto start = std::chrono::steady_clock::now();
    // The stop request comes before the join, since the join alone would wait for the task's whole
    // reply time-out.
    queue.TerminateSelf();
    queue.Join();
    stopTook = std::chrono::steady_clock::now() - start;
  }
  // The promise is already fulfilled here, because the join returned only after the task had
  // ended.
  EXPECT_EQ(result.get_future().get(), OrvuErr::RpcSendFailed);
  // Half of the reply time-out is a wide margin: a stop that did not cut the wait would take about
  // 120 seconds, against a bound of 60.
  EXPECT_LT(stopTook, std::chrono::milliseconds(kReplyWaitMs / 2));
  // The cut socket is not kept for the next exchange, and the cut marks neither the route nor
  // the management node as failed: the peer did nothing wrong (a mgr that lost its master flag
  // is not asked again).
  EXPECT_EQ(node->conn_pool()->estab_conns(), 0u);
  EXPECT_TRUE(node->is_master());
  // A wait cut by the stop is not retried, unlike a connection dropped by the peer, which would
  // have led to a second request.
  EXPECT_EQ(requests.load(), 1);
  SimpleIntMsg again(kTestReqType, 7);
  ReqRespArgs next(node.get(), &again, kTestRespType, RpcTimeoutCfg::Exact(10000));
  // The counter is past 0 now, so the peer echoes this request.
  EXPECT_EQ(MsgLib::SendReqComm(&next), OrvuErr::OK);
}

TEST_F(MsgLibTest, StreamFunctionResultEndsTheExchange) {
  auto node = MakeNode(NodeType::kMds);
  SimpleIntMsg req(kTestReqType, 1);
  ReqRespArgs args(node.get(), &req, kTestRespType, RpcTimeoutCfg::Min());
  // A result other than OK becomes the result of the whole exchange, without reading a reply. The
  // connection is closed, since the exchange on it is unfinished.
  args.stream_fn = [](Socket*, void*) { return OrvuErr::WouldBlock; };
  EXPECT_EQ(MsgLib::SendReqComm(&args), OrvuErr::WouldBlock);
  EXPECT_EQ(node->conn_pool()->estab_conns(), 0u);
}

// The request of a stream exchange waits to leave with the stream's first bytes; a stream that
// sends none still has its request sent, and then its reply read.
TEST_F(MsgLibTest, AStreamThatSendsNothingStillSendsItsRequest) {
  auto node = MakeNode(NodeType::kMds);
  SimpleIntMsg req(kTestReqType, 4);
  ReqRespArgs args(node.get(), &req, kTestRespType, RpcTimeoutCfg::Exact(5000));
  // Reports success without touching the socket, so no stream data is there to carry the request
  // along.
  args.stream_fn = [](Socket*, void*) { return OrvuErr::OK; };
  ASSERT_EQ(MsgLib::SendReqComm(&args), OrvuErr::OK);
  ASSERT_NE(args.resp_msg, nullptr);
  // The peer answers only what it received, so 4 + 1 proves that the request was sent.
  EXPECT_EQ(static_cast<SimpleIntMsg*>(args.resp_msg)->value(), 5u);
}

TEST_F(MsgLibTest, SendOnlyExchangeKeepsTheSocketOrAnswersTryAgain) {
  // With a single connection, the socket kept by the first exchange leaves none for the second.
  app.cfg.nr_conn_socks_pernode.value = 1;
  auto node = MakeNode(NodeType::kOss);
  SimpleIntMsg req(kTestReqType, 5);
  ReqRespArgs args(node.get(), &req, kTestRespType, RpcTimeoutCfg::Min());
  // On success the socket stays with the caller in args.sock. The caller has to read the reply and
  // then release the socket.
  ASSERT_EQ(MsgLib::SendReqWithoutResp(&args), OrvuErr::OK);
  ASSERT_NE(args.sock, nullptr);
  MsgLib::RecvBuf reply = MsgLib::RecvMsgBuf(args.sock, RpcTimeoutCfg::Min());
  EXPECT_EQ(reply.len, 44u);

  ReqRespArgs second(node.get(), &req, kTestRespType, RpcTimeoutCfg::Min());
  // The pool has nothing free, and the call answers at once instead of waiting for a release.
  EXPECT_EQ(MsgLib::SendReqWithoutResp(&second), OrvuErr::TryAgain);
  // Released only after the reply has been read, so the next user does not find old bytes on the
  // connection.
  node->conn_pool()->ReleaseSocket(args.sock);
}

TEST_F(MsgLibTest, UnreachablePeerIsASendFailure) {
  peer.reset();
  // The address list is empty, so there is nothing to connect to.
  auto node = std::make_unique<Node>("gone", 4, 0, 1, std::list<NicAddress>{}, nullptr);
  SimpleIntMsg req(kTestReqType, 1);
  ReqRespArgs args(node.get(), &req, kTestRespType, RpcTimeoutCfg::Min());
  EXPECT_EQ(MsgLib::SendReqComm(&args), OrvuErr::RpcSendFailed);
  // No socket was obtained, so the state stays 0 and not kSockStateError, which marks a failure on
  // an open connection.
  EXPECT_EQ(args.sock_state, 0);
}
