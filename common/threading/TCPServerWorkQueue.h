// What the stream listeners need of a work queue: queue a received request as direct or indirect
// work. The queue owns the work from then on.
#pragma once

class Work;

class TCPServerWorkQueue {
 public:
  virtual ~TCPServerWorkQueue() = default;
  virtual void AddDirectWork(Work* work, unsigned userId) = 0;
  virtual void AddIndirectWork(Work* work, unsigned userId) = 0;
};
