// Per-user fairness: one first-in first-out list per user id, users served one work at a time in
// ascending id order, wrapping around. A user is in the map only while its list is non-empty.
#pragma once

#include <cstdint>
#include <list>
#include <map>

#include "common/threading/AbstractWorkContainer.h"

class UserWorkContainer : public AbstractWorkContainer {
 public:
  UserWorkContainer() : cursor_(user_queues_.end()) {}
  ~UserWorkContainer() override;
  UserWorkContainer(const UserWorkContainer&) = delete;
  UserWorkContainer& operator=(const UserWorkContainer&) = delete;

  Work* GetAndPopNextWork() override;
  Work* PeekWork() override;
  void AddWork(Work* work, unsigned userId) override;
  uint64_t GetSize() override { return size_; }
  bool IsEmpty() override { return size_ == 0; }
  std::string StatsToStr() const override;

 private:
  std::map<uint32_t, std::list<Work*>> user_queues_;
  std::map<uint32_t, std::list<Work*>>::iterator cursor_;  // next user to serve
  uint64_t size_ = 0;
};
