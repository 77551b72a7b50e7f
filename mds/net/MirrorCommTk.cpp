#include "mds/net/MirrorCommTk.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "common/net/message/SetOsdConsistencyStatesMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/nodes/MsgLib.h"
#include "common/nodes/Node.h"
#include "common/threading/AbstractApp.h"
#include "common/threading/AppCast.h"
#include "common/toolkit/DumpStack.h"
#include "common/toolkit/Log.h"
#include "mds/net/MirrorCommEnv.h"

std::unique_ptr<PreallocatedFile<unsigned char, 1>> MirrorCommTk::mirror_state_file_;
std::shared_mutex MirrorCommTk::file_lock_;
std::timed_mutex MirrorCommTk::report_mutex_;
std::atomic<uint64_t> MirrorCommTk::marks_{0};

MirrorCommEnv* MirrorCommEnv::OfCurrentThread() { return CurrentAppAs<MirrorCommEnv>(); }

void MirrorCommEnv::SleepBeforeRetry(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

namespace {

class NoMirrorCommEnv final : public MirrorCommEnv {
 public:
  uint32_t local_node_id() override { return 0; }
  std::string mds_data_dir() override { return {}; }
  bool LocalMirrorGroup(uint32_t*, uint32_t*) override { return false; }
  bool PeerState(uint32_t, int*, int*) override { return false; }
  std::shared_ptr<Node> RefMasterMgr() override { return nullptr; }
  uint32_t local_consistency_state() override { return 0; }
  void MarkLocalNeedsResync() override {}
  bool full_resync_requested() override { return false; }
  OrvuErr StartResync(bool) override { return OrvuErr::NotSupported; }
  bool switch_in_progress() override { return false; }
  SessionStore* mirror_session_store() override { return nullptr; }
  NodeStoreServers* mds_nodes() override { return nullptr; }
  OsdStateStore* mds_states() override { return nullptr; }
  MirrorMapper* mds_mirror_map() override { return nullptr; }
  bool mirror_resync_running() override { return false; }
  int resync_job_state() override { return -1; }
  bool CacheSetFlushStateSwitch(bool, const std::string&) override { return false; }
  void CacheTriggerFlush() override {}
  bool ReportLocalDiskFailure(uint32_t, bool) override { return false; }
  bool TerminateRequested() override { return false; }
};

}  // namespace

MirrorCommEnv& MirrorCommEnv::None() {
  static NoMirrorCommEnv none;
  return none;
}

namespace {

using State = MirrorCommTk::SetMirrorState;

constexpr unsigned char kBitUnacked = 1;
constexpr unsigned char kBitRequired = 2;
constexpr unsigned char kBitFull = 4;

bool RequiresResync(unsigned char s) { return (s & (kBitRequired | kBitFull)) != 0; }

// Whether an old state already says what a new verdict says.
bool Covers(unsigned char o, unsigned char n) {
  if (o & kBitFull) return RequiresResync(n);
  if (o & kBitRequired) return (n & kBitRequired) != 0;
  return !RequiresResync(o) && !RequiresResync(n);
}

// The consistency state reported for the peer.
uint8_t PeerConsistency(unsigned char s) {
  if (s & kBitFull) return 3;
  if (s & kBitRequired) return 1;
  return 0;
}

const char* ConsistencyName(uint32_t c) {
  switch (c) {
    case 0: return "clean";
    case 1: return "dirty";
    case 2: return "warning";
    case 3: return "dirty";
    default: return "unknown";
  }
}

using GraceClock = std::chrono::steady_clock;

// The role the last needs-resync check found the local node in: 0 not known yet.
constexpr int kSeenMaster = 1;
constexpr int kSeenSecondary = 2;
std::atomic<int> g_seen_role{0};
std::atomic<bool> g_settles_owed{false};

// Milliseconds of GraceClock at BeginStartGrace; 0: no grace (not begun, or ended).
std::atomic<int64_t> g_grace_begun_ms{0};
std::mutex g_start_ping_mutex;

int64_t GraceNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(GraceClock::now().time_since_epoch()).count();
}

MirrorCommEnv& Env() {
  MirrorCommEnv* env = MirrorCommEnv::OfCurrentThread();
  return env != nullptr ? *env : MirrorCommEnv::None();
}

}  // namespace

std::string MirrorCommTk::SetMirrorState::ToStr(unsigned char state) {
  switch (state) {
    case kNotRequired: return "NotRequired";
    case kUnacked: return "Unacked";
    case kRequired: return "Required";
    case kRequiredUnacked: return "RequiredUnacked";
    case kRequiredFull: return "RequriedFull";
    case kRequiredFullUnacked: return "RequriedFullUnacked";
    default: return "<Invalid>";
  }
}

void MirrorCommTk::Reset() {
  std::unique_lock lock(file_lock_);
  mirror_state_file_.reset();
  g_seen_role.store(0);
  g_settles_owed.store(false);
}

unsigned char MirrorCommTk::CurrentState() {
  std::shared_lock lock(file_lock_);
  return mirror_state_file_ ? mirror_state_file_->value() : State::kNotRequired;
}

bool MirrorCommTk::WriteState(unsigned char state) {
  return mirror_state_file_ && mirror_state_file_->write(state);
}

bool MirrorCommTk::PrepareMirrorNeedsResyncState() {
  const std::string path = Env().mds_data_dir() + "/" + kMirrorStateFileName;
  struct stat st {};
  const bool existed = ::stat(path.c_str(), &st) == 0;
  auto file = std::make_unique<PreallocatedFile<unsigned char, 1>>(path);
  if (!existed) file->write(State::kNotRequired);
  file->set_value(State::kNotRequired);
  mirror_state_file_ = std::move(file);

  unsigned char state = State::kNotRequired;
  bool present = false;
  bool needReport = false;
  if (mirror_state_file_->read(&present, &state) && present) {
    mirror_state_file_->set_value(state);
    needReport = (state & kBitUnacked) != 0;
    if (needReport) {
      ORVU_LOG(LogTopic::kMirroring, kLogDbg, "Report mirror needs resync as written shows unacked");
      SetMirrorNeedsResyncComm(false);
    }
  } else {
    state = State::kNotRequired;
  }
  ORVU_LOG(LogTopic::kMirroring, kLogInfo, "Written state={} need_report={}", State::ToStr(state), needReport);
  return needReport;
}

bool MirrorCommTk::SetMirrorNeedsResync(bool needs_resync, bool full, bool nonblock, const std::string& reason) {
  const unsigned char verdict =
      needs_resync ? (full ? State::kRequiredFullUnacked : State::kRequiredUnacked) : State::kUnacked;
  // Counted before the state is looked at: a job's end that reads the count under the lock
  // either sees this mark or ends before it and is overwritten by it.
  if (needs_resync) marks_.fetch_add(1);
  {
    std::shared_lock lock(file_lock_);
    const unsigned char o = mirror_state_file_ ? mirror_state_file_->value() : State::kNotRequired;
    if (Covers(o, verdict) && ((o & kBitUnacked) == 0 || nonblock)) return (o & kBitUnacked) == 0;
  }
  unsigned char o = State::kNotRequired;
  unsigned char n = verdict;
  {
    // Only the local verdict is set under the lock; the report goes out after it, so that
    // mirrored requests asking ReportIsUnacked never wait for a slow or silent mgr.
    std::unique_lock lock(file_lock_);
    o = mirror_state_file_ ? mirror_state_file_->value() : State::kNotRequired;
    if (Covers(o, n)) {
      if ((o & kBitUnacked) == 0) return true;
      if (nonblock) return false;
      // A blocking call reports the unacknowledged covering state again; writing the weaker
      // verdict would turn a pending full resync into a plain one.
      n = o;
    }
    if (!WriteState(n)) {
      ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Failed to set mirror needresync nonblock={}", nonblock);
      return false;
    }
  }
  ORVU_LOG(LogTopic::kMirroring, kLogInfo, "Will report peer needresync={} oldstate={} newstate={} reason={}",
           needs_resync, State::ToStr(o), State::ToStr(n), reason);
  if (needs_resync) {
    ORVU_LOG(LogTopic::kMirroring, kLogInfo, "Give a hint about who trigger resync");
    DumpStack();
  }
  if (!ReportState(n, nonblock)) {
    ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Failed to set mirror needresync nonblock={}", nonblock);
    return false;
  }
  return true;
}

bool MirrorCommTk::SetMirrorNeedsResyncComm(bool nonblock) {
  unsigned char s = State::kNotRequired;
  {
    std::unique_lock lock(file_lock_);
    bool present = false;
    // A state that cannot be read is not reported: reporting it as clean could hide a secondary
    // that fell behind.
    if (!mirror_state_file_ || !mirror_state_file_->read(&present, &s)) return false;
    if (present) {
      mirror_state_file_->set_value(s);
    } else {
      s = State::kNotRequired;
    }
  }
  return ReportState(s, nonblock);
}

bool MirrorCommTk::ReportOnceWithin(uint32_t wait_ms) {
  unsigned char s = State::kNotRequired;
  {
    std::shared_lock lock(file_lock_);
    if (!mirror_state_file_) return false;
    s = mirror_state_file_->value();
  }
  if ((s & kBitUnacked) == 0) return true;
  return ReportState(s, true, wait_ms);
}

bool MirrorCommTk::ReportState(unsigned char s, bool nonblock, uint32_t wait_ms) {
  MirrorCommEnv& env = Env();

  const uint32_t local = env.local_node_id();
  uint32_t master = 0;
  uint32_t peer = 0;
  if (!env.LocalMirrorGroup(&master, &peer) || master != local) {
    ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Try to set master={} needresync slave={}", master, local);
    return false;
  }
  // One report at a time, so the mgr takes them in the order of the verdicts. A single attempt
  // does not queue behind a report already under way (that one reports the newest verdict),
  // unless it is to wait for that one's end (wait_ms): then none follows a refusal, which made
  // this node dirty.
  std::unique_lock reporting(report_mutex_, std::defer_lock);
  if (nonblock && wait_ms == 0) {
    if (!reporting.try_lock()) return false;
  } else if (nonblock) {
    if (!reporting.try_lock_for(std::chrono::milliseconds(wait_ms))) return false;
    if (env.local_consistency_state() != 0) return false;
  } else {
    reporting.lock();
  }
  // The verdict may have moved while this call waited its turn; report the one in force.
  {
    std::shared_lock lock(file_lock_);
    if (mirror_state_file_ && mirror_state_file_->value() != s) {
      if ((mirror_state_file_->value() & kBitUnacked) == 0) return true;
      s = mirror_state_file_->value();
    }
  }
  uint8_t c = PeerConsistency(s);
  ORVU_LOG(LogTopic::kMirroring, kLogInfo, "Set peer state={} full_resync={}", ConsistencyName(c),
           (s & kBitFull) != 0);

  for (unsigned k = 0;; ++k) {
    std::shared_ptr<Node> mgr = env.RefMasterMgr();
    bool retry_later = true;
    if (!mgr) {
      ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Failed to ref mgr retried={}", k);
    } else {
      SetOsdConsistencyStatesMsg req(NodeType::kMds, {static_cast<uint16_t>(peer)}, {c});
      MsgLib::RpcCtx rpc = MsgLib::SendReq(*mgr, &req, SetOsdConsistencyStatesMsg::kRespMsgType, RpcTimeoutCfg::Min(0));
      auto* resp = dynamic_cast<SetOsdConsistencyStatesRespMsg*>(rpc.resp_msg);
      if (rpc.err != OrvuErr::OK || resp == nullptr) {
        ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Failed to reach mgr peer={} retried={}", peer, k);
      } else {
        const OrvuErr result = static_cast<OrvuErr>(resp->value());
        if (result == OrvuErr::OK) {
          std::unique_lock lock(file_lock_);
          const unsigned char now = mirror_state_file_ ? mirror_state_file_->value() : s;
          const unsigned char acked = static_cast<unsigned char>(s & ~kBitUnacked);
          // The periodic check may have taken the mark as acknowledged meanwhile, from the mgr's
          // list showing the peer dirty: this answer is that acknowledgement all the same.
          if (now == s || now == acked) {
            if (now == s && !WriteState(acked)) return false;
            ORVU_LOG(LogTopic::kMirroring, kLogInfo, "Marked peer newstate={} primary={}", State::ToStr(acked), local);
            return true;
          }
          // A newer verdict came in during the exchange: it is reported next, at once.
          if ((now & kBitUnacked) == 0) return true;
          s = now;
          c = PeerConsistency(s);
          retry_later = false;
        } else if (result == OrvuErr::PermissionDenied) {
          ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Mgr reject needresync for node={} retried={}", peer, k);
          env.MarkLocalNeedsResync();
          return false;
        } else {
          ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Mgr reported error err={} retried={}", OrvuErrToStr(result), k);
        }
      }
    }
    if (!retry_later) continue;
    if (nonblock || env.TerminateRequested()) return false;
    env.SleepBeforeRetry(kRetryIntervalMs);
    std::shared_lock lock(file_lock_);
    if (mirror_state_file_ && mirror_state_file_->value() != s) {
      if ((mirror_state_file_->value() & kBitUnacked) == 0) return true;
      s = mirror_state_file_->value();
      c = PeerConsistency(s);
    }
  }
}

void MirrorCommTk::CheckMirrorNeedsResync() {
  MirrorCommEnv& env = Env();
  uint32_t master = 0;
  uint32_t peer = 0;
  const bool grouped = env.LocalMirrorGroup(&master, &peer);
  if (grouped) {
    // The first check as master after one as secondary: a switch happened, which the state
    // thread reports too (MarkTakenOver is idempotent), but a resync may start below first.
    const int role = master == env.local_node_id() ? kSeenMaster : kSeenSecondary;
    if (role == kSeenSecondary) OweSwitchSettles();
    if (g_seen_role.exchange(role) == kSeenSecondary && role == kSeenMaster) MarkTakenOver();
  }
  if (!grouped || master != env.local_node_id()) {
    TryToClearMirrorNeedsResyncState();
    return;
  }
  const uint32_t mine = env.local_consistency_state();
  if (mine != 0) {
    ORVU_LOG(LogTopic::kMirroring, kLogDbg, "No need to check peer state mystate={}", ConsistencyName(mine));
    return;
  }
  const unsigned char s = CurrentState();
  if (RequiresResync(s)) {
    ORVU_LOG(LogTopic::kMirroring, kLogDbg, "Written peer state is {}", State::ToStr(s));
    int reach = 0;
    int consistency = 1;
    if (!env.PeerState(peer, &reach, &consistency)) {
      reach = 0;
      consistency = 1;
    }
    if (consistency == 0) {
      ORVU_LOG(LogTopic::kMirroring, kLogDbg, "Report mirror needresync as written shows need but mgr shows good");
      // The verdict covers itself, so SetMirrorNeedsResync would return at once for an
      // acknowledged state: the mgr has lost it, so mark it unacknowledged and report it again
      // (after the lock: requests must not wait for the mgr).
      unsigned char unacked = 0;
      {
        std::unique_lock lock(file_lock_);
        const unsigned char again = mirror_state_file_ ? mirror_state_file_->value() : State::kNotRequired;
        if (RequiresResync(again)) {
          unacked = static_cast<unsigned char>(again | kBitUnacked);
          if (!WriteState(unacked)) unacked = 0;
        }
      }
      if (unacked != 0 && !ReportState(unacked, false)) {
        ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Failed to set mirror needresync nonblock={}", false);
      }
    } else if (s & kBitUnacked) {
      std::unique_lock lock(file_lock_);
      const unsigned char again = mirror_state_file_ ? mirror_state_file_->value() : State::kNotRequired;
      if (RequiresResync(again) && (again & kBitUnacked)) {
        ORVU_LOG(LogTopic::kMirroring, kLogInfo, "Unset unacked from state={} when report was failed and mirror is not clean",
                 State::ToStr(again));
        WriteState(static_cast<unsigned char>(again & ~kBitUnacked));
      }
    }
  }
  int reach = 0;
  int consistency = 0;
  if (!env.PeerState(peer, &reach, &consistency)) {
    ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Failed to find state for peer={}", peer);
    return;
  }
  // The local verdict decides as much as what the mgr keeps: after a failed or aborted job the
  // mgr may hold the job's closing "warning" (2) while the verdict still asks for a resync.
  const unsigned char verdict = CurrentState();
  const bool behind = consistency == 1 || consistency == 3 || (RequiresResync(verdict) && consistency != 0);
  if (reach == 0 && behind) {
    const bool full = env.full_resync_requested() || consistency == 3 || (verdict & kBitFull) != 0;
    OrvuErr err = env.StartResync(full);
    if (err == OrvuErr::OK) {
      ORVU_LOG(LogTopic::kMirroring, kLogInfo, "Starting resync job peer={}", peer);
    } else if (err == OrvuErr::InUse) {
      ORVU_LOG(LogTopic::kMirroring, kLogDbg, "Resync job is running peer={}", peer);
    } else {
      ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Failed to start resync peer={} err={}", peer, OrvuErrToStr(err));
    }
  }
}

void MirrorCommTk::ClearMirrorNeedsResyncState() {
  std::unique_lock lock(file_lock_);
  WriteState(State::kNotRequired);
}

void MirrorCommTk::TryToClearMirrorNeedsResyncState() {
  {
    std::shared_lock lock(file_lock_);
    if (!mirror_state_file_ || !RequiresResync(mirror_state_file_->value())) return;
  }
  std::unique_lock lock(file_lock_);
  WriteState(State::kNotRequired);
}

void MirrorCommTk::BeginStartGrace() { g_grace_begun_ms.store(std::max<int64_t>(GraceNowMs(), 1)); }

void MirrorCommTk::NotePeerAnswered() {
  // Every forwarded change comes here: only a grace still running costs a write.
  if (g_grace_begun_ms.load(std::memory_order_relaxed) == 0) return;
  if (g_grace_begun_ms.exchange(0) != 0) {
    ORVU_LOG(LogTopic::kMirroring, kLogInfo, "Mirror peer answered, start-up grace ends");
  }
}

bool MirrorCommTk::InStartGrace() {
  const int64_t begun = g_grace_begun_ms.load();
  return begun != 0 && GraceNowMs() - begun < kStartGraceMs;
}

void MirrorCommTk::AwaitStartingPeer(const std::function<bool()>& ping, uint32_t budget_ms) {
  if (!InStartGrace()) return;
  const int64_t begun = g_grace_begun_ms.load();
  const int64_t deadline =
      std::min<int64_t>(GraceNowMs() + std::min<int64_t>(kStartWaitMs, budget_ms), begun + kStartGraceMs);
  ORVU_LOG(LogTopic::kMirroring, kLogInfo, "Waiting for the mirror peer that is still starting");
  MirrorCommEnv& env = Env();
  while (InStartGrace()) {
    if (GraceNowMs() >= deadline || env.TerminateRequested()) {
      int64_t expected = begun;
      if (g_grace_begun_ms.compare_exchange_strong(expected, 0)) {
        ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Mirror peer did not answer during start-up, start-up grace ends");
      }
      return;
    }
    {
      std::unique_lock pinging(g_start_ping_mutex, std::try_to_lock);
      if (pinging.owns_lock() && InStartGrace() && ping()) {
        NotePeerAnswered();
        return;
      }
    }
    env.SleepBeforeRetry(kStartPollMs);
  }
}

bool MirrorCommTk::NeedsResync() { return RequiresResync(CurrentState()); }

uint64_t MirrorCommTk::MarksMade() { return marks_.load(); }

bool MirrorCommTk::EndResyncJob(bool needs, uint64_t marks_at_start) {
  if (needs) {
    SetMirrorNeedsResync(true, true, false, "ignore");
    return true;
  }
  unsigned char kept = State::kNotRequired;
  unsigned char old = State::kNotRequired;
  {
    std::unique_lock lock(file_lock_);
    const uint64_t marks = marks_.load();
    old = mirror_state_file_ ? mirror_state_file_->value() : State::kNotRequired;
    if (marks == marks_at_start) {
      // Nothing recorded (a job the mgr asked for): nothing to clear or report.
      if (old == State::kNotRequired) return false;
      if (!WriteState(State::kUnacked)) {
        ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Failed to set mirror needresync nonblock={}", false);
        return false;
      }
    } else {
      kept = mirror_state_file_ ? old : State::kRequiredUnacked;
      ORVU_LOG(LogTopic::kMirroring, kLogInfo, "Resync ended but the pair was marked while it ran marks={} state={}",
               marks - marks_at_start, State::ToStr(kept));
      // Not acknowledged as required by now only when the mark's own report failed: it is
      // reported again below, as it would have been.
      if (!RequiresResync(kept)) {
        kept = State::kRequiredUnacked;
        if (!WriteState(kept)) return true;
      }
    }
  }
  if (kept == State::kNotRequired) {
    ORVU_LOG(LogTopic::kMirroring, kLogInfo, "Will report peer needresync={} oldstate={} newstate={} reason={}", false,
             State::ToStr(old), State::ToStr(State::kUnacked), "ignore");
    if (!ReportState(State::kUnacked, false)) {
      ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Failed to set mirror needresync nonblock={}", false);
    }
    return false;
  }
  if ((kept & kBitUnacked) != 0 && !ReportState(kept, false)) {
    ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Failed to set mirror needresync nonblock={}", false);
  }
  return true;
}

bool MirrorCommTk::ReportMarksAfterEnd(uint64_t marks_at_start) {
  unsigned char s = State::kRequiredUnacked;
  {
    std::unique_lock lock(file_lock_);
    if (marks_.load() == marks_at_start) return false;
    const unsigned char now = mirror_state_file_ ? mirror_state_file_->value() : State::kNotRequired;
    // A mark counted and not written yet: recorded here as it would record it; its own report
    // then finds this one under way or done.
    if (RequiresResync(now)) s = static_cast<unsigned char>(now | kBitUnacked);
    if (!WriteState(s)) {
      ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Failed to set mirror needresync nonblock={}", false);
      return true;
    }
  }
  ORVU_LOG(LogTopic::kMirroring, kLogInfo,
           "Resync end was reported clean but the pair was marked since marks={} state={}",
           MarksMade() - marks_at_start, State::ToStr(s));
  if (!ReportState(s, false)) {
    ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Failed to set mirror needresync nonblock={}", false);
  }
  return true;
}

bool MirrorCommTk::MarkTakenOver() {
  g_seen_role.store(kSeenMaster);
  ORVU_LOG(LogTopic::kMirroring, kLogInfo, "Switched to master: the old master needs a full resync");
  return SetMirrorNeedsResync(true, true, true, "switched to master");
}

void MirrorCommTk::OweSwitchSettles() { g_settles_owed.store(true); }

void MirrorCommTk::SwitchSettlesPaid() { g_settles_owed.store(false); }

bool MirrorCommTk::SwitchSettlesOwed() { return g_settles_owed.load(); }

bool MirrorCommTk::ReportIsUnacked() {
  std::shared_lock lock(file_lock_);
  return mirror_state_file_ && (mirror_state_file_->value() & kBitUnacked) != 0;
}
