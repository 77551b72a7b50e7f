// One resync of the mirror secondary by its master ("resync"): a thread that runs once, from
// the secondary's acceptance (OssResyncStartedMsg 2087) through the tree walk and tree streams
// (full jobs), the tiering and disposal streams, the operation-log replay, the remaining column
// families, the session stores and the move records, to the report of the secondary's new
// consistency state to the secondary and to the master management node
// (SetOsdConsistencyStatesMsg 1055).
//
// The job owns every streamer it runs; they reach it through ResyncJobCtl. Abort and job_stats
// may be called from any thread at any time, also after Run ended; everything else runs on the
// job's thread. The application (ResyncApp of the creating thread) outlives the job.
//
// States: 0 new, 1 running, 2 done, 3 interrupted or failed, 4 start refused, 5 done with
// errors; changed only by atomic exchange.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/net/message/MdsResyncMsgs.h"
#include "common/threading/Thread.h"
#include "common/toolkit/OrvuErr.h"
#include "mds/resync/ManyWriteManyReadQueue.h"
#include "mds/resync/ResyncJobCtl.h"
#include "mds/resync/TreeDir.h"

class DisposalSyncer;
class KVColumnFamilyResyncer;
class LogSyncers;
class MetaKV;
class MoveRecordsResyncer;
class ResyncApp;
class SessionStoreResyncer;
class TieringSyncer;
class TreeSyncers;
class TreeWalker;
class WorkerBarrier;

namespace kv {
struct LogEntry;
}

class MirrorResyncJob : public Thread, public ResyncJobCtl {
 public:
  enum State : uint32_t {
    kNew = 0,
    kRunning = 1,
    kDone = 2,
    kInterrupted = 3,
    kRefused = 4,
    kDoneWithErrors = 5,
  };
  static constexpr uint32_t kQueueCapacity = 50000;
  static constexpr uint32_t kQueueSliceMs = 1000;
  // Column families streamed with the workers parked, in order. cf_redo_log and cf_link_export
  // go too: the secondary's rebuild starts from an empty database and would lose them.
  static constexpr size_t kCfResyncers = 9;
  static const std::array<int, kCfResyncers> kStreamedCfs;
  // Compacted before the log replay, in order.
  static const std::array<int, 9> kCompactedCfs;

  static constexpr int kJoinStepMs = 10000;

  // queueSliceMs: the walker's and syncers' waits on the directory queue.
  explicit MirrorResyncJob(bool full, uint32_t queueSliceMs = kQueueSliceMs);
  ~MirrorResyncJob() override;

  void Run() override;
  void Abort() override;
  bool workers_stopped() const override { return workers_parked_.load(); }

  MdsResyncJobStats job_stats();
  uint32_t state() const { return state_.load(); }
  bool full() const { return full_.load(); }
  uint32_t buddy_node_id() const { return buddy_node_id_; }

  // The operation-log dispatch: 0 at the log's end or within gap of its head, 1 when the job
  // was stopped or a range deletion failed, the read error of a batch, 20 for an entry that
  // does not decode. The cursor is the sequence state's own (cur_log_seq).
  int DispatchLogs(uint64_t& cursor, uint64_t gap);
  // One throttling delay to every metadata worker; does not wait for them.
  void DelayAllWorkersOn();
  // The entries handed to the log syncers and not yet taken up by them.
  uint64_t QueuedLogEntries();
  // What is left to replay: from the cursor to the committed head, plus the syncers' queues.
  uint64_t DistanceToHead(uint64_t cursor);
  // The first pass's throttle by time: every two delays, one delay to every worker when the
  // distance did not shrink by resync_oplog_distance_diff since the last look.
  void StartPacing(uint64_t cursor);
  void Pace(uint64_t cursor);
  // Whether the distance fits within gap, or the first pass ran for its longest. When only the
  // queues keep it above, waits one slice for them (paced).
  bool TailWithinGap(uint64_t cursor, uint64_t gap);
  // The log syncer an entry goes to, or -1 when it has no distribution key (logged).
  static int ChooseLogSyncer(const kv::LogEntry& entry, unsigned syncers);

  // For tests that drive one step (the dispatch) without running the job.
  LogSyncers* log_syncers() { return log_syncers_.get(); }
  TreeSyncers* tree_syncers() { return tree_syncers_.get(); }
  void set_state_for_test(uint32_t s) { state_.store(s); }
  // The step in which the walker is awaited and the tree syncers resized.
  void set_join_step_ms(int ms) { join_step_ms_ = ms; }

 private:
  // The operation log's append lock, held exclusively by the job's thread while the workers
  // are parked; taken and released at most once each, and released at the latest when the
  // holder goes.
  class AppendGate {
   public:
    explicit AppendGate(MetaKV* kv) : kv_(kv) {}
    ~AppendGate() { Unlock(); }
    AppendGate(const AppendGate&) = delete;
    AppendGate& operator=(const AppendGate&) = delete;
    void Lock();
    void Unlock();

   private:
    MetaKV* kv_;
    bool held_ = false;
  };

  // The end of every path after the park: figures, final state, reports, summary line.
  void End();
  bool HasErrors();
  void SetState(uint32_t s) { state_.exchange(s); }
  void ParkWorkers();
  void ResumeWorkers();
  void WaitForKVCacheFlushAndDecideFullResync();
  bool StartTreeWalker();
  bool StartTreeSyncers();
  bool StartTieringSyncer();
  bool StartDisposalSyncer();
  void JoinTreeWalkerAndResizeTreeSyncers();
  void JoinTreeSyncers(bool onlyWhenIdle);
  void StopFirstGroup(bool walker, bool tree, bool tiering);
  uint32_t newMirrorState();
  void informMirror(uint32_t consistency);
  void informMgmtd(uint32_t consistency);
  // 0 when the secondary accepted the start; the transport error, or the refusal (with
  // *refused set).
  OrvuErr NotifyMirror(bool* refused);

  ResyncApp* app_;
  MetaKV* kv_;
  std::atomic<uint32_t> state_{kNew};
  std::atomic<int64_t> start_time_{0};
  // The needs-resync marks made before the job began (ResyncApp::mirror_marks_made).
  uint64_t marks_at_start_ = 0;
  std::atomic<int64_t> end_time_{0};
  uint32_t buddy_node_id_ = 0;
  ManyWriteManyReadQueue<TreeDir> queue_;
  std::unique_ptr<WorkerBarrier> barrier_;
  std::mutex workers_stopped_mutex_;
  bool workers_stopped_flag_ = false;
  std::atomic<bool> full_;
  std::atomic<bool> workers_parked_{false};
  std::unique_ptr<TreeWalker> walker_;
  std::unique_ptr<TreeSyncers> tree_syncers_;
  std::unique_ptr<TieringSyncer> tiering_;
  std::unique_ptr<DisposalSyncer> disposal_;
  std::unique_ptr<LogSyncers> log_syncers_;
  std::array<std::unique_ptr<KVColumnFamilyResyncer>, kCfResyncers> cf_resyncers_;
  std::unique_ptr<SessionStoreResyncer> sessions_;
  std::unique_ptr<MoveRecordsResyncer> move_records_;
  // The mirrored directories' previous-parent notes of the default family.
  std::unique_ptr<KVColumnFamilyResyncer> prev_parents_;
  // The group's open intents and far-step records of the default family (GroupIntentRecords.h).
  std::unique_ptr<KVColumnFamilyResyncer> group_intents_;
  bool walker_started_ = false;
  bool tree_started_ = false;
  bool tiering_started_ = false;
  bool disposal_started_ = false;
  bool log_started_ = false;
  bool log_dispatched_ = false;  // the job came as far as replaying the log
  int join_step_ms_ = kJoinStepMs;
  uint64_t gaps_base_ = 0;
  // The first pass's pacing (only the job's thread touches it).
  std::chrono::steady_clock::time_point pass_start_;
  std::chrono::steady_clock::time_point next_pace_;
  uint64_t paced_dist_ = 0;
  unsigned pace_level_ = 1;  // delays per look
};
