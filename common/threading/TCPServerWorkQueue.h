// What the stream listeners need of a work queue: queue a received request as direct or indirect
// work. The queue owns the work from then on.
#pragma once

class Work;

class TCPServerWorkQueue {
 public:
  virtual ~TCPServerWorkQueue() = default;
  virtual void AddDirectWork(Work* work, unsigned userId) = 0;
  virtual void AddIndirectWork(Work* work, unsigned userId) = 0;
  // A queue whose workers keep connections lets go of those a busy worker holds; answers within
  // how many ms the listener should call again (-1: not needed).
  virtual int ReleaseStalledHolds() { return -1; }
};
