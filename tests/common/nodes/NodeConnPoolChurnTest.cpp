// Many senders share one peer's connection pool while the peer restarts on its port and drops
// connections: no exchange may get another's reply or hang, the pool stays within its limit, a
// restarted peer serves every sender again promptly, and the pool leaves no socket behind.
#include <gtest/gtest.h>

#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/net/message/SimpleMsg.h"
#include "common/nodes/MsgLib.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeConnPool.h"
#include "tests/common/nodes/NodesTestApp.h"
#include "tests/peers/ScriptedPeer.h"
#include "tests/peers/port/FreePort.h"

namespace poolchurn {

using namespace nodestest;
using Clock = std::chrono::steady_clock;
using testpeers::PeerAction;
using testpeers::PeerMsg;
using testpeers::ScriptedPeer;

constexpr int kClients = 8;
constexpr unsigned kConnLimit = 4;  // fewer than the senders: waiting for a slot is part of the churn
constexpr int kRestarts = 5;
constexpr int kReplyWaitMs = 2000;
constexpr int kRecoveryBoundMs = 2000;
// A sender may wait for a slot behind others, then try twice; with a peer that answers at once
// or hangs up, nothing comes near the reply wait.
constexpr int kRequestBoundMs = 3 * kReplyWaitMs;
constexpr uint32_t kMaxRequestsPerClient = 1u << 20;  // values carry the sender in the top byte
constexpr int kCloseOneIn = 40;                       // requests the peer answers by hanging up

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Client-side TCP sockets to port in a state in which they take a pool slot (connecting,
// connected, or hung up by the peer but not yet closed here), as the kernel counts them.
int HeldClientSockets(uint16_t port) {
  int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return -1;
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof(msg);
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  msg.req.sdiag_family = AF_INET;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = (1u << TCP_ESTABLISHED) | (1u << TCP_SYN_SENT) | (1u << TCP_CLOSE_WAIT);
  int held = 0;
  if (send(fd, &msg, sizeof(msg), 0) != static_cast<ssize_t>(sizeof(msg))) held = -1;
  alignas(nlmsghdr) std::array<char, 32768> buf;
  for (bool done = held < 0; !done;) {
    const ssize_t len = recv(fd, buf.data(), buf.size(), 0);
    if (len <= 0) {
      held = -1;
      break;
    }
    for (size_t off = 0; off + sizeof(nlmsghdr) <= static_cast<size_t>(len);) {
      const auto* h = reinterpret_cast<const nlmsghdr*>(buf.data() + off);
      if (h->nlmsg_len < sizeof(nlmsghdr) || off + h->nlmsg_len > static_cast<size_t>(len)) break;
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_type == NLMSG_ERROR) held = -1;
        done = true;
        break;
      }
      const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (ntohs(d->id.idiag_dport) == port) ++held;
      off += NLMSG_ALIGN(h->nlmsg_len);
    }
  }
  close(fd);
  return held;
}

int OpenFds() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int n = 0;
  while (readdir(dir) != nullptr) ++n;
  closedir(dir);
  return n;
}

// The application's callbacks come from every sender at once here.
class ChurnApp : public NodesTestApp {
 public:
  void AddDetectPool(NodeConnPool* pool) override {
    std::lock_guard<std::mutex> lock(mutex);
    NodesTestApp::AddDetectPool(pool);
  }
  void PeerReachableAgain(NodeType type, uint32_t node_id) override {
    std::lock_guard<std::mutex> lock(mutex);
    NodesTestApp::PeerReachableAgain(type, node_id);
  }
  std::mutex mutex;
};

struct ChurnCase {
  const char* name;
  bool nic_detector;  // failed pairs are marked and retried on their back-off
  bool multi_channel;
};

class NodeConnPoolChurnTest : public ::testing::TestWithParam<ChurnCase> {
 protected:
  // Answers a test request with value + 1, or now and then by hanging up instead.
  static ScriptedPeer::Script EchoOrHangUp(uint32_t seed) {
    auto rng = std::make_shared<std::mt19937>(seed);
    return [rng](const PeerMsg& m) {
      if (m.header.msg_type != kTestReqType) return PeerAction::None();
      if ((*rng)() % kCloseOneIn == 0) return PeerAction::Close();
      SimpleIntMsg req(0);
      req.DecodePayload(m.bytes.data() + kMsgHeaderLen, m.bytes.size() - kMsgHeaderLen);
      return PeerAction::Reply(SimpleIntMsg(kTestRespType, req.value() + 1));
    };
  }

  // The old listener's port may stay busy for a moment after it closed.
  static std::unique_ptr<ScriptedPeer> ListenAgain(uint32_t seed, uint16_t port) {
    for (int attempt = 0;; ++attempt) {
      try {
        return std::make_unique<ScriptedPeer>(EchoOrHangUp(seed), "127.0.0.1", port);
      } catch (const std::runtime_error&) {
        if (attempt >= 100) throw;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }

  LogCapture log{kLogInfo};
  ChurnApp app;
  LocalNode self{"self", 1, 0, 0};
};

// What a sender saw; written by that sender, read by the others once it has stopped.
struct ClientStats {
  uint64_t ok = 0;
  uint64_t failed = 0;
  int64_t longest_ns = 0;
  std::atomic<int> recovered_round{-1};
  std::atomic<int64_t> recovered_ns{0};
  std::atomic<bool> done{false};
};

TEST_P(NodeConnPoolChurnTest, EveryRequestGetsItsOwnReplyOrAnErrorAndARestartedPeerServesEveryThreadAgainPromptly) {
  const ChurnCase& c = GetParam();
  const char* fixed = std::getenv("ORVU_TEST_SEED");
  const uint32_t seed = fixed ? static_cast<uint32_t>(std::strtoul(fixed, nullptr, 10))
                              : static_cast<uint32_t>(std::random_device()());
  SCOPED_TRACE("seed " + std::to_string(seed) + " (replay with ORVU_TEST_SEED)");
  std::mt19937 rng(seed);

  app.cfg.nr_conn_socks_pernode.value = kConnLimit;
  app.cfg.enable_multi_channel.value = c.multi_channel;
  app.nic_detector = c.nic_detector;
  self.set_node_type(NodeType::kMds);
  app.local = &self;

  const int fds_before = OpenFds();
  // Below the ephemeral range, so that no connection of the pool is given the port while the
  // peer is away (and connects to itself), and every listener reuses the port at once.
  const uint16_t port = testpeers::FreeLoopbackPort();
  auto peer = ListenAgain(seed, port);
  auto node = std::make_unique<Node>("peer", 3, 0, port, std::list<NicAddress>{MakeNic("127.0.0.1")}, nullptr);
  node->set_node_type(NodeType::kOss);
  NodeConnPool* pool = node->conn_pool();

  std::mutex problems_mutex;
  std::vector<std::string> problems;  // the first few, so that a broken run stays readable
  auto problem = [&](std::string what) {
    std::lock_guard<std::mutex> lock(problems_mutex);
    if (problems.size() < 10) problems.push_back(std::move(what));
  };

  std::atomic<bool> stop{false};
  std::atomic<int> round{-1};
  std::atomic<int64_t> listening_ns{0};
  std::vector<ClientStats> stats(kClients);
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&, t] {
      Thread::SetCurrentApp(&app);
      ClientStats& s = stats[t];
      for (uint32_t seq = 0; seq < kMaxRequestsPerClient && !stop.load(); ++seq) {
        const uint32_t value = (static_cast<uint32_t>(t) << 24) | seq;
        const int r = round.load();
        const int64_t since = listening_ns.load();
        const int64_t start = NowNs();
        SimpleIntMsg req(kTestReqType, value);
        MsgLib::RpcCtx ctx = MsgLib::SendReq(*node, &req, kTestRespType, RpcTimeoutCfg::Exact(kReplyWaitMs));
        const int64_t end = NowNs();
        s.longest_ns = std::max(s.longest_ns, end - start);
        if (ctx.err != OrvuErr::OK) {
          ++s.failed;
          if (ctx.err != OrvuErr::RpcSendFailed) problem("unexpected error " + std::string(OrvuErrToStr(ctx.err)));
          // A sender whose peer is away must not starve the peer's restart of the CPU.
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          continue;
        }
        auto* resp = dynamic_cast<SimpleIntMsg*>(ctx.resp_msg);
        if (resp == nullptr || resp->msg_type() != kTestRespType || resp->value() != value + 1) {
          problem("request " + std::to_string(value) + " got reply " +
                  (resp ? std::to_string(resp->value()) : std::string("of another kind")));
          continue;
        }
        ++s.ok;
        if (r >= 0 && start >= since && s.recovered_round.load() < r) {
          s.recovered_ns.store(end);
          s.recovered_round.store(r);
        }
      }
      s.done.store(true);
    });
  }

  // The pool's count and the kernel's both stay within the limit. A kernel dump walks the socket
  // table while sockets close and open, so one closed and one opened a moment later may both
  // appear in a single dump, and a socket given up is closed just after the pool stops counting
  // it (a sender preempted there on a busy machine holds it a while longer): only a count over
  // the limit for longer than kOverLimitMs counts.
  std::atomic<bool> sampler_stop{false};
  unsigned most_counted = 0;
  int most_held = 0;
  constexpr int64_t kOverLimitMs = 250;
  int64_t over_since_ns = 0;
  bool held_over = false;
  bool diag_failed = false;
  std::thread sampler([&] {
    while (!sampler_stop.load()) {
      most_counted = std::max(most_counted, pool->estab_conns());
      const int held = HeldClientSockets(port);
      if (held < 0) diag_failed = true;
      most_held = std::max(most_held, held);
      if (held <= static_cast<int>(kConnLimit)) {
        over_since_ns = 0;
      } else if (over_since_ns == 0) {
        over_since_ns = NowNs();
      } else if (NowNs() - over_since_ns > kOverLimitMs * 1000000) {
        held_over = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });

  std::vector<double> recovery_ms;
  for (int r = 0; r < kRestarts; ++r) {
    SCOPED_TRACE("restart " + std::to_string(r));
    // Up for a while, with some accepted connections cut under the senders.
    const int up_ms = std::uniform_int_distribution<int>(40, 160)(rng);
    std::this_thread::sleep_for(std::chrono::milliseconds(up_ms / 2));
    if (rng() % 2 == 0) peer->DropConnections();
    std::this_thread::sleep_for(std::chrono::milliseconds(up_ms / 2));

    // Down: connections and listener go, and the port stays closed for a while.
    peer.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(10, 150)(rng)));
    peer = ListenAgain(seed + static_cast<uint32_t>(r) + 1, port);
    const int64_t listening = NowNs();
    listening_ns.store(listening);
    round.store(r);

    // Every sender has a request started after the restart answered.
    const auto deadline = Clock::now() + std::chrono::milliseconds(kRecoveryBoundMs + 3000);
    auto all_back = [&] {
      return std::all_of(stats.begin(), stats.end(), [&](const ClientStats& s) { return s.recovered_round >= r; });
    };
    while (!all_back() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    int64_t last_back = 0;
    for (int t = 0; t < kClients; ++t) {
      EXPECT_GE(stats[t].recovered_round.load(), r) << "sender " << t << " not served again after 5 s";
      last_back = std::max(last_back, stats[t].recovered_ns.load());
    }
    if (!all_back()) break;
    const double took_ms = static_cast<double>(last_back - listening) / 1e6;
    recovery_ms.push_back(took_ms);
    EXPECT_LE(took_ms, kRecoveryBoundMs);
  }

  stop.store(true);
  // Senders stuck in the pool cannot be joined: report what the pool holds and end the process.
  const auto join_deadline = Clock::now() + std::chrono::milliseconds(kRequestBoundMs + 5000);
  while (Clock::now() < join_deadline &&
         !std::all_of(stats.begin(), stats.end(), [](const ClientStats& s) { return s.done.load(); })) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (int t = 0; t < kClients; ++t) {
    if (!stats[t].done.load()) {
      std::fprintf(stderr, "seed %u: sender %d hangs; pool: %s\n", seed, t, pool->SocketConn(true, false).c_str());
      std::abort();
    }
  }
  for (std::thread& th : clients) th.join();
  sampler_stop.store(true);
  sampler.join();

  {
    std::lock_guard<std::mutex> lock(problems_mutex);
    for (const std::string& p : problems) ADD_FAILURE() << p;
  }
  uint64_t ok = 0, failed = 0;
  int64_t longest_ns = 0;
  for (const ClientStats& s : stats) {
    ok += s.ok;
    failed += s.failed;
    longest_ns = std::max(longest_ns, s.longest_ns);
  }
  EXPECT_LE(static_cast<double>(longest_ns) / 1e6, kRequestBoundMs)
      << "a request took that long (ms)";
  EXPECT_LE(most_counted, kConnLimit);
  EXPECT_FALSE(diag_failed) << "the kernel's socket table could not be read";
  EXPECT_FALSE(held_over) << "up to " << most_held << " sockets held";

  // At rest every socket is back in the pool, and the pool holds exactly what the kernel has.
  EXPECT_EQ(pool->avail_conns(), pool->estab_conns());
  EXPECT_EQ(HeldClientSockets(port), static_cast<int>(pool->estab_conns()));

  std::sort(recovery_ms.begin(), recovery_ms.end());
  std::printf("[ churn    ] %s seed=%u requests ok=%llu failed=%llu longest=%.1f ms; back after restart:", c.name, seed,
              static_cast<unsigned long long>(ok), static_cast<unsigned long long>(failed),
              static_cast<double>(longest_ns) / 1e6);
  for (double ms : recovery_ms) std::printf(" %.1f", ms);
  std::printf(" ms; sockets at most %u counted, %d held\n", most_counted, most_held);

  node.reset();
  EXPECT_EQ(HeldClientSockets(port), 0) << "destroying the pool left connections open";
  peer.reset();
  EXPECT_EQ(OpenFds(), fds_before) << "descriptors leaked";
  app.local = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Pools, NodeConnPoolChurnTest,
                         ::testing::Values(ChurnCase{"Plain", false, false}, ChurnCase{"Watched", true, false},
                                           ChurnCase{"WatchedMultiChannel", true, true}),
                         [](const ::testing::TestParamInfo<ChurnCase>& p) { return std::string(p.param.name); });

}  // namespace poolchurn
