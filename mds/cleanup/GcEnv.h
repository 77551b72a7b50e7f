// What the garbage collector needs of the server around it: the database, its queues, its
// settings, the S3 store and client objects, the request to the mirror secondary and clocks a
// test can replace. The application implements it; the managers keep the pointer they were
// given, which must outlive them. Calls come from the manager threads, the timer threads and the
// "gcw" and "gcs3w" workers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "mds/cleanup/DisposalPeerMsg.h"

class MetaKV;
class MultiWorkQueue;
class S3Store;
struct S3BucketCfg;
namespace tiering {
class S3IO;
}

namespace cleanup {

class GCMgr;

class GcEnv {
 public:
  virtual ~GcEnv() = default;

  // Null while the database does not exist.
  virtual MetaKV* gc_meta_kv() = 0;
  // Master of its metadata mirror group, or the root is not mirrored.
  virtual bool gc_is_master() = 0;
  // Whether the data of a mirrored file (entry id eid) may go now: asked once a change of the
  // file still under way here has ended (its forward, and the report on the buddy a failed one
  // makes), then as gc_is_master and, as far as this node knows, in step with its group (its
  // state clean, no report waiting for the mgr). A master whose forward met a new master still
  // takes itself for the master, and its successor keeps the file whose name it removed.
  virtual bool gc_mirrored_data_may_go(const std::string& eid) = 0;
  // The application's termination flag.
  virtual bool gc_shutting_down() = 0;
  // A resync of the mirror secondary runs.
  virtual bool gc_resync_running() = 0;

  // The queue of the "gcs3w" workers (s3) or of the "gcw" workers, and the works waiting in it.
  virtual MultiWorkQueue* gc_work_queue(bool s3) = 0;
  virtual size_t gc_queue_length(bool s3) = 0;
  // The queue of the "unlinkw" workers; null: parallel unlinks run in the calling thread.
  virtual MultiWorkQueue* gc_unlink_queue() = 0;

  // Settings, read each time they are used.
  virtual uint32_t master_switch_delay_ms() = 0;
  virtual int64_t gc_err_scan_interval_sec() = 0;
  virtual uint32_t nr_max_gc_per_second() = 0;
  virtual bool gc_paused() = 0;

  // Null while the tiering engine does not exist.
  virtual S3Store* gc_s3_store() = 0;
  // A client object of the configuration's library type bound to cfg; null when none can be made.
  virtual std::shared_ptr<tiering::S3IO> gc_create_s3io(const S3BucketCfg& cfg) = 0;

  // DeleteDisposalEntriesMsg to the secondary of the local mirror group.
  virtual GcPeerReply gc_tell_secondary(DeleteDisposalEntriesMsg& msg) = 0;
  // Marks the local mirror pair as needing a (not full) resync, with the reason text.
  virtual void gc_mark_needs_resync(const std::string& reason) = 0;

  // The chunk manager ("gcmgrw"), for the progress query; null before it exists.
  virtual GCMgr* gc_chunk_mgr() = 0;

  // Steady clock, system clock (since the epoch) and a sleep, in nanoseconds.
  virtual uint64_t gc_steady_ns();
  virtual int64_t gc_system_ns();
  virtual void gc_sleep_ns(uint64_t ns);
};

}  // namespace cleanup
