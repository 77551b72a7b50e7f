// An integer counter that can live in containers: every operation is one atomic access, and a
// copy takes the current value (a relaxed read), so records holding counters can be snapshotted.
#pragma once

#include <atomic>

template <class T>
class Atomic {
 public:
  Atomic() = default;
  explicit Atomic(T v) : value_(v) {}
  Atomic(const Atomic& other) : value_(other.Read()) {}
  Atomic& operator=(const Atomic& other) {
    value_.store(other.Read(), std::memory_order_relaxed);
    return *this;
  }

  T Read() const { return value_.load(std::memory_order_relaxed); }
  void Set(T v) { value_.store(v, std::memory_order_relaxed); }
  // One locked read-modify-write; returns the new value.
  T Increase(T by = 1) { return value_.fetch_add(by, std::memory_order_relaxed) + by; }

 private:
  std::atomic<T> value_{0};
};
