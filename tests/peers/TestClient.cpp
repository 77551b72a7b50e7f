#include "tests/peers/TestClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <stdexcept>

#include "common/net/message/AbstractNetMessageFactory.h"
#include "common/net/message/ChannelSetupMsgs.h"
#include "common/net/message/NetMessage.h"
#include "common/net/message/SpecialRespMsg.h"
#include "common/net/sock/SocketException.h"
#include "common/net/sock/StandardSocket.h"
#include "common/nodes/MsgLib.h"
#include "common/nodes/NodeListMsgs.h"
#include "common/toolkit/IpAddr.h"

namespace testpeers {

namespace {

// What the first receive of a reply takes at most: a small reply whole, a large one's start.
constexpr size_t kFirstRecvLen = 4096;

// The replies a node can receive, as the server's factory knows them; requests are unknown.
class ReplyFactory : public AbstractNetMessageFactory {
 public:
  std::unique_ptr<NetMessage> CreateMessage(unsigned short type) override {
    if (std::unique_ptr<NetMessage> reply = CreateResponseMessage(type)) return reply;
    return CreateNodesResponseMessage(type);
  }
  using AbstractNetMessageFactory::CreateMessage;
};

IpAddr ParseV4(const std::string& text) {
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) != 1) throw std::runtime_error("bad IPv4 address: " + text);
  return IpAddr(v4);
}

void ApplyOpts(NetMessage& req, const SendOpts& opts) {
  if (opts.seqno) {
    req.AddMsgFlag(kMsgFlagSeqNo);
    req.set_seqno(*opts.seqno);
    if (opts.seqdone) req.set_seqdone(*opts.seqdone);
  }
  if (opts.feature_flags) req.set_feature_flags(*opts.feature_flags);
  if (opts.user_id) req.set_user_id(*opts.user_id);
  if (opts.target_id) req.set_target_id(*opts.target_id);
  if (opts.extra_msg_flags) req.AddMsgFlag(opts.extra_msg_flags);
}

}  // namespace

std::string ClientReply::ToStr() const {
  switch (status) {
    case kReply: return "reply " + std::to_string(header.msg_type);
    case kSpecial: return "4009 " + std::to_string(special_code) + " " + special_text;
    case kBadReply: return "bad reply " + std::to_string(header.msg_type);
    case kClosed: return "closed";
    case kTimeout: return "timeout";
  }
  return "?";
}

TestClient::TestClient(const std::string& addr, uint16_t port) : TestClient(addr, port, Options()) {}

TestClient::TestClient(const std::string& addr, uint16_t port, Options options) : options_(std::move(options)) {
  IpAddr peer = ParseV4(addr);
  try {
    sock_ = std::make_unique<StandardSocket>(AF_INET, SOCK_STREAM, 0, std::list<NicAddress>());
    if (!options_.bind_addr.empty()) {
      IpAddr local = ParseV4(options_.bind_addr);
      sock_->Bind(local, 0);
      sock_->peer_name_.clear();
    }
    sock_->Connect(peer, port);
    // The set-up messages, in the order the connection pools send them.
    if (options_.auth_hash != 0) SendRaw(MsgLib::CreateMsgBuf(AuthenticateChannelMsg(options_.auth_hash)));
    if (options_.indirect) SendRaw(MsgLib::CreateMsgBuf(SetChannelDirectMsg(0)));
    if (options_.node_type != NodeType::kInvalid) {
      SendRaw(MsgLib::CreateMsgBuf(PeerInfoMsg(options_.node_type, options_.node_id)));
    }
  } catch (const SocketException& e) {
    throw std::runtime_error(std::string("test client cannot connect: ") + e.what());
  }
  if (!sock_) throw std::runtime_error("test client cannot set up its channel");
}

TestClient::~TestClient() = default;

std::vector<char> TestClient::Encode(NetMessage& req, const SendOpts& opts) {
  ApplyOpts(req, opts);
  return MsgLib::CreateMsgBuf(req);
}

bool TestClient::SendRaw(const std::vector<char>& bytes) {
  if (!sock_) return false;
  try {
    size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = sock_->Send(bytes.data() + sent, bytes.size() - sent, 0);
      if (n <= 0) throw SocketDisconnectException("short send");
      sent += static_cast<size_t>(n);
    }
    return true;
  } catch (const SocketException&) {
    sock_.reset();
    return false;
  }
}

bool TestClient::Send(NetMessage& req, const SendOpts& opts) { return SendRaw(Encode(req, opts)); }

namespace {

// A decoded reply together with the bytes its string views point into.
struct Decoded {
  std::vector<char> bytes;
  std::unique_ptr<NetMessage> msg;
};

}  // namespace

ClientReply TestClient::Decode(std::vector<char> bytes) {
  ClientReply out;
  out.header = NetMessageHeader::Parse(bytes.data(), bytes.size());
  out.status = ClientReply::kBadReply;
  if (bytes.size() < kMsgHeaderLen || out.header.msg_len != bytes.size()) {
    out.bytes = std::move(bytes);
    return out;
  }
  out.bytes = bytes;
  auto holder = std::make_shared<Decoded>();
  holder->bytes = std::move(bytes);
  if (out.header.msg_type == SpecialRespMsg::kMsgType) {
    // Read as (code, text) directly: "New SeqnoBase" carries kMsgFlagSeqNo (the base in seqno),
    // which the factory refuses in a message that is no mirrored request.
    auto special = std::make_unique<SpecialRespMsg>();
    special->header() = out.header;
    if (!special->DecodePayload(holder->bytes.data() + kMsgHeaderLen, holder->bytes.size() - kMsgHeaderLen)) {
      return out;
    }
    holder->msg = std::move(special);
  } else {
    ReplyFactory factory;
    holder->msg = factory.CreateMessage(holder->bytes.data(), holder->bytes.size());
  }
  if (holder->msg->msg_type() == 0) return out;
  if (auto* special = dynamic_cast<SpecialRespMsg*>(holder->msg.get())) {
    out.status = ClientReply::kSpecial;
    out.special_code = special->int_value();
    out.special_text = std::string(special->str_value());
  } else {
    out.status = ClientReply::kReply;
  }
  NetMessage* msg = holder->msg.get();
  out.msg = std::shared_ptr<NetMessage>(std::move(holder), msg);
  return out;
}

ClientReply TestClient::Receive(int timeout_ms) {
  ClientReply out;
  if (!sock_) return out;
  const int wait = timeout_ms >= 0 ? timeout_ms : options_.timeout_ms;
  try {
    // A reply mostly arrives whole: one receive that waits takes it, as the request client
    // takes a lone reply, instead of a poll and a receive each for the header and the rest.
    char first[kFirstRecvLen];
    size_t have = 0;
    try {
      have = static_cast<size_t>(sock_->RecvWithin(first, sizeof(first), wait));
    } catch (const SocketTimeoutException&) {
      // Nothing at all in time leaves the stream in step; the connection stays usable.
      out.status = ClientReply::kTimeout;
      return out;
    }
    std::vector<char> bytes(first, first + have);
    if (have < kMsgHeaderLen) {
      bytes.resize(kMsgHeaderLen);
      sock_->RecvExactT(bytes.data() + have, kMsgHeaderLen - have, 0, wait);
      have = kMsgHeaderLen;
    }
    const uint32_t len = NetMessageHeader::Parse(bytes.data(), kMsgHeaderLen).msg_len;
    if (len < kMsgHeaderLen || len > MsgLib::kMaxMsgLen) {
      // Announced less than a header or more than the request client takes: the stream is out
      // of step from here on.
      sock_.reset();
      out.status = ClientReply::kBadReply;
      return out;
    }
    if (have > len) {
      // The start of the next message: the socket serves it to the next receive.
      sock_->KeepReadAhead(bytes.data() + len, have - len);
      bytes.resize(len);
    } else if (have < len) {
      bytes.resize(len);
      sock_->RecvExactT(bytes.data() + have, len - have, 0, wait);
    }
    return Decode(std::move(bytes));
  } catch (const SocketTimeoutException&) {
    // Part of a message was read: the stream cannot be trusted any more.
    sock_.reset();
    out.status = ClientReply::kTimeout;
  } catch (const SocketException&) {
    sock_.reset();
    out.status = ClientReply::kClosed;
  }
  return out;
}

ClientReply TestClient::Request(NetMessage& req, const SendOpts& opts) {
  if (!Send(req, opts)) return ClientReply();
  return Receive(opts.timeout_ms);
}

ClientReply TestClient::RequestInSession(NetMessage& req, SendOpts opts) {
  // At most one base exchange: a server that keeps answering with a base is a fault to show.
  for (int round = 0; round < 2; ++round) {
    opts.seqno = next_seqno_;
    opts.seqdone = seqdone_;
    ClientReply reply = Request(req, opts);
    const bool base = reply.status == ClientReply::kSpecial && reply.special_code == 2 &&
                      (reply.header.msg_flags & kMsgFlagSeqNo) != 0;
    if (base && next_seqno_ == 0 && reply.header.seqno != 0) {
      next_seqno_ = reply.header.seqno;
      continue;
    }
    // Only a typed answer (decoded or not) completes the number; a refusal ("Seqno has inflight
    // io", "RPC error") leaves it for the retry, as a client retries under the same number.
    const bool typed = reply.status == ClientReply::kReply || reply.status == ClientReply::kBadReply;
    if (next_seqno_ != 0 && typed) {
      seqdone_ = std::max(seqdone_, next_seqno_);
      ++next_seqno_;
    }
    return reply;
  }
  return ClientReply();
}

ClientReply TestClient::RequestRaw(const std::vector<char>& bytes, int timeout_ms) {
  if (!SendRaw(bytes)) return ClientReply();
  return Receive(timeout_ms);
}

void TestClient::ShutdownSend() {
  if (!sock_) return;
  try {
    sock_->Shutdown();
  } catch (const SocketException&) {
    sock_.reset();
  }
}

std::string TestClient::local_name() const {
  if (!sock_) return {};
  struct sockaddr_in sa {};
  socklen_t len = sizeof(sa);
  if (getsockname(sock_->GetFD(), reinterpret_cast<struct sockaddr*>(&sa), &len) != 0) return {};
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &sa.sin_addr, text, sizeof(text));
  return std::string(text) + ":" + std::to_string(ntohs(sa.sin_port));
}

}  // namespace testpeers
