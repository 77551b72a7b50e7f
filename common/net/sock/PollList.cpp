/*
 * Keeps the descriptor map and, after each change to it, stores its size in an atomic, since other
 * threads must not read the map itself.
 */
#include "common/net/sock/PollList.h"

void PollList::add(Pollable* p) {
  map_.emplace(p->GetFD(), p);
  size_.store(map_.size(), std::memory_order_relaxed);
}

void PollList::remove(Pollable* p) { RmByFd(p->GetFD()); }

void PollList::RmByFd(int fd) {
  map_.erase(fd);
  size_.store(map_.size(), std::memory_order_relaxed);
}

void PollList::clear() {
  map_.clear();
  size_.store(0, std::memory_order_relaxed);
}

Pollable* PollList::Find(int fd) const {
  auto it = map_.find(fd);
  return it == map_.end() ? nullptr : it->second;
}
