/*
 * Hands socket pointers from one thread to another as fixed-size records through a pipe whose read
 * end blocks and whose write end does not. Send retries against a deadline and its result says who
 * owns the socket afterwards, while Receive waits for the next record. The object holds both
 * descriptors from construction to destruction.
 */
#include "common/net/sock/SockHandoverPipe.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/net/sock/SocketException.h"

SockHandoverPipe::SockHandoverPipe(bool shared) : shared_(shared) {
  if (pipe2(fds_, O_CLOEXEC) != 0) throw SocketException(std::string("Failed pipe() err=") + std::strerror(errno));
  // Writers wait for room with a bound instead of blocking in write(2).
  int flags = fcntl(fds_[1], F_GETFL);
  if (flags < 0 || fcntl(fds_[1], F_SETFL, flags | O_NONBLOCK) != 0) {
    // close may overwrite errno, and no destructor runs after a throwing constructor, so the error
    // is saved and both ends are closed here.
    int err = errno;
    close(fds_[0]);
    close(fds_[1]);
    throw SocketException(std::string("Failed pipe() err=") + std::strerror(err));
  }
}

SockHandoverPipe::~SockHandoverPipe() {
  close(fds_[0]);
  close(fds_[1]);
}

bool SockHandoverPipe::Send(Kind kind, Socket* sock) {
  Record rec{kind, 0, sock};
  std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
  if (shared_) lock.lock();
  // The deadline is taken once the lock is held, so time spent queuing behind another sender does
  // not count.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(send_timeout_ms_);
  for (;;) {
    // A record is below PIPE_BUF: a non-blocking write puts all of it or nothing.
    ssize_t n = write(fds_[1], &rec, sizeof(rec));
    if (n == static_cast<ssize_t>(sizeof(rec))) return true;
    if (n >= 0 || (errno != EINTR && errno != EAGAIN)) return false;
    if (errno == EINTR) continue;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    struct pollfd pfd {};
    pfd.fd = fds_[1];
    pfd.events = POLLOUT;
    if (poll(&pfd, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
  }
}

bool SockHandoverPipe::Receive(Record* out) {
  ssize_t n;
  do {
    n = read(fds_[0], out, sizeof(*out));
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof(*out));
}
