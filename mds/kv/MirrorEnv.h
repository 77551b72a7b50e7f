// What the metadata database needs from the server around it: the resync holder, the
// metadata-server mirror map and state store, the needs-resync marker, the management sync's
// database-error fields, the application's worker and disk state, and the request client that
// pings the mirror peer. The application implements every hook (a hook it lacks does not build);
// a server in which a module is not built yet answers for it explicitly. Calls may come from any
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace kv {

// States of the current resync job (kNone: the holder has no job).
enum class ResyncJobState : int {
  kNone = -1,
  kNew = 0,
  kRunning = 1,
  kDone = 2,
  kInterrupted = 3,
  kRefused = 4,
  kDoneWithErrors = 5,
};

class MirrorEnv {
 public:
  virtual ~MirrorEnv() = default;

  // Resync holder: its current job, read under the holder's mutex.
  virtual ResyncJobState resync_job_state() = 0;
  virtual void AbortResyncJob() = 0;
  // Resync holder: the full-resync-pending flag, under the holder's second mutex.
  virtual bool full_resync_pending() = 0;
  virtual void set_full_resync_pending() = 0;

  // Metadata-server mirror map: the peer of the local node and whether the local node is the
  // master of the pair. False while there is no map or the local node has no pair.
  virtual bool MirrorPeer(uint32_t* peerId, bool* localIsMaster) = 0;
  // Whether the mirror map has been built at all.
  virtual bool HasMirrorMapper() = 0;
  // Metadata-server state store: reach (0 up, 1 pend, 2 down, 3 maint) and consistency
  // (0 clean, 1 dirty, 2 warning) of a node; false when the store does not hold it.
  virtual bool PeerState(uint32_t peerId, int* reach, int* consistency) = 0;

  // Marks the local mirror pair as needing a (full) resync; true when the state was recorded.
  virtual bool SetMirrorNeedsResync(bool full, const std::string& reason) = 0;
  // Sets the management sync's local consistency to dirty and raises its two forced-update
  // flags; false when that module does not exist.
  virtual bool MarkDbError() = 0;

  virtual bool AllWorkersTerminated() = 0;
  // False once a request met a disk error on the metadata disk.
  virtual bool disk_state() = 0;

  // Whether this server acts as master of its data (mirror master, or not mirrored at all);
  // background scans and sweeps run only there.
  virtual bool IsMasterServer() = 0;
  // Whether the local node is reachable ("up") and its metadata consistent ("clean") in the
  // metadata-server state store.
  virtual bool IsLocalUpAndClean() = 0;
};

inline constexpr uint16_t kMirrorPingMsgType = 1105;
inline constexpr uint16_t kMirrorPingRespMsgType = 1106;

struct MirrorPingResult {
  enum Status { kUnknownPeer, kSendFailed, kReplied };
  Status status = kSendFailed;
  uint16_t resp_type = 0;
  uint32_t value = 0;
};

// Sends the mirror ping (type 1105, no payload, feature mask 1) to a metadata server and waits
// for its reply of the expected type; the reply carries one u32.
class MirrorPinger {
 public:
  virtual ~MirrorPinger() = default;
  virtual MirrorPingResult SendMirrorPing(uint32_t peerId, uint16_t expectedRespType, int timeoutMs,
                                          bool minTimeout) = 0;
};

struct CacheOptions {
  // Longest wait of the cache thread between two passes.
  std::chrono::milliseconds pass_interval{5000};
  // How long a resync waits for the flushed notification.
  std::chrono::milliseconds flushed_wait{15000};
};

struct MetaKVOptions {
  // The metadata directory, whose file system's inodes bound the op log.
  std::string mds_data_dir;
  CacheOptions cache;
};

}  // namespace kv
