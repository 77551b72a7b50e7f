// What the debug command interpreter reads of the application: the two session stores, the
// metadata store and database, the normal work queues, the capacity pools, the node stores, the
// exceeded-quota stores with the enforcement switch, the version, and whether dropping saved
// outcomes is allowed. The application implements it; every answer defaults to a server without
// that object, so tests implement only what they need.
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
  virtual SessionStore* session_store() { return nullptr; }
  virtual SessionStore* mirrored_session_store() { return nullptr; }
  virtual MetaStore* store_meta_store() { return nullptr; }
  virtual MetaKV* meta_kv() { return nullptr; }
  // Ascending by queue id.
  virtual std::vector<MultiWorkQueue*> normal_work_queues() { return {}; }
  // The metadata servers' capacity pools.
  virtual NodeCapacityPools* mds_layers() { return nullptr; }
  virtual PoolStore* pools() { return nullptr; }
  virtual NodeStoreServers* mgr_nodes() { return nullptr; }
  virtual NodeStoreServers* mds_nodes() { return nullptr; }
  virtual NodeStoreServers* oss_nodes() { return nullptr; }
  virtual ExceededQuotaPerOsd* exceeded_quota_per_osd() { return nullptr; }
  virtual bool quota_enforcement() { return false; }
  virtual std::string version_str() { return ""; }
  // The static setting enable_debug_delete_sessions.
  virtual bool enable_debug_delete_sessions() { return false; }
};
