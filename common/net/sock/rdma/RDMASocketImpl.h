// The socket of RDMA connections: the Socket interface over one verbs-layer IBVSocket, which it
// owns. Settings go into the verbs socket before the calls that need them, result codes become
// socket exceptions, byte counts go into the statistics. GetFD is the connection-manager channel
// of a listening socket and the receive completion channel of a connected one.
// Used by one thread at a time (the pool lends it, the listener hands it to one worker).
#pragma once

#include <list>
#include <memory>
#include <string>

#include "common/net/sock/RDMASocket.h"
#include "common/net/sock/rdma/IBVSocket.h"

class RDMASocketImpl : public RDMASocket {
 public:
  // A socket for connecting or listening; throws SocketException when the verbs socket cannot be
  // made. `verbs` must outlive the socket and every connection it accepts.
  explicit RDMASocketImpl(const std::list<NicAddress>& nics, rdma::Verbs* verbs = &rdma::Verbs::System());
  // Wraps an accepted verbs socket (taking it over).
  RDMASocketImpl(IBVSocket* accepted, in_addr peer, std::string peerDescription, const std::list<NicAddress>& nics);
  ~RDMASocketImpl() override;

  // The accept thread's listening endpoint over `verbs`.
  static std::unique_ptr<RDMASocket> CreateListener(const std::list<NicAddress>& nics, rdma::Verbs* verbs);

  int GetFD() override { return fd_; }
  using Socket::Connect;
  void Connect(const char* host, uint16_t port) override;
  void Connect(const struct sockaddr* addr, socklen_t len) override;
  void BindToAddr(uint16_t port) override;
  void Listen() override;
  Socket* Accept(struct sockaddr* addr, socklen_t* addrLen) override;
  void Shutdown() override;
  void ShutdownAndRecvDisconnect(int ms) override;
  void SetSendNotifyMode(bool on) override;
  void SetTimeOutLog(bool on) override;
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
  ssize_t ZcopyRecvT(struct iovec** bufs, size_t count, int flags, int timeoutMs) override;
  ssize_t ZcopySend(const void* buf, size_t len, int flags, void* memCtx) override;
  void ZcopyBufferInfo(uint32_t* num, uint32_t* size) override;
  int PostRecvs() override;
  void* GetMemCtx() override;
  void GetParityBufferInfo(char** buf, uint32_t* size) override;

  void BindToAddr(uint32_t ipv4, uint16_t port) override;
  void CheckConnection() override;
  bool NonblockingRecvCheck() override;
  bool CheckDelayedEvents() override;
  void SetBuffers(uint32_t bufNum, uint32_t bufSize) override;
  void SetTypeOfService(unsigned char tos) override;
  void* GetIbvDevice() override;
  struct sockaddr_in GetLocalAddr() override;

  IBVSocket* ibvsock() { return ibvsock_; }
  const IBVCommConfig& comm_cfg() const { return comm_cfg_; }

 private:
  void TakeOpTimeout();

  IBVSocket* ibvsock_ = nullptr;
  int fd_ = -1;
  IBVCommConfig comm_cfg_{128, 4096};
};
