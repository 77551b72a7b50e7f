// An RDMA connection for listener tests: a unix stream socket in RDMA clothing. Its data check
// looks at the socket unless the test forces an answer or an exception; the test can see how
// often it was asked and whether the object was destroyed.
#pragma once

#include <poll.h>

#include <atomic>
#include <memory>

#include "common/net/sock/RDMASocket.h"
#include "common/net/sock/StandardSocket.h"

namespace msgsrv_test {

// Shared by the test and the socket, so the counters stay readable after the socket is deleted.
// The fields are atomic because a test may set or read them while another thread uses the socket.
struct FakeRdmaProbe {
  std::atomic<int> checks{0};
  std::atomic<bool> force_no_data{false};
  std::atomic<bool> throw_disconnect{false};
  std::atomic<bool> destroyed{false};
  std::atomic<int> shutdowns{0};
};

class FakeRdmaSocket : public RDMASocket {
 public:
  // Takes ownership of inner. The probe must not be null, since the destructor writes to it.
  FakeRdmaSocket(StandardSocket* inner, std::shared_ptr<FakeRdmaProbe> probe)
      : inner_(inner), probe_(std::move(probe)) {
    peer_name_ = "rdma-peer";
  }
  // The flag is set before the members are destroyed, so a test that sees it can't yet assume that
  // the inner descriptor is closed.
  ~FakeRdmaSocket() override { probe_->destroyed = true; }

  bool NonblockingRecvCheck() override {
    // Counted first, so checks that throw or are forced to false are included. If both switches
    // are set, the exception wins.
    probe_->checks++;
    if (probe_->throw_disconnect) throw SocketDisconnectException("rdma peer gone");
    if (probe_->force_no_data) return false;
    struct pollfd pfd {};
    pfd.fd = inner_->GetFD();
    pfd.events = POLLIN;
    // A zero timeout keeps the check from blocking. Poll also returns 1 for a hangup, so a closed
    // peer reads as "data" and the next receive is what finds the end of the stream.
    return poll(&pfd, 1, 0) == 1;
  }
  bool CheckDelayedEvents() override { return false; }
  struct sockaddr_in GetLocalAddr() override { return {}; }
  void* GetIbvDevice() override { return nullptr; }

  // The inner socket's real descriptor, so poll or epoll on it reacts to what the test's peer
  // sends.
  int GetFD() override { return inner_->GetFD(); }
  void Connect(const char* host, uint16_t port) override { inner_->Connect(host, port); }
  void Connect(const struct sockaddr* addr, socklen_t len) override { inner_->Connect(addr, len); }
  void BindToAddr(uint16_t port) override { inner_->BindToAddr(port); }
  void Listen() override { inner_->Listen(); }
  Socket* Accept(struct sockaddr*, socklen_t*) override { return nullptr; }
  void Shutdown() override {
    // Counted before the call, so a shutdown that throws still shows up.
    probe_->shutdowns++;
    inner_->Shutdown();
  }
  void ShutdownAndRecvDisconnect(int ms) override { inner_->ShutdownAndRecvDisconnect(ms); }
  void SetSendNotifyMode(bool) override {}
  void SetTimeOutLog(bool) override {}
  // The remote memory operations have no counterpart on a unix socket, so these four report
  // failure with -1 and touch no buffer.
  ssize_t read(char*, char*, size_t, uint32_t, uint64_t, uint32_t) override { return -1; }
  ssize_t write(char*, char*, size_t, uint32_t, uint64_t, uint32_t) override { return -1; }
  ssize_t readv(char*, uint32_t, const uint64_t*, const uint64_t*, uint32_t, const uint64_t*, uint64_t) override {
    return -1;
  }
  ssize_t writev(char*, uint32_t, const uint64_t*, const uint64_t*, uint32_t, const uint64_t*, uint64_t) override {
    return -1;
  }
  ssize_t Send(const void* buf, size_t len, int flags) override { return inner_->Send(buf, len, flags); }
  ssize_t Sendto(const void* buf, size_t len, int flags, const struct sockaddr* to, socklen_t toLen) override {
    return inner_->Sendto(buf, len, flags, to, toLen);
  }
  ssize_t Recv(void* buf, size_t len, int flags) override { return inner_->Recv(buf, len, flags); }
  ssize_t RecvT(void* buf, size_t len, int flags, int timeoutMs) override {
    return inner_->RecvT(buf, len, flags, timeoutMs);
  }
  ssize_t ZcopyRecvT(struct iovec**, size_t, int, int) override { return -1; }
  // An ordinary send of the same bytes; the last argument is ignored. Its receiving counterpart
  // above has no such fallback and returns -1.
  ssize_t ZcopySend(const void* buf, size_t len, int flags, void*) override { return inner_->Send(buf, len, flags); }
  void ZcopyBufferInfo(uint32_t* num, uint32_t* size) override { *num = *size = 0; }
  int PostRecvs() override { return 0; }
  void* GetMemCtx() override { return nullptr; }
  void GetParityBufferInfo(char** buf, uint32_t* size) override {
    *buf = nullptr;
    *size = 0;
  }

 private:
  std::unique_ptr<StandardSocket> inner_;
  std::shared_ptr<FakeRdmaProbe> probe_;
};

}  // namespace msgsrv_test
