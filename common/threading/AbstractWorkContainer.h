// A list of queued works inside a MultiWorkQueue. Containers have no lock of their own: the
// queue's mutex guards them. A container owns the works it holds and deletes those still queued
// when it is destroyed.
#pragma once

#include <cstdint>
#include <string>

class Work;

class AbstractWorkContainer {
 public:
  virtual ~AbstractWorkContainer() = default;
  // Only called on a non-empty container.
  virtual Work* GetAndPopNextWork() = 0;
  // The work GetAndPopNextWork would return, or null when empty.
  virtual Work* PeekWork() = 0;
  virtual void AddWork(Work* work, unsigned userId) = 0;
  virtual uint64_t GetSize() = 0;
  virtual bool IsEmpty() = 0;
  virtual std::string StatsToStr() const = 0;
};
