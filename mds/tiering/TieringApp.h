// What the tiering engine, its scan and put works and the tiering request handlers need of the
// application. The application implements it; handlers find it through the calling thread's
// application. Every call may come from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "mds/tiering/FlushExport.h"

class MetaKV;
class MirrorMapper;
class MultiWorkQueue;
class NodeStoreServers;
class OsdStateStore;
class S3Store;
struct S3BucketCfg;
struct TieringRecord;

namespace tiering {

class TieringEngine;

class TieringApp {
 public:
  virtual ~TieringApp() = default;
  // The TieringApp of the calling thread's application, or null.
  static TieringApp* OfCurrentThread();

  // Master of its metadata mirror group, or the root is not mirrored.
  virtual bool IsMasterServer() = 0;
  // The local metadata server is up and clean in the metadata-server state store.
  virtual bool IsLocalUpAndClean() = 0;
  // A mirror resync of this server is in progress.
  virtual bool mirror_resync_running() = 0;
  // The application was told to stop.
  virtual bool AppTerminating() = 0;
  // Null while they do not exist.
  virtual S3Store* tiering_s3_store() = 0;
  virtual TieringEngine* tiering_engine() = 0;
  virtual MultiWorkQueue* tiering_flush_queue() = 0;
  virtual MetaKV* meta_kv() = 0;
  // Settings.
  virtual uint32_t master_switch_delay_ms() = 0;
  virtual uint32_t nr_threads_s3_put() = 0;
  virtual uint32_t nr_threads_s3_scan() = 0;

  // The metadata servers' registry, state store and mirror map, which route the update of a
  // tiered file to the mirror secondary; null while they do not exist.
  virtual NodeStoreServers* tiering_mds_nodes() = 0;
  virtual OsdStateStore* tiering_mds_states() = 0;
  virtual MirrorMapper* tiering_mds_mirror_map() = 0;
  // The operations context of one flush for whole-file exports to the bucket cfg: its chunk works
  // run on put_queue and stop when record is aborted (record may be null). Null where the server
  // cannot export files.
  virtual std::unique_ptr<FlushExport> NewFlushExport(const S3BucketCfg& cfg, std::shared_ptr<MultiWorkQueue> put_queue,
                                                      std::shared_ptr<TieringRecord> record) = 0;
  // The secondary missed an update: the op-log cache is switched to flushing (flushed at once
  // when that changed it) and the mirror pair is marked as needing a resync, not a full one.
  // The result of the mark.
  virtual bool MarkSecondaryStale(const std::string& who) = 0;
};

}  // namespace tiering
