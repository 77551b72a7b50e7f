/*
 * Gives the test client a UDP socket: OpenDatagram binds it, and until that has succeeded the
 * sending calls return false and ReceiveDatagram returns nothing. SendHeartbeat and
 * ReceiveDatagram read through the same helper and share a queue, so a datagram that arrives while
 * a heartbeat waits for its acknowledgement is delivered later instead of lost. Acknowledgements
 * go back through SendDatagram to the address recorded when the datagram was read.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <deque>

#include "common/net/message/AckMsg.h"
#include "common/net/message/NetMessage.h"
#include "common/nodes/HeartbeatMsg.h"
#include "common/nodes/MsgLib.h"
#include "tests/peers/TestClient.h"

namespace testpeers {

struct TestClient::DatagramSock {
  // Covers the early returns in OpenDatagram too, where only the local pointer holds the socket;
  // fd is still -1 when socket() failed.
  ~DatagramSock() {
    if (fd >= 0) close(fd);
  }
  int fd = -1;
  std::string addr;
  uint16_t port = 0;
  std::deque<Datagram> kept;  // read while waiting for something else
};

namespace {

bool ToSockaddr(const std::string& ip, uint16_t port, struct sockaddr_in* out) {
  *out = {};
  out->sin_family = AF_INET;
  out->sin_port = htons(port);
  return inet_pton(AF_INET, ip.c_str(), &out->sin_addr) == 1;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One datagram within timeout_ms from fd.
std::optional<TestClient::Datagram> ReadOne(int fd, int timeout_ms) {
  struct pollfd p {fd, POLLIN, 0};
  // A negative timeout would make poll block without end, so it becomes 0, a look at what is
  // already queued.
  if (poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms) <= 0) return std::nullopt;
  // Larger than the biggest UDP payload over IPv4 (65507 bytes), so no datagram is cut short.
  std::vector<char> buf(65536);
  struct sockaddr_in from {};
  socklen_t len = sizeof(from);
  ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<struct sockaddr*>(&from), &len);
  if (n < static_cast<ssize_t>(kMsgHeaderLen)) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  TestClient::Datagram d;
  d.header = NetMessageHeader::Parse(buf.data(), buf.size());
  d.bytes = std::move(buf);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
  d.from_ip = text;
  d.from_port = ntohs(from.sin_port);
  return d;
}

}  // namespace

uint16_t TestClient::OpenDatagram(const std::string& addr) {
  auto sock = std::make_shared<DatagramSock>();
  sock->fd = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in local {};
  if (sock->fd < 0 || !ToSockaddr(addr, 0, &local) ||
      bind(sock->fd, reinterpret_cast<struct sockaddr*>(&local), sizeof(local)) != 0) {
    return 0;
  }
  socklen_t len = sizeof(local);
  if (getsockname(sock->fd, reinterpret_cast<struct sockaddr*>(&local), &len) != 0) return 0;
  sock->addr = addr;
  sock->port = ntohs(local.sin_port);
  // Set only once everything worked: a failed call leaves an earlier socket in use, while a
  // successful one replaces it together with its kept datagrams.
  udp_ = std::move(sock);
  return udp_->port;
}

uint16_t TestClient::datagram_port() const { return udp_ ? udp_->port : 0; }

bool TestClient::SendDatagram(const NetMessage& msg, const std::string& ip, uint16_t port) {
  struct sockaddr_in to {};
  if (!udp_ || !ToSockaddr(ip, port, &to)) return false;
  std::vector<char> bytes = MsgLib::CreateMsgBuf(msg);
  return sendto(udp_->fd, bytes.data(), bytes.size(), 0, reinterpret_cast<struct sockaddr*>(&to), sizeof(to)) ==
         static_cast<ssize_t>(bytes.size());
}

bool TestClient::SendHeartbeat(const std::string& server_ip, uint16_t server_udp_port, int timeout_ms) {
  if (!udp_) return false;
  HeartbeatMsg hb;
  hb.node_type = NodeType::kClient;
  hb.version_code = HeartbeatMsg::kVersionCode;
  hb.node_id = options_.node_id;
  hb.node_name = "client" + std::to_string(options_.node_id);
  hb.port_udp = udp_->port;
  hb.port_tcp = udp_->port;
  NicAddress nic;
  in_addr v4{};
  if (inet_pton(AF_INET, udp_->addr.c_str(), &v4) != 1) return false;
  nic.ip = IpAddr(v4);
  nic.type = NICADDRTYPE_STANDARD;
  nic.set_name("eth0");
  hb.nic_list.push_back(nic);
  // The clock part tells this heartbeat's acknowledgement from a late one for an earlier
  // heartbeat: node 7 at 123456 ms gives hb-7-123456.
  const std::string ack_id = "hb-" + std::to_string(options_.node_id) + "-" + std::to_string(NowMs());
  hb.SetAckId(ack_id);
  if (!SendDatagram(hb, server_ip, server_udp_port)) return false;
  const int64_t until = NowMs() + timeout_ms;
  // The wait shrinks with each datagram read, so other traffic cannot stretch the total: with 5000
  // ms and a read after 1200, the next waits at most 3800.
  for (int64_t now = NowMs(); now < until; now = NowMs()) {
    std::optional<Datagram> d = ReadOne(udp_->fd, static_cast<int>(until - now));
    if (!d) return false;
    if (d->header.msg_type == AckMsg::kMsgType) {
      AckMsg ack;
      if (ack.DecodePayload(d->bytes.data() + kMsgHeaderLen, d->bytes.size() - kMsgHeaderLen) &&
          ack.ack_id() == ack_id) {
        return true;
      }
    }
    // Also reached by an AckMsg with another id or an undecodable payload.
    udp_->kept.push_back(std::move(*d));
  }
  return false;
}

std::optional<TestClient::Datagram> TestClient::ReceiveDatagram(int timeout_ms) {
  if (!udp_) return std::nullopt;
  // Kept datagrams were read before anything still in the socket, so serving them first, oldest
  // first, preserves the order of arrival.
  if (!udp_->kept.empty()) {
    Datagram d = std::move(udp_->kept.front());
    udp_->kept.pop_front();
    return d;
  }
  return ReadOne(udp_->fd, timeout_ms);
}

bool TestClient::Ack(const Datagram& datagram, const std::string& ack_id) {
  return SendDatagram(AckMsg(ack_id), datagram.from_ip, datagram.from_port);
}

}  // namespace testpeers
