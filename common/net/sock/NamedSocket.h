// Stream socket over the unix domain, addressed by a file-system path (the socket's name, used
// unchanged; no abstract names). Everything but addressing is StandardSocket's. The socket file
// is created with mode 0600 and left in place when the socket is destroyed; a path that already
// exists makes the bind fail. Names longer than the address's path field (107 bytes) are refused
// with ENAMETOOLONG.
#pragma once

#include <string>

#include "common/net/sock/StandardSocket.h"

class NamedSocket : public StandardSocket {
 public:
  static constexpr int kConnectWaitMs = 5000;

  // An unconnected AF_UNIX stream socket named `name`. Throws SocketException.
  NamedSocket(const std::string& name, const std::list<NicAddress>& nics);
  ~NamedSocket() override = default;

  // Host, port and address are ignored: a named socket connects to its path.
  void Connect(const char* host, uint16_t port) override;
  void Connect(const struct sockaddr* addr, socklen_t len) override;
  void BindToAddr(uint16_t port) override;
  NamedSocket* Accept(struct sockaddr* addr, socklen_t* addrLen) override;
  ssize_t read(char* lbuf, char* laddr, size_t len, uint32_t lkey, uint64_t raddr, uint32_t rkey) override;
  ssize_t write(char* lbuf, char* laddr, size_t len, uint32_t lkey, uint64_t raddr, uint32_t rkey) override;
  ssize_t readv(char* lbuf, uint32_t n, const uint64_t* laddrs, const uint64_t* lens, uint32_t lkey,
                const uint64_t* raddrs, uint64_t rkey) override;
  ssize_t writev(char* lbuf, uint32_t n, const uint64_t* laddrs, const uint64_t* lens, uint32_t lkey,
                 const uint64_t* raddrs, uint64_t rkey) override;

  void BindToPath();
  // Waits a fixed kConnectWaitMs for a connect in progress; the connect time-out is not used.
  void ConnectToPath();

  const std::string& sock_name() const { return sock_name_; }

 private:
  // An accepted connection on `fd`.
  NamedSocket(int fd, unsigned short family, const std::string& name, const std::list<NicAddress>& nics);

  std::string sock_name_;
};
