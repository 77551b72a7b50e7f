// The needs-resync verdict of the local mirror pair: whether the secondary fell behind and needs
// a (full) resync, and whether the master management node has acknowledged that. It survives
// restarts in ".resyncstat" in the metadata directory (presence byte, state byte), is reported to
// the master mgr as the secondary's consistency state and is checked periodically so that a
// resync starts when the mgr shows the peer as needing one.
//
// State bits: 1 not yet acknowledged, 2 resync needed, 4 full resync needed (full states carry 4
// without 2). file_lock_ guards the state and its file and is held only while they are read or
// written: a verdict is set under it and reported to the mgr after it, so mirrored requests
// asking ReportIsUnacked never wait for the mgr (they are refused while the report is
// unacknowledged). report_mutex_ keeps one report at a time; it is taken before file_lock_.
// Verdicts asking for a resync are counted (in memory: a job does not outlive its process), so
// that a job's end clears only a verdict that no mark renewed while it ran.
// The environment is the calling thread's application (MirrorCommEnv).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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
  // file cannot be read. The caller holds neither lock.
  static bool SetMirrorNeedsResyncComm(bool nonblock);
  // One attempt of the report in force, after a report under way ended (at most wait_ms): true
  // when the mgr has acknowledged it; false when it refused, was not reached, or the wait ran out.
  static bool ReportOnceWithin(uint32_t wait_ms);
  static void CheckMirrorNeedsResync();
  static void ClearMirrorNeedsResyncState();
  static void TryToClearMirrorNeedsResyncState();
  static bool ReportIsUnacked();
  // Whether the recorded verdict asks for a (full) resync, acknowledged or not.
  static bool NeedsResync();
  // How many verdicts asking for a resync this process made (each call counts, also one the
  // recorded state already covered). A resync job reads it when it begins.
  static uint64_t MarksMade();
  // The end of a resync job that began when MarksMade() answered marks_at_start. A failed job
  // (needs) leaves a full verdict; a clean one clears the verdict only when no mark came in
  // since the job began: such a change may have missed both the forward and the job, so the
  // verdict stays as recorded. True when the pair still needs a resync.
  static bool EndResyncJob(bool needs, uint64_t marks_at_start);
  // After the job reported a clean end to the mgr: a mark made after EndResyncJob may have
  // reached the mgr before that report, which then hid it. When marks came in since
  // marks_at_start, the recorded verdict (a resync at least) is reported again, after the job's
  // report. True when the pair was marked so.
  static bool ReportMarksAfterEnd(uint64_t marks_at_start);
  // A secondary that was promoted: the old master may hold changes it never forwarded, which no
  // replay of this node's log would take back, so it is marked for a full resync.
  static bool MarkTakenOver();
  // The settles a promoted secondary owes before it answers as master: the moves and mkdirs the
  // last master left half-forwarded show both names (or a name without inode) until they ran.
  // Owed from the moment the node is seen as secondary; paid by the switch's settle pass.
  static void OweSwitchSettles();
  static void SwitchSettlesPaid();
  static bool SwitchSettlesOwed();
  // The cached state, under the read lock.
  static unsigned char CurrentState();

  // Drops the open file (tests and shutdown).
  static void Reset();

  // The start-up grace of a master whose secondary may still be starting: from BeginStartGrace
  // (the server's start) until the secondary answered once, kStartGraceMs passed, or a request
  // waited kStartWaitMs for it in vain. A pair that stopped in step is not apart while nothing
  // reached one side only, so neither a failed ping nor a request waiting for the secondary
  // marks it meanwhile.
  static constexpr int kStartGraceMs = 120000;
  static constexpr int kStartWaitMs = 15000;
  static constexpr int kStartPollMs = 250;
  static void BeginStartGrace();
  // The secondary answered (a ping or a forwarded request): the grace ends for good.
  static void NotePeerAnswered();
  static bool InStartGrace();
  // A mirrored request on the master, before it changes anything: while the grace holds, waits
  // until ping (one caller at a time) reports an answer of the secondary, at most kStartWaitMs
  // and budget_ms; a secondary that stays silent so long ends the grace, so later requests mark
  // it as usual instead of waiting again.
  static void AwaitStartingPeer(const std::function<bool()>& ping, uint32_t budget_ms);

 private:
  // Caller holds the write lock; a failed write keeps the cached state and answers false.
  static bool WriteState(unsigned char state);
  // Reports s to the master mgr (retrying every 2 s unless nonblock); on acceptance writes s
  // without its unacknowledged bit, unless a newer verdict replaced s meanwhile, which is then
  // reported in its place. nonblock gives up at once while another report is under way. The
  // caller holds neither lock.
  static bool ReportState(unsigned char s, bool nonblock, uint32_t wait_ms = 0);

  static std::unique_ptr<PreallocatedFile<unsigned char, 1>> mirror_state_file_;
  static std::atomic<uint64_t> marks_;
  static std::shared_mutex file_lock_;
  static std::timed_mutex report_mutex_;
};
