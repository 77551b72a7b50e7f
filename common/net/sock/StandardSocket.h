// Kernel socket (TCP, UDP or unix-domain) implementing Socket. Each socket owns its descriptor
// and nothing else: a timed receive waits in poll(2) on it (RecvWithin in recv(2) itself), so a
// connection costs the process one descriptor. Every failure is thrown as a SocketException
// subclass naming the operation, the peer name and, where there is one, the system error text.
// Not synchronised: one holder at a time. Sends pass MSG_NOSIGNAL.
#pragma once

#include <netinet/in.h>

#include <list>
#include <string>
#include <vector>

#include "common/net/sock/Socket.h"

class StandardSocket : public PooledSocket {
 public:
  // Opens socket(domain, type, protocol); takes the connect time-out from the calling thread's
  // application when it has one (5000 ms otherwise). Throws SocketException.
  StandardSocket(int domain, int type, int protocol, const std::list<NicAddress>& nics);
  // Takes over an open descriptor (an accepted connection, one end of a pair).
  StandardSocket(int fd, unsigned short family, IpAddr peer, std::string peerName,
                 const std::list<NicAddress>& nics);
  ~StandardSocket() override;

  // A connected pair; both ends are the caller's. Throws SocketConnectException.
  static void CreateSocketPair(int family, int type, int protocol, const std::list<NicAddress>& nics,
                               StandardSocket** first, StandardSocket** second);

  int GetFD() override { return fd_; }
  void Connect(const char* host, uint16_t port) override;
  void Connect(const struct sockaddr* addr, socklen_t len) override;
  using Socket::Connect;
  void BindToAddr(uint16_t port) override;
  void Listen() override;
  StandardSocket* Accept(struct sockaddr* addr, socklen_t* addrLen) override;
  // Accept without throwing for the system's refusal: the new connection, or nullptr with the
  // system error in *err (EAGAIN on a non-blocking socket with none waiting, EMFILE at the
  // descriptor limit).
  StandardSocket* TryAccept(struct sockaddr* addr, socklen_t* addrLen, int* err);
  void Shutdown() override;
  // Ends sending, then reads what the peer still sends until it closes, within one deadline of
  // ms for the whole drain and at most kMaxDrainBytes: a peer that keeps sending cannot hold the
  // caller. Throws SocketTimeoutException when the peer neither closed in time nor stopped
  // sending (the caller closes the socket either way).
  void ShutdownAndRecvDisconnect(int ms) override;
  static constexpr size_t kMaxDrainBytes = 4096;
  void set_conn_timeout_ms(int ms) override { conn_timeout_ms_ = ms; }
  int conn_timeout_ms() const { return conn_timeout_ms_; }
  void SetSendNotifyMode(bool) override {}
  void SetTimeOutLog(bool) override {}
  ssize_t read(char* lbuf, char* laddr, size_t len, uint32_t lkey, uint64_t raddr, uint32_t rkey) override;
  ssize_t write(char* lbuf, char* laddr, size_t len, uint32_t lkey, uint64_t raddr, uint32_t rkey) override;
  ssize_t readv(char* lbuf, uint32_t n, const uint64_t* laddrs, const uint64_t* lens, uint32_t lkey,
                const uint64_t* raddrs, uint64_t rkey) override;
  ssize_t writev(char* lbuf, uint32_t n, const uint64_t* laddrs, const uint64_t* lens, uint32_t lkey,
                 const uint64_t* raddrs, uint64_t rkey) override;
  ssize_t Send(const void* buf, size_t len, int flags) override;
  ssize_t Sendto(const void* buf, size_t len, int flags, const struct sockaddr* to, socklen_t toLen) override;
  ssize_t Recv(void* buf, size_t len, int flags) override;
  ssize_t RecvT(void* buf, size_t len, int flags, int timeoutMs) override;
  // One blocking receive that waits at most timeoutMs (-1: without limit, 0 is not a wait): for
  // data expected only later (a reply just asked for), it sleeps in recv(2) itself instead of a
  // poll(2) first. The wait is the socket's receive time-out, set again only when it differs
  // from the last one set (a descriptor that does not block waits in poll(2) after all).
  // SocketTimeoutException when nothing arrived in time; otherwise as Recv.
  ssize_t RecvWithin(void* buf, size_t len, int timeoutMs);
  ssize_t ZcopyRecvT(struct iovec** bufs, size_t count, int flags, int timeoutMs) override;
  ssize_t ZcopySend(const void* buf, size_t len, int flags, void* memCtx) override { (void)memCtx; return Send(buf, len, flags); }
  void ZcopyBufferInfo(uint32_t* num, uint32_t* size) override { *num = 0; *size = 0; }
  int PostRecvs() override { return 0; }
  void* GetMemCtx() override { return nullptr; }
  void GetParityBufferInfo(char** buf, uint32_t* size) override;

  void Bind(uint16_t port) { BindToAddr(port); }
  void Bind(IpAddr& addr, uint16_t port);
  // Tries basePort .. basePort + portShift and keeps the first that binds.
  void Bind(IpAddr& addr, uint16_t basePort, uint16_t portShift);

  // Datagram or stream send to an address. For a link-local IPv6 peer a scopeId > 0 is used,
  // otherwise the IPv6 scopes of the NIC list are tried in turn; -1 when no route was tried or
  // none took the data.
  ssize_t Sendto(const void* buf, size_t len, int flags, IpAddr addr, uint16_t port, int scopeId);
  ssize_t Broadcast(const void* buf, size_t len, int flags, struct in_addr* addr, uint16_t port);

  ssize_t Recvfrom(void* buf, size_t len, int flags, struct sockaddr* from, socklen_t* fromLen);
  // timeoutMs -1 waits without limit.
  ssize_t RecvfromT(void* buf, size_t len, int flags, struct sockaddr* from, socklen_t* fromLen, int timeoutMs);
  // True when data can be read, false after timeoutMs without data.
  bool WaitForIncomingData(int timeoutMs);

  void SetSendTimeo(uint32_t seconds);
  void SetRecvTimeo(uint32_t seconds);
  // SO_KEEPALIVE, then (TCP sockets only) TCP_KEEPIDLE, TCP_KEEPINTVL, TCP_KEEPCNT from the
  // application's settings (3, 1, 3 without one) and TCP_USER_TIMEOUT 6000 ms.
  void SetSoKeepAlive(bool on);
  // Does nothing on an AF_INET6 socket.
  void SetSoBroadcast(bool on);
  void SetSoReuseAddr(bool on);
  int GetSoRcvBuf();
  // Asks for bytes / 2 (the kernel doubles it) only when the buffer is smaller than bytes.
  void SetSoRcvBuf(int bytes);
  void SetTcpNoDelay(bool on);
  void SetTcpCork(bool on);
  void SetSoBindToDevice(const char* ipv4Text);

  unsigned short family() const { return family_; }
  bool is_dgram() const { return is_dgram_; }

  // Bytes taken off the stream ahead of need (a worker's one receive of the next request may
  // take what follows it): every receive and wait of this socket serves them before the
  // descriptor, which an epoll set no longer reports for them. KeepReadAhead puts them in front
  // of what is kept already.
  void KeepReadAhead(const char* bytes, size_t len);
  size_t read_ahead() const { return read_ahead_.size() - read_ahead_pos_; }

  // Bytes that go out in front of the next Send, in the same call: a request whose stream
  // follows at once (mostly just its end marker) leaves as one segment, not two. Every other
  // send, receive or wait of this socket sends them first (FlushHeldOutput), so nothing waits
  // on them; a socket closed with them held drops them.
  void HoldOutput(const char* bytes, size_t len);
  void FlushHeldOutput();
  size_t held_output() const { return held_out_.size(); }

 protected:
  // The IPv4 peer address 255.255.255.255 of connections that have no IP peer.
  static IpAddr NoIpPeer();

 private:
  // poll(2) on the descriptor for events, at most timeoutMs (-1 without limit), EINTR retried.
  // The revents; 0 after the time-out. Throws SocketException with prefix on a failed poll.
  short PollFd(short events, int timeoutMs, const std::string& prefix);
  // What Recv makes of recv(2)'s result n (err: its errno when n < 0): the count, or the
  // disconnect exception.
  ssize_t RecvResult(ssize_t n, int err);
  // Serves a receive from the read-ahead (MSG_PEEK leaves it); 0 when there is none.
  size_t TakeReadAhead(void* buf, size_t len, int flags);
  void SetIntOpt(int level, int option, int value, const char* errPrefix);
  // Sets SO_RCVTIMEO to ms (-1: none) unless it is that already.
  void ApplyRecvTimeoMs(int64_t ms);

  int fd_ = -1;
  unsigned short family_ = 0;
  bool is_dgram_ = false;
  int conn_timeout_ms_ = 5000;
  std::vector<char> read_ahead_;
  size_t read_ahead_pos_ = 0;
  std::vector<char> held_out_;
  // SO_RCVTIMEO as last set here in ms (-1 none); kRecvTimeoUnknown before the first.
  static constexpr int64_t kRecvTimeoUnknown = -2;
  int64_t recv_timeo_ms_ = kRecvTimeoUnknown;
};
