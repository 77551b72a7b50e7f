// The application of the calling thread for the counter tests: configured client networks, a
// client registry double answering string ids, and the one counter table.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/net/sock/StandardSocket.h"
#include "common/threading/AbstractApp.h"
#include "common/toolkit/SocketTk.h"
#include "mds/stats/MetaNodeOpStats.h"
#include "mds/stats/StatsApp.h"
#include "tests/support/StatsAppDefaults.h"

namespace stats_test {

class StatsTestApp : public AbstractApp, public testsupport::StatsAppDefaults {
 public:
  explicit StatsTestApp(std::vector<std::string> cidrs = {"10.0.0.0/8", "192.168.0.0/16"}) : cidrs_(std::move(cidrs)) {
    Thread::SetCurrentApp(this);
  }
  ~StatsTestApp() override { Thread::SetCurrentApp(nullptr); }

  void Run() override {}
  void StopModules() override {}
  std::string IdToCidr(int id) override {
    return id >= 0 && id < static_cast<int>(cidrs_.size()) ? cidrs_[id] : std::string();
  }
  unsigned long CidrCount() override { return cidrs_.size(); }
  MetaNodeOpStats* node_op_stats() override { return &stats; }
  std::string NodeId2ClientUuid(unsigned node_id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++uuid_asks;
    auto it = uuids_.find(node_id);
    return it != uuids_.end() ? it->second : std::string();
  }
  void SetUuid(unsigned node_id, std::string uuid) {
    std::lock_guard<std::mutex> lock(mutex_);
    uuids_[node_id] = std::move(uuid);
  }

  MetaNodeOpStats stats;
  unsigned uuid_asks = 0;  // registry look-ups, under mutex_

 private:
  std::vector<std::string> cidrs_;
  std::mutex mutex_;
  std::map<unsigned, std::string> uuids_;
};

// A connection as the acceptor leaves it: peer and local address, network id, peer node id.
inline std::unique_ptr<StandardSocket> Conn(const char* peer, unsigned node_id, int cidr_id,
                                            const char* local = "10.1.1.1") {
  StandardSocket* a = nullptr;
  StandardSocket* b = nullptr;
  StandardSocket::CreateSocketPair(AF_UNIX, SOCK_STREAM, 0, {}, &a, &b);
  delete b;
  std::unique_ptr<StandardSocket> sock(a);
  SocketTk::IpstrToAddr(peer, &sock->peer_ip_);
  SocketTk::IpstrToAddr(local, &sock->local_ip_);
  sock->peer_node_id_ = node_id;
  sock->cidr_id_ = cidr_id;
  return sock;
}

struct Page {
  std::vector<uint64_t> values;
  std::vector<std::string> names, cidrs, ids;
  size_t rows() const { return names.size(); }
  // Slot s of row r (41 slots per row).
  uint64_t at(size_t r, int s) const { return values.at(8 + r * 41 + s); }
};

inline Page ReadPage(NodeOpStats& stats, const std::string& start, unsigned long limit, bool per_user,
                     unsigned long budget = 0) {
  Page p;
  stats.MapToUInt64Vec(start, limit, per_user, &p.values, &p.names, &p.cidrs, &p.ids, budget);
  return p;
}

}  // namespace stats_test
