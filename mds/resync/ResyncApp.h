// What the master's resync streamers ask of the application: the settings they read, the
// metadata database they stream from and the registry through which the secondary is reached.
// The server application implements it beside AbstractApp; a streamer finds it through the
// calling thread (OfCurrentThread). Every answer has the default of a server without those
// modules, so tests implement only what they need.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

class EntryLockStore;
class MetaKV;
class MirrorResyncer;
class Node;
class LocalKV;
class NodeStoreServers;
class OsdStateStore;
class SessionStore;
class StaleCleaners;

// The secondary's record of resync starts: whether a start (2087) is being handled, and the
// master whose start was accepted last (0: none yet), the only node whose streams are applied.
struct SecondaryResyncState {
  std::atomic<uint32_t> start_in_progress{0};
  std::atomic<uint32_t> accepted_master{0};
};

class ResyncApp {
 public:
  virtual ~ResyncApp() = default;

  // The ResyncApp of the calling thread's application, or null.
  static ResyncApp* OfCurrentThread();

  // The "enable_client_xattr" setting (static): user xattrs follow every inode packet.
  virtual bool enable_client_xattr() { return true; }
  // The "sync_batch_size" setting (dynamic), read at each batch.
  virtual long sync_batch_size() { return 200000; }
  // The metadata database the column-family streams read; null before it is opened.
  virtual LocalKV* resync_kv() { return nullptr; }
  // The metadata servers' registry and state store; null while they are not built.
  virtual NodeStoreServers* mds_nodes() { return nullptr; }
  virtual OsdStateStore* mds_states() { return nullptr; }
  // The mirrored session store that the session-store resync copies; null when there is none.
  virtual SessionStore* resync_session_store() { return nullptr; }
  // The operation-log replay settings: "resync_oplog_worker_queue_size" (static), bound of each
  // log syncer's queue; "debug_resync_oplog_rpc_sleep_ms" (dynamic), a pause before each entry
  // while the workers run; "nr_threads_logsync" (dynamic), the number of log syncers (0 means 1).
  virtual int resync_oplog_worker_queue_size() { return 10000; }
  virtual unsigned debug_resync_oplog_rpc_sleep_ms() { return 0; }
  virtual unsigned nr_threads_logsync() { return 0; }
  // "nr_threads_treesync" (dynamic): the number of tree syncers of a full resync (0 means 1).
  virtual unsigned nr_threads_treesync() { return 0; }
  // The entry lock store the metadata handlers lock with; the tree syncers take the same locks
  // so that no request changes what they stream. Null where no sessions module exists.
  virtual EntryLockStore* resync_entry_locks() { return nullptr; }
  // CoreSync's resync-running flag (the backlog of the statistics is chosen by it).
  virtual bool mirror_resync_running() { return false; }

  // ---- The master's resync job.
  // The metadata database with its operation log, sequence state and cache; null before it is
  // opened.
  virtual MetaKV* resync_meta_kv() { return nullptr; }
  // The secondary of the local node in the metadata-server mirror map; 0 without one.
  virtual uint32_t mirror_buddy_id() { return 0; }
  // Re-probes the buddy's pools when a NIC detector exists and answers whether it can be
  // reached; true without a detector.
  virtual bool CheckPeerReachable(uint32_t nodeId) {
    (void)nodeId;
    return true;
  }
  // "nr_workers" as resolved at load; the first log pass stops 16 times this short of the head.
  virtual unsigned nr_workers() { return 1; }
  // The throttle of the log dispatch: "enable_throttle_logsync", "resync_oplog_check_interval_nr",
  // "resync_oplog_distance_diff", "resync_oplog_delay_io_ms".
  virtual bool enable_throttle_logsync() { return true; }
  virtual uint64_t resync_oplog_check_interval_nr() { return 50000; }
  virtual uint64_t resync_oplog_distance_diff() { return 10000; }
  virtual unsigned resync_oplog_delay_io_ms() { return 100; }
  // Queues one sleep of delayMs to every metadata worker (the throttle); waits for none.
  virtual void DelayAllWorkers(unsigned delayMs) { (void)delayMs; }
  // CoreSync's resync-running flag, written by the job.
  virtual void set_mirror_resync_running(bool on) { (void)on; }
  // Records the mirror pair's needs-resync state at the end of a job (MirrorCommTk).
  virtual void SetMirrorNeedsResyncAtEnd(bool needs) { (void)needs; }
  // Removes ".rebuild.mark" from the metadata directory.
  virtual void RemoveRebuildMarkFile() {}
  // The master management node; null while none is known.
  virtual std::shared_ptr<Node> resync_master_mgr() { return nullptr; }
  // The application's holder of the resync job; null where there is none.
  virtual MirrorResyncer* mirror_resyncer() { return nullptr; }

  // ---- The secondary's side.
  // The application's start record; null where there is none (starts and streams are refused).
  virtual SecondaryResyncState* secondary_resync_state() { return nullptr; }
  // Makes every worker that will run it (not the mirror-communication pools) pass one barrier
  // together with the calling worker, so that nothing begun before the call still runs after it.
  virtual void PassWorkersBarrier() {}
  // Config::IncreaseSysEpoch of the running configuration.
  virtual void IncreaseSysEpoch() {}
  // The stale-directory cleaners that take the trees a raw-tree stream replaces; null before
  // they are built.
  virtual StaleCleaners* stale_cleaners() { return nullptr; }
};
