// What the handlers of pushed map updates and of the mapping query need of the application: the
// server node registries, the storage-target mapping and the management-sync object whose
// refresh requests some handlers raise. The metadata server's App implements it; every hook is
// pure, so a hook it lacks does not build; where a module is absent its object is null, and
// handlers then change nothing.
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

  virtual NodeStoreServers* mds_nodes() = 0;
  virtual NodeStoreServers* oss_nodes() = 0;
  // The storage-target mapping, with the pool store, state store and exceeded-quota stores it
  // keeps in step.
  virtual OsdMapper* osd_map() = 0;
  // Null before the module is built (start-up) and in a server without it.
  virtual CoreSync* core_sync() = 0;

  // The group maps that pushed groups go to, and the pools and capacity layers that the
  // capacity query answers from.
  virtual MirrorMapper* osd_mirror_groups() = 0;
  virtual MirrorMapper* mds_mirror_groups() = 0;
  virtual StandbyMapper* standby_groups() = 0;
  virtual ECMapper* ec_groups() = 0;
  virtual PoolStore* pools() = 0;
  virtual NodeCapacityPools* mds_layers() = 0;
  virtual NodeCapacityPools* mds_group_layers() = 0;

  // What a consistency state set for this server touches: its id, its metadata directory, the
  // op-log cache's flush switch (true when it changed) and the rebuild mark.
  virtual uint32_t local_node_id() = 0;
  virtual std::string mds_data_dir() = 0;
  virtual bool CacheSetFlushStateSwitch(bool on, const std::string& who) = 0;
  virtual void RemoveRebuildMarkFile() = 0;
};
