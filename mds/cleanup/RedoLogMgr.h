// The "redomgr" thread: finds rmdir redo records in cf_redo_log that outlived their rmdir (at
// least 120 s old) and hands each to an RmDirRedoWork on the "redow" queue, which settles it.
// It acts only while the node may change metadata (master of its group, or the root is not
// mirrored), and a mirrored directory's record only on its group's master; its first pass waits
// master_switch_delay_ms from the start of its loop; then a pass runs every 3 s. At most one work per removed directory id is queued or running.
//
// The environment outlives the manager, and the manager every work it queued. Loop runs on the
// manager's thread; RemoveInflight is called by the works on their workers.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "common/threading/Thread.h"

class MetaKV;

namespace cleanup {

class RedoEnv;

class RedoLogMgr : public Thread {
 public:
  static constexpr uint64_t kPassWaitMs = 3000;
  static constexpr int64_t kResidueAgeSec = 120;
  static constexpr uint64_t kQueueThreshold = 100000;
  static constexpr const char* kScanPrefix = "rmdir:";
  static constexpr unsigned kAnyUser = 0xFFFFFFFF;
  static constexpr int kDueTries = 20;
  static constexpr size_t kMaxDue = 10000;

  // The scan callback's answers (what MetaKV::ScanRedoLogAndRebuild does with them).
  enum Answer : int { kQueued = 1, kInflight = 2, kStop = 3, kQueueFull = 4, kTooYoung = 5 };
  // What one cycle of the loop did.
  enum class Cycle { kNotMaster, kDelayed, kPassed };

  explicit RedoLogMgr(RedoEnv* env);
  RedoLogMgr(const RedoLogMgr&) = delete;
  RedoLogMgr& operator=(const RedoLogMgr&) = delete;

  void Run() override;
  // The cycle loop; returns when the thread is asked to terminate.
  void Loop();
  // The loop's two halves, for a caller with its own clock: the start, then one cycle after
  // each wait.
  void BeginLoop();
  Cycle RunCycle();
  // One pass: compaction and flush of cf_redo_log, then the scan.
  void RmDirRedoMgr();
  // The records an earlier run of the server left (written before this loop began) are
  // settled at once, whatever their age, by a pass at the loop's first cycle, repeated at each
  // cycle while one of them could not be settled (its peer did not answer); the wait for the
  // first full pass and the age rule hold only for the records of this run. A server that
  // becomes its mirror group's master after a cycle as its secondary runs that pass again, over
  // the records written before that moment (its predecessor's copies among them).
  // The scan callback for one record.
  int Offer(const std::string& key, const std::string& value);

  bool ShouldRedo(int64_t insertTime);
  // The record of an rmdir that ended without knowing whether the directory's owner removed the
  // inode (its request went unanswered): taken at the next passes, whatever its age, so that a
  // name whose inode went does not outlive the rmdir for the age rule's two minutes. Tried at
  // kDueTries passes at most; the age rule holds after that.
  void SettleSoon(const std::string& eid);
  // Whether eid's record is due by SettleSoon (one of its passes taken).
  bool TakeDue(const std::string& eid);
  bool HasDue();
  void RemoveInflight(const std::string& eid);
  bool IsInflight(const std::string& eid);

  RedoEnv* env() const { return env_; }
  MetaKV* meta_kv() const { return meta_kv_; }

 private:
  RedoEnv* env_;
  const uint64_t queue_threshold_ = kQueueThreshold;
  MetaKV* meta_kv_;
  std::mutex inflight_lock_;
  std::set<std::string> inflight_;
  // SettleSoon's records by removed directory id, with the passes left (under inflight_lock_).
  std::map<std::string, int> due_;

  uint32_t delay_ms_ = 0;
  uint64_t start_ms_ = 0;
  int64_t start_sec_ = 0;
  // The leftover pass takes the records written up to here: the loop's start, or the moment
  // this server became its group's master after a cycle as secondary.
  int64_t leftover_before_sec_ = 0;
  bool group_role_known_ = false;
  bool was_group_master_ = false;
  bool first_pass_pending_ = true;
  bool leftover_pass_done_ = false;
  bool in_leftover_pass_ = false;
  // A pass before the first full one that takes only SettleSoon's records.
  bool in_due_pass_ = false;
  size_t leftover_settled_ = 0;
  size_t leftover_unsettled_ = 0;
  bool leftover_wait_logged_ = false;
};

}  // namespace cleanup
