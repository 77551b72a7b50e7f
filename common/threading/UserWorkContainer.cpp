/*
 * Serves users in turn through cursor_, which stays valid across inserts and across erases of
 * other users, as map iterators do.
 */
#include "common/threading/UserWorkContainer.h"

#include <fmt/format.h>

#include "common/threading/Work.h"

UserWorkContainer::~UserWorkContainer() {
  for (auto& [user, works] : user_queues_) {
    for (Work* w : works) delete w;
  }
}

void UserWorkContainer::AddWork(Work* work, unsigned userId) {
  user_queues_[userId].push_back(work);
  ++size_;
}

// The container must not be empty. The cursor moves on before the erase, which would invalidate
// it. With works A and B for user 1 and C for user 2, the order is A, C, B.
Work* UserWorkContainer::GetAndPopNextWork() {
  if (cursor_ == user_queues_.end()) cursor_ = user_queues_.begin();
  auto user = cursor_;
  ++cursor_;
  Work* w = user->second.front();
  user->second.pop_front();
  --size_;
  if (user->second.empty()) user_queues_.erase(user);
  return w;
}

Work* UserWorkContainer::PeekWork() {
  if (size_ == 0) return nullptr;
  if (cursor_ == user_queues_.end()) cursor_ = user_queues_.begin();
  return cursor_->second.front();
}

std::string UserWorkContainer::StatsToStr() const {
  std::string text = fmt::format("QueueType=UserWorkContainer\nNrWorksTotal={}\nNrUserQueues={}\n", size_,
                                 user_queues_.size());
  for (const auto& [user, works] : user_queues_) {
    text += fmt::format("* UserId={} NrWorks={}\n", static_cast<int32_t>(user), works.size());
  }
  return text;
}
