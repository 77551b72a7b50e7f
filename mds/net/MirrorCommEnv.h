// What the mirror needs-resync state and the mirrored-request framework need of the server around
// it: the local node, the metadata directory, the metadata-server registry, mirror groups and
// states, the master management node, the management sync's flags and consistency state, the
// resyncer, the mirrored session store and the op-log cache. The application implements it;
// every hook but the retry sleep is pure, so a hook it lacks does not build. Calls may come from
// any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/toolkit/OrvuErr.h"

class MirrorMapper;
class Node;
class NodeStoreServers;
class OsdStateStore;
class SessionStore;

class MirrorCommEnv {
 public:
  virtual ~MirrorCommEnv() = default;

  // The MirrorCommEnv of the calling thread's application, or null.
  static MirrorCommEnv* OfCurrentThread();
  // What a thread without an application answers: no node, no group, no stores, nothing to tell.
  static MirrorCommEnv& None();

  virtual uint32_t local_node_id() = 0;
  virtual std::string mds_data_dir() = 0;
  // The metadata-server mirror group that holds the local node: its master and its secondary;
  // false when the local node is in no group.
  virtual bool LocalMirrorGroup(uint32_t* master, uint32_t* secondary) = 0;
  // The metadata-server state store: reachability (0 up) and consistency (0 clean, 1 dirty,
  // 3 dirty after a full verdict) of a node; false when the store does not hold it.
  virtual bool PeerState(uint32_t id, int* reach, int* consistency) = 0;
  // Null while no master management node is known.
  virtual std::shared_ptr<Node> RefMasterMgr() = 0;
  // The management sync's consistency state of the local node (0 clean).
  virtual uint32_t local_consistency_state() = 0;
  // The mgr refused to record the peer as needing a resync: the local node marks itself (its
  // consistency state 1) and raises the management sync's two refresh requests.
  virtual void MarkLocalNeedsResync() = 0;
  // The resyncer: its pending full-resync request (read under its lock) and a job start (OK,
  // InUse while one runs, any other error).
  virtual bool full_resync_requested() = 0;
  virtual OrvuErr StartResync(bool full) = 0;
  // The application's switch-in-progress flag: set while the node switches mirror roles.
  virtual bool switch_in_progress() = 0;
  // The mirrored session store: sessions, saved outcomes and entry locks of mirrored requests;
  // null before it exists.
  virtual SessionStore* mirror_session_store() = 0;
  // The metadata-server registry, state store and mirror map; null before they exist.
  virtual NodeStoreServers* mds_nodes() = 0;
  virtual OsdStateStore* mds_states() = 0;
  virtual MirrorMapper* mds_mirror_map() = 0;
  // The management sync's mirror-resync flag: set from the secondary's acceptance of a resync
  // start to the end of the job; the changes of that time reach the secondary by the resync.
  virtual bool mirror_resync_running() = 0;
  // The state of the resyncer's current job (1 running, 2 done, other values and -1 for no job),
  // read under the resyncer's mutex.
  virtual int resync_job_state() = 0;
  // The op-log cache of the metadata database: switches it to (or out of) its flush state;
  // true when the state changed.
  virtual bool CacheSetFlushStateSwitch(bool on, const std::string& who) = 0;
  virtual void CacheTriggerFlush() = 0;
  // A request met a local disk failure: the management sync's local consistency state becomes
  // `consistency` (atomic exchange), the application's disk-state flag is cleared when
  // clear_disk_state is set, the sync's two refresh-now flags and then its fail-stop flag are
  // set. False, with nothing changed, while there is no management sync.
  virtual bool ReportLocalDiskFailure(uint32_t consistency, bool clear_disk_state) = 0;
  // Whether the mgr still lists the local node as its group's master, asked only when the local
  // view of the groups is older than two state periods (a server that was stopped goes on with
  // the view it had); true while the view is recent, when the mgr lists it so or cannot be asked.
  virtual bool ConfirmStillMaster() { return true; }
  // Whether the calling thread has been asked to terminate.
  virtual bool TerminateRequested() = 0;
  // The pause between two blocking report attempts.
  virtual void SleepBeforeRetry(int ms);
};
