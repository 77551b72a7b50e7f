// What the debug command interpreter reads of the application: the two session stores, the
// metadata store and database, the normal work queues, the capacity pools, the node stores, the
// exceeded-quota stores with the enforcement switch, the version, and whether dropping saved
// outcomes is allowed. The application implements it; every hook is pure, so a
// hook it lacks does not build (tests take their answers from a test-only base).
#pragma once

#include <string>
#include <vector>

class ExceededQuotaPerOsd;
class MetaKV;
class MetaStore;
class MultiWorkQueue;
class NodeCapacityPools;
class NodeStoreServers;
class PoolStore;
class SessionStore;

class DebugApp {
 public:
  virtual ~DebugApp() = default;
  // The DebugApp of the calling thread's application, or null.
  static DebugApp* OfCurrentThread();

  // Non-mirrored client sessions, and mirrored client plus metadata-peer sessions.
  virtual SessionStore* session_store() = 0;
  virtual SessionStore* mirrored_session_store() = 0;
  virtual MetaStore* store_meta_store() = 0;
  virtual MetaKV* meta_kv() = 0;
  // Ascending by queue id.
  virtual std::vector<MultiWorkQueue*> normal_work_queues() = 0;
  // The metadata servers' capacity pools.
  virtual NodeCapacityPools* mds_layers() = 0;
  virtual PoolStore* pools() = 0;
  virtual NodeStoreServers* mgr_nodes() = 0;
  virtual NodeStoreServers* mds_nodes() = 0;
  virtual NodeStoreServers* oss_nodes() = 0;
  virtual ExceededQuotaPerOsd* exceeded_quota_per_osd() = 0;
  virtual bool quota_enforcement() = 0;
  virtual std::string version_str() = 0;
  // The static setting enable_debug_delete_sessions.
  virtual bool enable_debug_delete_sessions() = 0;
};
