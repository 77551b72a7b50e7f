// What the master's resync streamers ask of the application: the settings they read, the
// metadata database they stream from and the registry through which the secondary is reached.
// The server application implements it beside AbstractApp; a streamer finds it through the
// calling thread (OfCurrentThread). Every hook is pure: the App answers each one itself, so a
// hook it lacks does not build (tests take their answers from a test-only base).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class EntryLockStore;
class MetaKV;
class MirrorResyncer;
class Node;
class LocalKV;
class NodeStoreServers;
class OsdStateStore;
class SessionStore;
class StaleCleaners;

// The secondary's record of resync starts: whether a start (2087) is being handled, the master
// whose start was accepted last (0: none yet), the only node whose streams are applied, whether
// that job runs still (from the acceptance until the state report of its end), and when the
// last start was accepted (Work::NowNs; 0: none since this process began). A master sends no
// live copy of its move records (nor a far step's intent) while its job runs, so one that
// arrives meanwhile, or one that reached this node before the acceptance and waited in a queue
// past the master's time-out, was sent before the job: applied after the job's own copy it would
// undo it (SyncRedoLogMsgEx refuses it, also once the job has ended).
struct SecondaryResyncState {
  std::atomic<uint32_t> start_in_progress{0};
  std::atomic<uint32_t> accepted_master{0};
  std::atomic<uint32_t> job_running{0};
  std::atomic<uint64_t> accepted_at_ns{0};
};

// One record of a move out of a mirrored directory of the local group, as the master's store
// keeps it: its id (the file name), whether it is among the done ones, its encoded bytes.
struct MoveRecordCopy {
  std::string id;
  bool done = false;
  std::string bytes;
};

class ResyncApp {
 public:
  virtual ~ResyncApp() = default;

  // The ResyncApp of the calling thread's application, or null.
  static ResyncApp* OfCurrentThread();

  // The "enable_client_xattr" setting (static): user xattrs follow every inode packet.
  virtual bool enable_client_xattr() = 0;
  // The "sync_batch_size" setting (dynamic), read at each batch.
  virtual long sync_batch_size() = 0;
  // The metadata database the column-family streams read; null before it is opened.
  virtual LocalKV* resync_kv() = 0;
  // The metadata servers' registry and state store; null while they are not built.
  virtual NodeStoreServers* mds_nodes() = 0;
  virtual OsdStateStore* mds_states() = 0;
  // The mirrored session store that the session-store resync copies; null when there is none.
  virtual SessionStore* resync_session_store() = 0;
  // The operation-log replay settings: "resync_oplog_worker_queue_size" (static), bound of each
  // log syncer's queue; "debug_resync_oplog_rpc_sleep_ms" (dynamic), a pause before each entry
  // while the workers run; "nr_threads_logsync" (dynamic), the number of log syncers (0 means 1).
  virtual int resync_oplog_worker_queue_size() = 0;
  virtual unsigned debug_resync_oplog_rpc_sleep_ms() = 0;
  virtual unsigned nr_threads_logsync() = 0;
  // "nr_threads_treesync" (dynamic): the number of tree syncers of a full resync (0 means 1).
  virtual unsigned nr_threads_treesync() = 0;
  // The entry lock store the metadata handlers lock with; the tree syncers take the same locks
  // so that no request changes what they stream. Null where no sessions module exists.
  virtual EntryLockStore* resync_entry_locks() = 0;
  // CoreSync's resync-running flag (the backlog of the statistics is chosen by it).
  virtual bool mirror_resync_running() = 0;

  // ---- The master's resync job.
  // The metadata database with its operation log, sequence state and cache; null before it is
  // opened.
  virtual MetaKV* resync_meta_kv() = 0;
  // The secondary of the local node in the metadata-server mirror map; 0 without one.
  virtual uint32_t mirror_buddy_id() = 0;
  // Re-probes the buddy's pools when a NIC detector exists and answers whether it can be
  // reached; true without a detector.
  virtual bool CheckPeerReachable(uint32_t nodeId) = 0;
  // "nr_workers" as resolved at load; the first log pass stops 16 times this short of the head.
  virtual unsigned nr_workers() = 0;
  // The throttle of the log dispatch: "enable_throttle_logsync", "resync_oplog_check_interval_nr",
  // "resync_oplog_distance_diff", "resync_oplog_delay_io_ms".
  virtual bool enable_throttle_logsync() = 0;
  virtual uint64_t resync_oplog_check_interval_nr() = 0;
  virtual uint64_t resync_oplog_distance_diff() = 0;
  virtual unsigned resync_oplog_delay_io_ms() = 0;
  // "mirror_rpc_timeout_ms": all the resync start may wait for the secondary, retries included
  // (the workers are parked meanwhile).
  virtual uint32_t mirror_rpc_timeout_ms() = 0;
  // Queues one sleep of delayMs to every metadata worker (the throttle); waits for none.
  virtual void DelayAllWorkers(unsigned delayMs) = 0;
  // CoreSync's resync-running flag, written by the job.
  virtual void set_mirror_resync_running(bool on) = 0;
  // How many needs-resync marks the process made so far (MirrorCommTk::MarksMade); a job reads
  // it when it begins.
  virtual uint64_t mirror_marks_made() = 0;
  // Records the mirror pair's needs-resync state at the end of a job that began when the marks
  // stood at marks_at_start (MirrorCommTk::EndResyncJob): a clean end with marks since keeps the
  // pair marked. True when the pair still needs a resync.
  virtual bool SetMirrorNeedsResyncAtEnd(bool needs, uint64_t marks_at_start) = 0;
  // After a clean end was reported: reports the pair behind again when a mark came in since
  // marks_at_start (MirrorCommTk::ReportMarksAfterEnd). True when it did.
  virtual bool ReportMirrorMarksAfterEnd(uint64_t marks_at_start) = 0;
  // Removes ".rebuild.mark" from the metadata directory.
  virtual void RemoveRebuildMarkFile() = 0;
  // The master management node; null while none is known.
  virtual std::shared_ptr<Node> resync_master_mgr() = 0;
  // The application's holder of the resync job; null where there is none.
  virtual MirrorResyncer* mirror_resyncer() = 0;
  // The records of moves out of the local group's mirrored directories that its secondary must
  // hold, open and done, as they are now (the caller holds resync::MoveRecordGate). False when a
  // records folder could not be read: then nothing may be dropped on the secondary.
  virtual bool ListMoveRecordCopies(std::vector<MoveRecordCopy>* out) = 0;

  // ---- The secondary's side.
  // The application's start record; null where there is none (starts and streams are refused).
  virtual SecondaryResyncState* secondary_resync_state() = 0;
  // Makes every worker that will run it (not the mirror-communication pools) pass one barrier
  // together with the calling worker, so that nothing begun before the call still runs after it.
  // False when the workers could not be paused (the server is stopping): requests may still run.
  virtual bool PassWorkersBarrier() = 0;
  // Config::IncreaseSysEpoch of the running configuration.
  virtual void IncreaseSysEpoch() = 0;
  // The stale-directory cleaners that take the trees a raw-tree stream replaces; null before
  // they are built.
  virtual StaleCleaners* stale_cleaners() = 0;
};
