// A loopback HTTP peer for the S3 client's tests that answers with scripted raw bytes: dripped,
// flooded, cut, with the connection then kept, closed, reset or left silent; it may also answer
// before it read the request body, or stop reading the body half-way. It records every request
// (head and body) so that a test can count what the client sent.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tiering {

inline constexpr int kPollMs = 20;

struct RawRequest {
  unsigned conn = 0;
  unsigned seq = 0;  // 0 for the first request the peer saw
  std::string method;
  std::string target;
  std::string range;
  uint64_t body_len = 0;  // as its Content-Length announced
  std::string body;       // the body bytes the peer read
};

// What the peer does with one request: bytes sent as they are (one per drip_ms when set), then
// `repeat` sent over and over up to flood_cap bytes, then the connection's end.
struct RawReply {
  enum End { kKeep, kClose, kReset, kStall };
  std::string bytes;
  int drip_ms = 0;
  std::string repeat;
  size_t flood_cap = 0;
  End end = kKeep;
  // The reply goes out before the request body is read (the body is read after it when kept).
  bool before_body = false;
  // At most this many body bytes are read; when the body is longer, the connection closes with
  // no reply.
  size_t read_at_most = SIZE_MAX;
};

class RawHttpPeer {
 public:
  using Script = std::function<RawReply(const RawRequest&)>;

  explicit RawHttpPeer(Script script) : script_(std::move(script)) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || listen(listen_fd_, 16) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(sa.sin_port);
    accept_thread_ = std::thread([this] { Accept(); });
  }
  ~RawHttpPeer() { Stop(); }
  RawHttpPeer(const RawHttpPeer&) = delete;
  RawHttpPeer& operator=(const RawHttpPeer&) = delete;

  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  uint16_t port() const { return port_; }
  std::vector<RawRequest> received() {
    std::lock_guard<std::mutex> g(mutex_);
    return received_;
  }
  size_t count() {
    std::lock_guard<std::mutex> g(mutex_);
    return received_.size();
  }
  unsigned connections() const { return conns_.load(); }

  void Stop() {
    if (stop_.exchange(true)) return;
    shutdown(listen_fd_, SHUT_RDWR);
    if (accept_thread_.joinable()) accept_thread_.join();
    close(listen_fd_);
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> g(mutex_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

 private:
  // Waits for the socket to be ready for ev; false once the peer stops.
  bool WaitFor(int fd, short ev) {
    while (!stop_.load()) {
      pollfd p{fd, ev, 0};
      int n = poll(&p, 1, kPollMs);
      if (n > 0) return true;
    }
    return false;
  }

  bool SendAll(int fd, const char* data, size_t len) {
    size_t off = 0;
    while (off < len) {
      if (!WaitFor(fd, POLLOUT)) return false;
      ssize_t n = send(fd, data + off, len - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  void Accept() {
    while (!stop_.load()) {
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stop_.load()) return;
        continue;
      }
      unsigned conn = ++conns_;
      std::lock_guard<std::mutex> g(mutex_);
      threads_.emplace_back([this, fd, conn] { Serve(fd, conn); });
    }
  }

  // Reads one request head; false when the client went away or announced more than 16 MB.
  bool ReadRequest(int fd, std::string* buf, RawRequest* req) {
    size_t end;
    while ((end = buf->find("\r\n\r\n")) == std::string::npos) {
      if (buf->size() > 65536 || !WaitFor(fd, POLLIN)) return false;
      char tmp[4096];
      ssize_t n = recv(fd, tmp, sizeof(tmp), 0);
      if (n <= 0) return false;
      buf->append(tmp, static_cast<size_t>(n));
    }
    std::string head = buf->substr(0, end);
    buf->erase(0, end + 4);
    size_t sp1 = head.find(' ');
    size_t sp2 = head.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
    req->method = head.substr(0, sp1);
    req->target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t body = 0;
    size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
      size_t next = head.find("\r\n", pos + 2);
      std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value[0] == ' ') value.erase(0, 1);
        if (name == "content-length") body = std::strtoull(value.c_str(), nullptr, 10);
        if (name == "range") req->range = value;
      }
      pos = next;
    }
    req->body_len = body;
    return body <= (size_t{16} << 20);
  }

  // Reads up to `want` body bytes into req->body; false when the client went away first.
  bool ReadBody(int fd, std::string* buf, RawRequest* req, size_t want) {
    while (buf->size() < want) {
      if (!WaitFor(fd, POLLIN)) return false;
      char tmp[65536];
      ssize_t n = recv(fd, tmp, std::min(sizeof(tmp), want - buf->size()), 0);
      if (n <= 0) return false;
      buf->append(tmp, static_cast<size_t>(n));
    }
    req->body = buf->substr(0, want);
    buf->erase(0, want);
    std::lock_guard<std::mutex> g(mutex_);
    received_[req->seq].body = req->body;
    return true;
  }

  void Serve(int fd, unsigned conn) {
    std::string buf;
    for (;;) {
      RawRequest req;
      req.conn = conn;
      if (!ReadRequest(fd, &buf, &req)) break;
      {
        std::lock_guard<std::mutex> g(mutex_);
        req.seq = static_cast<unsigned>(received_.size());
        received_.push_back(req);
      }
      RawReply r = script_(req);
      const size_t want = static_cast<size_t>(std::min<uint64_t>(req.body_len, r.read_at_most));
      if (!r.before_body && (!ReadBody(fd, &buf, &req, want) || want < req.body_len)) break;
      bool alive = true;
      if (r.drip_ms > 0) {
        for (size_t i = 0; alive && i < r.bytes.size(); i++) {
          alive = SendAll(fd, &r.bytes[i], 1);
          for (int w = 0; alive && w < r.drip_ms && !stop_.load(); w += 5) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }
      } else {
        alive = SendAll(fd, r.bytes.data(), r.bytes.size());
      }
      for (size_t sent = 0; alive && !r.repeat.empty() && sent < r.flood_cap; sent += r.repeat.size()) {
        alive = SendAll(fd, r.repeat.data(), r.repeat.size());
      }
      if (!alive || r.end == RawReply::kClose) break;
      if (r.before_body && r.end == RawReply::kKeep &&
          (!ReadBody(fd, &buf, &req, want) || want < req.body_len)) {
        break;
      }
      if (r.end == RawReply::kReset) {
        linger l{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
        break;
      }
      if (r.end == RawReply::kStall) {
        // Silent until the client gives up (its close) or the peer stops.
        char tmp[4096];
        while (WaitFor(fd, POLLIN) && recv(fd, tmp, sizeof(tmp), 0) > 0) {
        }
        break;
      }
    }
    close(fd);
  }

  Script script_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<unsigned> conns_{0};
  std::mutex mutex_;
  std::vector<RawRequest> received_;
  std::vector<std::thread> threads_;
  std::thread accept_thread_;
};

inline size_t OpenFds() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') n++;
  }
  closedir(d);
  return n - 1;  // the directory stream's own
}

inline std::string Reply(int status, const std::string& body, const std::string& extra_headers = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n" + extra_headers + "\r\n" + body;
}

// The well-behaved answer: its body and request id name the request it answers.
inline RawReply Good(const RawRequest& req) {
  RawReply r;
  std::string id = "x-amz-request-id: " + req.target + "\r\nETag: \"" + req.target + "\"\r\n";
  if (req.method == "HEAD") {
    r.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n" + id + "\r\n";
  } else if (req.method == "DELETE") {
    r.bytes = "HTTP/1.1 204 No Content\r\n" + id + "\r\n";
  } else if (req.target.find("prefix=") != std::string::npos) {
    std::string prefix = req.target.substr(req.target.find("prefix=") + 7);
    prefix = prefix.substr(0, prefix.find('&'));
    r.bytes = Reply(200,
                    "<ListBucketResult><Contents><Key>" + prefix +
                        "</Key><Size>1</Size></Contents>"
                        "</ListBucketResult>",
                    id);
  } else {
    r.bytes = Reply(200, "reply to " + req.target, id);
  }
  return r;
}

inline RawReply Bytes(std::string bytes, RawReply::End end = RawReply::kClose) {
  RawReply r;
  r.bytes = std::move(bytes);
  r.end = end;
  return r;
}

inline RawReply Flood(std::string head, std::string repeat, size_t cap,
                      RawReply::End end = RawReply::kClose) {
  RawReply r = Bytes(std::move(head), end);
  r.repeat = std::move(repeat);
  r.flood_cap = cap;
  return r;
}

}  // namespace tiering
