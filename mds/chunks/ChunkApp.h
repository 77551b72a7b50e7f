// What the chunk operations ask of the application: the cluster maps that route a request to a
// storage target, the comm-slave queue and whether its workers run, the metadata store, the
// local ids, the buckets of a tiering rule and the wait for a storage server's reply. The server
// application implements it; the helpers find it through the calling thread (OfCurrentThread).
// Every answer defaults to a server without that module, so tests implement what they need.
#pragma once

#include <cstdint>

#include "common/nodes/MsgLib.h"

class ECMapper;
class MetaStore;
class MirrorMapper;
class MultiWorkQueue;
class NodeStoreClients;
class NodeStoreServers;
class OsdMapper;
class OsdStateStore;
class SessionStore;
class StandbyMapper;
struct S3BucketInfo;

class LockingNotifier;

namespace chunks {

class ChunkApp {
 public:
  virtual ~ChunkApp() = default;

  // The ChunkApp of the calling thread's application, or null.
  static ChunkApp* OfCurrentThread();

  // The storage-target map, the storage-server registry and the target states.
  virtual OsdMapper* osd_map() { return nullptr; }
  virtual NodeStoreServers* oss_nodes() { return nullptr; }
  virtual OsdStateStore* osd_state_store() { return nullptr; }
  // The group maps of the storage targets: mirror, standby and erasure-coding groups.
  virtual MirrorMapper* osd_mirror_groups() { return nullptr; }
  virtual StandbyMapper* standby_groups() { return nullptr; }
  virtual ECMapper* ec_groups() { return nullptr; }
  // The comm-slave queue ("commw" workers), and whether at least one of its workers runs now.
  virtual MultiWorkQueue* comm_queue() { return nullptr; }
  virtual bool comm_workers_running() { return false; }

  virtual MetaStore* store_meta_store() { return nullptr; }
  virtual uint32_t local_node_id() { return 0; }
  // The local node's group in the metadata servers' mirror map; 0 when in none.
  virtual uint16_t own_mirror_group_id() { return 0; }
  // Fills out from the tiering rule's buckets; false (out untouched) for an unknown rule.
  virtual bool GetTieringBuckets(uint32_t tieringId, S3BucketInfo& out) {
    (void)tieringId;
    (void)out;
    return false;
  }
  // The client sessions (unmirrored and mirrored), the client registry, and who tells clients
  // that their waiting locks were granted.
  virtual SessionStore* session_store() { return nullptr; }
  virtual SessionStore* mirrored_session_store() { return nullptr; }
  virtual NodeStoreClients* client_nodes() { return nullptr; }
  virtual LockingNotifier* locking_notifier() { return nullptr; }
  // How long a chunk request waits for its reply: at least RpcTimeoutCfg::kMinTimeoutMs.
  virtual RpcTimeoutCfg chunk_rpc_timeout() { return RpcTimeoutCfg::Min(0); }
};

}  // namespace chunks
