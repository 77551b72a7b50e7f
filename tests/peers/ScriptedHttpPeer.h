// A scripted HTTP/1.1 peer for tests of the S3 client: listens on 127.0.0.1 at a port the
// kernel picks, serves any number of keep-alive connections (one thread each), records every
// request and answers as the script says: a reply, a reset, a stall (no answer until the peer
// stops), a reply whose body ends short of its Content-Length, or the reply of an upstream HTTP
// service on 127.0.0.1 to which the request is forwarded as received (a recording proxy).
// Requests announcing more than kMaxBody bytes close the connection. The destructor stops and
// joins every thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testpeers {

struct HttpPeerRequest {
  unsigned conn = 0;  // 1 for the first accepted connection, ...
  std::string method;
  std::string target;  // as sent: path and query, still percent-encoded
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  std::string body_md5;   // hex MD5 of the body
  int reply_status = 0;   // the status answered; 0 for a reset or a stall

  // First header of that lower-case name, or "".
  std::string Header(const std::string& lname) const;
};

struct HttpPeerAction {
  enum Kind { kReply, kReset, kStall, kShortBody, kForward };
  Kind kind = kReply;
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  size_t short_by = 0;  // kShortBody: bytes of the announced body never sent
  std::string upstream;  // kForward: "host:port" of the service on the loopback

  static HttpPeerAction Reply(int status, std::string body = "",
                              std::vector<std::pair<std::string, std::string>> headers = {});
  // An S3 error document with that code and message.
  static HttpPeerAction S3Error(int status, const std::string& code, const std::string& message);
  static HttpPeerAction Reset() { return Of(kReset); }
  static HttpPeerAction Stall() { return Of(kStall); }
  static HttpPeerAction ShortBody(std::string body, size_t short_by);
  static HttpPeerAction Forward(std::string upstream);
  // Sends req to upstream ("127.0.0.1:port" or "localhost:port") and returns its reply as a kReply
  // action (502 when the upstream cannot be reached or answers garbage). A HEAD reply keeps the
  // upstream's Content-Length.
  static HttpPeerAction ForwardTo(const std::string& upstream, const HttpPeerRequest& req);

 private:
  static HttpPeerAction Of(Kind kind) {
    HttpPeerAction a;
    a.kind = kind;
    return a;
  }
};

class ScriptedHttpPeer {
 public:
  using Script = std::function<HttpPeerAction(const HttpPeerRequest&)>;
  static constexpr size_t kMaxBody = 1u << 20;

  explicit ScriptedHttpPeer(Script script);
  ~ScriptedHttpPeer();
  ScriptedHttpPeer(const ScriptedHttpPeer&) = delete;
  ScriptedHttpPeer& operator=(const ScriptedHttpPeer&) = delete;

  uint16_t port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string endpoint() const;
  std::vector<HttpPeerRequest> received();
  size_t count();
  void Stop();

 private:
  void Accept();
  void ServeConn(int fd, unsigned conn);

  Script script_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<HttpPeerRequest> received_;
  std::vector<std::thread> conn_threads_;
  std::thread accept_thread_;
};

}  // namespace testpeers
