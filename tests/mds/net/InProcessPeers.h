// Two servers of one process that talk over the server's own request client: a registry entry's
// connection pool whose sockets reach a peer in this process (PeerPool), and the server's side of
// one connection as the handlers see it (Conn).
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <utility>

#include "common/net/message/NetMessageHeader.h"
#include "common/net/sock/SocketException.h"
#include "common/net/sock/StandardSocket.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeConnPool.h"
#include "common/toolkit/SocketTk.h"

namespace inproc {

inline IpAddr Ip(const std::string& text) {
  IpAddr ip;
  SocketTk::IpstrToAddr(text.c_str(), &ip);
  return ip;
}

// The server's side of one connection: the declared peer and its address; replies are recorded.
class Conn : public StandardSocket {
 public:
  Conn(NodeType type, uint32_t id, const IpAddr& peer) : StandardSocket(AF_INET, SOCK_STREAM, 0, {}) {
    peer_node_type_ = type;
    peer_node_id_ = id;
    peer_ip_ = peer;
  }
  ssize_t Sendto(const void* buf, size_t len, int, const struct sockaddr*, socklen_t) override {
    sent_.append(static_cast<const char*>(buf), len);
    return static_cast<ssize_t>(len);
  }
  std::string TakeSent() { return std::move(sent_); }

 private:
  std::string sent_;
};

// The request client's end of a connection to a peer in this process: one end of a local stream
// pair. A whole request sent is answered by answer() at once, and its reply is written into the
// other end, where the client's own receive finds it. answer() throws (a socket error) for a
// peer that is not there; an empty answer is a connection that broke after the request was
// carried out (the client reads its end closed).
class PeerSock : public StandardSocket {
 public:
  PeerSock(int fd, int other, std::function<std::string(const std::string&)> answer)
      : StandardSocket(fd, AF_UNIX, IpAddr{}, "peer", {}), other_(other), answer_(std::move(answer)) {}
  ~PeerSock() override { ::close(other_); }
  static PeerSock* Make(std::function<std::string(const std::string&)> answer) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw SocketConnectException("socketpair");
    return new PeerSock(fds[0], fds[1], std::move(answer));
  }
  bool first_used() override { return false; }
  ssize_t Send(const void* buf, size_t len, int) override {
    out_.append(static_cast<const char*>(buf), len);
    if (out_.size() < kMsgHeaderLen) return static_cast<ssize_t>(len);
    const NetMessageHeader h = NetMessageHeader::Parse(out_.data(), out_.size());
    if (out_.size() < h.msg_len) return static_cast<ssize_t>(len);
    const std::string req = out_.substr(0, h.msg_len);
    out_.erase(0, h.msg_len);
    const std::string reply = answer_(req);
    if (reply.empty()) ::shutdown(other_, SHUT_RDWR);
    for (size_t at = 0; at < reply.size();) {
      const ssize_t n = ::write(other_, reply.data() + at, reply.size() - at);
      if (n <= 0) throw SocketDisconnectException("reply not written");
      at += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(len);
  }
  ssize_t Sendto(const void* buf, size_t len, int flags, const struct sockaddr*, socklen_t) override {
    return Send(buf, len, flags);
  }

 private:
  int other_;
  std::function<std::string(const std::string&)> answer_;
  std::string out_;
};

// A registry entry's connection pool whose sockets reach a peer in this process.
class PeerPool : public NodeConnPool {
 public:
  PeerPool(Node& node, const std::list<NicAddress>& nics, bool own,
           std::function<std::string(const std::string&)> answer)
      : NodeConnPool(node, 1, nics, nullptr), own_(own), answer_(std::move(answer)) {}
  bool AnswersInProcess() const override { return own_; }
  Socket* AcquireSocket(const Node*, const std::list<NicAddress>&, bool) override {
    return PeerSock::Make(answer_);
  }
  void ReleaseSocket(Socket* sock) override { delete sock; }
  void InvalidateSock(Socket* sock) override { delete sock; }
  void InvalidateThisSock(Socket* sock) override { delete sock; }

 private:
  bool own_;
  std::function<std::string(const std::string&)> answer_;
};

}  // namespace inproc
