// What one peer may make the real orvu-mds hold, each bound reached against the live server
// beside a healthy client: the bytes the listeners buffer for requests not yet whole, what an
// unauthenticated connection may send, the files one client holds open, the sessions one peer
// address creates, and idle connections (closed, counted, one descriptor each). Each case checks
// the refusal the peer gets, the server's resident memory and that the healthy client is served
// throughout. Also: a batch stat of many absent names writes one line, and one peer's repeated
// warnings are rate-limited with a "suppressed" count. Runs inside scripts/netns-run.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/config/ConnAuthHash.h"
#include "common/net/message/ChannelSetupMsgs.h"
#include "common/net/message/DebugMsg.h"
#include "common/net/message/EntryReadMsgs.h"
#include "common/net/message/MkRespMsgs.h"
#include "common/net/message/OpenCloseMsgs.h"
#include "common/net/message/QueryWorkTimeMsgs.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/StatMsg.h"
#include "tests/e2e/ClientCreates.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/e2e/StreamingPeers.h"
#include "tests/peers/TestClient.h"

namespace {

using namespace std::chrono_literals;
using e2e::Count;
using e2e::Slurp;
using testpeers::ClientReply;
using testpeers::SendOpts;
using testpeers::TestClient;

// Growth of the server's resident memory each case allows (the sanitizers' own share included);
// without the bounds the same peers took it up by hundreds of MiB.
constexpr uint64_t kRssGrowthBound = 64ull << 20;

uint64_t RssBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

size_t OpenDescriptors(pid_t pid) {
  size_t n = 0;
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return 0;
  while (readdir(dir) != nullptr) ++n;
  closedir(dir);
  return n - 2;
}

bool StatOk(TestClient& client) {
  StatMsg req(e2e::RootDir());
  ClientReply reply = client.Request(req);
  const auto* resp = reply.As<StatRespMsg>();
  return resp != nullptr && resp->result == OrvuErr::OK;
}

// The listener counters of the live server, from msgqueuestats.
std::string ListenerStats(e2e::MdsCluster& cluster, uint64_t authHash = 0) {
  TestClient::Options opts;
  opts.bind_addr = e2e::MdsCluster::kMgrAddr;
  opts.node_type = NodeType::kMgr;
  opts.auth_hash = authHash;
  TestClient admin(cluster.addr(1), cluster.tcp_port(1), opts);
  DebugMsg req("msgqueuestats");
  ClientReply reply = admin.Request(req);
  const auto* resp = reply.As<DebugRespMsg>();
  if (resp == nullptr) return "<" + reply.ToStr() + ">";
  const std::string text(resp->value());
  const size_t at = text.find("* [listeners]");
  return at == std::string::npos ? text : text.substr(at);
}

uint64_t CounterOf(const std::string& stats, const std::string& name) {
  const size_t at = stats.find(name + "=");
  return at == std::string::npos ? ~0ull : std::stoull(stats.substr(at + name.size() + 1));
}

std::vector<char> HeaderOf(NetMessage& req, uint32_t msgLen) {
  std::vector<char> wire = TestClient::Encode(req);
  wire.resize(kMsgHeaderLen);
  for (int i = 0; i < 4; ++i) wire[i] = static_cast<char>(msgLen >> (8 * i));
  return wire;
}

// The server's resident memory counts the server's own memory only with the memory checker's
// hold-back of freed blocks off: otherwise every buffer freed as the deadlines close connections
// stays resident (up to 256 MiB), and a case that runs slowly, whose deadlines then close more of
// them before it ends, grew past the bound while the server held no more than before.
e2e::MdsCluster::Options MemoryCounted() {
  e2e::MdsCluster::Options options;
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string inherited = asan != nullptr && *asan != 0 ? std::string(asan) + ":" : std::string();
  options.server_env[1] = {"ASAN_OPTIONS=" + inherited + "quarantine_size_mb=0:thread_local_quarantine_size_kb=0"};
  return options;
}

class MdsConnBoundsTest : public ::testing::Test {
 protected:
  bool StartWith(std::vector<std::string> args) {
    cluster_ = std::make_unique<e2e::MdsCluster>(MemoryCounted());
    cluster_->SetServerArgs(1, std::move(args));
    return cluster_->Start();
  }
  void TearDown() override {
    if (cluster_) {
      EXPECT_EQ(cluster_->StopAll(), 0) << cluster_->Diagnostics(1);
    }
  }
  pid_t pid() { return cluster_->pid(1); }
  std::unique_ptr<e2e::MdsCluster> cluster_;
};

// 64 connections each announce a message of 4 MiB - 1 and send what the kernel takes of it:
// the listeners hold at most listener_buffer_bytes of them, the rest wait unread until their
// deadline closes them, and the healthy client's small requests go through all along.
TEST_F(MdsConnBoundsTest, ListenerBufferIsCappedAcrossConnections) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  ASSERT_TRUE(StartWith({"listener_buffer_bytes=8m", "msg_recv_timeout_ms=3000"})) << cluster_->error();
  TestClient client(cluster_->addr(1), cluster_->tcp_port(1));
  ASSERT_TRUE(StatOk(client));
  const uint64_t before = RssBytes(pid());

  StatMsg stat(e2e::RootDir());
  e2e::StreamingPeers::Options opts;
  opts.count = 64;
  opts.header = HeaderOf(stat, (4u << 20) - 1);
  opts.burst = (4u << 20) - 1 - kMsgHeaderLen - 1;
  opts.chunk = 0;
  opts.every = 100ms;
  opts.reconnect_after = 10s;
  e2e::StreamingPeers peers(cluster_->addr(1), cluster_->tcp_port(1), opts);
  peers.Start();
  uint64_t peak = 0;
  unsigned answered = 0;
  for (int i = 0; i < 40; ++i) {
    answered += StatOk(client) ? 1 : 0;
    peak = std::max(peak, RssBytes(pid()));
    std::this_thread::sleep_for(50ms);
  }
  const std::string stats = ListenerStats(*cluster_);
  peers.Stop();
  std::printf("rss before=%lu MiB peak=%lu MiB; %s", static_cast<unsigned long>(before >> 20),
              static_cast<unsigned long>(peak >> 20), stats.c_str());
  EXPECT_EQ(answered, 40u);
  EXPECT_LT(peak - std::min(peak, before), kRssGrowthBound);
  EXPECT_GT(CounterOf(stats, "buffer_waits"), 0u) << stats;
  EXPECT_LE(CounterOf(stats, "buffered_bytes"), (8u << 20) + 64 * 4096) << stats;
  EXPECT_TRUE(StatOk(client));
}

// With channel authentication on, a connection that has not authenticated gets a few small
// AuthChannel requests and no more: a 4 MiB one is closed at its header, the fourth wrong one
// closes the connection, and 64 such peers leave the memory where it was.
TEST_F(MdsConnBoundsTest, UnauthenticatedConnectionsSendLittle) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  cluster_ = std::make_unique<e2e::MdsCluster>(MemoryCounted());
  const std::string secret = "bounds-secret";
  const std::string path = cluster_->dir() + "/conn.auth";
  std::ofstream(path) << secret;
  cluster_->SetServerArgs(1, {"conn_auth_file=" + path});
  ASSERT_TRUE(cluster_->Start()) << cluster_->error();
  TestClient::Options healthy;
  healthy.auth_hash = cfg::ConnAuthHashOf(secret.data(), secret.size());
  TestClient client(cluster_->addr(1), cluster_->tcp_port(1), healthy);
  ASSERT_TRUE(StatOk(client));
  const uint64_t before = RssBytes(pid());

  TestClient::Options bare;
  bare.node_type = NodeType::kInvalid;
  bare.indirect = false;
  bare.timeout_ms = 3000;
  AuthenticateChannelMsg wrong(12345);
  {
    // Three wrong values are served (and answered by nothing); the fourth closes.
    TestClient guesser(cluster_->addr(1), cluster_->tcp_port(1), bare);
    const std::vector<char> wire = TestClient::Encode(wrong);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(guesser.SendRaw(wire));
    std::this_thread::sleep_for(300ms);
    guesser.SendRaw(wire);
    EXPECT_EQ(guesser.Receive(3000).status, ClientReply::kClosed);
  }
  {
    TestClient big(cluster_->addr(1), cluster_->tcp_port(1), bare);
    ASSERT_TRUE(big.SendRaw(HeaderOf(wrong, 4u << 20)));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(big.Receive(3000).status, ClientReply::kClosed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "closed at its header";
  }
  e2e::StreamingPeers::Options opts;
  opts.count = 64;
  opts.header = HeaderOf(wrong, (4u << 20) - 1);
  opts.burst = 64u << 10;
  opts.every = 1ms;
  e2e::StreamingPeers peers(cluster_->addr(1), cluster_->tcp_port(1), opts);
  peers.Start();
  uint64_t peak = 0;
  unsigned answered = 0;
  for (int i = 0; i < 40; ++i) {
    answered += StatOk(client) ? 1 : 0;
    peak = std::max(peak, RssBytes(pid()));
    std::this_thread::sleep_for(50ms);
  }
  peers.Stop();
  const std::string stats = ListenerStats(*cluster_, healthy.auth_hash);
  std::printf("rss before=%lu MiB peak=%lu MiB; %s", static_cast<unsigned long>(before >> 20),
              static_cast<unsigned long>(peak >> 20), stats.c_str());
  EXPECT_EQ(answered, 40u);
  EXPECT_LT(peak - std::min(peak, before), kRssGrowthBound);
  EXPECT_GE(CounterOf(stats, "unauth_refused"), 2u + 64u) << stats;
}

OpenFileMsg OpenReq(const EntryInfo& file, uint32_t clientId) {
  OpenFileMsg req;
  req.ei = file;
  req.client_id = clientId;
  req.flags = 1;
  return req;
}

OrvuErr OpenResult(TestClient& client, const EntryInfo& file, uint32_t clientId) {
  OpenFileMsg req = OpenReq(file, clientId);
  SendOpts opts;
  opts.feature_flags = 0;
  ClientReply reply = client.Request(req, opts);
  const auto* resp = reply.As<OpenFileRespMsg>();
  return resp != nullptr ? resp->result : OrvuErr::InternalError;
}

// A create-and-open of a new name for clientId; the reply or null.
ClientReply CreateAndOpen(TestClient& client, const std::string& name, uint32_t clientId) {
  LookupIntentMsg req;
  req.intent = LookupIntentMsg::kIntentCreate | LookupIntentMsg::kIntentOpen;
  req.pei = e2e::RootDir();
  req.name = name;
  req.client = clientId;
  req.flag = 2;
  req.uid = 1000;
  req.gid = 1000;
  req.mode = 0100644;
  req.umask = 022;
  return client.Request(req);
}

OrvuErr LookupResult(TestClient& client, const std::string& name) {
  LookupIntentMsg req;
  req.pei = e2e::RootDir();
  req.name = name;
  ClientReply reply = client.Request(req);
  const auto* resp = reply.As<LookupIntentRespMsg>();
  return resp != nullptr ? resp->lookup_result : OrvuErr::InternalError;
}

// The most lines the per-peer limit lets through in elapsed: a burst per window that overlaps it.
size_t LimitedLines(std::chrono::steady_clock::duration elapsed) {
  const auto windows = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() / 2000 + 2;
  return 10 * static_cast<size_t>(windows);
}

// One client opening one file again and again without a close holds at most
// open_files_per_client handles; the next open is answered QuantityExceeded, a create-and-open
// creates nothing, the refusals write a bounded number of lines, and another client opens as
// before.
TEST_F(MdsConnBoundsTest, OpenFilesPerClientAreCapped) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  ASSERT_TRUE(StartWith({"open_files_per_client=50"})) << cluster_->error();
  TestClient::Options one;
  one.node_id = 41;
  TestClient hog(cluster_->addr(1), cluster_->tcp_port(1), one);
  const EntryInfo file = e2e::MkFile(hog, e2e::RootDir(), "opened-often");
  ASSERT_FALSE(file.entry_id.empty());
  const uint64_t before = RssBytes(pid());
  unsigned ok = 0;
  unsigned refused = 0;
  for (int i = 0; i < 50; ++i) ok += OpenResult(hog, file, 41) == OrvuErr::OK ? 1 : 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) refused += OpenResult(hog, file, 41) == OrvuErr::QuantityExceeded ? 1 : 0;
  EXPECT_EQ(ok, 50u);
  EXPECT_EQ(refused, 100u);

  ClientReply made = CreateAndOpen(hog, "made-past-the-cap", 41);
  const auto* resp = made.As<LookupIntentRespMsg>();
  ASSERT_NE(resp, nullptr) << made.ToStr();
  EXPECT_EQ(resp->create_result, OrvuErr::QuantityExceeded);
  EXPECT_EQ(LookupResult(hog, "made-past-the-cap"), OrvuErr::DontExist) << "a refused open created its file";
  // The first refusal after the rate window tells how many were left out.
  std::this_thread::sleep_for(2100ms);
  EXPECT_EQ(OpenResult(hog, file, 41), OrvuErr::QuantityExceeded);
  const auto elapsed = std::chrono::steady_clock::now() - start;

  TestClient::Options other;
  other.node_id = 42;
  TestClient healthy(cluster_->addr(1), cluster_->tcp_port(1), other);
  EXPECT_EQ(OpenResult(healthy, file, 42), OrvuErr::OK);
  EXPECT_TRUE(StatOk(healthy));
  EXPECT_LT(RssBytes(pid()) - std::min(RssBytes(pid()), before), kRssGrowthBound);

  ASSERT_EQ(cluster_->StopAll(), 0);
  const std::string log = Slurp(cluster_->log_path(1));
  const size_t lines = Count(log, "Refused an open: open_files_per_client=50 reached client=41");
  EXPECT_GE(lines, 10u);
  EXPECT_LE(lines, LimitedLines(elapsed)) << log;
  EXPECT_GE(Count(log, "suppressed "), 1u) << log;
  EXPECT_EQ(Count(log, "IOWARN"), 0u) << "a refusal writes its one limited line only";
  cluster_.reset();
}

// Connections from one address, each naming another client id, create at most
// sessions_per_client_addr sessions; the next one's open or close is answered QuantityExceeded,
// the refusals write a bounded number of lines, and a client from another address opens as
// before.
TEST_F(MdsConnBoundsTest, SessionsPerClientAddressAreCapped) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  ASSERT_TRUE(StartWith({"sessions_per_client_addr=5"})) << cluster_->error();
  TestClient::Options maker;
  maker.node_id = 900;
  maker.bind_addr = e2e::MdsCluster::kMgrAddr;
  TestClient creator(cluster_->addr(1), cluster_->tcp_port(1), maker);
  const EntryInfo file = e2e::MkFile(creator, e2e::RootDir(), "shared");
  ASSERT_FALSE(file.entry_id.empty());
  const uint64_t before = RssBytes(pid());
  auto claimAndOpen = [&](uint32_t id) {
    TestClient::Options claim;
    claim.node_id = id;
    claim.bind_addr = e2e::MdsCluster::kOssAddr;
    TestClient c(cluster_->addr(1), cluster_->tcp_port(1), claim);
    return OpenResult(c, file, id);
  };
  const auto start = std::chrono::steady_clock::now();
  std::vector<OrvuErr> results;
  for (uint32_t id = 100; id < 130; ++id) results.push_back(claimAndOpen(id));
  std::vector<OrvuErr> expected(30, OrvuErr::QuantityExceeded);
  std::fill_n(expected.begin(), 5, OrvuErr::OK);
  EXPECT_EQ(results, expected);
  {
    // A close of a client that has no session here is refused for the same reason.
    TestClient::Options claim;
    claim.node_id = 131;
    claim.bind_addr = e2e::MdsCluster::kOssAddr;
    TestClient c(cluster_->addr(1), cluster_->tcp_port(1), claim);
    CloseFileMsg close;
    close.client_id = 131;
    close.fh = "1#" + file.entry_id;
    close.ei = file;
    close.maxidx = -1;
    SendOpts opts;
    opts.feature_flags = 0;
    ClientReply closed = c.Request(close, opts);
    ASSERT_NE(closed.As<CloseFileRespMsg>(), nullptr) << closed.ToStr();
    EXPECT_EQ(closed.As<CloseFileRespMsg>()->result, OrvuErr::QuantityExceeded);
  }
  EXPECT_EQ(OpenResult(creator, file, 900), OrvuErr::OK);
  EXPECT_TRUE(StatOk(creator));
  EXPECT_LT(RssBytes(pid()) - std::min(RssBytes(pid()), before), kRssGrowthBound);
  // The first refusal after the rate window tells how many were left out.
  std::this_thread::sleep_for(2100ms);
  EXPECT_EQ(claimAndOpen(130), OrvuErr::QuantityExceeded);
  const auto elapsed = std::chrono::steady_clock::now() - start;

  ASSERT_EQ(cluster_->StopAll(), 0);
  const std::string log = Slurp(cluster_->log_path(1));
  const size_t lines = Count(log, "Refused a new session client=");
  EXPECT_GE(lines, 10u);
  EXPECT_LE(lines, LimitedLines(elapsed)) << log;
  EXPECT_GE(Count(log, std::string("lines from peer=") + e2e::MdsCluster::kOssAddr), 1u) << log;
  cluster_.reset();
}

// Idle connections cost one descriptor each and are closed after conn_idle_timeout_sec,
// counted; a client that keeps asking stays connected.
TEST_F(MdsConnBoundsTest, IdleConnectionsAreClosedAndCounted) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  ASSERT_TRUE(StartWith({"conn_idle_timeout_sec=6"})) << cluster_->error();
  TestClient client(cluster_->addr(1), cluster_->tcp_port(1));
  ASSERT_TRUE(StatOk(client));
  const uint64_t before = RssBytes(pid());
  const size_t fdsBefore = OpenDescriptors(pid());
  std::vector<std::unique_ptr<TestClient>> idle;
  for (int i = 0; i < 200; ++i) {
    TestClient::Options opts;
    opts.node_id = 2000 + i;
    idle.push_back(std::make_unique<TestClient>(cluster_->addr(1), cluster_->tcp_port(1), opts));
  }
  ASSERT_TRUE(StatOk(client));
  size_t fdsOpen = OpenDescriptors(pid());
  for (int i = 0; i < 100 && fdsOpen < fdsBefore + 200; ++i) {
    std::this_thread::sleep_for(20ms);
    fdsOpen = OpenDescriptors(pid());
  }
  // One descriptor per connection (a few more for whatever else the server opened meanwhile).
  EXPECT_GE(fdsOpen, fdsBefore + 200);
  EXPECT_LT(fdsOpen, fdsBefore + 200 + 40);

  unsigned answered = 0;
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(500ms);
    answered += StatOk(client) ? 1 : 0;
  }
  EXPECT_EQ(answered, 20u);
  unsigned closed = 0;
  for (auto& c : idle) closed += c->Receive(2000).status == ClientReply::kClosed ? 1 : 0;
  EXPECT_EQ(closed, 200u);
  const std::string stats = ListenerStats(*cluster_);
  EXPECT_EQ(CounterOf(stats, "idle_closed"), 200u) << stats;
  EXPECT_LT(OpenDescriptors(pid()), fdsBefore + 40);
  EXPECT_LT(RssBytes(pid()) - std::min(RssBytes(pid()), before), kRssGrowthBound);
  EXPECT_GE(Count(Slurp(cluster_->log_path(1)), "idle connections (idle over 6 s)"), 1u);
}

// The highest descriptor number the process has open.
int HighestDescriptor(pid_t pid) {
  int highest = -1;
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return -1;
  while (struct dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') highest = std::max(highest, std::atoi(e->d_name));
  }
  closedir(dir);
  return highest;
}

// Near the server's descriptor limit new connections are closed at once (one WARN line says how
// many), so that they cannot take the descriptors the server needs: the connected client is
// served at the limit, and a new one once descriptors are free.
TEST_F(MdsConnBoundsTest, ConnectionsBeyondTheDescriptorLimitAreClosedAtOnce) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  ASSERT_TRUE(StartWith({})) << cluster_->error();
  TestClient client(cluster_->addr(1), cluster_->tcp_port(1));
  ASSERT_TRUE(StatOk(client));
  const uint64_t before = RssBytes(pid());
  struct rlimit old {};
  ASSERT_EQ(prlimit(pid(), RLIMIT_NOFILE, nullptr, &old), 0);
  // A limit that leaves connections about 8 descriptors beyond the reserve; free numbers below
  // the highest may take a few more. The rest must be closed.
  struct rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(HighestDescriptor(pid()) + 1 + 64 + 8);
  ASSERT_EQ(prlimit(pid(), RLIMIT_NOFILE, &low, nullptr), 0);
  TestClient::Options bare;
  bare.node_type = NodeType::kInvalid;
  bare.indirect = false;
  std::vector<std::unique_ptr<TestClient>> extra;
  for (int i = 0; i < 40; ++i)
    extra.push_back(std::make_unique<TestClient>(cluster_->addr(1), cluster_->tcp_port(1), bare));
  // Each is closed as it is accepted; those the server holds have nothing to say.
  std::this_thread::sleep_for(500ms);
  unsigned closed = 0;
  for (auto& c : extra) closed += c->Receive(0).status == ClientReply::kClosed ? 1 : 0;
  const bool servedAtLimit = StatOk(client);
  std::printf("closed %u of %zu new connections at the limit\n", closed, extra.size());
  ASSERT_EQ(prlimit(pid(), RLIMIT_NOFILE, &old, nullptr), 0);
  extra.clear();
  EXPECT_GE(closed, 25u);
  EXPECT_TRUE(servedAtLimit);
  TestClient later(cluster_->addr(1), cluster_->tcp_port(1));
  EXPECT_TRUE(StatOk(later));
  const std::string log = Slurp(cluster_->log_path(1));
  EXPECT_GE(Count(log, "new connections at the descriptor limit"), 1u);
  EXPECT_EQ(Count(log, "Continue after accept error"), 0u);
  EXPECT_LT(RssBytes(pid()) - std::min(RssBytes(pid()), before), kRssGrowthBound);
}

// A batch stat of many absent names writes one line with the count, not one per name; one
// peer's repeated failures and refusals, over any number of its connections, write a few lines
// and then a "suppressed" count.
TEST_F(MdsConnBoundsTest, OneRequestWritesFewLines) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  ASSERT_TRUE(StartWith({})) << cluster_->error();
  TestClient client(cluster_->addr(1), cluster_->tcp_port(1));
  BatchStatMsg batch;
  for (int i = 0; i < 5000; ++i) {
    batch.entries.emplace_back(1, "tesk", "absent-" + std::to_string(i), "absent-" + std::to_string(i),
                               DirEntryType::kRegularFile, 0);
  }
  const auto start = std::chrono::steady_clock::now();
  ClientReply reply = client.Request(batch);
  ASSERT_NE(reply.As<BatchStatRespMsg>(), nullptr) << reply.ToStr();
  // More connections of the same address share its budget: 9 more lines in the window the first
  // batch began, 5 left out.
  BatchStatMsg small;
  for (int i = 0; i < 3; ++i) {
    small.entries.emplace_back(1, "tesk", "gone-" + std::to_string(i), "gone-" + std::to_string(i),
                               DirEntryType::kRegularFile, 0);
  }
  for (int i = 0; i < 14; ++i) {
    TestClient::Options opts;
    opts.node_id = 300 + i;
    TestClient more(cluster_->addr(1), cluster_->tcp_port(1), opts);
    ASSERT_NE(more.Request(small).As<BatchStatRespMsg>(), nullptr);
  }
  const auto batches = std::chrono::steady_clock::now() - start;
  // The batches' lines are the peer's first in its rate window; the refusals start a window of
  // their own.
  std::this_thread::sleep_for(2500ms);

  QueryWorkTimeMsg admin(0);
  for (int i = 0; i < 40; ++i) {
    ClientReply refused = client.Request(admin);
    ASSERT_EQ(refused.status, ClientReply::kSpecial) << refused.ToStr();
  }
  std::this_thread::sleep_for(2500ms);
  ASSERT_EQ(client.Request(admin).status, ClientReply::kSpecial);
  ASSERT_EQ(cluster_->StopAll(), 0);
  const std::string log = Slurp(cluster_->log_path(1));
  EXPECT_EQ(Count(log, "Failed 5000 of 5000 stats of a batch"), 1u);
  EXPECT_EQ(Count(log, "absent-4999"), 0u) << "only the first failed name is shown";
  const size_t smallLines = Count(log, "Failed 3 of 3 stats of a batch");
  if (batches < 1900ms) {
    EXPECT_EQ(smallLines, 9u) << log;
    EXPECT_EQ(Count(log, "suppressed 5 lines from peer="), 1u) << log;
  } else {
    // A slow machine spread the batches over more windows, each with its own burst.
    const auto windows = std::chrono::duration_cast<std::chrono::milliseconds>(batches).count() / 2000 + 1;
    EXPECT_LE(smallLines + 1, 10u * static_cast<size_t>(windows)) << log;
  }
  EXPECT_EQ(Count(log, "Refused QueryWorkTimeMsg from unknown sender="), 11u);
  EXPECT_EQ(Count(log, "suppressed 30 lines from peer="), 1u);
  cluster_.reset();
}

}  // namespace
