/*
 * Wraps an eventfd whose counter makes the epoll set readable from Wake until Drain.
 */
#include "common/net/sock/EpollWake.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/toolkit/NamedException.h"

EpollWake::EpollWake(int epoll_fd) {
  fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd_ == -1) throw ModuleInitException("Failed to make the stop wake-up err=" + std::string(std::strerror(errno)));
  struct epoll_event ev {};
  ev.events = EPOLLIN;
  ev.data.ptr = this;
  if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd_, &ev) == -1) {
    // The text is taken before close, which may overwrite errno; the close is needed because no
    // destructor follows a throwing constructor.
    const std::string err = std::strerror(errno);
    close(fd_);
    throw ModuleInitException("Failed to add the stop wake-up to epoll set err=" + err);
  }
}

EpollWake::~EpollWake() { close(fd_); }

void EpollWake::Wake() {
  const uint64_t one = 1;
  // A counter that cannot take more already wakes the wait.
  (void)!write(fd_, &one, sizeof(one));
}

// One read resets the counter to zero, so three Wakes need one Drain; with none pending, the
// non-blocking read returns at once.
void EpollWake::Drain() {
  uint64_t count = 0;
  (void)!read(fd_, &count, sizeof(count));
}
