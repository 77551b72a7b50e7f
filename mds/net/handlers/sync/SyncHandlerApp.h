// What the handlers of pushed map updates and of the mapping query need of the application: the
// server node registries, the storage-target mapping and the management-sync object whose
// refresh requests some handlers raise. The metadata server's App implements it; every answer
// has the default of a server without that module (null), and handlers then change nothing.
#pragma once

#include <cstdint>
#include <string>

class CoreSync;
class ECMapper;
class ICommonConfig;
class MirrorMapper;
class NodeCapacityPools;
class NodeStoreServers;
class OsdMapper;
class PoolStore;
class StandbyMapper;

class SyncHandlerApp {
 public:
  virtual ~SyncHandlerApp() = default;

  // The SyncHandlerApp of the calling thread's application, or null.
  static SyncHandlerApp* OfCurrentThread();

  virtual NodeStoreServers* mds_nodes() { return nullptr; }
  virtual NodeStoreServers* oss_nodes() { return nullptr; }
  // The storage-target mapping, with the pool store, state store and exceeded-quota stores it
  // keeps in step.
  virtual OsdMapper* osd_map() { return nullptr; }
  // Null before the module is built (start-up) and in a server without it.
  virtual CoreSync* core_sync() { return nullptr; }

  // The group maps that pushed groups go to, and the pools and capacity layers that the
  // capacity query answers from.
  virtual MirrorMapper* osd_mirror_groups() { return nullptr; }
  virtual MirrorMapper* mds_mirror_groups() { return nullptr; }
  virtual StandbyMapper* standby_groups() { return nullptr; }
  virtual ECMapper* ec_groups() { return nullptr; }
  virtual PoolStore* pools() { return nullptr; }
  virtual NodeCapacityPools* mds_layers() { return nullptr; }
  virtual NodeCapacityPools* mds_group_layers() { return nullptr; }

  // What a consistency state set for this server touches: its id, its metadata directory, the
  // op-log cache's flush switch (true when it changed) and the rebuild mark.
  virtual uint32_t local_node_id() { return 0; }
  virtual std::string mds_data_dir() { return ""; }
  virtual bool CacheSetFlushStateSwitch(bool on, const std::string& who) {
    (void)on;
    (void)who;
    return false;
  }
  virtual void RemoveRebuildMarkFile() {}
};
