// Peers that stream at a server for the end-to-end tests and benches: each opens a plain TCP
// connection (no set-up messages), sends one request header (Options::header) and what the
// kernel takes of Options::burst bytes after it, and then keeps sending Options::chunk bytes
// every round without reading anything, whether or not the server has shut its side down. A server that drops the connection while the peer goes
// on sending must not be held by it; a peer the server closed connects again at once, so the
// pressure holds for as long as the peers run. One thread drives every peer; Stop (or the
// destructor) ends it and closes the connections. Not copyable.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

class StreamingPeers {
 public:
  struct Options {
    unsigned count = 8;
    std::vector<char> header;
    size_t burst = 0;
    size_t chunk = 1024;
    std::chrono::microseconds every{500};
    // A dropped peer connects again after this, so that the peers stream rather than flood
    // the server with connections.
    std::chrono::milliseconds reconnect_after{20};
  };

  StreamingPeers(std::string addr, uint16_t port, Options options)
      : addr_(std::move(addr)), port_(port), options_(std::move(options)), fds_(options_.count, -1),
        reopen_at_(options_.count) {}
  ~StreamingPeers() { Stop(); }
  StreamingPeers(const StreamingPeers&) = delete;
  StreamingPeers& operator=(const StreamingPeers&) = delete;

  void Start() {
    for (int& fd : fds_) fd = Open();
    thread_ = std::thread([this] { Run(); });
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int& fd : fds_) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
  }
  // Connections the server closed while their peer was sending.
  uint64_t drops() const { return drops_.load(); }
  // Connections the peers opened (or tried to).
  uint64_t opens() const { return opens_.load(); }
  // Bytes the peers got out in all.
  uint64_t sent() const { return sent_.load(); }

 private:
  int Open() {
    ++opens_;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port_);
    inet_pton(AF_INET, addr_.c_str(), &sa.sin_addr);
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa)) != 0) {
      close(fd);
      return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
    if (!SendSome(fd, options_.header.data(), options_.header.size())) return Dropped(fd);
    std::vector<char> filler(64 * 1024, 'x');
    for (size_t left = options_.burst; left > 0;) {
      const size_t n = std::min(left, filler.size());
      const ssize_t got = send(fd, filler.data(), n, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return Dropped(fd);
      }
      sent_ += static_cast<uint64_t>(got);
      left -= static_cast<size_t>(got);
    }
    return fd;
  }
  // False when the connection broke.
  bool SendSome(int fd, const char* data, size_t len) {
    const ssize_t got = send(fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (got >= 0) {
      sent_ += static_cast<uint64_t>(got);
      return true;
    }
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
  int Dropped(int fd) {
    close(fd);
    ++drops_;
    return -1;
  }
  void Run() {
    const std::vector<char> chunk(options_.chunk, 's');
    while (!stop_) {
      const auto round = std::chrono::steady_clock::now();
      for (size_t i = 0; i < fds_.size(); ++i) {
        if (stop_) return;
        int& fd = fds_[i];
        if (fd < 0) {
          if (round < reopen_at_[i]) continue;
          fd = Open();
          if (fd < 0) reopen_at_[i] = round + options_.reconnect_after;
          continue;
        }
        // The server's end of stream (its shutdown) is ignored, as a hostile peer would: only
        // a send that fails (the server closed) ends the connection.
        if (!SendSome(fd, chunk.data(), chunk.size())) {
          fd = Dropped(fd);
          reopen_at_[i] = round + options_.reconnect_after;
        }
      }
      std::this_thread::sleep_until(round + options_.every);
    }
  }

  std::string addr_;
  uint16_t port_;
  Options options_;
  std::vector<int> fds_;
  std::vector<std::chrono::steady_clock::time_point> reopen_at_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> drops_{0};
  std::atomic<uint64_t> sent_{0};
  std::atomic<uint64_t> opens_{0};
};

}  // namespace e2e
