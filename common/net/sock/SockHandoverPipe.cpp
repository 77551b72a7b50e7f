#include "common/net/sock/SockHandoverPipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/net/sock/SocketException.h"

SockHandoverPipe::SockHandoverPipe(bool shared) : shared_(shared) {
  if (pipe2(fds_, O_CLOEXEC) != 0) throw SocketException(std::string("Failed pipe() err=") + std::strerror(errno));
}

SockHandoverPipe::~SockHandoverPipe() {
  close(fds_[0]);
  close(fds_[1]);
}

bool SockHandoverPipe::Send(Kind kind, Socket* sock) {
  Record rec{kind, 0, sock};
  std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
  if (shared_) lock.lock();
  ssize_t n;
  do {
    n = write(fds_[1], &rec, sizeof(rec));
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof(rec));
}

bool SockHandoverPipe::Receive(Record* out) {
  ssize_t n;
  do {
    n = read(fds_[0], out, sizeof(*out));
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof(*out));
}
