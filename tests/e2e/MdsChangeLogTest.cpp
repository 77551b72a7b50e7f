// The change log of the real orvu-mds over the wire: the test mgr lists project-quota directories,
// a test client creates and unlinks files with file events attached, and the file-event analysis
// request (2135) reads the counters back once the "eventlog" thread has counted them. Runs inside
// scripts/netns-run; skips elsewhere.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/net/message/AnalysisMsgs.h"
#include "common/net/message/MkFileMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/UnlinkFileMsg.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestMgr.h"

namespace {

using e2e::Slurp;
using testpeers::ClientReply;
using testpeers::SendOpts;
using testpeers::TestClient;

// A pass runs every 5 s; three of them and some slack.
constexpr int kCountedWithinMs = 15000;

EntryInfo RootEi() { return EntryInfo(1, "", "tesk", "", DirEntryType::kDirectory, 0); }

ProjectQuotaData Listed(const std::string& path, uint32_t cnt) {
  ProjectQuotaData pq;
  pq.name = path;
  pq.words = {cnt, cnt + 100, cnt + 200};
  return pq;
}

int MkFile(TestClient& client, const std::string& name, const std::string& event_path) {
  MkFileMsg req;
  req.uid = 1000;
  req.gid = 1000;
  req.mode = 0100644;
  req.mask = 022;
  req.target_count = 1;
  req.pei = RootEi();
  req.name = name;
  uint16_t features = MkFileMsg::kFlagStripeHints;
  if (!event_path.empty()) {
    // The creation that carries a directory event here, as MkDir does with type 5.
    features |= MkFileMsg::kFlagFileEvent;
    req.fe.type_word = 5;
    req.fe.path = event_path;
  }
  SendOpts opts;
  opts.feature_flags = features;
  ClientReply reply = client.Request(req, opts);
  const auto* resp = reply.As<MkFileRespMsg>();
  return resp != nullptr ? static_cast<int>(resp->result) : -1;
}

int Unlink(TestClient& client, const std::string& name, const std::string& event_path) {
  UnlinkFileMsg req;
  req.pei = RootEi();
  req.name = name;
  req.fe.type_word = 9;
  req.fe.path = event_path;
  SendOpts opts;
  opts.feature_flags = UnlinkFileMsg::kFlagFileEvent;
  ClientReply reply = client.Request(req, opts);
  const auto* resp = reply.As<UnlinkFileRespMsg>();
  return resp != nullptr ? static_cast<int>(resp->value()) : -1;
}

// A 2135 request with random payload bytes behind its header, which the server ignores.
std::vector<char> RandomPayloadRequest(std::mt19937& rng) {
  GetAnalysisInfoMsg req;
  std::vector<char> bytes = TestClient::Encode(req);
  const size_t extra = 1 + rng() % 64;
  for (size_t i = 0; i < extra; ++i) bytes.push_back(static_cast<char>(rng()));
  const uint32_t len = static_cast<uint32_t>(bytes.size());
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((len >> (8 * i)) & 0xFF);
  return bytes;
}

class ChangeLogWire : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
    e2e::MdsCluster::Options options;
    options.mgr_setup = [](testpeers::MgrCluster& c) { c.project_quotas = {Listed("/a/b/", 2), Listed("/a/", 1)}; };
    cluster_ = std::make_unique<e2e::MdsCluster>(options);
    ASSERT_TRUE(cluster_->Start()) << cluster_->error();
    client_ = std::make_unique<TestClient>(cluster_->addr(1), cluster_->tcp_port(1));
  }
  void TearDown() override {
    client_.reset();
    if (cluster_) {
      EXPECT_EQ(cluster_->StopAll(), 0) << cluster_->Diagnostics(1);
    }
  }

  // The rows of one analysis request with a random payload; empty when no typed reply came.
  std::vector<AnalysisData> Analysis() {
    ClientReply reply = client_->RequestRaw(RandomPayloadRequest(rng_));
    const auto* resp = reply.As<GetAnalysisInfoRespMsg>();
    EXPECT_NE(resp, nullptr) << reply.ToStr();
    if (resp == nullptr) return {};
    return {resp->rows.begin(), resp->rows.end()};
  }

  // Polls until done(rows) holds or the bound passes; the last rows.
  template <class Pred>
  std::vector<AnalysisData> WaitRows(Pred done) {
    std::vector<AnalysisData> rows;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCountedWithinMs);
    while (std::chrono::steady_clock::now() < end) {
      rows = Analysis();
      if (done(rows)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return rows;
  }

  std::unique_ptr<e2e::MdsCluster> cluster_;
  std::unique_ptr<TestClient> client_;
  std::mt19937 rng_{12345};
};

TEST_F(ChangeLogWire, EventsCountInTheRootAndTheListedDirectories) {
  // Before any pass the answer is the root row alone, all zero.
  std::vector<AnalysisData> first = Analysis();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.back().path, "/");
  EXPECT_EQ(first.back().time, 0xDEADBEEFu);
  EXPECT_EQ(first.back().nid, 0xFFFFu);

  ASSERT_EQ(MkFile(*client_, "f", ""), 0) << Slurp(cluster_->log_path(1));
  ASSERT_EQ(MkFile(*client_, "c", "/a/b/c"), 0);
  ASSERT_EQ(Unlink(*client_, "f", "/a/b/f"), 0);

  auto counted = [](const std::vector<AnalysisData>& rows) {
    if (rows.size() != 3) return false;
    for (const AnalysisData& row : rows) {
      if (row.counts.size() != 12 || row.counts[5] != 1 || row.counts[9] != 1) return false;
    }
    return true;
  };
  std::vector<AnalysisData> rows = WaitRows(counted);
  ASSERT_TRUE(counted(rows)) << Slurp(cluster_->log_path(1));
  // Byte-wise order of the paths, whatever order the mgr listed them in, then the root.
  EXPECT_EQ(rows[0].path, "/a/");
  EXPECT_EQ(rows[0].cnt, 1u);
  EXPECT_EQ(rows[0].time, 101u);
  EXPECT_EQ(rows[0].nid, 201u);
  EXPECT_EQ(rows[1].path, "/a/b/");
  EXPECT_EQ(rows[1].cnt, 2u);
  EXPECT_EQ(rows[2].path, "/");
  uint64_t total = 0;
  for (uint64_t c : rows[2].counts) total += c;
  EXPECT_EQ(total, 2u);  // the creation without an event counted nowhere

  // A feature bit is refused by the message rules: no analysis reply.
  {
    TestClient other(cluster_->addr(1), cluster_->tcp_port(1));
    GetAnalysisInfoMsg req;
    SendOpts opts;
    opts.feature_flags = 1;
    opts.timeout_ms = 3000;
    ClientReply reply = other.Request(req, opts);
    EXPECT_EQ(reply.As<GetAnalysisInfoRespMsg>(), nullptr) << reply.ToStr();
  }

  // The mgr stops listing "/a/b/": the next pass drops it with its counters.
  cluster_->mgr().Update([](testpeers::MgrCluster& c) { c.project_quotas = {Listed("/a/", 1)}; });
  rows = WaitRows([](const std::vector<AnalysisData>& r) { return r.size() == 2; });
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].path, "/a/");
  EXPECT_EQ(rows[0].counts[5], 1u);
  EXPECT_EQ(rows[1].path, "/");

  client_.reset();
  EXPECT_EQ(cluster_->StopServer(1), 0);
  EXPECT_NE(Slurp(cluster_->log_path(1)).find("change log stopped"), std::string::npos);
}

}  // namespace
