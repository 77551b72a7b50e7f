// Units of work and the record of what a worker is doing. A work is created by its producer,
// owned by its queue once added, then by the worker that takes it, which calls Process once with
// its own buffers and deletes it. A work still queued when its queue or worker goes is deleted
// unprocessed. WorkInfo is shared between a worker and the application's listing.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/threading/HighResolutionStats.h"
#include "common/toolkit/IpAddr.h"
#include "common/toolkit/NodeType.h"
#include "common/toolkit/Time.h"

class NetMessage;

struct WorkInfo {
  // The text form of a recorded request; the message layer installs it (the threading layer
  // cannot see message classes). Without one a request reads as "NoMsgDetails".
  using MsgTextFn = std::string (*)(const NetMessage* msg);
  static void SetMsgTextFn(MsgTextFn fn);

  // False while no work runs (outputs untouched, no lock taken). Otherwise, under the mutex: the
  // worker's name, the operation type, the request's text (or the work's own details without a
  // request), the start time and the requesting peer as "<node type>.<node id>.<address>" (empty
  // without a request).
  bool GetInfo(std::string& name, std::string& opType, std::string& details, TimeFine& start, std::string& from);

  // Copies the fields a listing prints, under the mutex.
  struct Snapshot {
    uint16_t queue_id;
    std::string worker_name;
    std::string work_kind;
    std::string work_detail;
    uint32_t elapsed_us;
    NodeType peer_node_type;
    uint32_t peer_node_id;
    IpAddr peer_addr;
  };
  Snapshot Snap();

  uint16_t queue_id = 0;
  NetMessage* msg = nullptr;  // valid only while set; cleared before the message is destroyed
  std::string worker_name;
  std::string work_kind;
  std::string work_detail;
  TimeFine start_time;
  std::atomic<bool> busy{false};
  std::mutex mutex;  // guards every field but busy
  NodeType peer_node_type = NodeType::kInvalid;
  uint32_t peer_node_id = 0;
  IpAddr peer_addr;  // IPv4 0.0.0.0 until a request sets it
};

class Work {
 public:
  Work() = default;
  virtual ~Work() = default;
  Work(const Work&) = delete;
  Work& operator=(const Work&) = delete;

  virtual void Process(char* bufIn, unsigned lenIn, char* bufOut, unsigned lenOut) = 0;
  // CIDR id of the client network the work serves; -1 when none.
  virtual int GetCidrId() { return -1; }
  virtual bool IsDelayFromResyncOplog() { return false; }
  virtual bool CanSkipResyncOplogDelay() { return false; }
  virtual void SetWorkInfo(std::shared_ptr<WorkInfo>& info);
  // A work may keep what it served (a connection) past Process for the same peer's next
  // request. A worker that marks a work with set_follow_up(true) before Process keeps the work
  // after it while held_fd() answers a descriptor (-1: nothing kept), waits on that beside the
  // others it keeps, and calls TakeFollowUp once: with ready (the descriptor turned readable or
  // hung up) the answer is the next work, owned by the caller, which takes over what was kept,
  // or null once the work let go of it; without ready the work lets go at once. Any thread may
  // make that call. The default keeps nothing.
  virtual int held_fd() { return -1; }
  virtual Work* TakeFollowUp(bool ready) {
    (void)ready;
    return nullptr;
  }
  bool follow_up() const { return follow_up_; }
  void set_follow_up(bool on) { follow_up_ = on; }
  // Set by the worker before TakeFollowUp(true): it keeps nothing else, so a next request that
  // keeps it busy a while leaves no other peer waiting behind it.
  bool sole_hold() const { return sole_hold_; }
  void set_sole_hold(bool on) { sole_hold_ = on; }
  // Records the request a request work runs: kind, message and the peer of its socket (an
  // address of another family is stored as IPv4 0.0.0.0). No-op without work info.
  virtual void SetOpType(const std::string& op_type, NetMessage* msg, NodeType peer_type, uint32_t peer_id,
                         const IpAddr& peer_addr);
  virtual void SetInfoMsgNull();
  // Name of the dynamic class from its mangled type name, leading digits removed ("-" if empty).
  virtual std::string ClassName() const;
  virtual std::string ToStr() const { return "NoWorkDetails"; }

  std::map<int32_t, HighResolutionStats>& cidr_stats() { return cidr_stats_; }
  uint64_t queued_time_us() const { return queued_time_us_; }
  void set_queued_time_us(uint64_t us) { queued_time_us_ = us; }
  uint64_t queue_threshold_ms() const { return queue_threshold_ms_; }
  uint64_t calc_threshold_ms() const { return calc_threshold_ms_; }
  void set_thresholds(uint64_t queue_ms, uint64_t calc_ms) {
    queue_threshold_ms_ = queue_ms;
    calc_threshold_ms_ = calc_ms;
  }
  char* extra_buf() const { return extra_buf_; }
  uint64_t extra_buf_len() const { return extra_buf_len_; }
  void set_extra_buf(char* buf, uint64_t len) {
    extra_buf_ = buf;
    extra_buf_len_ = len;
  }
  const std::shared_ptr<WorkInfo>& work_info() const { return work_info_; }
  const TimeFine& creation_time() const { return creation_time_; }
  TimeFine& creation_time() { return creation_time_; }
  bool timing() const { return timing_; }
  void set_timing(bool on) { timing_ = on; }

  // ClassName's rule applied to a mangled type name.
  static std::string ClassNameFromMangled(const char* mangled);

  // When the work the calling thread runs was queued (its creation, CLOCK_MONOTONIC through
  // Time::ReadClock, in ns), 0 outside a work. A handler tells by it what reached this node
  // before some event, however long it then waited in a queue.
  static uint64_t RunningQueuedAtNs();
  static uint64_t NowNs();
  // Sets RunningQueuedAtNs for the scope (a worker around Process; tests).
  class QueuedAtScope {
   public:
    explicit QueuedAtScope(uint64_t queued_at_ns);
    ~QueuedAtScope();
    QueuedAtScope(const QueuedAtScope&) = delete;
    QueuedAtScope& operator=(const QueuedAtScope&) = delete;

   private:
    uint64_t saved_;
  };
  uint64_t creation_ns() const;

 private:
  std::map<int32_t, HighResolutionStats> cidr_stats_;
  uint64_t queued_time_us_ = 0;
  uint64_t queue_threshold_ms_ = 500;
  uint64_t calc_threshold_ms_ = 1500;
  char* extra_buf_ = nullptr;
  uint64_t extra_buf_len_ = 0;
  std::shared_ptr<WorkInfo> work_info_;
  TimeFine creation_time_;
  bool timing_ = true;
  bool follow_up_ = false;
  bool sole_hold_ = false;
};

// Wakes a worker that waits for work so that it sees a stop or finish request.
class DummyWork : public Work {
 public:
  void Process(char*, unsigned, char*, unsigned) override {}
};

// Parks a worker on a barrier twice: the first wait tells the caller every worker is parked,
// the second releases them. The barrier is not owned and must outlive the work.
class BarrierWork : public Work {
 public:
  explicit BarrierWork(pthread_barrier_t* barrier) : barrier_(barrier) {}
  void Process(char*, unsigned, char*, unsigned) override;

 private:
  pthread_barrier_t* barrier_;
};

struct BlockNotifyCounter {
  uint16_t count = 0;
  std::mutex mutex;
  std::condition_variable cond;
};

// Counts a worker that has finished what it was doing when the work was put in its personal queue.
class BlockNotifyWork : public Work {
 public:
  explicit BlockNotifyWork(std::shared_ptr<BlockNotifyCounter> counter) : counter_(std::move(counter)) {}
  void Process(char*, unsigned, char*, unsigned) override;

 private:
  std::shared_ptr<BlockNotifyCounter> counter_;
};
