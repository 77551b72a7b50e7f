// A scripted stream peer for tests: listens on 127.0.0.1 at a port the kernel picks, accepts
// any number of connections, reads framed messages (40-byte header and payload), records each
// one and answers as the script says: a reply, nothing, or a dropped connection. It speaks only
// our own message framing, so it stands in for any node kind (management node, storage server,
// client, another metadata server). One serving thread; the destructor stops and joins it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "common/net/message/NetMessageHeader.h"

class NetMessage;

namespace testpeers {

// One received message.
struct PeerMsg {
  unsigned conn = 0;  // 1 for the first accepted connection, 2 for the next, ...
  std::string peer_ip;  // the sender's dotted IPv4 (empty when not known)
  NetMessageHeader header;
  std::vector<char> bytes;  // header and payload as received
  // While the script runs: reads exactly len more bytes from the connection (what a sender
  // streams behind its message); false when the connection broke or ran dry for 10 s.
  std::function<bool(void* buf, size_t len)> read_more;
};

struct PeerAction {
  enum Kind { kNone, kReply, kClose };
  Kind kind = kNone;
  std::vector<char> bytes;  // kReply: sent as they are
  int delay_ms = 0;         // wait before acting (bounded by the test)
  // kReply from a slow link: the first split_at bytes, then the rest after split_delay_ms
  // (split_at 0: all at once).
  size_t split_at = 0;
  int split_delay_ms = 0;

  static PeerAction None() { return {}; }
  static PeerAction Close() { return PeerAction{kClose, {}, 0}; }
  static PeerAction Raw(std::vector<char> bytes, int delay_ms = 0) { return PeerAction{kReply, std::move(bytes), delay_ms}; }
  PeerAction Split(size_t at, int delay_ms) && {
    split_at = at;
    split_delay_ms = delay_ms;
    return std::move(*this);
  }
  // Header (msg_len set to the exact size) and payload of msg.
  static PeerAction Reply(const NetMessage& msg, int delay_ms = 0);
};

class ScriptedPeer {
 public:
  using Script = std::function<PeerAction(const PeerMsg&)>;

  // Refuses messages announcing more than this (the connection is closed).
  static constexpr uint32_t kMaxMsgLen = 16u << 20;

  // Binds and starts serving; throws std::runtime_error when the socket can't be set up.
  explicit ScriptedPeer(Script script);
  // Listens on an IPv4 address of this host (dotted text) and port; port 0 picks a free one.
  ScriptedPeer(Script script, const std::string& bind_addr, uint16_t port = 0);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  uint16_t port() const { return port_; }
  std::vector<PeerMsg> received();
  // Types of the received messages in arrival order.
  std::vector<uint16_t> received_types();
  // True once at least n messages were received, false after timeout_ms.
  bool WaitForMessages(size_t n, int timeout_ms);
  unsigned accepted() const { return accepted_.load(); }
  // Closes every accepted connection (the listener stays).
  void DropConnections();
  void Stop();

  // Encodes a message with its header, msg_len set to the exact size.
  static std::vector<char> Encode(const NetMessage& msg);

 private:
  void Serve();
  // False when the connection is to be closed.
  bool HandleOne(int fd, unsigned conn);

  Script script_;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> drop_{false};
  std::atomic<unsigned> accepted_{0};
  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<PeerMsg> received_;
  std::thread thread_;
};

}  // namespace testpeers
