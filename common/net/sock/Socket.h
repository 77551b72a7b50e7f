// Abstract base of every connection: TCP and UDP (StandardSocket), unix-domain (NamedSocket) and
// RDMA (RDMASocket). It carries the addresses, names and channel flags that listeners, request
// works and the connection pool read, and implements connecting to an address or a host name
// and the exact receive with a time-out on top of the transport's virtual operations.
// A socket has one holder at a time and is not synchronised; it owns no descriptor (each
// transport closes its own). Copying is not allowed.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "common/net/message/MsgSink.h"
#include "common/net/sock/NicAddress.h"
#include "common/net/sock/Pollable.h"
#include "common/net/sock/SocketException.h"
#include "common/threading/HighResolutionStats.h"
#include "common/toolkit/IpAddr.h"
#include "common/toolkit/NodeType.h"

class Socket : public Channel, public MsgSink {
 public:
  Socket() = default;
  ~Socket() override = default;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int GetFD() override = 0;
  virtual void Connect(const char* host, uint16_t port) = 0;
  virtual void Connect(const struct sockaddr* addr, socklen_t len) = 0;
  virtual void BindToAddr(uint16_t port) = 0;
  virtual void Listen() = 0;
  // The new connection (the caller owns it); an RDMA endpoint answers null for an internal event.
  virtual Socket* Accept(struct sockaddr* addr, socklen_t* addrLen) = 0;
  virtual void Shutdown() = 0;
  // Ends sending, then reads until the peer has closed, within `ms` in all and a few KiB at
  // most: a peer that keeps sending never holds the caller.
  virtual void ShutdownAndRecvDisconnect(int ms) = 0;
  virtual bool first_used() = 0;
  virtual void set_conn_timeout_ms(int ms) { (void)ms; }
  virtual void SetSendNotifyMode(bool on) = 0;
  virtual void SetTimeOutLog(bool on) = 0;
  // One-sided transfers; length or -1.
  virtual ssize_t read(char* lbuf, char* laddr, size_t len, uint32_t lkey, uint64_t raddr, uint32_t rkey) = 0;
  virtual ssize_t write(char* lbuf, char* laddr, size_t len, uint32_t lkey, uint64_t raddr, uint32_t rkey) = 0;
  virtual ssize_t readv(char* lbuf, uint32_t n, const uint64_t* laddrs, const uint64_t* lens, uint32_t lkey,
                        const uint64_t* raddrs, uint64_t rkey) = 0;
  virtual ssize_t writev(char* lbuf, uint32_t n, const uint64_t* laddrs, const uint64_t* lens, uint32_t lkey,
                         const uint64_t* raddrs, uint64_t rkey) = 0;
  virtual ssize_t Send(const void* buf, size_t len, int flags) = 0;
  // A null address sends on the connected socket.
  ssize_t Sendto(const void* buf, size_t len, int flags, const struct sockaddr* to, socklen_t toLen) override = 0;
  virtual ssize_t Recv(void* buf, size_t len, int flags) = 0;
  // At least 1 byte on a stream socket, or an exception.
  virtual ssize_t RecvT(void* buf, size_t len, int flags, int timeoutMs) = 0;
  virtual ssize_t ZcopyRecvT(struct iovec** bufs, size_t count, int flags, int timeoutMs) = 0;
  virtual ssize_t ZcopySend(const void* buf, size_t len, int flags, void* memCtx) = 0;
  virtual void ZcopyBufferInfo(uint32_t* num, uint32_t* size) = 0;
  virtual int PostRecvs() = 0;
  virtual void* GetMemCtx() = 0;
  virtual void GetParityBufferInfo(char** buf, uint32_t* size) = 0;

  // Link-local IPv6 peers get the first IPv6 scope of nic_list_ (none when it has no IPv6 entry);
  // any family but IPv6 is connected as IPv4.
  void Connect(const IpAddr& ip, uint16_t port);
  // Resolves host (only the first result is tried) and connects; throws SocketConnectException
  // "Unable to resolve hostname: <host>" and leaves the socket unchanged when it does not resolve.
  void Connect(const char* host, uint16_t port, int family, int socktype);
  void Bind(uint16_t port) { BindToAddr(port); }
  // Receives exactly len (> 0) bytes; the time-out applies to each underlying receive.
  ssize_t RecvExactT(void* buf, size_t len, int flags, int timeoutMs);
  // "<node type>.<node id>.<peer name>.<fd>"
  std::string ToStr() override;
  // What ToStr prints, copied out of the socket: it stays readable after the socket has been
  // handed on or freed, and costs no formatting until a line is written.
  struct Label {
    NodeType node_type = NodeType::kInvalid;
    uint32_t node_id = 0;
    std::string name;
    int fd = -1;
    std::string ToStr() const;
  };
  Label label() { return Label{peer_node_type_, peer_node_id_, peer_name_, GetFD()}; }

  // The shared dummy is never read and is left alone, so sockets on many threads don't race on it.
  void AddSentBytes(uint64_t n) {
    if (stats_ != &fake_stats_) stats_->net_bytes_sent += n;
  }
  void AddReceivedBytes(uint64_t n) {
    if (stats_ != &fake_stats_) stats_->net_bytes_received += n;
  }

  static HighResolutionStats fake_stats_;

  NodeType peer_node_type_ = NodeType::kInvalid;
  uint32_t peer_node_id_ = 0;
  // Never null; points back at fake_stats_ when no record is attached.
  HighResolutionStats* stats_ = &fake_stats_;
  NicAddrType nic_type_ = NICADDRTYPE_STANDARD;
  IpAddr peer_ip_;
  std::string peer_name_;
  std::list<NicAddress> nic_list_;
  // The configured client network holding the local address, and its id (-1 unknown).
  std::string cidr_;
  int32_t cidr_id_ = 0;
  IpAddr local_ip_;
  std::string local_name_;

  // Kept by the stream listeners: requests seen before the connection authenticated, and when
  // (coarse monotonic ms) it last entered a listener's poll list without a request under way.
  uint32_t unauth_msgs_ = 0;
  int64_t listed_at_ms_ = 0;

  // Filled and read by the node connection pool only.
  NicAddress mc_peer_nic_;
  NicAddress* mc_local_nic_ = nullptr;
  std::shared_ptr<std::list<NicAddress>> pair_nic_list_;
  NicAddress peer_nic_;
  NicAddress* local_nic_ = nullptr;
  bool pair_flag_ = false;
};

// A socket as a node connection pool keeps it.
class PooledSocket : public Socket {
 public:
  bool first_used() override { return first_used_; }
  void set_first_used(bool used) { first_used_ = used; }

  bool available_ = false;
  bool expired_ = false;
  struct timespec creation_time_ {};  // unset until the pool sets it

 private:
  bool first_used_ = true;
};
