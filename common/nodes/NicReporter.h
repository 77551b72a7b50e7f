// The module thread "NicReporter": tells the master management node about lasting changes of the
// local NICs' states. Once a period (5 s; 1 s on an mgr) it compares the states of the local and
// sync NIC lists with those it last reported and, when a change has lasted the threshold
// (5000 ms; 3000 ms on an mgr), hands the NICs that went down to the socket connection detector
// and sends both whole lists in a PublishNicsStatesMsg. A failed report, or a disagreement
// CheckIfDoForceReport finds in the management node's record of this node, forces a report every
// period until one succeeds.
//
// The reporter thread runs RunLoop, Report, CheckNeedReport and DoReport; the cluster-state
// synchronisation thread runs CheckIfDoForceReport. report_mutex guards the reported lists and
// the writes of force_report; only the reporter thread replaces the lists, so it reads them
// without the mutex. No lock is held while the report is sent.
// Stop with TerminateSelf and join before destroying.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <set>

#include "common/net/sock/NicAddress.h"
#include "common/threading/Thread.h"

class Node;

class NicReporter : public Thread {
 public:
  static constexpr unsigned kPeriodMs = 5000;
  static constexpr unsigned kThresholdMs = 5000;
  static constexpr unsigned kMgrPeriodMs = 1000;
  static constexpr unsigned kMgrThresholdMs = 3000;
  static constexpr unsigned kReportRespType = 1225;

  NicReporter();
  ~NicReporter() override;

  void Run() override;
  void RunLoop();
  // One period's decision and, when needed, the report.
  virtual void Report();
  void DoReport();
  // Whether current differs from reported in a way to report; fills down_nics on the way.
  bool CheckNeedReport(std::shared_ptr<std::list<NicAddress>> current, std::list<NicAddress>& reported);
  // The management node's entry for this node, from the cluster-state synchronisation.
  void CheckIfDoForceReport(std::shared_ptr<Node> node);
  void CheckIfDoForceReport(const std::list<NicAddress>& remote, bool sync);

  unsigned PeriodMs();
  unsigned ThresholdMs();
  // 0 restores the node-type default.
  void set_period_ms(unsigned ms) { period_ms_ = ms; }

  bool force_report() const { return force_report_.load(); }
  std::list<NicAddress> reported_nics();
  std::list<NicAddress> reported_sync_nics();
  const std::set<NicAddress*>& down_nics() const { return down_nics_; }

 private:
  // Milliseconds since the NIC's last state change on the wall clock, as an unsigned 32-bit
  // value: a change stamped in the future (clock set back) counts as long past.
  static uint32_t MsSinceStateChange(NicAddress& nic);
  void Force(const char* why);

  std::list<NicAddress> reported_nics_;
  std::set<NicAddress*> down_nics_;
  std::list<NicAddress> reported_sync_nics_;
  std::atomic<bool> force_report_{false};
  std::mutex report_mutex_;
  unsigned period_ms_ = 0;
};
