// What the mirror needs-resync state needs of the server around it: the local node, the metadata
// directory, the metadata-server mirror groups and states, the master management node, the
// management sync's own consistency state and the resyncer. The application implements it;
// every default answers as a server in which that module is not built yet. Calls may come from
// any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/toolkit/OrvuErr.h"

class Node;

class MirrorCommEnv {
 public:
  virtual ~MirrorCommEnv() = default;

  // The MirrorCommEnv of the calling thread's application, or null.
  static MirrorCommEnv* OfCurrentThread();

  virtual uint32_t local_node_id() { return 0; }
  virtual std::string mds_data_dir() { return ""; }
  // The metadata-server mirror group that holds the local node: its master and its secondary;
  // false when the local node is in no group.
  virtual bool LocalMirrorGroup(uint32_t* master, uint32_t* secondary) {
    (void)master;
    (void)secondary;
    return false;
  }
  // The metadata-server state store: reachability (0 up) and consistency (0 clean, 1 dirty,
  // 3 dirty after a full verdict) of a node; false when the store does not hold it.
  virtual bool PeerState(uint32_t id, int* reach, int* consistency) {
    (void)id;
    (void)reach;
    (void)consistency;
    return false;
  }
  // Null while no master management node is known.
  virtual std::shared_ptr<Node> RefMasterMgr() { return nullptr; }
  // The management sync's consistency state of the local node (0 clean).
  virtual uint32_t local_consistency_state() { return 0; }
  // The mgr refused to record the peer as needing a resync: the local node marks itself (its
  // consistency state 1) and raises the management sync's two refresh requests.
  virtual void MarkLocalNeedsResync() {}
  // The resyncer: its pending full-resync request (read under its lock) and a job start (OK,
  // InUse while one runs, any other error).
  virtual bool full_resync_requested() { return false; }
  virtual OrvuErr StartResync(bool full) {
    (void)full;
    return OrvuErr::NotSupported;
  }
  // Whether the calling thread has been asked to terminate.
  virtual bool TerminateRequested() { return false; }
  // The pause between two blocking report attempts.
  virtual void SleepBeforeRetry(int ms);
};
