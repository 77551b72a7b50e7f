/*
 * Implements an HTTP/1.1 server whose answers come from a caller's function. One thread accepts
 * connections and starts a thread for each, which buffers bytes, cuts out one request at a time,
 * calls the script, records the request and carries out the action returned. A forward action is
 * first turned into a plain reply by sending the request to a loopback upstream and parsing the
 * answer. Records and the thread list are guarded by mutex_, while the accept and receive loops
 * keep checking stop_ so that Stop can join them.
 */
#include "tests/peers/ScriptedHttpPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <stdexcept>

#include "common/toolkit/StringTk.h"

namespace testpeers {

namespace {

// The longest a quiet poll lasts before stop_ is looked at again. Traffic is not slowed, since
// poll returns as soon as data arrives.
constexpr int kPollMs = 20;

// send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
// connection into an error instead of a SIGPIPE that would end the test process.
bool SendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 416: return "Range Not Satisfiable";
    case 502: return "Bad Gateway";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Bounds the whole upstream reply, not each read.
constexpr int kForwardWaitMs = 10000;

std::string Lower(std::string s) {
  // tolower is undefined for negative values, so the byte goes through unsigned char first.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Returns a connected descriptor that the caller must close, or -1. The split is at the last
// colon: "localhost:8080" gives host localhost and port 8080.
int Connect(const std::string& upstream) {
  size_t colon = upstream.rfind(':');
  if (colon == std::string::npos) return -1;
  std::string host = upstream.substr(0, colon);
  // inet_pton accepts only dotted numbers, so this one name is mapped by hand.
  if (host == "localhost") host = "127.0.0.1";
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(upstream.substr(colon + 1))));
  // Only the loopback: a test proxy never sends anywhere else.
  if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1 || (ntohl(sa.sin_addr.s_addr) >> 24) != 127) return -1;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The body of a chunked reply; false when malformed.
bool Dechunk(const std::string& in, std::string* out) {
  // For "5\r\nhello\r\n0\r\n\r\n" the first size line ends at 1, so pos becomes 3 and five bytes
  // are copied. Then pos moves by 5 + 2 to 10, where the size 0 ends the body.
  size_t pos = 0;
  for (;;) {
    size_t eol = in.find("\r\n", pos);
    if (eol == std::string::npos) return false;
    // stoul stops at the first character that is not a hex digit, so an extension after the size,
    // as in "5;a=b", is ignored.
    size_t len = std::stoul(in.substr(pos, eol - pos), nullptr, 16);
    pos = eol + 2;
    if (len == 0) return true;
    if (pos + len > in.size()) return false;
    out->append(in, pos, len);
    pos += len + 2;
  }
}

}  // namespace

// Only notes the address; the connection is made later, in ServeConn, on the thread of the
// client's connection.
HttpPeerAction HttpPeerAction::Forward(std::string upstream) {
  HttpPeerAction a;
  a.kind = kForward;
  a.upstream = std::move(upstream);
  return a;
}

HttpPeerAction HttpPeerAction::ForwardTo(const std::string& upstream, const HttpPeerRequest& req) {
  int fd = Connect(upstream);
  if (fd < 0) return Reply(502, "upstream unreachable");
  std::string out = req.method + " " + req.target + " HTTP/1.1\r\n";
  for (const auto& [k, v] : req.headers) {
    // The client's own connection header gives way to "close" below, because the read loop takes
    // the upstream's closing as the end of the reply.
    if (k == "connection") continue;
    out += k + ": " + v + "\r\n";
  }
  out += "connection: close\r\n\r\n" + req.body;
  if (!SendAll(fd, out)) {
    close(fd);
    return Reply(502, "upstream send failed");
  }
  std::string in;
  char chunk[16384];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kForwardWaitMs);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kPollMs) <= 0) continue;
    ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
    if (n <= 0) break;
    in.append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  size_t end = in.find("\r\n\r\n");
  if (end == std::string::npos || in.compare(0, 5, "HTTP/") != 0) return Reply(502, "upstream garbage");
  HttpPeerAction a;
  // The status is the number after the first space: "HTTP/1.1 206 Partial Content" gives 206.
  a.status = std::atoi(in.c_str() + in.find(' ') + 1);
  bool chunked = false;
  size_t pos = in.find("\r\n") + 2;
  // The last header line ends exactly at end, so each find here succeeds. A reply without headers
  // starts with pos at end + 2 and skips the loop.
  while (pos < end) {
    size_t e = in.find("\r\n", pos);
    std::string line = in.substr(pos, e - pos);
    pos = e + 2;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = Lower(line.substr(0, colon));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // The body is passed on decoded, so this header must go; ServeConn then announces the decoded
    // size.
    if (name == "transfer-encoding") {
      chunked = Lower(value).find("chunked") != std::string::npos;
      continue;
    }
    // The length is dropped because ServeConn works it out from the body. A HEAD reply has no body
    // to measure, so there the upstream's figure is kept.
    if (name == "connection" || (name == "content-length" && req.method != "HEAD")) continue;
    a.headers.emplace_back(name, value);
  }
  std::string raw = in.substr(end + 4);
  if (req.method != "HEAD") {
    if (chunked) {
      if (!Dechunk(raw, &a.body)) return Reply(502, "upstream bad chunks");
    } else {
      a.body = raw;
    }
  }
  return a;
}

std::string HttpPeerRequest::Header(const std::string& lname) const {
  for (const auto& [k, v] : headers) {
    if (k == lname) return v;
  }
  return "";
}

HttpPeerAction HttpPeerAction::Reply(int status, std::string body,
                                     std::vector<std::pair<std::string, std::string>> headers) {
  HttpPeerAction a;
  a.status = status;
  a.body = std::move(body);
  a.headers = std::move(headers);
  return a;
}

// The code and message go into the XML unescaped, so pass text without markup characters.
HttpPeerAction HttpPeerAction::S3Error(int status, const std::string& code, const std::string& message) {
  return Reply(status,
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + code + "</Code><Message>" + message +
                   "</Message><RequestId>1</RequestId></Error>",
               {{"Content-Type", "application/xml"}});
}

HttpPeerAction HttpPeerAction::ShortBody(std::string body, size_t short_by) {
  HttpPeerAction a = Reply(200, std::move(body));
  a.kind = kShortBody;
  a.short_by = short_by;
  return a;
}

ScriptedHttpPeer::ScriptedHttpPeer(Script script) : script_(std::move(script)) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sa);
  // sin_port is still 0, which makes bind pick a free port; getsockname then writes the chosen one
  // back into sa.
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || listen(listen_fd_, 64) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    close(listen_fd_);
    throw std::runtime_error("listen failed");
  }
  port_ = ntohs(sa.sin_port);
  // Started last, so the thread finds listen_fd_ set, and a throw above leaves no thread behind.
  accept_thread_ = std::thread([this] { Accept(); });
}

ScriptedHttpPeer::~ScriptedHttpPeer() { Stop(); }

std::string ScriptedHttpPeer::endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

void ScriptedHttpPeer::Stop() {
  // Only the first caller gets past this line, so the destructor may follow an explicit Stop.
  if (stop_.exchange(true)) return;
  // Joined before the list is taken: from here on nothing adds to conn_threads_.
  if (accept_thread_.joinable()) accept_thread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Moved out under the lock but joined without it. A connection thread needs mutex_ to record
    // its request, so joining with the lock held could deadlock.
    threads.swap(conn_threads_);
  }
  for (auto& t : threads) t.join();
  // Closed only after the joins, so the accept loop never polls a closed descriptor.
  if (listen_fd_ >= 0) close(listen_fd_);
  listen_fd_ = -1;
}

std::vector<HttpPeerRequest> ScriptedHttpPeer::received() {
  std::lock_guard<std::mutex> guard(mutex_);
  return received_;
}

size_t ScriptedHttpPeer::count() {
  std::lock_guard<std::mutex> guard(mutex_);
  return received_.size();
}

void ScriptedHttpPeer::Accept() {
  unsigned conn = 0;
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, kPollMs) <= 0) continue;
    int fd = accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    unsigned id = ++conn;
    std::lock_guard<std::mutex> guard(mutex_);
    // A finished thread stays in the list until Stop joins it.
    conn_threads_.emplace_back([this, fd, id] { ServeConn(fd, id); });
  }
}

// Owns fd: each way out of the loop leads to the close at the end.
void ScriptedHttpPeer::ServeConn(int fd, unsigned conn) {
  std::string buf;
  char chunk[4096];
  bool open = true;
  while (open && !stop_) {
    // buf may already hold the next request, left over from the last read, so it is searched
    // before waiting for more.
    size_t end = buf.find("\r\n\r\n");
    if (end == std::string::npos) {
      // Limits a head whose blank line never comes.
      if (buf.size() > 65536) break;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, kPollMs) <= 0) continue;
      ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      continue;
    }
    HttpPeerRequest req;
    req.conn = conn;
    std::string head = buf.substr(0, end);
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    // In "GET /bkt/a?x=1 HTTP/1.1" the spaces are at 3 and 14, so the target is the 14 - 3 - 1 =
    // 10 characters from 4.
    size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    if (sp1 == std::string::npos || sp2 <= sp1) break;
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    size_t content_length = 0;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      // head was cut before the blank line, so its last header has no line end of its own.
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      pos = e + 2;
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (name == "content-length") content_length = std::stoul(value);
      req.headers.emplace_back(name, value);
    }
    if (content_length > kMaxBody) break;
    // A complete request is the head, the 4 bytes of the blank line and the body. Body bytes that
    // came along with the head already count.
    while (buf.size() < end + 4 + content_length && !stop_) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, kPollMs) <= 0) continue;
      ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
      if (n <= 0) {
        open = false;
        break;
      }
      buf.append(chunk, static_cast<size_t>(n));
    }
    if (!open || stop_) break;
    req.body = buf.substr(end + 4, content_length);
    StringTk::GetMD5(req.body_md5, req.body.data(), req.body.size());
    // Removes just this request and keeps what follows it.
    buf.erase(0, end + 4 + content_length);
    // Called without mutex_, so the script may use received() or count(), which do not yet include
    // this request. Several connections can be in the script at the same time.
    HttpPeerAction action = script_(req);
    if (action.kind == HttpPeerAction::kForward) action = HttpPeerAction::ForwardTo(action.upstream, req);
    bool answers = action.kind == HttpPeerAction::kReply || action.kind == HttpPeerAction::kShortBody;
    req.reply_status = answers ? action.status : 0;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      // Recorded before the reply goes out, so a client that has its answer can count on finding
      // the request here.
      received_.push_back(req);
    }
    if (action.kind == HttpPeerAction::kReset) {
      linger lg{1, 0};  // close with a reset, not an orderly end
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
      break;
    }
    if (action.kind == HttpPeerAction::kStall) {
      while (!stop_) poll(nullptr, 0, kPollMs);
      break;
    }
    std::string reply = "HTTP/1.1 " + std::to_string(action.status) + " " + Reason(action.status) + "\r\n";
    // A length given in the action's headers wins. A forwarded HEAD reply relies on this: its body
    // is empty but its size is not.
    bool sized = false;
    for (const auto& [k, v] : action.headers) {
      reply += k + ": " + v + "\r\n";
      if (Lower(k) == "content-length") sized = true;
    }
    if (!sized) reply += "Content-Length: " + std::to_string(action.body.size()) + "\r\n";
    reply += "\r\n";
    if (req.method != "HEAD") {
      // With a body of 10 bytes and short_by 3, the default header announces 10 and 7 are sent. A
      // short_by of 10 or more sends the whole body.
      size_t sent = action.kind == HttpPeerAction::kShortBody && action.short_by < action.body.size()
                        ? action.body.size() - action.short_by
                        : action.body.size();
      reply += action.body.substr(0, sent);
    }
    // After a short body the connection has to end, or the client would take the next reply for
    // the missing bytes.
    if (!SendAll(fd, reply) || action.kind == HttpPeerAction::kShortBody) break;
  }
  close(fd);
}

}  // namespace testpeers
