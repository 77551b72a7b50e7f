// The register of everything one server thread watches in its epoll set, by descriptor in
// ascending order. It does not own the pollables; its owner deletes them. Not synchronised:
// only the owner's thread touches it, except size(), which any thread may read.
#pragma once

#include <atomic>
#include <map>

#include "common/net/sock/Pollable.h"

class PollList {
 public:
  using Map = std::map<int, Pollable*>;

  PollList() = default;
  PollList(const PollList&) = delete;
  PollList& operator=(const PollList&) = delete;

  // Enters p under the descriptor it reports now; an existing entry for that descriptor stays.
  void add(Pollable* p);
  // Removes whatever entry holds the descriptor p reports now.
  void remove(Pollable* p);
  void RmByFd(int fd);

  const Map& map() const { return map_; }
  void clear();
  size_t size() const { return size_.load(std::memory_order_relaxed); }
  Pollable* Find(int fd) const;

 private:
  Map map_;
  std::atomic<size_t> size_{0};
};
