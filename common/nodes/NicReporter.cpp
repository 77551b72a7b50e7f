/*
 * Tells the master mgr when local NIC states have changed for long enough. Each period Report
 * compares the current lists with the copies kept from the last successful report; DoReport sends
 * both lists and, on success, makes them the new copies. CheckIfDoForceReport compares a node's
 * NIC lists with those copies and the current lists and, on a mismatch, sets a flag that makes the
 * next pass send without comparing. The copies are replaced, and read for that check, under
 * report_mutex_.
 */
#include "common/nodes/NicReporter.h"

#include <chrono>
#include <exception>
#include <iterator>

#include "common/net/message/SimpleMsg.h"
#include "common/net/sock/NetApp.h"
#include "common/nodes/MsgLib.h"
#include "common/nodes/NicStatusMsgs.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeConnPool.h"
#include "common/nodes/NodesApp.h"
#include "common/nodes/SocketConnDetector.h"
#include "common/threading/AbstractApp.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/OrvuErr.h"
#include "common/toolkit/Time.h"

namespace {

constexpr const char* kRemoteListDiffers =
    "The list of remote NICs is inconsistent with the local NIC and needs to be forcibly updated";
constexpr const char* kLocalChanged = "The local NIC record has changed";
constexpr const char* kRemoteStateAbnormal = "The status record of the remote NIC is abnormal and needs to be pushed again";

bool SameAddress(const NicAddress& a, const NicAddress& b) { return a.ip == b.ip && a.type == b.type; }

std::list<NicAddress> CopyOf(const std::shared_ptr<std::list<NicAddress>>& list) {
  return list ? *list : std::list<NicAddress>();
}

}  // namespace

NicReporter::NicReporter() : Thread("NicReporter") {}

NicReporter::~NicReporter() = default;

void NicReporter::Run() {
  try {
    Thread::RegSignalHandler();
    RunLoop();
    ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Module stopped");
  } catch (std::exception& e) {
    if (app()) app()->HandleModuleException(e);
  }
}

void NicReporter::RunLoop() {
  while (!WaitForTerminate(std::chrono::milliseconds(PeriodMs()))) Report();
}

unsigned NicReporter::PeriodMs() {
  if (period_ms_ != 0) return period_ms_;
  return app() && app()->GetNodeType() == static_cast<uint32_t>(NodeType::kMgr) ? kMgrPeriodMs : kPeriodMs;
}

unsigned NicReporter::ThresholdMs() {
  return app() && app()->GetNodeType() == static_cast<uint32_t>(NodeType::kMgr) ? kMgrThresholdMs : kThresholdMs;
}

uint32_t NicReporter::MsSinceStateChange(NicAddress& nic) {
  struct timespec changed {};
  {
    // Keeps a set_state on another thread from stamping the time halfway through the copy.
    std::lock_guard<std::mutex> lock(nic.unreachable_mutex());
    changed = nic.state_change_time();
  }
  struct timespec now {};
  Time::ReadClock(CLOCK_REALTIME, &now);
  // The nanosecond part may be negative and then borrows from the seconds: from 10 s 900000000 ns
  // to 12 s 100000000 ns gives 2000 - 800 = 1200 ms.
  const int64_t ms = (int64_t(now.tv_sec) - changed.tv_sec) * 1000 + (int64_t(now.tv_nsec) - changed.tv_nsec) / 1000000;
  return static_cast<uint32_t>(ms);
}

void NicReporter::Report() {
  // The set holds pointers found in this pass, so it starts empty. A forced report skips the
  // comparison and hands the empty set on.
  down_nics_.clear();
  if (!force_report_.load()) {
    NetApp* net = dynamic_cast<NetApp*>(app());
    std::shared_ptr<std::list<NicAddress>> local = net ? net->local_nic_list_ptr() : nullptr;
    std::shared_ptr<std::list<NicAddress>> sync = net ? net->sync_nic_list_ptr() : nullptr;
    if (!CheckNeedReport(local, reported_nics_) && !CheckNeedReport(sync, reported_sync_nics_)) return;
  }
  NodesApp* napp = dynamic_cast<NodesApp*>(app());
  // Comes before the report, so the connection detector hears of failed local NICs even when the
  // mgr cannot be reached.
  if (SocketConnDetector* detector = napp ? napp->getSocketConndetector() : nullptr) {
    detector->AddFailedLocalNics(down_nics_);
  }
  DoReport();
}

bool NicReporter::CheckNeedReport(std::shared_ptr<std::list<NicAddress>> current, std::list<NicAddress>& reported) {
  if (!current) return false;
  const uint32_t threshold = ThresholdMs();
  bool need = false;
  if (reported.empty()) {
    // Nothing reported yet: only NICs that stay down are worth a first report.
    for (NicAddress& nic : *current) {
      if (nic.state() != 0 && MsSinceStateChange(nic) >= threshold) {
        down_nics_.insert(&nic);
        need = true;
      }
    }
    return need;
  }
  auto cur = current->begin();
  auto rep = reported.begin();
  for (; cur != current->end() && rep != reported.end(); ++cur, ++rep) {
    // The lists are compared by position. A change younger than the threshold waits, so a NIC that
    // flaps back in time causes no report.
    if (cur->state() == rep->state() || MsSinceStateChange(*cur) < threshold) continue;
    need = true;
    // A recovered NIC also needs a report, but the set collects NICs that went down.
    if (cur->state() == 1) down_nics_.insert(&*cur);
  }
  // A list that changed its length is reported whole.
  if (current->size() != reported.size()) need = true;
  return need;
}

void NicReporter::DoReport() {
  NodesApp* napp = dynamic_cast<NodesApp*>(app());
  NetApp* net = dynamic_cast<NetApp*>(app());
  std::shared_ptr<Node> mgr = napp ? napp->RefMasterMgr() : nullptr;
  if (!mgr) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to ref master mgr");
    return;
  }
  PublishNicsStatesMsg msg;
  if (Node* self = napp->local_node()) {
    msg.node_id = self->num_id();
    msg.node_type = static_cast<uint32_t>(self->node_type());
  }
  if (net) {
    // Copies are sent, and the same copies become the reported lists below, so a state that
    // changes during the request still shows as a difference in a later pass.
    msg.nics = CopyOf(net->local_nic_list_ptr());
    msg.sync_nics = CopyOf(net->sync_nic_list_ptr());
  }
  ReqRespArgs args(mgr.get(), &msg, kReportRespType, RpcTimeoutCfg::Min(0));
  args.flags = ReqRespArgs::kFlagQuietConnect | ReqRespArgs::kFlagQuiet;
  if (!MsgLib::SendReq(&args) || !args.resp_msg) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to rpc with mgr to report nic state");
    std::lock_guard<std::mutex> lock(report_mutex_);
    // Leaves the flag set, so the next pass tries again without needing a difference. The reason
    // is null because the warning above already gives it.
    Force(nullptr);
    return;
  }
  const auto* resp = dynamic_cast<const SimpleIntMsg*>(args.resp_msg);
  // A response of another type becomes -1 and counts as a failure, like an error returned by the
  // mgr.
  const auto result = static_cast<OrvuErr>(resp ? static_cast<int32_t>(resp->value()) : -1);
  if (!resp || result != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to report nic state err={}", OrvuErrToStr(result));
    std::lock_guard<std::mutex> lock(report_mutex_);
    Force(nullptr);
    return;
  }
  std::lock_guard<std::mutex> lock(report_mutex_);
  reported_nics_ = std::move(msg.nics);
  reported_sync_nics_ = std::move(msg.sync_nics);
  force_report_.store(false);
}

// Sends nothing itself; the flag takes effect in the next Report.
void NicReporter::Force(const char* why) {
  if (why) ORVU_LOG(LogTopic::kGeneral, kLogWarn, "{}", why);
  force_report_.store(true);
}

// For mds and oss nodes the sync pool's list is compared as well; for other types the connection
// pool's list decides alone.
void NicReporter::CheckIfDoForceReport(std::shared_ptr<Node> node) {
  if (!node) return;
  if (NodeConnPool* pool = node->conn_pool()) CheckIfDoForceReport(pool->nic_list(), false);
  if (node->node_type() == NodeType::kMds || node->node_type() == NodeType::kOss) {
    if (NodeConnPool* pool = node->sync_pool()) CheckIfDoForceReport(pool->nic_list(), true);
  }
}

// Returns at the first mismatch, since one forced report sends both lists. The length tests come
// first because the loop watches just the end of the current list while advancing three iterators.
void NicReporter::CheckIfDoForceReport(const std::list<NicAddress>& remote, bool sync) {
  std::lock_guard<std::mutex> lock(report_mutex_);
  const std::list<NicAddress> reported = sync ? reported_sync_nics_ : reported_nics_;
  // Before the first successful report there is nothing to compare.
  if (reported.empty()) return;
  if (remote.size() != reported.size()) return Force(kRemoteListDiffers);
  NetApp* net = dynamic_cast<NetApp*>(app());
  const std::list<NicAddress> current =
      net ? CopyOf(sync ? net->sync_nic_list_ptr() : net->local_nic_list_ptr()) : std::list<NicAddress>();
  if (current.size() != reported.size()) return Force(kLocalChanged);
  auto c = current.begin();
  auto r = remote.begin();
  auto p = reported.begin();
  for (; c != current.end(); ++c, ++r, ++p) {
    if (!SameAddress(*c, *r)) return Force(kRemoteListDiffers);
    if (!SameAddress(*c, *p)) return Force(kLocalChanged);
    // A remote state that matches the last report is fine while a newer local change waits out
    // its threshold.
    if (r->state() != c->state() && r->state() != p->state()) return Force(kRemoteStateAbnormal);
  }
}

std::list<NicAddress> NicReporter::reported_nics() {
  std::lock_guard<std::mutex> lock(report_mutex_);
  return reported_nics_;
}

std::list<NicAddress> NicReporter::reported_sync_nics() {
  std::lock_guard<std::mutex> lock(report_mutex_);
  return reported_sync_nics_;
}
