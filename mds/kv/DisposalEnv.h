// What the disposal scan and the pending sweep need of the server beyond kv::MirrorEnv: the
// collector settings, the lengths of the collectors' work queues, the metadata store, and a
// clock and sleep a test can replace. The application implements it; its settings, queues and
// store are pure hooks, so a hook the App lacks does not build (a database nobody gave an
// environment, and the tests, use a fixed one). Calls come from the
// collector manager threads and from request workers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

class EntryInfo;

namespace kv {

// Answers of a disposal scan callback (the garbage collector's).
enum DisposalScanAnswer : int {
  kScanQueued = 1,     // queued as work
  kScanInFlight = 2,   // the entry id is already being collected
  kScanStop = 3,       // not master of a mirrored root, or the collector stops
  kScanQueueFull = 4,  // the work queue holds its limit
  kScanPaused = 5,     // collection paused
};

// A reference to a file inode; destroying it releases the reference.
class DisposalFileRef {
 public:
  virtual ~DisposalFileRef() = default;
  // Holders of the inode's shared reference, this one included.
  virtual long use_count() const = 0;
};

// The part of the metadata store the sweep uses.
class DisposalMetaStore {
 public:
  virtual ~DisposalMetaStore() = default;
  // MetaStore::RefFile with the same flags; null when no inode could be referenced.
  virtual std::unique_ptr<DisposalFileRef> RefFile(EntryInfo* entry, bool count_use, bool disposal,
                                                   bool warn_missing_dir, bool dentry_only, bool rof) = 0;
};

class DisposalEnv {
 public:
  virtual ~DisposalEnv() = default;

  // Settings, read each time they are used.
  virtual unsigned scan_batch_size() = 0;
  virtual bool gc_work_pause() = 0;
  virtual uint64_t gc_pefer_projquota_id() = 0;

  // Works waiting in the queue of the "gcs3w" workers (s3) or of the "gcw" workers.
  virtual size_t GcQueueLength(bool s3) = 0;
  // Null while the store does not exist.
  virtual DisposalMetaStore* meta_store() = 0;

  // Steady clock.
  virtual uint64_t NowMs();
  // A module thread wakes early when it is asked to stop.
  virtual void Sleep(std::chrono::milliseconds ms);
};

// The environment of a database nobody gave one: the settings' defaults, no queues, no store.
DisposalEnv* DefaultDisposalEnv();

}  // namespace kv
