// The op-log cache thread "kvcache". While the mirror peer is in step, file changes only enter
// its in-memory queue; each pass (every pass_interval unless woken) pings the peer and appends a
// mark per successful ping, and once 13 pings in a row succeeded and 13 marks are queued the
// oldest entries are dropped until 12 marks are left. In the flush state the thread writes the
// queue into cf_op_log instead, and notifies a resync that waits for it. Owned by MetaKV; the
// thread ends only after every worker has, so no late change is lost.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "common/threading/Thread.h"
#include "mds/kv/MirrorEnv.h"
#include "mds/kv/OpLogRecords.h"

class MetaKV;

namespace kv {

class Cache : public Thread {
 public:
  static constexpr int kFlushStateDrop = 1;
  static constexpr int kFlushStateFlush = 2;
  // Pings in a row and marks queued that a drop needs more than.
  static constexpr int64_t kKeepMarks = 12;

  struct FileOpKV {
    uint64_t seq_id;
    std::string path;
    uint32_t file_type;
    uint32_t op_type;
  };

  // `owner`, `env` and `pinger` must outlive the thread; a null pinger fails every ping.
  Cache(MetaKV* owner, MirrorEnv* env, MirrorPinger* pinger, CacheOptions options);
  ~Cache() override;

  void Run() override;
  // Asks the thread to stop and ends its wait at once.
  void TerminateSelf() override;

  bool WriteTail(uint64_t seqId, FileOp op);
  // To the flush state (`on`) or the drop state; true when the state changed. Refused towards
  // flush while a full resync is pending.
  bool SetFlushSwitch(bool on, std::string who);
  // Wakes the thread; the caller holds notify_mutex().
  void TriggerFlushUnlocked();
  // The resync's wait for the flushed notification, `lock` holding notify_mutex(); true when it
  // timed out.
  bool WaitForFlushedUnlocked(std::unique_lock<std::mutex>& lock);
  // The resync clears the flushed flag before its first request; caller holds notify_mutex().
  void ClearFlushedUnlocked() { flushed_ = false; }
  void ClearAll(std::string who);

  std::mutex& notify_mutex() { return notify_mutex_; }
  int flush_state() const { return flush_state_.load(); }
  size_t queue_size();
  int64_t marks() const { return marks_.load(); }
  int64_t consecutive_ok_pings() const { return consecutive_ok_pings_.load(); }

 private:
  void DoFlush();
  void DoDrop();
  // The drop pass of a server that has no mirror peer.
  void DropUnpaired();
  bool CanDoDrop();
  bool PingMirror();
  void NotifyFlushed();
  std::string MarksText() const;

  MetaKV* owner_;
  MirrorEnv* env_;
  MirrorPinger* pinger_;
  CacheOptions options_;

  std::mutex queue_mutex_;
  std::deque<FileOpKV> queue_;
  std::mutex notify_mutex_;
  std::condition_variable wake_cond_;
  std::condition_variable flushed_cond_;
  bool wake_pending_ = false;  // a wake-up that arrived while the thread was not waiting
  bool notify_requested_ = false;
  bool flushed_ = true;
  std::atomic<int> flush_state_{kFlushStateDrop};
  bool last_ping_ok_ = false;
  bool first_drop_pending_ = true;
  std::atomic<int64_t> marks_{0};
  std::atomic<int64_t> consecutive_ok_pings_{0};
};

}  // namespace kv
