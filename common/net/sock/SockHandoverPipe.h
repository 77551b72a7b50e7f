// The pipe on which a stream listener receives the sockets it is to serve: the accept thread
// sends new connections, request works send back connections after a request. A record is 16
// bytes in machine byte order, read by the same process:
//   bytes 0-3  u32 kind (SockHandoverPipe::Kind)
//   bytes 4-7  padding, 0
//   bytes 8-15 address of the Socket object
// A 16-byte pipe write is atomic, so a record arrives whole or not at all. Whoever reads a
// record owns its socket. A shared pipe (several senders at once) serialises its writers.
#pragma once

#include <cstdint>
#include <mutex>

class Socket;

class SockHandoverPipe {
 public:
  enum Kind : uint32_t {
    kNewConnection = 0,  // add to the epoll set and the poll list
    kReturned = 1,       // given back after a request: re-arm
    kPending = 2,        // its next request has already arrived: handle at once
  };

  struct Record {
    uint32_t kind;
    uint32_t padding;
    Socket* sock;
  };
  static_assert(sizeof(Record) == 16, "hand-over record is 16 bytes");

  // Throws SocketException "Failed pipe() err=<error>".
  explicit SockHandoverPipe(bool shared);
  ~SockHandoverPipe();
  SockHandoverPipe(const SockHandoverPipe&) = delete;
  SockHandoverPipe& operator=(const SockHandoverPipe&) = delete;

  // False when the record could not be written within the send time-out (a listener that
  // stopped reading fills its pipe); the socket then stays the caller's.
  bool Send(Kind kind, Socket* sock);
  // Blocks until a record arrives; false on end of file or a failed read.
  bool Receive(Record* out);

  static constexpr int kSendTimeoutMs = 10000;
  void set_send_timeout_ms(int ms) { send_timeout_ms_ = ms; }

  int read_fd() const { return fds_[0]; }
  int write_fd() const { return fds_[1]; }
  bool shared() const { return shared_; }

 private:
  int fds_[2] = {-1, -1};
  bool shared_;
  int send_timeout_ms_ = kSendTimeoutMs;
  std::mutex mutex_;
};

// What the accept thread needs of a stream listener: the pipe that takes its connections.
class StreamListenerEndpoint {
 public:
  virtual SockHandoverPipe* accepted_sock_pipe() = 0;
  // False for a listener that no longer serves: the application's choice passes it by.
  virtual bool accepts_connections() { return true; }
  // Takes back a connection a worker is done with, armed for its next request without a pipe
  // record; false when this listener cannot (the caller then sends the record).
  virtual bool ReturnConnection(Socket* sock) {
    (void)sock;
    return false;
  }

 protected:
  ~StreamListenerEndpoint() = default;
};
