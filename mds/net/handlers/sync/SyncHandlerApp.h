// What the handlers of pushed map updates and of the mapping query need of the application: the
// server node registries, the storage-target mapping and the management-sync object whose
// refresh requests some handlers raise. The metadata server's App implements it; every answer
// has the default of a server without that module (null), and handlers then change nothing.
#pragma once

class CoreSync;
class NodeStoreServers;
class OsdMapper;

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
};
