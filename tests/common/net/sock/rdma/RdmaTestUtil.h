// A listening verbs socket on an in-process fabric with an accept thread, and connected pairs.
#pragma once

#include <arpa/inet.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/net/sock/rdma/IBVSocket.h"
#include "common/net/sock/rdma/InProcVerbs.h"

namespace rdma_test {

// Runs ibvsock_accept for every event of the listener until stopped; collects established sockets.
class AcceptLoop {
 public:
  AcceptLoop(rdma::Verbs* verbs, IBVCommConfig limits = {IBVCommContext::kMaxBufNum, 1u << 20}) {
    listener_ = ibvsock_construct(verbs);
    ibvsock_bind(listener_, 0);
    ibvsock_listen(listener_);
    listener_->accept_limits = limits;
    // Binding to port 0 leaves the choice of port open, so the chosen one is read back from the
    // bound id and converted from network to host order.
    port_ = ntohs(verbs->IdSrcAddr(listener_->cm_id).sin_port);
    // Started last, because Run() reads listener_ without a lock and needs it bound and listening.
    thread_ = std::thread([this] { Run(); });
  }
  ~AcceptLoop() {
    // Stop() has to come before the lock: Run() takes mu_ to store a socket, so joining it while
    // holding mu_ could deadlock. The loop below also destroys sockets handed out by
    // TakeAccepted(), so callers must not destroy them or use them after this object.
    Stop();
    std::lock_guard<std::mutex> lock(mu_);
    for (IBVSocket* s : accepted_) ibvsock_destruct(s);
  }
  void Stop() {
    // Makes a second call harmless: after the join the thread is no longer joinable, so an
    // explicit Stop() followed by the destructor destroys the listener once.
    if (!thread_.joinable()) return;
    stop_ = true;
    thread_.join();
    ibvsock_destruct(listener_);
    listener_ = nullptr;
  }
  uint16_t port() const { return port_; }
  // The next established connection, or null after 5 s.
  IBVSocket* TakeAccepted() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(5), [this] { return taken_ < accepted_.size(); });
    return taken_ < accepted_.size() ? accepted_[taken_++] : nullptr;
  }
  int events() const { return events_; }

 private:
  void Run() {
    int fd = ibvsock_get_conn_manager_fd(listener_);
    while (!stop_) {
      pollfd pfd{fd, POLLIN, 0};
      // The 10 ms timeout bounds how long a set stop_ goes unnoticed; timeouts and poll errors
      // both go back to the loop condition.
      if (poll(&pfd, 1, 10) <= 0) continue;
      while (ibvsock_chk_delayed_events(listener_)) {
        IBVSocket* out = nullptr;
        sockaddr_in peer{};
        uint32_t len = sizeof(peer);
        int rc = ibvsock_accept(listener_, &out, reinterpret_cast<sockaddr*>(&peer), &len);
        // Counts each ibvsock_accept call whatever it returned, so the total can exceed the number
        // of accepted sockets.
        events_++;
        if (rc == 2) {
          std::lock_guard<std::mutex> lock(mu_);
          accepted_.push_back(out);
          cv_.notify_all();
        }
      }
    }
  }

  IBVSocket* listener_ = nullptr;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> events_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<IBVSocket*> accepted_;
  size_t taken_ = 0;
  std::thread thread_;
};

struct SockDeleter {
  void operator()(IBVSocket* s) const { ibvsock_destruct(s); }
};
using SockPtr = std::unique_ptr<IBVSocket, SockDeleter>;

inline in_addr Loopback() {
  in_addr a{};
  a.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace rdma_test
