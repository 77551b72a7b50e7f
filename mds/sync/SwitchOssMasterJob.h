// The master switch IO-block job: the module thread "switchm" with its own workers "switchmw1",
// ... and two tables keyed by a u16 id (in this server only the local node id): the block
// state of each id and the time of its latest block request. The IO-block request marks an
// entry pending and wakes the job; the loop hands every pending entry to a worker as an
// IoBlockWork, which runs the application's worker barrier and marks the entry blocked.
//
// Every access to the tables takes block_mutex_; the loop releases it only while it waits on
// wake_cond_ (at most kWaitMs). A work takes it only for its short state changes, never across
// the barrier, and runs on a worker that is not in the application's worker list, so the
// barrier never waits for itself. Entries are never removed. Not copyable.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>

#include "common/threading/Thread.h"
#include "common/threading/Work.h"
#include "common/toolkit/NodeType.h"
#include "common/toolkit/Time.h"

class MultiWorkQueue;
class Worker;

enum IoBlockState : uint32_t {
  kIoBlockIdle = 0,      // none requested; also an entry a lookup added
  kIoBlockPending = 1,   // requested, no work queued yet
  kIoBlockQueued = 2,    // an IoBlockWork is queued
  kIoBlockBlocking = 3,  // the barrier runs
  kIoBlockBlocked = 4,   // the barrier has returned: IO is blocked
};

class SwitchOssMasterJob : public Thread {
 public:
  static constexpr const char* kThreadName = "switchm";
  static constexpr const char* kWorkerPrefix = "switchmw";
  // The loop looks at the table at least this often. Every pending mark also wakes it (Wake),
  // so this only bounds a lost wake-up: a shorter period costs an idle server hundreds of
  // wake-ups a second.
  static constexpr int kWaitMs = 1000;
  static constexpr unsigned kQueueSlowFetchMs = 1000;

  // Builds the queue and worker_count workers ("switchmw" + 1, 2, ...); starts nothing.
  SwitchOssMasterJob(unsigned worker_count, NodeType kind);
  // Stops and joins the workers.
  ~SwitchOssMasterJob() override;
  SwitchOssMasterJob(const SwitchOssMasterJob&) = delete;
  SwitchOssMasterJob& operator=(const SwitchOssMasterJob&) = delete;

  // Starts the workers, runs the loop until asked to stop.
  void Run() override;
  void RunLoop();
  // The stop request also wakes the loop.
  void TerminateSelf() override;

  // Table access, each under block_mutex_. StateOf adds an absent id as idle.
  IoBlockState StateOf(uint16_t id);
  void SetState(uint16_t id, IoBlockState state);
  // Stamps the id's block request with now.
  void StampRequest(uint16_t id);
  // Milliseconds since the id's block request; an id without a stamp is stamped now first.
  uint32_t ElapsedSinceRequestMs(uint16_t id);
  // Wakes the loop at once (under wake_mutex_).
  void Wake();

  NodeType kind() const { return kind_; }
  size_t worker_count() const { return workers_.size(); }

 private:
  // Queues every pending entry, ascending by id; true when one was queued. block_mutex_ held.
  bool QueuePendingLocked();

  std::list<std::unique_ptr<Worker>> workers_;
  std::shared_ptr<MultiWorkQueue> work_queue_;
  std::map<uint16_t, IoBlockState> block_states_;
  std::map<uint16_t, Time> block_times_;
  NodeType kind_;
  std::mutex block_mutex_;
  std::mutex wake_mutex_;
  std::condition_variable wake_cond_;
  bool wake_pending_ = false;
};

// One block of one id on a worker of the job: blocking, the barrier, blocked.
class IoBlockWork : public Work {
 public:
  explicit IoBlockWork(uint16_t block_id) : block_id_(block_id) {}
  void Process(char* in, unsigned in_len, char* out, unsigned out_len) override;
  uint16_t block_id() const { return block_id_; }

 private:
  uint16_t block_id_;
};
