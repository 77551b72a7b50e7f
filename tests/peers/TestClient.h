// A test client over our own codecs: one TCP connection to a server, opened like a connection
// pool opens it (optionally the authentication value, the indirect-channel mark, then PeerInfo
// with the node type and id the test chooses), on which the test sends requests of any message
// class and reads the replies. Requests are framed by the request client's encoder; replies are
// decoded by the response table. Raw mode sends bytes as they are, for cut or lying messages.
// One holder at a time (not synchronised); not copyable. The connection closes with the object.
#pragma once

#include <cstdint>
#include <memory>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "common/net/message/NetMessageHeader.h"
#include "common/toolkit/NodeType.h"

class NetMessage;
class StandardSocket;

namespace testpeers {

// What came back for one request.
struct ClientReply {
  enum Status {
    kReply,    // a reply the response table decoded (msg is set)
    kSpecial,  // the control reply 4009: special_code and special_text
    kBadReply, // a framed message that did not decode (unknown type, bad payload or length)
    kClosed,   // the server closed the connection (or sending failed)
    kTimeout,  // nothing whole arrived in time
  };
  Status status = kClosed;
  NetMessageHeader header;        // of the received message (kReply, kSpecial, kBadReply)
  std::vector<char> bytes;        // the received message, header and payload
  // Decoded; it keeps its own copy of the bytes its string views point into.
  std::shared_ptr<NetMessage> msg;
  uint32_t special_code = 0;
  std::string special_text;

  uint16_t type() const { return header.msg_type; }
  // The decoded reply as M, null when it is not one.
  template <class M>
  const M* As() const {
    return status == kReply ? dynamic_cast<const M*>(msg.get()) : nullptr;
  }
  // "reply <type>", "4009 <code> <text>", "bad reply <type>", "closed" or "timeout".
  std::string ToStr() const;
  // A reply the response table does not read (or reads as another class) decoded as M; false
  // when the received message is not a whole M.
  template <class M>
  bool DecodeAs(M& out) const {
    if (status != kReply && status != kBadReply) return false;
    if (bytes.size() < kMsgHeaderLen || header.msg_type != M::kMsgType) return false;
    out.header() = header;
    return out.DecodePayload(bytes.data() + kMsgHeaderLen, bytes.size() - kMsgHeaderLen);
  }
};

// Header fields a request is sent with; unset fields keep what the message holds.
struct SendOpts {
  std::optional<uint64_t> seqno;    // sets kMsgFlagSeqNo and the seqno
  std::optional<uint64_t> seqdone;  // with seqno
  std::optional<uint16_t> feature_flags;
  std::optional<uint32_t> user_id;
  std::optional<uint16_t> target_id;
  uint8_t extra_msg_flags = 0;      // ORed into msg_flags (kMsgFlagForwarded, kMsgFlagSelective)
  int timeout_ms = -1;              // -1: the client's own
};

class TestClient {
 public:
  struct Options {
    // Sent in PeerInfo; kInvalid ("none") sends no PeerInfo at all.
    NodeType node_type = NodeType::kClient;
    uint32_t node_id = 1;
    // Local IPv4 address to connect from (dotted); empty lets the kernel choose.
    std::string bind_addr;
    // Marks the channel indirect (4001 with 0) as the connection pools do; false sends nothing.
    bool indirect = true;
    // Non-zero: sends the authentication value (4007) first.
    uint64_t auth_hash = 0;
    int timeout_ms = 10000;
  };

  // Connects and sends the set-up messages; throws std::runtime_error when it cannot connect.
  TestClient(const std::string& addr, uint16_t port, Options options);
  TestClient(const std::string& addr, uint16_t port);
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  // Applies opts to req's header, sends it and reads one reply. req keeps the header it was
  // sent with, so a test can look at it or send it again.
  ClientReply Request(NetMessage& req, const SendOpts& opts = {});
  // A request under the client's session sequence numbers, as a client sends mirrored
  // requests: the first one goes with seqno 0 and, when the server answers "New SeqnoBase"
  // (4009 code 2, the base in the reply's seqno), again with the base; later ones take the next
  // number once the previous one got its typed answer (a refusal leaves the number for the
  // retry); seqdone is the highest number answered so. A request that is answered
  // without a session (an unmirrored entry) leaves the numbers as they were.
  ClientReply RequestInSession(NetMessage& req, SendOpts opts = {});
  // The number the next session request takes (0: the base is not known yet), and the last
  // number answered.
  uint64_t next_seqno() const { return next_seqno_; }
  uint64_t seqdone() const { return seqdone_; }
  // Sends req without waiting for anything; false when sending failed.
  bool Send(NetMessage& req, const SendOpts& opts = {});
  // Reads one message (after Send or SendRaw).
  ClientReply Receive(int timeout_ms = -1);

  // Raw mode: the bytes as they are, then (Request) one reply.
  bool SendRaw(const std::vector<char>& bytes);
  ClientReply RequestRaw(const std::vector<char>& bytes, int timeout_ms = -1);

  // The wire form the client would send for req with opts (the header of req is set as in
  // Request): a start for raw variants.
  static std::vector<char> Encode(NetMessage& req, const SendOpts& opts = {});
  // Decodes one received message as the client does.
  static ClientReply Decode(std::vector<char> bytes);

  // Closes the sending side; the server sees the end of the stream.
  void ShutdownSend();
  bool connected() const { return sock_ != nullptr; }
  // "ip:port" of the local end.
  std::string local_name() const;

  // ---- the datagram side of a client (TestClientDatagram.cpp) ----

  struct Datagram {
    NetMessageHeader header;
    std::vector<char> bytes;  // header and payload
    std::string from_ip;
    uint16_t from_port = 0;
  };
  // Binds the client's datagram socket on addr (dotted IPv4) at a free port; that port, 0 when
  // it cannot.
  uint16_t OpenDatagram(const std::string& addr);
  uint16_t datagram_port() const;
  // Registers the client at a server as clients do: a heartbeat (1020) of node type client with
  // the client's id, name "client<id>", the datagram address as its one NIC and its ports; true
  // once the server acknowledged it. Datagrams of other types read meanwhile are kept for
  // ReceiveDatagram.
  bool SendHeartbeat(const std::string& server_ip, uint16_t server_udp_port, int timeout_ms = 5000);
  bool SendDatagram(const NetMessage& msg, const std::string& ip, uint16_t port);
  // The next datagram within timeout_ms; none on timeout.
  std::optional<Datagram> ReceiveDatagram(int timeout_ms);
  // Acknowledges a datagram to its sender: AckMsg (4003) with ack_id.
  bool Ack(const Datagram& datagram, const std::string& ack_id);

 private:
  std::unique_ptr<StandardSocket> sock_;
  Options options_;
  uint64_t next_seqno_ = 0;
  uint64_t seqdone_ = 0;
  // The datagram socket; shared only so that its closing type may stay out of this header.
  struct DatagramSock;
  std::shared_ptr<DatagramSock> udp_;
};

}  // namespace testpeers
