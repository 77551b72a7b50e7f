#include "common/net/sock/PollList.h"

void PollList::add(Pollable* p) { map_.emplace(p->GetFD(), p); }

void PollList::remove(Pollable* p) { RmByFd(p->GetFD()); }

void PollList::RmByFd(int fd) { map_.erase(fd); }

Pollable* PollList::Find(int fd) const {
  auto it = map_.find(fd);
  return it == map_.end() ? nullptr : it->second;
}
