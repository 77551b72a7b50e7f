// orvu-test-mgr: the test management node as a process, for end-to-end tests and local runs.
//
//   orvu-test-mgr --addr 10.250.0.1 [--tcp-port 8008] [--udp-port 8008] [--node-id 1]
//                 [--log /path/mgr.log] [--silent-registration]
//
// Listens on addr (TCP and UDP; port 0 or no port picks free ones), prints
// "ready addr=<addr> tcp=<port> udp=<port>" on standard output once both are bound, writes one
// line per received message to the log ("<ms> udp|tcp type=<n> from=<peer>") and runs until
// SIGINT or SIGTERM. --silent-registration leaves heartbeats unacknowledged. Run it inside
// scripts/netns-run next to the server: the server's cluster_addr is addr (10.250.0.1) and its
// network-plane file names the veth network (10.250.0.0/24).
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>

#include "tests/peers/TestMgr.h"

namespace {

int Usage() {
  std::cerr << "usage: orvu-test-mgr --addr <ipv4> [--tcp-port n] [--udp-port n] [--node-id n] [--log file] "
               "[--silent-registration]\n";
  return 2;
}

bool ParsePort(const char* text, uint16_t* out) {
  char* end = nullptr;
  unsigned long v = std::strtoul(text, &end, 10);
  if (end == text || *end != '\0' || v > 65535) return false;
  *out = static_cast<uint16_t>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string addr;
  std::string log_path;
  uint16_t tcp_port = 0;
  uint16_t udp_port = 0;
  uint16_t node_id = 1;
  bool silent = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--addr" && has_value) {
      addr = argv[++i];
    } else if (arg == "--tcp-port" && has_value) {
      if (!ParsePort(argv[++i], &tcp_port)) return Usage();
    } else if (arg == "--udp-port" && has_value) {
      if (!ParsePort(argv[++i], &udp_port)) return Usage();
    } else if (arg == "--node-id" && has_value) {
      if (!ParsePort(argv[++i], &node_id) || node_id == 0) return Usage();
    } else if (arg == "--log" && has_value) {
      log_path = argv[++i];
    } else if (arg == "--silent-registration") {
      silent = true;
    } else {
      return Usage();
    }
  }
  if (addr.empty()) return Usage();

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::ofstream log;
  if (!log_path.empty()) {
    log.open(log_path, std::ios::app);
    if (!log) {
      std::cerr << "cannot open log " << log_path << "\n";
      return 1;
    }
  }
  try {
    testpeers::TestMgr mgr(addr, tcp_port, udp_port, node_id);
    mgr.SetAckHeartbeats(!silent);
    std::mutex log_mutex;
    mgr.SetRecordSink([&](const testpeers::MgrRecord& r) {
      if (!log.is_open()) return;
      std::lock_guard<std::mutex> lock(log_mutex);
      log << r.at_ms << (r.udp ? " udp" : " tcp") << " type=" << r.type << " from=" << r.from << std::endl;
    });
    std::cout << "ready addr=" << addr << " tcp=" << mgr.tcp_port() << " udp=" << mgr.udp_port() << std::endl;
    int sig = 0;
    sigwait(&stop_signals, &sig);
    mgr.Stop();
  } catch (const std::exception& e) {
    std::cerr << "orvu-test-mgr: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
