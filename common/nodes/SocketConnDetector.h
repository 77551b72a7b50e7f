// The module thread "SocketConnDetector": closes pooled connections that run over a NIC reported
// down. Reporters (the NIC reporter for local NICs, a node's NIC-list update for peer NICs) add
// NICs under nics_lock taken exclusively; every 2000 ms the thread takes both sets, leaving them
// empty, and asks every pool of the mgr, mds and oss registries (never the local node's) to close
// its available, recently used connections over them. A report is handled once and forgotten.
// Stop it with TerminateSelf and join it before destroying it.
#pragma once

#include <cstdint>
#include <set>
#include <shared_mutex>

#include "common/nodes/NodeConnPool.h"
#include "common/threading/Thread.h"

class AbstractNodeMap;
class NicAddress;

class SocketConnDetector : public Thread {
 public:
  static constexpr unsigned kPeriodMs = 2000;

  SocketConnDetector();
  ~SocketConnDetector() override;

  void Run() override;
  void RunLoop();
  // One wake-up: takes the reports and, when there are any, runs one pass; false when there
  // was nothing to do.
  bool RunOnce();

  // Connections closed by one pass over the registries, and over one registry.
  uint32_t dropNicsErrConns(const SimpleNicAddressSet& failed_local, const SimpleNicAddressSet& failed_peer);
  uint32_t dropNicsErrConnsByStore(AbstractNodeMap* store, const SimpleNicAddressSet& failed_local,
                                   const SimpleNicAddressSet& failed_peer);

  // The reporters' entry: each NIC as (address, type), once per address and type.
  void AddFailedLocalNics(const std::set<NicAddress*>& nics);
  void AddFailedPeerNics(const std::set<NicAddress*>& nics);

  // For tests: the reports waiting for the next pass.
  size_t pending_reports();

 private:
  static void Insert(const std::set<NicAddress*>& nics, SimpleNicAddressSet& into);

  SimpleNicAddressSet failed_local_nics_;
  SimpleNicAddressSet failed_peer_nics_;
  std::shared_mutex nics_lock_;
};
