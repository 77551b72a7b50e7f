// The needs-resync verdict of the local mirror pair: whether the secondary fell behind and needs
// a (full) resync, and whether the master management node has acknowledged that. It survives
// restarts in ".resyncstat" in the metadata directory (presence byte, state byte), is reported to
// the master mgr as the secondary's consistency state and is checked periodically so that a
// resync starts when the mgr shows the peer as needing one.
//
// State bits: 1 not yet acknowledged, 2 resync needed, 4 full resync needed (full states carry 4
// without 2). file_lock_ guards the state and its file; a blocking report holds the write lock
// through its 2-second retries, so mirrored requests asking ReportIsUnacked wait for the mgr.
// The environment is the calling thread's application (MirrorCommEnv).
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>

#include "mds/net/PreallocatedFile.h"

class MirrorCommEnv;

class MirrorCommTk {
 public:
  static constexpr const char* kMirrorStateFileName = ".resyncstat";
  static constexpr int kRetryIntervalMs = 2000;

  struct SetMirrorState {
    static constexpr unsigned char kNotRequired = 0;
    static constexpr unsigned char kUnacked = 1;
    static constexpr unsigned char kRequired = 2;
    static constexpr unsigned char kRequiredUnacked = 3;
    static constexpr unsigned char kRequiredFull = 4;
    static constexpr unsigned char kRequiredFullUnacked = 5;
    static std::string ToStr(unsigned char state);
  };

  // Start-up, before other threads: opens or creates the file (a system_error names the path
  // when that fails) and re-reports an unacknowledged state, blocking. True when it was one.
  static bool PrepareMirrorNeedsResyncState();
  // Records a verdict and reports it; true when it is recorded and acknowledged.
  static bool SetMirrorNeedsResync(bool needs_resync, bool full, bool nonblock, const std::string& reason);
  static bool SetMirrorNeedsResync(bool full, const std::string& reason) {
    return SetMirrorNeedsResync(true, full, true, reason);
  }
  // Reports the recorded state; true when the mgr accepted it. False without a report when the
  // file cannot be read. The caller holds the write lock (or runs single-threaded at start-up).
  static bool SetMirrorNeedsResyncComm(bool nonblock);
  static void CheckMirrorNeedsResync();
  static void ClearMirrorNeedsResyncState();
  static void TryToClearMirrorNeedsResyncState();
  static bool ReportIsUnacked();
  // The cached state, under the read lock.
  static unsigned char CurrentState();

  // Drops the open file (tests and shutdown).
  static void Reset();

 private:
  // Caller holds the write lock; a failed write keeps the cached state and answers false.
  static bool WriteState(unsigned char state);
  // Reports s to the master mgr (retrying every 2 s unless nonblock); on acceptance writes s
  // without its unacknowledged bit. Caller holds the write lock.
  static bool ReportState(unsigned char s, bool nonblock);

  static std::unique_ptr<PreallocatedFile<unsigned char, 1>> mirror_state_file_;
  static std::shared_mutex file_lock_;
};
