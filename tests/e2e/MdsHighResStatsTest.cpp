// The per-network load samples of the real orvu-mds over the wire: a server with the client
// networks 10.250.0.0/24 and 10.251.0.0/24 and an address in each; capacity requests (2031) of
// the test client over one address are counted, once per request and with the bytes of request
// and reply, under that address's network in the samples of the normal work queues that the
// high-resolution statistics request (2051) and the monitoring-data request (6003) return. Runs
// inside scripts/netns-run.
#include <time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

#include "common/net/message/MonitoringMsgs.h"
#include "common/nodes/NicStatusMsgs.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/peers/TestClient.h"

namespace {

constexpr const char* kNet1 = "10.250.0.0/24";
constexpr const char* kNet2 = "10.251.0.0/24";
constexpr uint64_t kRequestBytes = 40 + 2;      // header and the u16 target
constexpr uint64_t kReplyBytes = 40 + 4 + 4 * 8;  // header, result and four counts

uint64_t WallMs() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

struct Sums {
  uint64_t work_requests = 0;
  uint64_t recv = 0;
  uint64_t sent = 0;
};

class HighResStatsWire : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
    e2e::MdsCluster::Options options;
    options.client_networks = {{kNet1, kNet1}, {kNet2, kNet2}};
    options.second_addr = true;
    cluster_ = std::make_unique<e2e::MdsCluster>(options);
    ASSERT_TRUE(cluster_->Start()) << cluster_->error();
    testpeers::TestClient::Options admin;
    admin.node_type = NodeType::kInvalid;
    admin.indirect = false;
    monitor_ = std::make_unique<testpeers::TestClient>(cluster_->addr(1), cluster_->tcp_port(1), admin);
  }
  void TearDown() override {
    if (cluster_) {
      EXPECT_EQ(cluster_->StopAll(), 0) << cluster_->Diagnostics(1);
    }
  }

  // The reply to a 2051 request; null (with a failure) when none came.
  testpeers::ClientReply Ask(uint64_t since, const std::string& cidrs, uint16_t features) {
    GetHighResStatsMsg req(since, cidrs, features);
    return monitor_->Request(req);
  }
  // Waits until the normal queues have a sample stamped after `after`; its stamp, 0 when none came.
  uint64_t SampleAfter(uint64_t after) {
    for (int i = 0; i < 100; ++i) {
      testpeers::ClientReply r = Ask(after, "", 0);
      const auto* m = r.As<GetHighResStatsRespMsg>();
      if (m == nullptr) return 0;
      if (!m->work_queue_stats().empty()) return m->work_queue_stats().front().stats_time_ms;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 0;
  }
  // The normal queues' records newer than since, summed over one network.
  Sums Summed(uint64_t since, const char* net) {
    testpeers::ClientReply r = Ask(since, net, GetHighResStatsMsg::kHighResStatsCidrList);
    const auto* m = r.As<GetHighResStatsRespMsg>();
    Sums s;
    EXPECT_NE(m, nullptr) << r.ToStr();
    if (m == nullptr) return s;
    EXPECT_EQ(m->feature_flags(), 6);
    EXPECT_EQ(m->result(), 0);
    for (const HighResStatsRecord& rec : m->work_queue_stats()) {
      s.work_requests += rec.stats.work_requests;
      s.recv += rec.stats.net_bytes_received;
      s.sent += rec.stats.net_bytes_sent;
    }
    return s;
  }
  // Sends k capacity requests over the client and returns the stamp after which they all count:
  // the samples up to the returned start hold the client's earlier traffic, those after it
  // hold the k requests once the returned end has been sampled.
  std::pair<uint64_t, uint64_t> SendCounted(testpeers::TestClient& client, int k) {
    StatOsdPathMsg warm(0);
    EXPECT_NE(client.Request(warm).As<StatOsdPathRespMsg>(), nullptr);
    // A worker hands its counts to the queue right after it sent the reply; a sample stamped
    // well after the reply arrived holds them.
    const uint64_t start = SampleAfter(WallMs() + 50);
    for (int i = 0; i < k; ++i) {
      StatOsdPathMsg req(0);
      testpeers::ClientReply r = client.Request(req);
      EXPECT_NE(r.As<StatOsdPathRespMsg>(), nullptr) << r.ToStr();
    }
    const uint64_t end = SampleAfter(WallMs() + 50);
    return {start, end};
  }

  std::unique_ptr<e2e::MdsCluster> cluster_;
  std::unique_ptr<testpeers::TestClient> monitor_;
};

TEST_F(HighResStatsWire, RequestsCountUnderTheNetworkOfTheServerAddressTheyCameTo) {
  constexpr int k = 5;
  testpeers::TestClient first(cluster_->addr(1), cluster_->tcp_port(1));
  auto [start, end] = SendCounted(first, k);
  ASSERT_NE(start, 0u) << cluster_->Diagnostics(1);
  ASSERT_NE(end, 0u);
  Sums one = Summed(start, kNet1);
  EXPECT_EQ(one.work_requests, static_cast<uint64_t>(k));
  EXPECT_EQ(one.recv, kRequestBytes * k);
  EXPECT_EQ(one.sent, kReplyBytes * k);
  Sums two = Summed(start, kNet2);
  EXPECT_EQ(two.work_requests + two.recv + two.sent, 0u);

  // The same over the second address lands under the second network.
  testpeers::TestClient second(cluster_->addr2(1), cluster_->tcp_port(1));
  std::tie(start, end) = SendCounted(second, 3);
  ASSERT_NE(end, 0u);
  two = Summed(start, kNet2);
  EXPECT_EQ(two.work_requests, 3u);
  EXPECT_EQ(two.recv, kRequestBytes * 3);
  EXPECT_EQ(two.sent, kReplyBytes * 3);
  EXPECT_EQ(Summed(start, kNet1).work_requests, 0u);

  // The monitoring-data request reads the same samples of the normal queues.
  RequestMdsDataMsg data(start, kNet2, GetHighResStatsMsg::kHighResStatsCidrList);
  testpeers::ClientReply dr = monitor_->Request(data);
  // A reply for agents only: no response table of ours reads it, so it is decoded here.
  ASSERT_EQ(dr.type(), RequestMdsDataRespMsg::kMsgType) << dr.ToStr();
  RequestMdsDataRespMsg d;
  d.header() = dr.header;
  ASSERT_TRUE(d.DecodePayload(dr.bytes.data() + kMsgHeaderLen, dr.bytes.size() - kMsgHeaderLen));
  uint64_t works = 0;
  for (const HighResStatsRecord& rec : d.high_res_stats()) works += rec.stats.work_requests;
  EXPECT_EQ(works, 3u);

  // A text that is no network of the server: InvalidArgument, the lists in full all the same.
  testpeers::ClientReply r = Ask(0, "10.9.0.0/16", GetHighResStatsMsg::kHighResStatsCidrList);
  const auto* m = r.As<GetHighResStatsRespMsg>();
  ASSERT_NE(m, nullptr) << r.ToStr();
  EXPECT_EQ(m->result(), 20);
  for (const HighResStatsList& l : m->lists()) EXPECT_FALSE(l.empty());
  EXPECT_EQ(e2e::Count(e2e::Slurp(cluster_->log_path(1)), "Cidr=10.9.0.0/16 is invalid"), 1u);
}

}  // namespace
