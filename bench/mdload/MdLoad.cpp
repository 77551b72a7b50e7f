// mdload: request load over the wire against the real orvu-mds. It starts its own cluster (the
// end-to-end fixture: test mgr, test oss with as many targets as asked, one server or a mirrored
// pair) and must run inside scripts/netns-run:
//   scripts/netns-run build/test/bench/mdload/mdload [--mode=openclose] [--threads=1,8]
//       [--targets=1,4] [--mirrored=0,1] [--seconds=3]
// Modes: openclose, an open and a close of a file of the thread's own, striped over every
// target, counted as one operation. Each combination gets a fresh cluster; every thread has its
// own client connection and client id. One line per run:
//   "<mode> threads=<n> targets=<n> mirrored=<0|1> ops=<n> ops_per_s=<x> errors=<n>"
// Runs are bounded in time and in count; the cluster is stopped after each.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/net/message/MkFileMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "common/net/message/OpenCloseMsgs.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestMgr.h"

namespace {

using testpeers::ClientReply;
using testpeers::SendOpts;
using testpeers::TestClient;

constexpr uint64_t kMaxOpsPerThread = 1000000;
constexpr int kReadyRounds = 120;  // 500 ms each, while a fresh mirrored master waits

struct Args {
  std::string mode = "openclose";
  std::vector<unsigned> threads = {1, 8};
  std::vector<unsigned> targets = {1, 4};
  std::vector<unsigned> mirrored = {0, 1};
  unsigned seconds = 3;
};

std::vector<unsigned> List(const std::string& text) {
  std::vector<unsigned> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) out.push_back(static_cast<unsigned>(std::stoul(item)));
  return out;
}

bool Parse(int argc, char** argv, Args& a) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const size_t eq = arg.find('=');
    if (arg.rfind("--", 0) != 0 || eq == std::string::npos) return false;
    const std::string key = arg.substr(2, eq - 2), value = arg.substr(eq + 1);
    try {
      if (key == "mode") {
        a.mode = value;
      } else if (key == "threads") {
        a.threads = List(value);
      } else if (key == "targets") {
        a.targets = List(value);
      } else if (key == "mirrored") {
        a.mirrored = List(value);
      } else if (key == "seconds") {
        a.seconds = static_cast<unsigned>(std::stoul(value));
      } else {
        return false;
      }
    } catch (const std::exception&) {
      return false;
    }
  }
  return a.mode == "openclose" && a.seconds > 0 && a.seconds <= 600;
}

// A request in the client's session, retried while a fresh mirrored master still refuses.
ClientReply Ask(TestClient& client, NetMessage& req, uint16_t features, bool mirrored) {
  SendOpts opts;
  opts.feature_flags = features;
  if (!mirrored) return client.Request(req, opts);
  ClientReply reply = client.RequestInSession(req, opts);
  for (int i = 0; i < kReadyRounds && reply.status == ClientReply::kSpecial && reply.special_code == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    reply = client.RequestInSession(req, opts);
  }
  return reply;
}

struct Worker {
  std::unique_ptr<TestClient> client;
  EntryInfo file;
  uint64_t ops = 0;
  uint64_t errors = 0;
};

bool Run(const Args& a, unsigned threads, unsigned targets, bool mirrored) {
  e2e::MdsCluster::Options options;
  options.oss_targets.clear();
  for (unsigned t = 0; t < targets; ++t) options.oss_targets.push_back(static_cast<uint16_t>(101 + t));
  if (mirrored) {
    options.servers = 2;
    options.groups = {{1, 1, 2}};
    options.root_mirrored = true;
    options.root_id = 1;
    options.server_args = {"osd_down_timeout_sec=1"};
  }
  e2e::MdsCluster cluster(options);
  if (!cluster.Start()) {
    std::fprintf(stderr, "cluster start failed: %s\n", cluster.error().c_str());
    return false;
  }
  const EntryInfo root(1, "", "tesk", "", DirEntryType::kDirectory, mirrored ? EntryInfo::kFlagMirrored : 0);
  std::vector<Worker> workers(threads);
  for (unsigned t = 0; t < threads; ++t) {
    const uint32_t id = 1000 + t;
    cluster.mgr().ListClient(id, e2e::MdsCluster::kMgrAddr);
    TestClient::Options copts;
    copts.node_id = id;
    workers[t].client = std::make_unique<TestClient>(cluster.addr(1), cluster.tcp_port(1), copts);
    MkFileMsg mk;
    mk.uid = mk.gid = 1000;
    mk.mode = 0100644;
    mk.mask = 022;
    mk.target_count = targets;
    mk.pei = root;
    mk.name = "load-" + std::to_string(t);
    ClientReply reply = Ask(*workers[t].client, mk, MkFileMsg::kFlagStripeHints, mirrored);
    const auto* resp = reply.As<MkFileRespMsg>();
    if (resp == nullptr || resp->result != OrvuErr::OK) {
      std::fprintf(stderr, "file creation failed: %s\n", reply.ToStr().c_str());
      cluster.StopAll();
      return false;
    }
    workers[t].file = resp->entry;
  }

  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::vector<std::thread> pool;
  for (Worker& w : workers) {
    pool.emplace_back([&, wp = &w] {
      while (!go) std::this_thread::yield();
      for (uint64_t i = 0; i < kMaxOpsPerThread && !stop; ++i) {
        OpenFileMsg req;
        req.client_id = static_cast<uint32_t>(1000 + (wp - workers.data()));
        req.flags = 2;
        req.ei = wp->file;
        ClientReply opened = Ask(*wp->client, req, 0, mirrored);
        const auto* oresp = opened.As<OpenFileRespMsg>();
        if (oresp == nullptr || oresp->result != OrvuErr::OK) {
          ++wp->errors;
          continue;
        }
        CloseFileMsg close;
        close.client_id = req.client_id;
        close.fh = oresp->fh;
        close.ei = wp->file;
        close.maxidx = static_cast<int32_t>(targets) - 1;
        ClientReply closed = Ask(*wp->client, close, 0, mirrored);
        const auto* cresp = closed.As<CloseFileRespMsg>();
        if (cresp == nullptr || cresp->result != OrvuErr::OK) {
          ++wp->errors;
          continue;
        }
        ++wp->ops;
      }
    });
  }
  const auto start = std::chrono::steady_clock::now();
  go = true;
  std::this_thread::sleep_for(std::chrono::seconds(a.seconds));
  stop = true;
  for (std::thread& t : pool) t.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  uint64_t ops = 0, errors = 0;
  for (const Worker& w : workers) {
    ops += w.ops;
    errors += w.errors;
  }
  std::printf("%s threads=%u targets=%u mirrored=%d ops=%llu ops_per_s=%.1f errors=%llu\n", a.mode.c_str(), threads,
              targets, mirrored ? 1 : 0, static_cast<unsigned long long>(ops), static_cast<double>(ops) / secs,
              static_cast<unsigned long long>(errors));
  std::fflush(stdout);
  workers.clear();
  return cluster.StopAll() == 0;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  if (!Parse(argc, argv, args)) {
    std::fprintf(stderr,
                 "usage: mdload [--mode=openclose] [--threads=1,8] [--targets=1,4] [--mirrored=0,1] [--seconds=3]\n");
    return 2;
  }
  if (!e2e::MdsCluster::InNamespace()) {
    std::fprintf(stderr, "mdload runs inside scripts/netns-run (needs root)\n");
    return e2e::kSkip;
  }
  int failed = 0;
  for (unsigned m : args.mirrored) {
    for (unsigned targets : args.targets) {
      for (unsigned threads : args.threads) {
        if (threads == 0 || targets == 0 || threads > 256 || targets > 64) return 2;
        if (!Run(args, threads, targets, m != 0)) ++failed;
      }
    }
  }
  return failed == 0 ? 0 : 1;
}
