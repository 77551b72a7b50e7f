/*
 * Plays the server side of a length-prefixed binary protocol under a test's control. One thread
 * polls the listener, a wake pipe and the open connections; for a readable connection it reads a
 * whole message, hands it to the script, records it and performs the action returned. That thread
 * does everything in turn, so a delay or a slow script holds up the other connections too. Tests
 * see the records through mutex_ and cond_, and steer the thread by setting stop_ or drop_ and
 * writing a byte to the pipe.
 */
#include "tests/peers/ScriptedPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <stdexcept>

#include "common/net/message/Encoder.h"
#include "common/net/message/NetMessage.h"

namespace testpeers {

namespace {

// Only a fallback, since a byte on the wake pipe ends the poll sooner.
constexpr int kPollMs = 50;

// recv may return fewer bytes than asked for, hence the loop; false means the stream ended or
// failed before len bytes came.
bool ReadAll(int fd, char* buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    ssize_t n = recv(fd, buf + got, len - got, 0);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// ReadAll for a stream the script asked for: each wait for more bytes is bounded.
bool ReadAllWithin(int fd, char* buf, size_t len, int timeout_ms) {
  size_t got = 0;
  while (got < len) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    ssize_t n = recv(fd, buf + got, len - got, 0);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const char* buf, size_t len) {
  size_t sent = 0;
  while (sent < len) {
    ssize_t n = send(fd, buf + sent, len - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::vector<char> ScriptedPeer::Encode(const NetMessage& msg) {
  // The first pass has no buffer and only measures; the second writes into a buffer of exactly
  // that size.
  Encoder measure;
  msg.header().Encode(measure);
  msg.EncodePayload(measure);
  std::vector<char> buf(measure.position());
  Encoder enc(buf.data(), static_cast<uint32_t>(buf.size()));
  msg.header().Encode(enc);
  msg.EncodePayload(enc);
  // The total is known only now, so a third encoder over the first four bytes overwrites the
  // length field. It counts the header too.
  Encoder len(buf.data(), 4);
  len.Put(static_cast<uint32_t>(buf.size()));
  return buf;
}

PeerAction PeerAction::Reply(const NetMessage& msg, int delay_ms) {
  return PeerAction{kReply, ScriptedPeer::Encode(msg), delay_ms};
}

ScriptedPeer::ScriptedPeer(Script script) : ScriptedPeer(std::move(script), "127.0.0.1") {}

ScriptedPeer::ScriptedPeer(Script script, const std::string& bind_addr, uint16_t port) : script_(std::move(script)) {
  struct sockaddr_in sa {};
  sa.sin_family = AF_INET;
  if (inet_pton(AF_INET, bind_addr.c_str(), &sa.sin_addr) != 1) throw std::runtime_error("bad bind address");
  sa.sin_port = htons(port);
  listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  // A fixed port may be bound again soon after an earlier peer used it, and old connections in
  // TIME_WAIT would otherwise block the bind.
  if (port != 0) {
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  }
  socklen_t len = sizeof(sa);
  if (bind(listen_fd_, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa)) != 0 || listen(listen_fd_, 64) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<struct sockaddr*>(&sa), &len) != 0 || pipe(wake_pipe_) != 0) {
    close(listen_fd_);
    throw std::runtime_error("listen failed");
  }
  port_ = ntohs(sa.sin_port);
  // Started last, because Serve polls both the listener and the pipe from its first round.
  thread_ = std::thread([this] { Serve(); });
}

ScriptedPeer::~ScriptedPeer() {
  Stop();
  if (listen_fd_ >= 0) close(listen_fd_);
  for (int fd : wake_pipe_) {
    if (fd >= 0) close(fd);
  }
}

void ScriptedPeer::Stop() {
  // Set before the byte is written, so the thread that wakes finds the flag.
  stop_ = true;
  if (wake_pipe_[1] >= 0) (void)!write(wake_pipe_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
}

void ScriptedPeer::DropConnections() {
  // Only a request: Serve closes the connections at the start of its next round, which may be
  // after this returns.
  drop_ = true;
  (void)!write(wake_pipe_[1], "x", 1);
}

std::vector<PeerMsg> ScriptedPeer::received() {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

std::vector<uint16_t> ScriptedPeer::received_types() {
  std::vector<uint16_t> out;
  for (const PeerMsg& m : received()) out.push_back(m.header.msg_type);
  return out;
}

bool ScriptedPeer::WaitForMessages(size_t n, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Counts all messages since the start, not since this call, so it returns at once if n are
  // already there; false means the time ran out.
  return cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return received_.size() >= n; });
}

// True keeps the connection open, false makes Serve close it.
bool ScriptedPeer::HandleOne(int fd, unsigned conn) {
  PeerMsg msg;
  msg.conn = conn;
  struct sockaddr_in peer {};
  socklen_t peer_len = sizeof(peer);
  char ip[INET_ADDRSTRLEN] = {};
  if (getpeername(fd, reinterpret_cast<struct sockaddr*>(&peer), &peer_len) == 0 && peer.sin_family == AF_INET &&
      inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof(ip)) != nullptr) {
    msg.peer_ip = ip;
  }
  msg.bytes.resize(kMsgHeaderLen);
  if (!ReadAll(fd, msg.bytes.data(), kMsgHeaderLen)) return false;
  msg.header = NetMessageHeader::Parse(msg.bytes.data(), kMsgHeaderLen);
  uint32_t len = msg.header.msg_len;
  if (len > kMaxMsgLen) return false;
  if (len > kMsgHeaderLen) {
    msg.bytes.resize(len);
    if (!ReadAll(fd, msg.bytes.data() + kMsgHeaderLen, len - kMsgHeaderLen)) return false;
  }
  // Lets the script take raw bytes that follow the message on the same stream.
  msg.read_more = [fd](void* buf, size_t n) { return ReadAllWithin(fd, static_cast<char*>(buf), n, 10000); };
  PeerAction action = script_ ? script_(msg) : PeerAction::None();
  // Cleared before the record is stored, since fd may be closed or reused by the time a test reads
  // it.
  msg.read_more = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.push_back(std::move(msg));
  }
  // Sent before the delay and the reply, so a test can see a message whose answer is still
  // pending.
  cond_.notify_all();
  if (action.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(action.delay_ms));
  switch (action.kind) {
    case PeerAction::kClose: return false;
    case PeerAction::kReply: {
      // With 100 bytes and split_at 4, 4 are sent, then 96 after the pause. A split_at of 0, or of
      // 100 and more, sends all in one piece.
      size_t first = action.split_at < action.bytes.size() ? action.split_at : 0;
      if (first > 0) {
        if (!WriteAll(fd, action.bytes.data(), first)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(action.split_delay_ms));
      }
      return WriteAll(fd, action.bytes.data() + first, action.bytes.size() - first);
    }
    case PeerAction::kNone: return true;
  }
  return true;
}

void ScriptedPeer::Serve() {
  std::map<int, unsigned> conns;  // fd to connection number
  while (!stop_) {
    // exchange clears the flag as it reads it, so a request is acted on once.
    if (drop_.exchange(false)) {
      for (auto& [fd, n] : conns) close(fd);
      conns.clear();
    }
    // Rebuilt each round because conns changes. Slot 0 is the listener, 1 the pipe, and
    // connections start at 2.
    std::vector<struct pollfd> fds;
    fds.push_back({listen_fd_, POLLIN, 0});
    fds.push_back({wake_pipe_[0], POLLIN, 0});
    for (auto& [fd, n] : conns) fds.push_back({fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), kPollMs) <= 0) continue;
    if (fds[1].revents) {
      char drain[16];
      (void)!read(wake_pipe_[0], drain, sizeof(drain));
    }
    if (fds[0].revents & POLLIN) {
      int fd = accept(listen_fd_, nullptr, nullptr);
      // The new connection is not in fds yet, so it is first polled in the next round.
      if (fd >= 0) conns[fd] = ++accepted_;
    }
    for (size_t i = 2; i < fds.size(); ++i) {
      // A hang-up or error counts as well: the read in HandleOne then fails and the connection is
      // closed.
      if (!fds[i].revents) continue;
      int fd = fds[i].fd;
      if (!HandleOne(fd, conns[fd])) {
        close(fd);
        // Erased along with the close, as accept may hand out the same number again. The loop
        // walks fds, so changing conns here does not disturb it.
        conns.erase(fd);
      }
    }
  }
  for (auto& [fd, n] : conns) close(fd);
}

}  // namespace testpeers
