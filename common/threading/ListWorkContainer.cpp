/*
 * Deletes works still queued at destruction; popping passes ownership to the caller.
 */
#include "common/threading/ListWorkContainer.h"

#include <fmt/format.h>

#include "common/threading/Work.h"

ListWorkContainer::~ListWorkContainer() {
  for (Work* w : works_) delete w;
}

Work* ListWorkContainer::GetAndPopNextWork() {
  // The list must not be empty: front() would be undefined.
  Work* w = works_.front();
  works_.pop_front();
  return w;
}

std::string ListWorkContainer::StatsToStr() const {
  return fmt::format("QueueType=ListWorkContainer\nQueueLen={}\n", works_.size());
}
