// What the chunk operations ask of the application: the cluster maps that route a request to a
// storage target, the comm-slave queue and whether its workers run, the metadata store, the
// local ids, the buckets of a tiering rule and the wait for a storage server's reply. The server
// application implements it; the helpers find it through the calling thread (OfCurrentThread).
// Every hook is pure: the App answers each one itself, so a hook it lacks does not build (tests
// take their answers from a test-only base).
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
  virtual OsdMapper* osd_map() = 0;
  virtual NodeStoreServers* oss_nodes() = 0;
  virtual OsdStateStore* osd_state_store() = 0;
  // The group maps of the storage targets: mirror, standby and erasure-coding groups.
  virtual MirrorMapper* osd_mirror_groups() = 0;
  virtual StandbyMapper* standby_groups() = 0;
  virtual ECMapper* ec_groups() = 0;
  // The comm-slave queue ("commw" workers), and whether at least one of its workers runs now.
  virtual MultiWorkQueue* comm_queue() = 0;
  virtual bool comm_workers_running() = 0;

  virtual MetaStore* store_meta_store() = 0;
  virtual uint32_t local_node_id() = 0;
  // The local node's group in the metadata servers' mirror map; 0 when in none.
  virtual uint16_t own_mirror_group_id() = 0;
  // Fills out from the tiering rule's buckets; false (out untouched) for an unknown rule.
  virtual bool GetTieringBuckets(uint32_t tieringId, S3BucketInfo& out) = 0;
  // The client sessions (unmirrored and mirrored), the client registry, and who tells clients
  // that their waiting locks were granted.
  virtual SessionStore* session_store() = 0;
  virtual SessionStore* mirrored_session_store() = 0;
  virtual NodeStoreClients* client_nodes() = 0;
  virtual LockingNotifier* locking_notifier() = 0;
  // How long a chunk request waits for its reply: at least RpcTimeoutCfg::kMinTimeoutMs.
  virtual RpcTimeoutCfg chunk_rpc_timeout() = 0;
};

}  // namespace chunks
