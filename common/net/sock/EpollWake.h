// An eventfd in an epoll set through which another thread ends the set's current wait at once
// (a module's stop). The descriptor stays open until the object goes, so a late Wake never
// writes into a closed or reused descriptor.
#pragma once

class EpollWake {
 public:
  // Throws ModuleInitException when the eventfd cannot be made or added to epoll_fd.
  explicit EpollWake(int epoll_fd);
  ~EpollWake();
  EpollWake(const EpollWake&) = delete;
  EpollWake& operator=(const EpollWake&) = delete;

  // The event's data.ptr: a listener compares each ready event against it before anything else.
  const void* tag() const { return this; }
  void Wake();
  // Consumes the wake-ups so far; the waiter then re-checks its terminate flag.
  void Drain();

 private:
  int fd_ = -1;
};
