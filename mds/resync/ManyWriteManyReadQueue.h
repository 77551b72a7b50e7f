// A bounded first-in-first-out queue between producer and consumer threads. Every wait is cut in
// slices so that a thread asked to terminate is never kept waiting: a producer asked to
// terminate adds at once (exceeding the bound), a consumer asked to terminate gets nothing from
// an empty queue. An Add that finds exactly `capacity` items still adds, so at most capacity + 1
// items are held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "common/threading/Thread.h"

template <class T>
class ManyWriteManyReadQueue {
 public:
  ManyWriteManyReadQueue(uint32_t capacity, uint32_t add_wait_ms, uint32_t get_wait_ms)
      : capacity_(capacity), add_wait_ms_(add_wait_ms), get_wait_ms_(get_wait_ms) {}
  ManyWriteManyReadQueue(const ManyWriteManyReadQueue&) = delete;
  ManyWriteManyReadQueue& operator=(const ManyWriteManyReadQueue&) = delete;

  // Waits while the queue is full; drops the item only when the queue is stopped.
  void Add(T item, Thread* producer) {
    std::unique_lock lock(mutex_);
    while (items_.size() > capacity_) {
      if (stopped_) return;
      if (producer != nullptr && producer->IsTerminating()) break;
      space_.wait_for(lock, std::chrono::milliseconds(add_wait_ms_));
    }
    items_.push_back(std::move(item));
    items_cond_.notify_all();
  }

  // The oldest item; false when the queue stays empty and it is stopped, registered producers
  // are all done, or the consumer is asked to terminate.
  bool Take(T* out, Thread* consumer) {
    std::unique_lock lock(mutex_);
    while (items_.empty()) {
      if (stopped_ || (producers_registered_ && active_producers_ <= 0)) return false;
      if (consumer != nullptr && consumer->IsTerminating()) return false;
      items_cond_.wait_for(lock, std::chrono::milliseconds(get_wait_ms_));
    }
    *out = std::move(items_.front());
    items_.pop_front();
    space_.notify_all();
    return true;
  }

  void RegisterProducer() {
    std::lock_guard lock(mutex_);
    producers_registered_ = true;
    ++active_producers_;
  }
  void ProducerDone() {
    std::lock_guard lock(mutex_);
    --active_producers_;
    items_cond_.notify_all();
  }
  void Stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    items_cond_.notify_all();
    space_.notify_all();
  }
  // Wakes every waiting thread so that it looks at its terminate request now.
  void WakeAll() {
    std::lock_guard lock(mutex_);
    items_cond_.notify_all();
    space_.notify_all();
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    items_.clear();
    space_.notify_all();
  }
  bool Empty() {
    std::lock_guard lock(mutex_);
    return items_.empty();
  }
  size_t Size() {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  const uint32_t capacity_;
  const uint32_t add_wait_ms_;
  const uint32_t get_wait_ms_;
  std::mutex mutex_;
  std::condition_variable space_;
  std::condition_variable items_cond_;
  std::deque<T> items_;
  bool stopped_ = false;
  int32_t active_producers_ = 0;
  bool producers_registered_ = false;
};
