// orvu-local-peers: the test peers of the local cluster (scripts/run-local) in one process: the
// test management node and one test storage server with two targets whose chunks are real files.
//
//   orvu-local-peers --mgr-addr <ipv4> --mgr-port <n> --oss-addr <ipv4> --oss-port <n>
//                    --chunks <dir> --client-id <n> --meta <dir> [--meta <dir>] [--mirrored]
//                    [--log <file>]
//   orvu-local-peers --set-root-pattern --mds <ipv4>:<port> --client-id <n> [--auth-file <file>]
//
// The second form, run once the servers are up, gives the root directory an erasure-coded
// pattern over the two targets (each target its own group of one), so new files can be cut and
// extended like on any file system (the storage servers cut only such files); it prints
// "root pattern set" or why not, and exits.
//
// Each --meta names the metadata directory of server 1, 2, ... (their node ids). A directory
// without a "format" file is laid out as orvu-mds-format lays it out (with --node-id and, for a
// pair, --mirrored), so the server serves at once and a mirrored pair needs no resync. Server 1 owns the root; with --mirrored
// the two servers form mirror group 1, which owns a mirrored root laid out alike on both (as a
// file system made mirrored leaves it), so every change below it reaches the secondary. The mgr
// reports the servers up and clean, lists the client id (so its sessions are kept) and places
// new directories on server 1 (its group when mirrored). Prints "ready mgr=<addr>:<port> oss=<addr>:<port>" once everything listens and
// runs until SIGINT or SIGTERM. The log gets one line per message the mgr received. Run it inside
// scripts/netns-run: the addresses are those of the namespace's veth pair.
#include <signal.h>
#include <sys/socket.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "common/net/message/CapacityPoolMsgs.h"
#include "common/net/message/LocateOwnerMDSMsgs.h"
#include "common/net/message/PoolRecord.h"
#include "common/net/message/SetDirPatternMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/StripePattern.h"
#include "common/config/AbstractConfig.h"
#include "mds/format/MetaDirFormat.h"
#include "tests/peers/port/FreePort.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestMgr.h"
#include "tests/peers/TestOss.h"

namespace {

constexpr const char* kUsage =
    "usage: orvu-local-peers --mgr-addr <ipv4> --mgr-port <n> --oss-addr <ipv4> --oss-port <n> --chunks <dir>\n"
    "                        --client-id <n> --meta <dir> [--meta <dir>] [--mirrored] [--log <file>]\n"
    "       orvu-local-peers --set-root-pattern --mds <ipv4>:<port> --client-id <n> [--auth-file <file>]\n";
constexpr uint16_t kOssNodeId = 1;
constexpr uint16_t kTargets[] = {101, 102};
constexpr uint16_t kGroup = 1;

int Usage() {
  std::cerr << kUsage;
  return 2;
}

bool ParseNumber(const char* text, unsigned long max, unsigned long* out) {
  char* end = nullptr;
  const unsigned long v = std::strtoul(text, &end, 10);
  if (end == text || *end != '\0' || v == 0 || v > max) return false;
  *out = v;
  return true;
}

// A fresh directory for server id, laid out by the product's own tool code; an error text, or
// empty. A directory that holds a "format" file is used as it is.
std::string LayOut(const std::string& meta, unsigned id, bool mirrored) {
  std::error_code ec;
  if (std::filesystem::exists(meta + "/format", ec)) return {};
  MetaDirFormat::Options options;
  options.node_id = id;
  options.mirrored = mirrored;
  options.mirror_group = kGroup;
  return MetaDirFormat::Format(std::filesystem::absolute(meta, ec).lexically_normal().string(), options);
}

// The root's pattern, through the server's own request; 0 when it was taken.
int SetRootPattern(const std::string& mds, uint32_t client_id, const std::string& auth_file) {
  const size_t colon = mds.rfind(':');
  unsigned long port = 0;
  if (colon == std::string::npos || !ParseNumber(mds.c_str() + colon + 1, 65535, &port)) return Usage();
  try {
    testpeers::TestClient::Options options;
    options.node_id = client_id;
    // The server's own reading of its conn_auth_file.
    if (!auth_file.empty()) AbstractConfig::InitConnAuthHash(auth_file, &options.auth_hash);
    testpeers::TestClient client(mds.substr(0, colon), static_cast<uint16_t>(port), options);
    // The root as the server names it: its owner, and whether it is mirrored.
    LocateOwnerMDSMsg locate(0, 0, EntryInfo(), Path("/"));
    testpeers::ClientReply located = client.Request(locate);
    const auto* root = located.As<LocateOwnerMDSRespMsg>();
    if (root == nullptr || root->result != OrvuErr::OK) {
      std::cerr << "orvu-local-peers: the root was not found: " << located.ToStr() << "\n";
      return 1;
    }
    SetDirPatternMsg req;
    req.ei = static_cast<const EntryInfo&>(root->entry);
    auto pattern = std::make_unique<ECPattern>(524288, 1, 2);
    pattern->data_blocks = 1;
    req.pattern = std::move(pattern);
    testpeers::SendOpts opts;
    opts.user_id = 0;
    testpeers::ClientReply reply = client.Request(req, opts);
    const auto* resp = reply.As<SetDirPatternRespMsg>();
    if (resp == nullptr || resp->value() != 0) {
      std::cerr << "orvu-local-peers: the root pattern was refused: " << reply.ToStr() << "\n";
      return 1;
    }
  } catch (const std::exception& e) {
    std::cerr << "orvu-local-peers: " << e.what() << "\n";
    return 1;
  }
  std::cout << "root pattern set" << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mgr_addr, oss_addr, chunks, log_path, mds, auth_file;
  bool set_root_pattern = false;
  unsigned long mgr_port = 0, oss_port = 0, client_id = 0;
  std::vector<std::string> metas;
  bool mirrored = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--mirrored") {
      mirrored = true;
    } else if (arg == "--set-root-pattern") {
      set_root_pattern = true;
    } else if (!has_value) {
      return Usage();
    } else if (arg == "--mgr-addr") {
      mgr_addr = argv[++i];
    } else if (arg == "--oss-addr") {
      oss_addr = argv[++i];
    } else if (arg == "--mgr-port") {
      if (!ParseNumber(argv[++i], 65535, &mgr_port)) return Usage();
    } else if (arg == "--oss-port") {
      if (!ParseNumber(argv[++i], 65535, &oss_port)) return Usage();
    } else if (arg == "--client-id") {
      if (!ParseNumber(argv[++i], 0xFFFFFFFFul, &client_id)) return Usage();
    } else if (arg == "--chunks") {
      chunks = argv[++i];
    } else if (arg == "--meta") {
      metas.push_back(argv[++i]);
    } else if (arg == "--log") {
      log_path = argv[++i];
    } else if (arg == "--mds") {
      mds = argv[++i];
    } else if (arg == "--auth-file") {
      auth_file = argv[++i];
    } else {
      return Usage();
    }
  }
  if (set_root_pattern) {
    if (mds.empty() || client_id == 0) return Usage();
    return SetRootPattern(mds, static_cast<uint32_t>(client_id), auth_file);
  }
  const size_t servers = mirrored ? 2 : 1;
  if (mgr_addr.empty() || oss_addr.empty() || mgr_port == 0 || oss_port == 0 || client_id == 0 || chunks.empty() ||
      metas.size() != servers) {
    return Usage();
  }

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  for (size_t n = 0; n < metas.size(); ++n) {
    const std::string failed = LayOut(metas[n], static_cast<unsigned>(n + 1), mirrored);
    if (!failed.empty()) {
      std::cerr << "orvu-local-peers: " << failed << "\n";
      return 1;
    }
  }
  std::ofstream log;
  if (!log_path.empty()) {
    log.open(log_path, std::ios::app);
    if (!log) {
      std::cerr << "orvu-local-peers: cannot open log " << log_path << "\n";
      return 1;
    }
  }
  try {
    testpeers::TestMgr mgr(mgr_addr, static_cast<uint16_t>(mgr_port), static_cast<uint16_t>(mgr_port));
    testpeers::TestOss oss(oss_addr, static_cast<uint16_t>(oss_port));
    oss.UseChunkFiles(chunks);
    mgr.SetKeepRecords(false);
    std::mutex log_mutex;
    mgr.SetRecordSink([&](const testpeers::MgrRecord& r) {
      if (!log.is_open()) return;
      std::lock_guard<std::mutex> lock(log_mutex);
      log << r.at_ms << (r.udp ? " udp" : " tcp") << " type=" << r.type << " from=" << r.from << std::endl;
    });

    testpeers::MgrOss published;
    published.node_id = kOssNodeId;
    published.name = "oss1";
    published.addr = oss_addr;
    published.tcp_port = oss.port();
    // Nothing listens there: the test oss speaks only streams.
    published.udp_port = testpeers::FreePort(oss_addr, SOCK_DGRAM);
    published.targets.assign(std::begin(kTargets), std::end(kTargets));
    mgr.PublishOss(published);
    mgr.ListClient(static_cast<uint32_t>(client_id), mgr_addr);
    // A mirror master learns of its secondary when the mgr announces it.
    mgr.SetPushNewNodes(mirrored);
    mgr.Update([&](testpeers::MgrCluster& c) {
      // Server 1 owns the root; with a pair, its group does.
      c.root_id = mirrored ? kGroup : 1;
      c.root_mirrored = mirrored;
      c.mds_states = {};
      for (uint16_t id = 1; id <= servers; ++id) {
        c.mds_states.ids.push_back(id);
        c.mds_states.reach.push_back(0);
        c.mds_states.consistency.push_back(0);
      }
      if (mirrored) {
        c.mds_states.group_ids = {kGroup};
        c.mds_states.masters = {1};
        c.mds_states.secondaries = {2};
      }
      // Each target is also an erasure-coding group of its own, named like it (so a file's
      // stripe ids name its chunk directories), for the root's coded pattern.
      c.ec_ids = {};
      c.ec_groups.clear();
      for (uint16_t target : kTargets) {
        c.ec_ids.push_back(target);
        ECGroup g;
        g.mode_k = 1;
        g.mode_m = 0;
        g.master_osd = target;
        g.group_osds = {target};
        c.ec_groups.push_back(g);
      }
      for (PoolRecord& pool : c.pools) {
        pool.ec_groups = {kTargets[0], kTargets[1]};
        pool.ec_layers.resize(4);
        pool.ec_layers[0].ids = {kTargets[0], kTargets[1]};
      }
      // New directories are placed by these layers: on server 1, the one the client talks to
      // (it follows no entry to another server).
      c.capacity_layers[static_cast<int32_t>(CapacityPoolQueryType::kMetaNodes)] = CapacityLayerMap{{0, {{1}, {}, {}, {}}}};
      c.capacity_layers[static_cast<int32_t>(CapacityPoolQueryType::kMetaMirrorGroups)] =
          CapacityLayerMap{{0, {mirrored ? std::list<uint16_t>{kGroup} : std::list<uint16_t>{}, {}, {}, {}}}};
    });
    std::cout << "ready mgr=" << mgr_addr << ":" << mgr.tcp_port() << " oss=" << oss_addr << ":" << oss.port()
              << std::endl;
    // The oss records every request for tests; a long local session must not keep them all.
    const struct timespec period {10, 0};
    for (;;) {
      const int sig = sigtimedwait(&stop_signals, nullptr, &period);
      if (sig == SIGINT || sig == SIGTERM) break;
      oss.ClearRecords();
    }
    oss.Stop();
    mgr.Stop();
  } catch (const std::exception& e) {
    std::cerr << "orvu-local-peers: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
