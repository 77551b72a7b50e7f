#include "mds/net/MirrorCommTk.h"

#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "common/net/message/SetOsdConsistencyStatesMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/nodes/MsgLib.h"
#include "common/nodes/Node.h"
#include "common/threading/AbstractApp.h"
#include "common/toolkit/DumpStack.h"
#include "common/toolkit/Log.h"
#include "mds/net/MirrorCommEnv.h"

std::unique_ptr<PreallocatedFile<unsigned char, 1>> MirrorCommTk::mirror_state_file_;
std::shared_mutex MirrorCommTk::file_lock_;

MirrorCommEnv* MirrorCommEnv::OfCurrentThread() { return dynamic_cast<MirrorCommEnv*>(Thread::CurrentApp()); }

void MirrorCommEnv::SleepBeforeRetry(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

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

MirrorCommEnv& Env() {
  static MirrorCommEnv none;
  MirrorCommEnv* env = MirrorCommEnv::OfCurrentThread();
  return env != nullptr ? *env : none;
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
  {
    std::shared_lock lock(file_lock_);
    const unsigned char o = mirror_state_file_ ? mirror_state_file_->value() : State::kNotRequired;
    if (Covers(o, verdict) && ((o & kBitUnacked) == 0 || nonblock)) return (o & kBitUnacked) == 0;
  }
  std::unique_lock lock(file_lock_);
  const unsigned char o = mirror_state_file_ ? mirror_state_file_->value() : State::kNotRequired;
  unsigned char n = verdict;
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
  bool present = false;
  // A state that cannot be read is not reported: reporting it as clean could hide a secondary
  // that fell behind.
  if (!mirror_state_file_ || !mirror_state_file_->read(&present, &s)) return false;
  if (present) {
    mirror_state_file_->set_value(s);
  } else {
    s = State::kNotRequired;
  }
  return ReportState(s, nonblock);
}

bool MirrorCommTk::ReportState(unsigned char s, bool nonblock) {
  MirrorCommEnv& env = Env();

  const uint32_t local = env.local_node_id();
  uint32_t master = 0;
  uint32_t peer = 0;
  if (!env.LocalMirrorGroup(&master, &peer) || master != local) {
    ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Try to set master={} needresync slave={}", master, local);
    return false;
  }
  const uint8_t c = PeerConsistency(s);
  ORVU_LOG(LogTopic::kMirroring, kLogInfo, "Set peer state={} full_resync={}", ConsistencyName(c),
           (s & kBitFull) != 0);

  for (unsigned k = 0;; ++k) {
    std::shared_ptr<Node> mgr = env.RefMasterMgr();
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
          const unsigned char acked = static_cast<unsigned char>(s & ~kBitUnacked);
          if (!WriteState(acked)) return false;
          ORVU_LOG(LogTopic::kMirroring, kLogInfo, "Marked peer newstate={} primary={}", State::ToStr(acked), local);
          return true;
        }
        if (result == OrvuErr::PermissionDenied) {
          ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Mgr reject needresync for node={} retried={}", peer, k);
          env.MarkLocalNeedsResync();
          return false;
        }
        ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Mgr reported error err={} retried={}", OrvuErrToStr(result), k);
      }
    }
    if (nonblock || env.TerminateRequested()) return false;
    env.SleepBeforeRetry(kRetryIntervalMs);
  }
}

void MirrorCommTk::CheckMirrorNeedsResync() {
  MirrorCommEnv& env = Env();
  uint32_t master = 0;
  uint32_t peer = 0;
  if (!env.LocalMirrorGroup(&master, &peer) || master != env.local_node_id()) {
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
      // acknowledged state: the mgr has lost it, so mark it unacknowledged and report it again.
      std::unique_lock lock(file_lock_);
      const unsigned char again = mirror_state_file_ ? mirror_state_file_->value() : State::kNotRequired;
      if (RequiresResync(again)) {
        const unsigned char unacked = static_cast<unsigned char>(again | kBitUnacked);
        if (WriteState(unacked) && !ReportState(unacked, false)) {
          ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Failed to set mirror needresync nonblock={}", false);
        }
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
  if (reach == 0 && (consistency == 1 || consistency == 3)) {
    const bool full = env.full_resync_requested() || consistency == 3;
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

bool MirrorCommTk::ReportIsUnacked() {
  std::shared_lock lock(file_lock_);
  return mirror_state_file_ && (mirror_state_file_->value() & kBitUnacked) != 0;
}
