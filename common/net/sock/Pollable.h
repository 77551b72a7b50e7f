// Things an epoll set or a PollList can hold: connections (Channel and its sockets) and bare
// descriptors such as a listener's pipe (FileDescriptor).
#pragma once

#include <unistd.h>

class Pollable {
 public:
  virtual ~Pollable() = default;
  // The descriptor to poll.
  virtual int GetFD() = 0;
};

// The per-connection flags the stream listeners and request works read.
class Channel : public Pollable {
 public:
  // Requests on the connection are queued as direct work.
  bool direct_ = true;
  // Set whenever the connection is used; idle passes clear it and treat a still-clear flag at
  // their next pass as idle.
  bool active_ = true;
  // The peer passed channel authentication.
  bool authenticated_ = false;
};

// Holds a descriptor only; it does not close it (its owner does).
class FileDescriptor : public Pollable {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  int GetFD() override { return fd_; }

 private:
  int fd_;
};
