// First-in first-out container; the user id of added works is ignored.
#pragma once

#include <list>

#include "common/threading/AbstractWorkContainer.h"

class ListWorkContainer : public AbstractWorkContainer {
 public:
  ListWorkContainer() = default;
  ~ListWorkContainer() override;
  // Not copyable: two containers holding the same pointers would both delete them.
  ListWorkContainer(const ListWorkContainer&) = delete;
  ListWorkContainer& operator=(const ListWorkContainer&) = delete;

  Work* GetAndPopNextWork() override;
  // The work stays queued and owned by the container, so the caller must not delete it.
  Work* PeekWork() override { return works_.empty() ? nullptr : works_.front(); }
  // Takes ownership; adding at the back and popping at the front gives the arrival order.
  void AddWork(Work* work, unsigned) override { works_.push_back(work); }
  uint64_t GetSize() override { return works_.size(); }
  bool IsEmpty() override { return works_.empty(); }
  std::string StatsToStr() const override;

 private:
  std::list<Work*> works_;
};
