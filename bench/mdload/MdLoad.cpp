// mdload: request load over the wire against the real orvu-mds. It starts its own cluster (the
// end-to-end fixture: test mgr, test oss with as many targets as asked, one server or a mirrored
// pair) and must run inside scripts/netns-run:
//   scripts/netns-run build/test/bench/mdload/mdload [--mode=openclose] [--threads=1,8]
//       [--targets=1,4] [--mirrored=0,1] [--seconds=3] [--items=1000] [--shared=0,1] [--bounds=1]
//       [--phase-seconds=300]
// Modes, one operation each:
//   openclose        an open and a close of a file of the thread's own, striped over every target
//   create-shared    a lookup-intent create of a new name, every thread in the root
//   create-dirs      the same, each thread in a directory of its own
//   lookupstat-hot   a lookup with stat of the thread's file while it is held open (the inode in
//                    the server's cache, so the stat goes through the store)
//   lookupstat-cold  the same with the file closed (the stat from the dentry's inlined inode)
//   batchstat        a batch stat of 1000 entries, the thread's file 1000 times (one op per batch)
//   entryinfo        an entry information request of the thread's file, every optional field
//   mdtest           phases over a directory per thread (--shared=0) or one shared directory
//                    (--shared=1), made by MkDir (2001): --items=N creates (2059 create, no
//                    open), N lookups with stat (2059) and N unlinks (2007) per thread; each
//                    phase starts when every thread finished the one before
//   getxattr         a read of a 64-byte extended attribute of the thread's file
//   listxattr        the list of the thread's file's extended attribute names (one name)
// Every run first prints where the metadata directories and the file-system bound live,
//   "mdload dir=<d> fs=<ext4|tmpfs|...> journal=<0|1|-> discard=<0|1>"
// and warns when that is a memory file system (scripts/netns-run's own /tmp, unless
// ORVU_NETNS_DISK_TMP=1): the disk's figures are the ones to compare. discard=1 is a mount
// with online discard, under which unlinks gain little from more cores.
// Each combination gets a fresh cluster; every thread has its own client connection and client
// id. One line per run:
//   "<mode> threads=<n> targets=<n> mirrored=<0|1> ops=<n> ops_per_s=<x> errors=<n>"
// and for mdtest one line per phase:
//   "mdtest phase=<mkdir|create|stat|unlink> threads=<n> targets=<n> mirrored=<0|1> shared=<0|1>
//    items=<n> ops=<n> ops_per_s=<x> errors=<n> [bound_per_s=<x> ratio=<x> [format_per_s=<x>
//    of_format=<x>] [of_unmirrored=<x>]]"
// With --bounds=1 (the default) mdtest first measures, once per thread count and layout, the raw
// bounds of this machine on the file system of the metadata directories (RawBounds.h):
//   "bound kind=rpc-model model=<threads|processes|epoll> threads=<n> bytes=40 ops_per_s=<x>"
//   "bound kind=rpc threads=<n> bytes=40 ops_per_s=<x>"   (the best of the models)
//   "bound kind=fs phase=<create|stat|unlink> threads=<n> shared=<0|1> items=<n> dir=<d> fs=<kind>
//    ops_per_s=<x>"
//   "bound kind=format phase=<create|stat|unlink> threads=<n> shared=<0|1> items=<n> ops_per_s=<x>"
// and each phase line gives its ratio to the slower of the first two; a mirrored create also its
// ratio to the unmirrored create of the same run. The format line is no bound of a goal but the
// floor the stored format sets: the same loop doing the file-system calls a server makes per
// item (a create: the entry-id file with its record, the name's link, the directory's record;
// an unlink: the name's record read, both names removed, the directory's record) and one append
// of the database log record's size to a log all threads share; of_format is a phase's rate
// over it, the share of that floor the server reaches. The whole comparison in one invocation:
//   scripts/netns-run build/bench/bench/mdload/mdload --mode=mdtest --items=2000 --threads=1,8
//       --targets=1 --mirrored=0,1
// A mirrored pair is laid out as a clean stop leaves it, with the mirrored root seeded, so it
// serves from the first request: waiting for it is part of the set-up, not of a phase.
// Runs are bounded in time and in count; the cluster is stopped after each.
//
// Over many servers (mdtest only): --servers=1,2,4,8 starts N servers, every one in the owner
// pool (with --groups=1, N/2 mirror groups, every group in the pool, the root mirrored in group
// 1; --groups=0,1 runs each configuration unmirrored and then mirrored, see below); each
// thread makes its directory by MkDir in the root and sends every request of the phases to the
// directory's owner (a group's master). --pin-servers=<cores> splits the list
// evenly over the servers (every thread of server n on its share; with fewer cores than
// servers they take turns), --pin-clients=<cores> pins this process (the clients and the test
// mgr and oss) before anything starts. --placement=8,32,2048 first makes that many directories
// from one client and prints where they landed. --even-dirs=1 gives every owner the same number
// of threads (a thread whose directory lands on an owner that has its share makes another; the
// placement line then says how many MkDirs it took): MkDir's owner stays uniform at random, so
// without it 8 threads on 4 servers may give one server 4 threads and another none, and a
// comparison of one server of N cores with N servers measures where they fell. Per phase, beside the total:
//   "scale phase=<p> servers=<n> groups=<0|1> threads=<n> ops=<n> ops_per_s=<x> errors=<n>
//    cpu_s=<x> ops_per_cpu_s=<x> ctxsw_per_op=<x> client_cpu_s=<x> client_cores_busy=<x>
//    busy_ops_per_s=<x>"
//   "scale server=<n> phase=<p> dirs=<n> ops=<n> finish_s=<x> first_finish_s=<x> cpu_s=<x>
//    ops_per_cpu_s=<x> ctxsw_per_op=<x> user_s=<x>"
// (cpu_s: the servers' user + system time during the phase; client_cpu_s: this process's own,
// the clients with the test mgr and oss, and client_cores_busy that over the phase's time; finish_s: when the
// last thread with a directory there finished, first_finish_s when the first did (apart, the
// server served its clients unevenly, and its cores idled for want of them at the end); busy_ops_per_s: the sum over the servers of each
// one's requests over its own finish_s, the rate had every server's threads ended together (the
// phase's ops_per_s ends with the busiest server; a server given few clients still counts at the
// rate those few make); context switches summed over the server's threads;
// a mirror secondary's per-op figures count the requests of its group, as its master served them), and
//   "scale placement servers=<n> groups=<0|1> dirs=<n> per_server=<c1,c2,...>"
// With --bounds=1 (the default) and --pin-servers, first the round-trip bound of the clients
// against an echo pinned to the servers' cores (the best of the echo models):
//   "scale bound kind=rpc threads=<n> echo_cores=<n> ops_per_s=<x>"
// and with --groups=1 the cost of one forward with nothing behind it: the clients through a relay
// on the first server's cores to an echo on the second's, and against a plain echo on the first
// (RawBounds.h), for a thread per connection and for one epoll loop:
//   "scale bound kind=relay model=<m> threads=<n> ops_per_s=<x> relay_cpu_us=<x>
//    downstream_cpu_us=<x> echo_ops_per_s=<x> echo_cpu_us=<x> extra_cpu_us=<x>"
// (extra_cpu_us: relay + downstream - 2 x echo, what the forward adds to two unmirrored
// requests; a mirrored pair's CPU per request less that is what its own code adds).
// With --groups=0,1, after each mirrored run, per phase: the servers' CPU per request mirrored
// over unmirrored (each over all its servers, so weighted by requests), the mirrored rate over
// the unmirrored one, and the floor 2 + extra / unmirrored CPU per request (the lower model's
// extra; not for stat, which is not forwarded); with --repeat also their medians:
//   "scale mirror repeat=<r> servers=<n> threads=<n> cores=<k> phase=<p> cpu_ratio=<x>
//    of_unmirrored=<x> unmirrored_cpu_us=<x> mirrored_cpu_us=<x> [floor=<x>]"
//   "scale median-mirror servers=<n> threads=<n> cores=<k> phase=<p> runs=<n> cpu_ratio=<x>
//    cpu_ratio_min=<x> cpu_ratio_max=<x> of_unmirrored=<x> [floor=<x>]"
// A mirrored pair against unmirrored servers, each on one core:
//   scripts/netns-run build/bench/bench/mdload/mdload --mode=mdtest --servers=2 --groups=0,1
//       --threads=8 --items=3000 --pin-servers=5-6 --pin-clients=2-4 --repeat=10
// With --perf=1, perf stat is attached to every server for each phase (needs /usr/bin/perf and
// tracefs), and per server, per request of the server's group (a secondary's counts divided by
// its master's requests):
//   "scale perf server=<n> phase=<p> group_ops=<n> cpu_us_per_op=<x> syscalls_per_op=<x>
//    sched_yield_per_op=<x> sync_per_op=<x> ctxsw_per_op=<x>"
// With --perf=2 also the calls by name, per request, most made first:
//   "scale perf-calls server=<n> phase=<p> <call>=<x> ..."
// and with --record=<path prefix> (not below /tmp) perf record -F 2000 -g of each server over
// each phase, into <prefix>-s<n>-<phase>.data; --record-event=<event> records each occurrence of
// that event instead (sched:sched_switch: where the server's threads go to sleep).
// The per-operation profile of an unmirrored server and of a mirrored pair:
//   scripts/netns-run build/bench/bench/mdload/mdload --mode=mdtest --servers=1 --threads=1,8
//       --items=3000 --bounds=0 --perf=1
//   ... the same with --servers=2 --groups=1
// One server of 4 cores against 4 servers of one core each, on the same cores:
//   scripts/netns-run build/bench/bench/mdload/mdload --mode=mdtest --servers=1,4 --threads=8
//       --items=3000 --bounds=0 --pin-servers=0-3 --pin-clients=4-9
// With more than one server count, each unmirrored server's ops per CPU-second by the client
// threads it served, over all server counts and rounds (its CPU per request follows its load):
//   "scale by-clients cores=<k> phase=<p> clients=<n> samples=<n> ops_per_cpu_s=<x> servers=<list>"
// --repeat=N runs the whole set N times in turn and then prints the medians per configuration:
//   "scale median servers=<n> threads=<n> cores=<k> phase=<p> runs=<n> ops_per_s=<x>
//    ops_per_cpu_s=<x> busy_ops_per_s=<x> [times_first=<x>] [fs_ops_per_s=<x> fs_times_first=<x>
//    format_ops_per_s=<x> format_times_first=<x>]"
// --scale-cores=1,2,4 runs each configuration on the first 1, 2 and 4 cores of --pin-servers
// (times_first: the rate against the first of them) and, with --bounds=1, first takes the
// file-system bound (RawBounds.h, a directory per thread) with the same threads pinned to the
// same cores, which shows how far the machine's own file system turns those cores into
// operations ("scale bound kind=fs cores=<k> threads=<n> create=<x> stat=<x> unlink=<x>"), and
// the format's floor the same way ("scale bound kind=format ...", how far the calls the stored
// format makes per item turn those cores into operations). One
// server over its cores:
//   scripts/netns-run build/bench/bench/mdload/mdload --mode=mdtest --servers=1 --threads=8,32
//       --items=3000 --pin-servers=0-3 --pin-clients=4-9 --scale-cores=1,2,4 --repeat=3
#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bench/mdload/RawBounds.h"
#include "common/net/message/CapacityPoolMsgs.h"
#include "common/net/message/EntryReadMsgs.h"
#include "common/net/message/MkDirMsg.h"
#include "common/net/message/MkFileMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "common/net/message/OpenCloseMsgs.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/UnlinkFileMsg.h"
#include "common/net/message/XAttrMsgs.h"
#include "mds/app/RequestWorkers.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestMgr.h"
#include "tests/support/FileSeeder.h"

namespace {

using testpeers::ClientReply;
using testpeers::SendOpts;
using testpeers::TestClient;

constexpr uint64_t kMaxOpsPerThread = 1000000;
constexpr size_t kBatchEntries = 1000;
constexpr int kReadyRounds = 120;  // 500 ms each, while a fresh mirrored master waits
constexpr uint64_t kMaxItems = 1000000;
// No phase of mdtest runs longer than --phase-seconds (default 300, at most kMaxPhaseSeconds,
// for the 10^6-entry runs); the threads stop where they are.
constexpr unsigned kDefaultPhaseSeconds = 300;
constexpr unsigned kMaxPhaseSeconds = 7200;

struct Args {
  std::string mode = "openclose";
  std::vector<unsigned> threads = {1, 8};
  std::vector<unsigned> targets = {1, 4};
  std::vector<unsigned> mirrored = {0, 1};
  unsigned seconds = 3;
  uint64_t items = 1000;
  std::vector<unsigned> shared = {0};
  bool bounds = true;
  unsigned phase_seconds = kDefaultPhaseSeconds;
  // The many-servers runs (empty: the single-cluster runs above).
  std::vector<unsigned> servers;
  bool groups = false;  // this run's: mirror groups or not
  std::vector<unsigned> group_list = {0};  // --groups=0,1: each configuration unmirrored, then mirrored
  std::vector<int> pin_servers;
  std::vector<int> pin_clients;
  std::vector<unsigned> placement;
  // --even-dirs=1: each thread keeps making directories until one lands on an owner that has
  // fewer than its share, so that every owner serves as many threads (one server of N cores
  // against N servers compares the servers, not where the directories fell).
  bool even_dirs = false;
  bool perf = false;
  bool perf_calls = false;  // --perf=2: the calls by name as well
  std::string record;       // --record=<path prefix>: perf record of each server per phase
  std::string record_event;  // --record-event=<event>: that event's occurrences, not cycles
  // --scale-cores=1,2,4: each run again on the first k cores of --pin-servers, beside the
  // file-system bound on the same k cores; --repeat=N: the whole set N times, then medians.
  std::vector<unsigned> scale_cores;
  unsigned repeat = 1;
};

constexpr unsigned kMaxServers = 16;
constexpr unsigned kMaxPlacement = 100000;
constexpr unsigned kMaxRepeat = 20;

// The raw bounds of one thread count and directory layout, and the unmirrored create rate the
// mirrored one is compared with.
struct Bounds {
  double rpc = 0;
  mdload::FsRates fs;
  mdload::FsRates format;  // what the stored format alone costs on the same file system
  double unmirrored_create = 0;
};

std::vector<unsigned> List(const std::string& text) {
  std::vector<unsigned> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) out.push_back(static_cast<unsigned>(std::stoul(item)));
  return out;
}

// "0-3,6" -> 0 1 2 3 6; throws on anything else.
std::vector<int> Cores(const std::string& text) {
  std::vector<int> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    const size_t dash = item.find('-');
    const int lo = std::stoi(item.substr(0, dash));
    const int hi = dash == std::string::npos ? lo : std::stoi(item.substr(dash + 1));
    if (lo < 0 || hi < lo || hi >= CPU_SETSIZE) throw std::invalid_argument(item);
    for (int c = lo; c <= hi; ++c) out.push_back(c);
  }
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
      } else if (key == "items") {
        a.items = std::stoull(value);
      } else if (key == "shared") {
        a.shared = List(value);
      } else if (key == "bounds") {
        a.bounds = std::stoul(value) != 0;
      } else if (key == "phase-seconds") {
        a.phase_seconds = static_cast<unsigned>(std::stoul(value));
      } else if (key == "servers") {
        a.servers = List(value);
      } else if (key == "groups") {
        a.group_list = List(value);
        a.groups = false;
        for (unsigned g : a.group_list) {
          if (g > 1) return false;
          a.groups = a.groups || g == 1;
        }
      } else if (key == "pin-servers") {
        a.pin_servers = Cores(value);
      } else if (key == "pin-clients") {
        a.pin_clients = Cores(value);
      } else if (key == "scale-cores") {
        a.scale_cores = List(value);
      } else if (key == "repeat") {
        a.repeat = static_cast<unsigned>(std::stoul(value));
      } else if (key == "placement") {
        a.placement = List(value);
      } else if (key == "even-dirs") {
        const unsigned long v = std::stoul(value);
        if (v > 1) return false;
        a.even_dirs = v == 1;
      } else if (key == "perf") {
        a.perf = std::stoul(value) != 0;
        a.perf_calls = std::stoul(value) == 2;
      } else if (key == "record") {
        // Outside the namespace's own /tmp, which goes with it.
        if (value.empty() || value[0] != '/' || value.rfind("/tmp/", 0) == 0) return false;
        a.record = value;
      } else if (key == "record-event") {
        // Event names only (a comma-separated list): one argument of perf's command line.
        if (value.empty() || value.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_:-,") != std::string::npos) {
          return false;
        }
        a.record_event = value;
      } else {
        return false;
      }
    } catch (const std::exception&) {
      return false;
    }
  }
  const bool known = a.mode == "openclose" || a.mode == "create-shared" || a.mode == "create-dirs" ||
                     a.mode == "lookupstat-hot" || a.mode == "lookupstat-cold" || a.mode == "batchstat" ||
                     a.mode == "entryinfo" || a.mode == "getxattr" || a.mode == "listxattr" || a.mode == "mdtest";
  for (unsigned n : a.servers) {
    if (n == 0 || n > kMaxServers || (a.groups && n % 2 != 0)) return false;
  }
  for (unsigned n : a.placement) {
    if (n == 0 || n > kMaxPlacement) return false;
  }
  for (unsigned k : a.scale_cores) {
    if (k == 0 || k > a.pin_servers.size()) return false;
  }
  const bool scale_ok = a.servers.empty() ? !a.groups && !a.perf && a.pin_servers.empty() &&
                                                a.placement.empty() && !a.even_dirs && a.record.empty() &&
                                                a.scale_cores.empty() &&
                                                a.repeat == 1
                                          : a.mode == "mdtest" && a.repeat >= 1 && a.repeat <= kMaxRepeat;
  return known && scale_ok && a.seconds > 0 && a.seconds <= 600 && a.items > 0 && a.items <= kMaxItems &&
         a.phase_seconds > 0 && a.phase_seconds <= kMaxPhaseSeconds;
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

// A reply the response table does not read (the client's own attribute replies), decoded here.
template <class M>
bool DecodeAs(const ClientReply& reply, M& out) {
  if (reply.bytes.size() < kMsgHeaderLen || reply.header.msg_type != M::kMsgType) return false;
  out.header() = reply.header;
  return out.DecodePayload(reply.bytes.data() + kMsgHeaderLen, reply.bytes.size() - kMsgHeaderLen);
}

constexpr const char* kLoadXattr = "load";
constexpr size_t kLoadXattrLen = 64;

struct Worker {
  std::unique_ptr<TestClient> client;
  uint32_t id = 0;
  EntryInfo file;
  EntryInfo dir;  // where the thread creates
  uint64_t ops = 0;
  uint64_t errors = 0;
  unsigned server = 1;  // where its requests go (the many-servers runs)
  std::chrono::steady_clock::time_point finished;
};

// The entry id of thread t's directory; the cluster makes its hash directories beforehand.
std::string ThreadDirId(unsigned t) {
  char eid[16];
  std::snprintf(eid, sizeof(eid), "D%X00165", 0x100 + t);
  return eid;
}

// The directory of thread t, made on server 1 through a connection from the server's own address.
bool MakeThreadDir(e2e::MdsCluster& cluster, unsigned t, bool mirrored, EntryInfo* out) {
  TestClient::Options popts;
  popts.node_type = NodeType::kMds;
  popts.node_id = mirrored ? 2 : 1;
  popts.bind_addr = cluster.addr(mirrored ? 2 : 1);
  TestClient peer(cluster.addr(1), cluster.tcp_port(1), popts);
  MkLocalDirMsg dir;
  dir.u = dir.g = 1000;
  dir.m = 040755;
  dir.ei = EntryInfo(1, "tesk", ThreadDirId(t), "dir-" + std::to_string(t), DirEntryType::kDirectory,
                     mirrored ? EntryInfo::kFlagMirrored : 0);
  dir.pattern = std::make_unique<Raid0Pattern>(524288, 1, 1);
  dir.parent_mds = 1;
  dir.client = 77;
  dir.seek = false;
  dir.link = 0;
  SendOpts opts;
  opts.feature_flags = MkLocalDirMsg::kSenderFlags;
  if (mirrored) {
    opts.seqno = 1 + t;
    opts.seqdone = 0;
  }
  ClientReply reply = peer.Request(dir, opts);
  const auto* resp = reply.As<MkLocalDirRespMsg>();
  if (resp == nullptr || resp->result != OrvuErr::OK) {
    std::fprintf(stderr, "directory creation failed: %s result=%d\n", reply.ToStr().c_str(),
                 resp ? static_cast<int>(resp->result) : -1);
    return false;
  }
  *out = dir.ei;
  return true;
}

// One operation of the mode for worker w; false counts an error.
bool Operation(const std::string& mode, Worker& w, uint64_t i, unsigned targets, bool mirrored) {
  if (mode == "openclose") {
    OpenFileMsg req;
    req.client_id = w.id;
    req.flags = 2;
    req.ei = w.file;
    ClientReply opened = Ask(*w.client, req, 0, mirrored);
    const auto* oresp = opened.As<OpenFileRespMsg>();
    if (oresp == nullptr || oresp->result != OrvuErr::OK) return false;
    CloseFileMsg close;
    close.client_id = req.client_id;
    close.fh = oresp->fh;
    close.ei = w.file;
    close.maxidx = static_cast<int32_t>(targets) - 1;
    ClientReply closed = Ask(*w.client, close, 0, mirrored);
    const auto* cresp = closed.As<CloseFileRespMsg>();
    return cresp != nullptr && cresp->result == OrvuErr::OK;
  }
  if (mode == "batchstat") {
    BatchStatMsg req;
    req.entries.assign(kBatchEntries, w.file);
    ClientReply reply = Ask(*w.client, req, 0, false);
    const auto* resp = reply.As<BatchStatRespMsg>();
    if (resp == nullptr || resp->results.size() != kBatchEntries) return false;
    for (int32_t r : resp->results) {
      if (r != 0) return false;
    }
    return true;
  }
  if (mode == "entryinfo") {
    GetEntryInfoMsg req(w.file);
    ClientReply reply = Ask(*w.client, req, GetEntryInfoMsg::kFeatureMask & ~GetEntryInfoMsg::kGetEntryInfoFlagFileEvent,
                            false);
    const auto* resp = reply.As<GetEntryInfoRespMsg>();
    return resp != nullptr && resp->result == OrvuErr::OK;
  }
  if (mode == "getxattr") {
    GetXAttrMsg req;
    req.ei = w.file;
    req.name = kLoadXattr;
    req.size = static_cast<int32_t>(kLoadXattrLen);
    GetXAttrRespMsg resp;
    return DecodeAs(Ask(*w.client, req, 0, false), resp) && resp.result == OrvuErr::OK &&
           resp.value.size() == kLoadXattrLen;
  }
  if (mode == "listxattr") {
    ListXAttrMsg req;
    req.ei = w.file;
    ListXAttrRespMsg resp;
    return DecodeAs(Ask(*w.client, req, 0, false), resp) && resp.result == OrvuErr::OK && resp.names.size() == 1;
  }
  LookupIntentMsg req;
  req.client = w.id;
  req.uid = req.gid = 1000;
  req.mode = 0100644;
  req.umask = 022;
  if (mode == "create-shared" || mode == "create-dirs") {
    req.intent = LookupIntentMsg::kIntentCreate | LookupIntentMsg::kIntentExclusive;
    req.pei = w.dir;
    req.name = "c-" + std::to_string(w.id) + "-" + std::to_string(i);
    ClientReply reply = Ask(*w.client, req, 0, mirrored);
    const auto* resp = reply.As<LookupIntentRespMsg>();
    return resp != nullptr && resp->create_result == OrvuErr::OK;
  }
  req.intent = LookupIntentMsg::kIntentStat;
  req.pei = w.dir;
  req.name = w.file.file_name;
  ClientReply reply = Ask(*w.client, req, 0, mirrored);
  const auto* resp = reply.As<LookupIntentRespMsg>();
  return resp != nullptr && resp->lookup_result == OrvuErr::OK && resp->stat_result == OrvuErr::OK;
}

// The client's MkDir (2001) of name in parent; retried while the server has not taken in the
// capacity layers yet (the control reply asks for a retry).
bool MkDir(TestClient& client, const EntryInfo& parent, const std::string& name, bool mirrored, EntryInfo* out) {
  MkDirMsg req;
  req.u = req.g = 1000;
  req.m = 040755;
  req.umask = 022;
  req.pei = parent;
  req.name = name;
  ClientReply reply;
  for (int i = 0; i < kReadyRounds; ++i) {
    reply = Ask(client, req, 0, mirrored);
    if (reply.status != ClientReply::kSpecial) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  const auto* resp = reply.As<MkDirRespMsg>();
  if (resp == nullptr || resp->result != OrvuErr::OK) {
    std::fprintf(stderr, "mkdir %s failed: %s result=%d\n", name.c_str(), reply.ToStr().c_str(),
                 resp ? static_cast<int>(resp->result) : -1);
    return false;
  }
  *out = resp->entry;
  return true;
}

// One item of an mdtest phase for worker w: item i's file in the worker's directory.
bool MdtestItem(const std::string& phase, Worker& w, uint64_t i, bool mirrored) {
  const std::string name = "mdt-" + std::to_string(w.id) + "-" + std::to_string(i);
  if (phase == "unlink") {
    UnlinkFileMsg req;
    req.pei = w.dir;
    req.name = name;
    ClientReply reply = Ask(*w.client, req, 0, mirrored);
    const auto* resp = reply.As<UnlinkFileRespMsg>();
    return resp != nullptr && resp->value() == 0;
  }
  LookupIntentMsg req;
  req.client = w.id;
  req.uid = req.gid = 1000;
  req.mode = 0100644;
  req.umask = 022;
  req.pei = w.dir;
  req.name = name;
  if (phase == "create") {
    req.intent = LookupIntentMsg::kIntentCreate | LookupIntentMsg::kIntentExclusive;
    ClientReply reply = Ask(*w.client, req, 0, mirrored);
    const auto* resp = reply.As<LookupIntentRespMsg>();
    return resp != nullptr && resp->create_result == OrvuErr::OK;
  }
  req.intent = LookupIntentMsg::kIntentStat;
  ClientReply reply = Ask(*w.client, req, 0, mirrored);
  const auto* resp = reply.As<LookupIntentRespMsg>();
  return resp != nullptr && resp->lookup_result == OrvuErr::OK && resp->stat_result == OrvuErr::OK;
}

// The mdtest phases after the directories, in their order.
constexpr const char* kPhases[] = {"create", "stat", "unlink"};

// A loop's rate for an mdtest phase.
double RateOf(const mdload::FsRates& r, const std::string& phase) {
  return phase == "create" ? r.create : phase == "stat" ? r.stat : r.unlink;
}

// The bound of a phase: the slower of the file system's loop and the bare round trip.
double PhaseBound(const std::string& phase, const Bounds& b) {
  const double fs = RateOf(b.fs, phase);
  return std::min(fs, b.rpc);
}

void PrintPhase(const char* phase, unsigned threads, unsigned targets, bool mirrored, bool shared, uint64_t items,
                uint64_t ops, uint64_t errors, double secs, Bounds* bounds) {
  const double rate = secs > 0 ? static_cast<double>(ops) / secs : 0.0;
  std::string tail;
  if (bounds != nullptr && std::string(phase) != "mkdir") {
    const double bound = PhaseBound(phase, *bounds);
    char text[128];
    std::snprintf(text, sizeof(text), " bound_per_s=%.1f ratio=%.3f", bound, bound > 0 ? rate / bound : 0.0);
    tail = text;
    const double format = RateOf(bounds->format, phase);
    if (format > 0) {
      std::snprintf(text, sizeof(text), " format_per_s=%.1f of_format=%.3f", format, rate / format);
      tail += text;
    }
    if (std::string(phase) == "create") {
      if (!mirrored) {
        bounds->unmirrored_create = rate;
      } else if (bounds->unmirrored_create > 0) {
        std::snprintf(text, sizeof(text), " of_unmirrored=%.3f", rate / bounds->unmirrored_create);
        tail += text;
      }
    }
  }
  std::printf("mdtest phase=%s threads=%u targets=%u mirrored=%d shared=%d items=%llu ops=%llu ops_per_s=%.1f "
              "errors=%llu%s\n",
              phase, threads, targets, mirrored ? 1 : 0, shared ? 1 : 0, static_cast<unsigned long long>(items),
              static_cast<unsigned long long>(ops), rate, static_cast<unsigned long long>(errors), tail.c_str());
  std::fflush(stdout);
}

// The raw bounds at this thread count and layout, on the file system the clusters' metadata
// directories are made on, printed one line each.
Bounds MeasureBounds(unsigned threads, uint64_t items, bool shared) {
  Bounds b;
  // The best of the echo models is the bound; each is printed.
  for (auto model : {mdload::RpcModel::kThreads, mdload::RpcModel::kProcesses, mdload::RpcModel::kEpoll}) {
    const double rate = mdload::RpcRoundTrips(threads, 1.0, model);
    std::printf("bound kind=rpc-model model=%s threads=%u bytes=40 ops_per_s=%.1f\n", mdload::RpcModelName(model),
                threads, rate);
    b.rpc = std::max(b.rpc, rate);
  }
  std::printf("bound kind=rpc threads=%u bytes=40 ops_per_s=%.1f\n", threads, b.rpc);
  const std::string dir = std::filesystem::temp_directory_path().string();
  b.fs = mdload::FsLoop(dir, threads, items, shared);
  bool in_memory = false;
  const std::string kind = mdload::FsKind(dir, &in_memory);
  for (const char* phase : kPhases) {
    std::printf("bound kind=fs phase=%s threads=%u shared=%d items=%llu dir=%s fs=%s ops_per_s=%.1f%s%s\n", phase,
                threads, shared ? 1 : 0, static_cast<unsigned long long>(items), dir.c_str(), kind.c_str(),
                RateOf(b.fs, phase), b.fs.error.empty() ? "" : " error=", b.fs.error.c_str());
  }
  b.format = mdload::FormatLoop(dir, threads, items, shared);
  for (const char* phase : kPhases) {
    std::printf("bound kind=format phase=%s threads=%u shared=%d items=%llu ops_per_s=%.1f%s%s\n", phase, threads,
                shared ? 1 : 0, static_cast<unsigned long long>(items), RateOf(b.format, phase),
                b.format.error.empty() ? "" : " error=", b.format.error.c_str());
  }
  std::fflush(stdout);
  return b;
}

// One mdtest phase over every worker, each in its own thread from the same start; its wall time.
// Each worker's ops, errors and finishing time are set.
double RunPhase(const Args& a, std::vector<Worker>& workers, const char* phase, bool mirrored) {
  for (Worker& w : workers) w.ops = w.errors = 0;
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::seconds(a.phase_seconds);
  std::vector<std::thread> pool;
  for (Worker& w : workers) {
    pool.emplace_back([&, wp = &w] {
      for (uint64_t i = 0; i < a.items && std::chrono::steady_clock::now() < deadline; ++i) {
        if (MdtestItem(phase, *wp, i, mirrored)) {
          ++wp->ops;
        } else {
          ++wp->errors;
        }
      }
      wp->finished = std::chrono::steady_clock::now();
    });
  }
  for (std::thread& t : pool) t.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The mdtest phases on a started cluster; false when a directory could not be made.
bool RunMdtest(const Args& a, std::vector<Worker>& workers, const EntryInfo& root, unsigned targets, bool mirrored,
               bool shared, Bounds* bounds) {
  const unsigned threads = static_cast<unsigned>(workers.size());
  const auto mkdir_start = std::chrono::steady_clock::now();
  uint64_t dirs = 0;
  if (shared) {
    EntryInfo dir;
    if (!MkDir(*workers[0].client, root, "mdt-shared", mirrored, &dir)) return false;
    for (Worker& w : workers) w.dir = dir;
    dirs = 1;
  } else {
    for (Worker& w : workers) {
      if (!MkDir(*w.client, root, "mdt-" + std::to_string(w.id), mirrored, &w.dir)) return false;
      ++dirs;
    }
  }
  PrintPhase("mkdir", threads, targets, mirrored, shared, dirs, dirs, 0,
             std::chrono::duration<double>(std::chrono::steady_clock::now() - mkdir_start).count(), nullptr);
  for (const char* phase : kPhases) {
    const double secs = RunPhase(a, workers, phase, mirrored);
    uint64_t ops = 0, errors = 0;
    for (const Worker& w : workers) {
      ops += w.ops;
      errors += w.errors;
    }
    PrintPhase(phase, threads, targets, mirrored, shared, a.items, ops, errors, secs, bounds);
  }
  return true;
}

// A fresh server makes a plain root and cannot turn it into the mirrored root the mgr names:
// each member of group 1 gets the mirrored root before it starts.
std::string SeedMirroredRoot(unsigned n, const std::string& meta) {
  std::string error;
  std::unique_ptr<testsupport::FileSeeder> seeder = testsupport::FileSeeder::Open(meta, n, 1, &error);
  if (!seeder) return error;
  testsupport::DirSeed root;
  root.id = "tesk";
  root.parent_id = "";
  root.mirrored = true;
  return seeder->MakeDir(root) == OrvuErr::OK ? std::string() : "cannot seed the mirrored root in " + meta;
}

bool Run(const Args& a, unsigned threads, unsigned targets, bool mirrored, bool shared, Bounds* bounds) {
  e2e::MdsCluster::Options options;
  options.oss_targets.clear();
  for (unsigned t = 0; t < targets; ++t) options.oss_targets.push_back(static_cast<uint16_t>(101 + t));
  if (mirrored) {
    options.servers = 2;
    options.groups = {{1, 1, 2}};
    options.root_mirrored = true;
    options.root_id = 1;
    // A pair that serves at once and knows each other before the first request: a fresh
    // (dirty) master would hold its group for about a minute, and the forwarded requests and
    // the per-thread directories (from the secondary's address) need the buddy known.
    options.clean_stop = true;
    options.announce_servers = true;
    options.server_args = {"osd_down_timeout_sec=1", "enable_multi_channel=true"};
  }
  if (a.mode == "create-dirs") {
    for (unsigned t = 0; t < threads; ++t) options.entry_ids.push_back(ThreadDirId(t));
  }
  if (a.mode == "mdtest") {
    // MkDir places each new directory by the mgr's metadata capacity layers, under an entry id
    // made at run time, whose hash directories must exist.
    options.mgr_setup = [mirrored](testpeers::MgrCluster& c) {
      const auto type = mirrored ? CapacityPoolQueryType::kMetaMirrorGroups : CapacityPoolQueryType::kMetaNodes;
      c.capacity_layers[static_cast<int32_t>(type)] = CapacityLayerMap{{0, {{1}, {}, {}, {}}}};
    };
  }
  const bool hash_dirs = a.mode == "mdtest";
  if (hash_dirs || mirrored) {
    options.seed = [mirrored, hash_dirs](unsigned n, const std::string& meta) -> std::string {
      std::string error;
      if (hash_dirs) {
        // A mirrored directory lives in the replica trees.
        std::vector<std::string> trees = {"dentries", "inodes"};
        if (mirrored) trees.insert(trees.end(), {"replica/dentries", "replica/inodes"});
        error = e2e::SeedHashDirs(meta, trees);
        if (!error.empty()) return error;
      }
      if (!mirrored) return error;
      return SeedMirroredRoot(n, meta);
    };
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
    workers[t].id = id;
    cluster.mgr().ListClient(id, e2e::MdsCluster::kMgrAddr);
    TestClient::Options copts;
    copts.node_id = id;
    workers[t].client = std::make_unique<TestClient>(cluster.addr(1), cluster.tcp_port(1), copts);
    workers[t].dir = root;
    if (a.mode == "create-dirs" && !MakeThreadDir(cluster, t, mirrored, &workers[t].dir)) {
      cluster.StopAll();
      return false;
    }
    if (a.mode == "create-shared" || a.mode == "create-dirs" || a.mode == "mdtest") continue;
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
    if (a.mode == "getxattr" || a.mode == "listxattr") {
      SetXAttrMsg set;
      set.ei = resp->entry;
      set.name = kLoadXattr;
      set.value.assign(kLoadXattrLen, 'v');
      ClientReply setr = Ask(*workers[t].client, set, 0, mirrored);
      const auto* sresp = setr.As<SetXAttrRespMsg>();
      if (sresp == nullptr || sresp->value() != 0) {
        std::fprintf(stderr, "xattr set failed: %s\n", setr.ToStr().c_str());
        cluster.StopAll();
        return false;
      }
    }
    if (a.mode == "lookupstat-hot") {
      // Held open for the run, so that the server keeps the inode in its cache.
      OpenFileMsg open;
      open.client_id = id;
      open.flags = 1;
      open.ei = resp->entry;
      ClientReply opened = Ask(*workers[t].client, open, 0, mirrored);
      const auto* oresp = opened.As<OpenFileRespMsg>();
      if (oresp == nullptr || oresp->result != OrvuErr::OK) {
        std::fprintf(stderr, "open failed: %s\n", opened.ToStr().c_str());
        cluster.StopAll();
        return false;
      }
    }
  }

  if (a.mode == "mdtest") {
    const bool made = RunMdtest(a, workers, root, targets, mirrored, shared, bounds);
    if (!made) std::fprintf(stderr, "%s\n", cluster.Diagnostics(1).c_str());
    workers.clear();
    return cluster.StopAll() == 0 && made;
  }

  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::vector<std::thread> pool;
  for (Worker& w : workers) {
    pool.emplace_back([&, wp = &w] {
      while (!go) std::this_thread::yield();
      for (uint64_t i = 0; i < kMaxOpsPerThread && !stop; ++i) {
        if (Operation(a.mode, *wp, i, targets, mirrored)) {
          ++wp->ops;
        } else {
          ++wp->errors;
        }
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

// --- The many-servers runs -------------------------------------------------------------------

// What one server process has used so far: user + system seconds (exited threads included) and
// the context switches of its live threads.
struct ProcUse {
  double cpu_s = 0;
  double user_s = 0;  // the user part of cpu_s (in ticks): less moved than the system part by what else runs
  uint64_t ctxsw = 0;
};

ProcUse ReadUse(pid_t pid) {
  ProcUse use;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command name (which may hold spaces) start behind its ')'.
  const size_t close = text.rfind(')');
  if (close != std::string::npos) {
    std::stringstream in(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    use.cpu_s = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    use.user_s = static_cast<double>(utime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  // The total from the process's CPU clock, in nanoseconds: /proc counts in ticks of 10 ms, which
  // for a phase of eight servers at a tenth of a CPU-second each is an error of up to a tenth.
  clockid_t clock = 0;
  struct timespec ts {};
  if (::clock_getcpuclockid(pid, &clock) == 0 && ::clock_gettime(clock, &ts) == 0) {
    use.cpu_s = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  }
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        use.ctxsw += std::stoull(line.substr(line.find(':') + 1));
      }
    }
  }
  return use;
}

// This process's user + system time: the clients, with the test mgr and oss beside them.
double SelfCpuSeconds() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

bool PinCores(pid_t tid, const std::vector<int>& cores) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cores) CPU_SET(c, &set);
  return ::sched_setaffinity(tid, sizeof(set), &set) == 0;
}

// Every thread of pid onto cores (threads it starts later inherit it from their creator).
bool PinProcess(pid_t pid, const std::vector<int>& cores) {
  bool ok = true;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    ok = PinCores(static_cast<pid_t>(std::stol(task.path().filename().string())), cores) && ok;
  }
  return ok && !ec;
}

// Server n's share (1-based) of cores split evenly over servers; with fewer cores than servers,
// server n gets core (n - 1) mod |cores|.
std::vector<int> ShareOf(const std::vector<int>& cores, unsigned n, unsigned servers) {
  if (cores.size() < servers) return {cores[(n - 1) % cores.size()]};
  const size_t lo = cores.size() * (n - 1) / servers, hi = cores.size() * n / servers;
  return std::vector<int>(cores.begin() + static_cast<std::ptrdiff_t>(lo), cores.begin() + static_cast<std::ptrdiff_t>(hi));
}

// The server that serves requests of a directory owned by owner (a node, or a group whose
// master is its first member).
unsigned ServerOf(const EntryInfo& dir, bool groups) {
  return groups ? 2 * dir.owner_node_id - 1 : dir.owner_node_id;
}

std::string PerServer(const std::vector<uint64_t>& counts) {
  std::string out;
  for (size_t i = 0; i < counts.size(); ++i) out += (i ? "," : "") + std::to_string(counts[i]);
  return out;
}

// System-call, yield, sync and context-switch counts of one server over a phase, by perf stat
// attached to it (--perf=1); nothing when perf is missing or may not attach.
struct PerfCounts {
  bool ok = false;
  uint64_t syscalls = 0;
  uint64_t yields = 0;
  uint64_t syncs = 0;  // fdatasync + fsync
  uint64_t ctxsw = 0;
  std::map<std::string, uint64_t> calls;  // with --perf=2: by name, those made
};

class PerfStat {
 public:
  // The calls --perf=2 counts by name: those a request path makes.
  static constexpr const char* kCalls[] = {
      "read",           "write",       "pread64",         "pwrite64",      "readv",      "writev",
      "recvfrom",       "sendto",      "recvmsg",         "sendmsg",       "poll",       "ppoll",
      "epoll_wait",     "epoll_pwait", "epoll_ctl",       "futex",         "openat",     "close",
      "fsetxattr",      "lsetxattr",   "setxattr",        "fgetxattr",     "lgetxattr",  "getxattr",
      "linkat",         "link",        "unlinkat",        "unlink",        "newfstatat", "newfstat",
      "statx",          "newlstat",    "mkdirat",         "renameat2",     "rename",     "ioctl",
      "lseek",          "fcntl",       "getdents64",      "madvise",       "mmap",       "munmap",
      "mprotect",       "nanosleep",   "clock_nanosleep", "clock_gettime", "gettid",     "getpid",
      "rt_sigprocmask", "fallocate",   "ftruncate",       "flistxattr",    "llistxattr", "fremovexattr",
      "lremovexattr",   "eventfd2",    "accept4",         "shutdown",
  };

  PerfStat(pid_t pid, std::string path, bool calls) : path_(std::move(path)), calls_(calls) {
    std::filesystem::remove(path_);
    if (::access(kPerf, X_OK) != 0) return;
    std::string events =
        "raw_syscalls:sys_enter,syscalls:sys_enter_sched_yield,syscalls:sys_enter_fdatasync,"
        "syscalls:sys_enter_fsync,context-switches";
    // A list, not every call's event: perf opens one descriptor per event and thread.
    if (calls) {
      for (const char* call : kCalls) events += std::string(",syscalls:sys_enter_") + call;
    }
    pid_ = e2e::Spawn({kPerf, "stat", "-x,", "-o", path_, "-e", events, "-p", std::to_string(pid)},
                      path_ + ".out");
  }
  ~PerfStat() {
    if (pid_ > 0) Stop();
  }
  PerfStat(const PerfStat&) = delete;
  PerfStat& operator=(const PerfStat&) = delete;

  PerfCounts Stop() {
    PerfCounts out;
    if (pid_ <= 0) return out;
    ::kill(pid_, SIGINT);
    bool gone = false;
    e2e::WaitExit(pid_, 250, &gone);
    if (!gone) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    std::ifstream in(path_);
    for (std::string line; std::getline(in, line);) {
      // "<count>,<unit>,<event>,..."
      const size_t c1 = line.find(','), c2 = c1 == std::string::npos ? c1 : line.find(',', c1 + 1);
      if (c2 == std::string::npos || line.empty() || !std::isdigit(static_cast<unsigned char>(line[0]))) continue;
      const uint64_t n = std::stoull(line.substr(0, c1));
      const std::string event = line.substr(c2 + 1, line.find(',', c2 + 1) - c2 - 1);
      if (event == "raw_syscalls:sys_enter") out.syscalls = n, out.ok = true;
      if (event == "syscalls:sys_enter_sched_yield") out.yields = n;
      if (event == "syscalls:sys_enter_fdatasync" || event == "syscalls:sys_enter_fsync") out.syncs += n;
      if (event == "context-switches") out.ctxsw = n;
      if (calls_ && n > 0 && event.rfind("syscalls:sys_enter_", 0) == 0) out.calls[event.substr(19)] = n;
    }
    return out;
  }

 private:
  static constexpr const char* kPerf = "/usr/bin/perf";
  std::string path_;
  bool calls_;
  pid_t pid_ = -1;
};

// perf record of one server over a phase (--record): call graphs at 2 kHz into <path>, or of
// each occurrence of event.
class PerfRecord {
 public:
  PerfRecord(pid_t pid, const std::string& path, const std::string& event) {
    if (::access(kPerf, X_OK) != 0) return;
    std::vector<std::string> cmd = {kPerf, "record", "-o", path, "-p", std::to_string(pid)};
    if (event.empty()) {
      cmd.insert(cmd.end(), {"-F", "2000", "-g"});
    } else {
      // The libraries' frames carry no frame pointers: without the stack's top the chain ends at
      // the system call (about 130 MB per phase of 24,000 requests).
      cmd.insert(cmd.end(), {"-e", event, "--call-graph", "dwarf,4096"});
    }
    pid_ = e2e::Spawn(cmd, path + ".out");
  }
  ~PerfRecord() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGINT);
    bool gone = false;
    e2e::WaitExit(pid_, 5000, &gone);
    if (!gone) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  PerfRecord(const PerfRecord&) = delete;
  PerfRecord& operator=(const PerfRecord&) = delete;

 private:
  static constexpr const char* kPerf = "/usr/bin/perf";
  pid_t pid_ = -1;
};

// One phase's totals over the servers of a run, for the medians of --repeat.
struct PhaseFigures {
  double ops_per_s = 0;
  double ops_per_cpu_s = 0;
  double busy_ops_per_s = 0;
  // Mirrored runs with --bounds=1: the relay bound's extra CPU per request, the lower of the
  // two models (a floor must not be set by the dearer one); 0 when not taken.
  double relay_extra_us = 0;
  // Unmirrored runs: each server's (client threads, ops per CPU-second), for the servers that
  // served any.
  std::vector<std::pair<uint64_t, double>> per_server_cpu;
};

bool RunScale(const Args& a, unsigned servers, unsigned threads,
              std::map<std::string, PhaseFigures>* figures = nullptr) {
  const bool groups = a.groups;
  e2e::MdsCluster::Options options;
  options.servers = servers;
  options.oss_targets = {101};
  options.server_args = {"enable_multi_channel=true"};
  if (!a.pin_servers.empty()) {
    // Each server's pools as the server works them out on a machine of its own share of the
    // cores (twice their number, at least four; a mirror group member's grown as the server
    // grows them). Left to the fixture, they would follow this process's cores, the clients',
    // whatever the servers run on.
    const size_t share = std::max<size_t>(a.pin_servers.size() / servers, 1);
    const auto automatic = static_cast<unsigned>(std::max<size_t>(2 * share, 4));
    options.server_args.push_back("nr_workers=" + std::to_string(request_workers::PerQueue(automatic, true, groups)));
  }
  if (groups) {
    for (unsigned g = 1; g <= servers / 2; ++g) {
      options.groups.push_back({static_cast<uint16_t>(g), 2 * g - 1, 2 * g});
    }
    options.root_mirrored = true;
    options.root_id = 1;
    options.clean_stop = true;
    options.announce_servers = true;
    options.server_args.push_back("osd_down_timeout_sec=1");
  } else {
    // Every server knows every other one from its first node list, so a far MkDir goes out at once.
    options.list_servers = true;
  }
  options.mgr_setup = [servers, groups](testpeers::MgrCluster& c) {
    std::list<uint16_t> members;
    const unsigned owners = groups ? servers / 2 : servers;
    for (unsigned n = 1; n <= owners; ++n) members.push_back(static_cast<uint16_t>(n));
    const auto type = groups ? CapacityPoolQueryType::kMetaMirrorGroups : CapacityPoolQueryType::kMetaNodes;
    c.capacity_layers[static_cast<int32_t>(type)] = CapacityLayerMap{{0, {members, {}, {}, {}}}};
  };
  options.seed = [groups](unsigned n, const std::string& meta) -> std::string {
    std::vector<std::string> trees = {"dentries", "inodes"};
    if (groups) trees.insert(trees.end(), {"replica/dentries", "replica/inodes"});
    std::string error = e2e::SeedHashDirs(meta, trees);
    if (!error.empty() || !groups || n > 2) return error;
    // The mirrored root lives on group 1's two members only.
    return SeedMirroredRoot(n, meta);
  };
  e2e::MdsCluster cluster(options);
  if (!cluster.Start()) {
    std::fprintf(stderr, "cluster start failed: %s\n", cluster.error().c_str());
    return false;
  }
  if (!a.pin_servers.empty()) {
    for (unsigned n = 1; n <= servers; ++n) {
      if (!PinProcess(cluster.pid(n), ShareOf(a.pin_servers, n, servers))) {
        std::fprintf(stderr, "cannot pin server %u\n", n);
        cluster.StopAll();
        return false;
      }
    }
  }
  const EntryInfo root(1, "", "tesk", "", DirEntryType::kDirectory, groups ? EntryInfo::kFlagMirrored : 0);
  bool ok = true;

  // Where MkDirs from one client land, before the load.
  for (size_t p = 0; p < a.placement.size() && ok; ++p) {
    const uint32_t id = 900;
    cluster.mgr().ListClient(id, e2e::MdsCluster::kMgrAddr);
    TestClient::Options copts;
    copts.node_id = id;
    TestClient client(cluster.addr(1), cluster.tcp_port(1), copts);
    std::vector<uint64_t> counts(servers, 0);
    for (unsigned i = 0; i < a.placement[p] && ok; ++i) {
      EntryInfo dir;
      ok = MkDir(client, root, "plc-" + std::to_string(p) + "-" + std::to_string(i), groups, &dir);
      const unsigned s = ok ? ServerOf(dir, groups) : 0;
      if (ok && s >= 1 && s <= servers) ++counts[s - 1];
    }
    std::printf("scale placement servers=%u groups=%d dirs=%u per_server=%s\n", servers, groups ? 1 : 0,
                a.placement[p], PerServer(counts).c_str());
    std::fflush(stdout);
  }

  std::vector<Worker> workers(threads);
  std::vector<uint64_t> dirs(servers, 0);
  const unsigned owners = groups ? servers / 2 : servers;
  // With --even-dirs, the most threads one owner serves; a directory that lands past it is left
  // empty and the thread makes another. Uniform owners make that about ln(owners) + 1 tries per
  // thread; the bound ends a run whose placement is not uniform.
  const unsigned share = (threads + owners - 1) / owners;
  const unsigned max_tries = 64 * threads;
  unsigned made = 0;
  for (unsigned t = 0; t < threads && ok; ++t) {
    Worker& w = workers[t];
    w.id = 1000 + t;
    cluster.mgr().ListClient(w.id, e2e::MdsCluster::kMgrAddr);
    TestClient::Options copts;
    copts.node_id = w.id;
    for (unsigned k = 0;; ++k) {
      {
        TestClient at_root(cluster.addr(1), cluster.tcp_port(1), copts);
        const std::string name = "mdt-" + std::to_string(w.id) + (k == 0 ? "" : "-" + std::to_string(k));
        ok = MkDir(at_root, root, name, groups, &w.dir);
      }
      ++made;
      if (!ok) break;
      w.server = ServerOf(w.dir, groups);
      if (w.server < 1 || w.server > servers) {
        std::fprintf(stderr, "directory of thread %u names owner %u\n", t, w.dir.owner_node_id);
        ok = false;
        break;
      }
      if (!a.even_dirs || dirs[w.server - 1] < share) break;
      if (made >= max_tries) {
        std::fprintf(stderr, "no even placement of %u threads over %u owners in %u MkDirs\n", threads, owners, made);
        ok = false;
        break;
      }
    }
    if (!ok) break;
    ++dirs[w.server - 1];
    w.client = std::make_unique<TestClient>(cluster.addr(w.server), cluster.tcp_port(w.server), copts);
  }
  if (ok) {
    std::printf("scale placement servers=%u groups=%d dirs=%u per_server=%s%s\n", servers, groups ? 1 : 0, threads,
                PerServer(dirs).c_str(), a.even_dirs ? (" even=1 mkdirs=" + std::to_string(made)).c_str() : "");
  }
  double relay_extra = 0;  // the lower model's, 0 when none was taken or it came out below 0
  bool relay_taken = false;
  if (ok && a.bounds && !a.pin_servers.empty()) {
    // The round-trip bound of these clients with an echo on the servers' cores: what the clients
    // alone allow. The best of the models.
    double best = 0;
    for (auto model : {mdload::RpcModel::kThreads, mdload::RpcModel::kProcesses, mdload::RpcModel::kEpoll}) {
      const double rate = mdload::RpcRoundTrips(threads, 1.0, model, a.pin_servers);
      std::printf("scale bound kind=rpc-model model=%s threads=%u ops_per_s=%.1f\n",
                  mdload::RpcModelName(model), threads, rate);
      best = std::max(best, rate);
    }
    std::printf("scale bound kind=rpc threads=%u echo_cores=%zu ops_per_s=%.1f\n", threads,
                a.pin_servers.size(), best);
    if (groups) {
      // What the master's forward and the buddy's answer cost with nothing behind the messages,
      // on the first group's cores: the part of a mirrored request's CPU the machine sets.
      for (auto model : {mdload::RpcModel::kThreads, mdload::RpcModel::kEpoll}) {
        const mdload::RelayCost c = mdload::RelayCpu(threads, 1.0, model, ShareOf(a.pin_servers, 1, servers),
                                                     ShareOf(a.pin_servers, 2, servers));
        std::printf("scale bound kind=relay model=%s threads=%u ops_per_s=%.1f relay_cpu_us=%.2f "
                    "downstream_cpu_us=%.2f echo_ops_per_s=%.1f echo_cpu_us=%.2f extra_cpu_us=%.2f\n",
                    mdload::RpcModelName(model), threads, c.ops_per_s, c.relay_us, c.downstream_us,
                    c.echo_ops_per_s, c.echo_us, c.ExtraUs());
        if (c.ops_per_s > 0) {
          relay_extra = relay_taken ? std::min(relay_extra, c.ExtraUs()) : c.ExtraUs();
          relay_taken = true;
        }
      }
    }
  }
  for (const char* phase : kPhases) {
    if (!ok) break;
    std::vector<std::unique_ptr<PerfStat>> perf;
    std::vector<std::unique_ptr<PerfRecord>> records;
    if (a.perf) {
      for (unsigned n = 1; n <= servers; ++n) {
        perf.push_back(std::make_unique<PerfStat>(
            cluster.pid(n), cluster.dir() + "/perf-" + std::to_string(n), a.perf_calls));
      }
    }
    if (!a.record.empty()) {
      for (unsigned n = 1; n <= servers; ++n) {
        const std::string path = a.record + "-s" + std::to_string(n) + "-" + phase + ".data";
        records.push_back(std::make_unique<PerfRecord>(cluster.pid(n), path, a.record_event));
        std::printf("scale record server=%u phase=%s path=%s\n", n, phase, path.c_str());
      }
    }
    if (a.perf || !a.record.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));  // until perf has attached
    }
    std::vector<ProcUse> before(servers);
    for (unsigned n = 1; n <= servers; ++n) before[n - 1] = ReadUse(cluster.pid(n));
    const auto start = std::chrono::steady_clock::now();
    const double clientBefore = SelfCpuSeconds();
    const double secs = RunPhase(a, workers, phase, groups);
    const double clientCpu = SelfCpuSeconds() - clientBefore;
    std::vector<PerfCounts> counts;
    for (auto& p : perf) counts.push_back(p->Stop());
    records.clear();
    uint64_t ops = 0, errors = 0, ctxsw = 0;
    double cpu = 0, busy = 0;
    std::vector<std::string> lines;
    std::vector<std::pair<uint64_t, double>> per_server_cpu;
    for (unsigned n = 1; n <= servers; ++n) {
      const ProcUse after = ReadUse(cluster.pid(n));
      const double scpu = after.cpu_s - before[n - 1].cpu_s;
      const double suser = after.user_s - before[n - 1].user_s;
      const uint64_t sctx = after.ctxsw > before[n - 1].ctxsw ? after.ctxsw - before[n - 1].ctxsw : 0;
      uint64_t sops = 0, group_ops = 0;
      double finish = 0, first = 0;
      // A secondary's work is per request of its group, served at its master (the server before it).
      const unsigned served_at = groups && n % 2 == 0 ? n - 1 : n;
      for (const Worker& w : workers) {
        if (w.server == served_at) group_ops += w.ops;
        if (w.server != n) continue;
        sops += w.ops;
        const double done = std::chrono::duration<double>(w.finished - start).count();
        finish = std::max(finish, done);
        first = first > 0 ? std::min(first, done) : done;
      }
      ops += sops;
      if (sops > 0 && finish > 0) busy += static_cast<double>(sops) / finish;
      const double per = group_ops > 0 ? 1.0 / static_cast<double>(group_ops) : 0.0;
      if (n <= counts.size() && counts[n - 1].ok) {
        const PerfCounts& c = counts[n - 1];
        char pline[320];
        std::snprintf(pline, sizeof(pline),
                      "scale perf server=%u phase=%s group_ops=%llu cpu_us_per_op=%.1f syscalls_per_op=%.2f "
                      "sched_yield_per_op=%.2f sync_per_op=%.3f ctxsw_per_op=%.2f\n",
                      n, phase, static_cast<unsigned long long>(group_ops), scpu * 1e6 * per,
                      static_cast<double>(c.syscalls) * per, static_cast<double>(c.yields) * per,
                      static_cast<double>(c.syncs) * per, static_cast<double>(c.ctxsw) * per);
        lines.emplace_back(pline);
        if (!c.calls.empty()) {
          // The calls by name, most made first.
          std::vector<std::pair<uint64_t, std::string>> byCount;
          for (const auto& [name, count] : c.calls) byCount.emplace_back(count, name);
          std::sort(byCount.rbegin(), byCount.rend());
          std::string calls;
          for (const auto& [count, name] : byCount) {
            char item[96];
            std::snprintf(item, sizeof(item), " %s=%.2f", name.c_str(), static_cast<double>(count) * per);
            calls += item;
          }
          lines.emplace_back("scale perf-calls server=" + std::to_string(n) + " phase=" + phase + calls +
                             "\n");
        }
      }
      cpu += scpu;
      ctxsw += sctx;
      if (!groups && dirs[n - 1] > 0 && scpu > 0) {
        per_server_cpu.emplace_back(dirs[n - 1], static_cast<double>(group_ops) / scpu);
      }
      char line[320];
      std::snprintf(line, sizeof(line),
                    "scale server=%u phase=%s dirs=%llu ops=%llu finish_s=%.3f first_finish_s=%.3f cpu_s=%.3f "
                    "ops_per_cpu_s=%.1f ctxsw_per_op=%.2f user_s=%.3f\n",
                    n, phase, static_cast<unsigned long long>(dirs[n - 1]), static_cast<unsigned long long>(sops),
                    finish, first, scpu, scpu > 0 ? static_cast<double>(group_ops) / scpu : 0.0,
                    group_ops > 0 ? static_cast<double>(sctx) / static_cast<double>(group_ops) : 0.0, suser);
      lines.emplace_back(line);
    }
    for (const Worker& w : workers) errors += w.errors;
    if (figures != nullptr) {
      (*figures)[phase] = {secs > 0 ? static_cast<double>(ops) / secs : 0.0,
                           cpu > 0 ? static_cast<double>(ops) / cpu : 0.0, busy, std::max(relay_extra, 0.0),
                           std::move(per_server_cpu)};
    }
    std::printf(
        "scale phase=%s servers=%u groups=%d threads=%u items=%llu ops=%llu ops_per_s=%.1f errors=%llu "
        "cpu_s=%.3f ops_per_cpu_s=%.1f ctxsw_per_op=%.2f client_cpu_s=%.3f client_cores_busy=%.2f "
        "busy_ops_per_s=%.1f\n",
        phase, servers, groups ? 1 : 0, threads, static_cast<unsigned long long>(a.items),
        static_cast<unsigned long long>(ops), secs > 0 ? static_cast<double>(ops) / secs : 0.0,
        static_cast<unsigned long long>(errors), cpu, cpu > 0 ? static_cast<double>(ops) / cpu : 0.0,
        ops > 0 ? static_cast<double>(ctxsw) / static_cast<double>(ops) : 0.0, clientCpu,
        secs > 0 ? clientCpu / secs : 0.0, busy);
    for (const std::string& line : lines) std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
  }
  if (!ok) std::fprintf(stderr, "%s\n", cluster.Diagnostics(1).c_str());
  workers.clear();
  return cluster.StopAll() == 0 && ok;
}

// A loop of RawBounds.h (the file-system bound or the format's floor) of `threads` threads on
// `cores`: this thread moves onto them for the loop (the loop's threads inherit that) and back to
// where it was.
using FsLoopFn = mdload::FsRates (*)(const std::string&, unsigned, uint64_t, bool);
mdload::FsRates FsBoundOn(FsLoopFn loop, const std::vector<int>& cores, unsigned threads, uint64_t items) {
  cpu_set_t was;
  CPU_ZERO(&was);
  mdload::FsRates rates;
  if (::sched_getaffinity(0, sizeof(was), &was) != 0 || !PinCores(0, cores)) {
    rates.error = "cannot pin";
    return rates;
  }
  rates = loop(std::filesystem::temp_directory_path().string(), threads, items, false);
  ::sched_setaffinity(0, sizeof(was), &was);
  return rates;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t mid = v.size() / 2;
  return v.size() % 2 == 1 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

// The many-servers runs: every server count and thread count (on each --scale-cores share of
// the servers' cores), --repeat times over in that order, so that a slow spell of a shared
// machine falls on every configuration alike; then the medians.
int RunScales(const Args& args) {
  // servers, threads, cores, phase, groups
  using Key = std::tuple<unsigned, unsigned, unsigned, std::string, unsigned>;
  using MirrorKey = std::tuple<unsigned, unsigned, unsigned, std::string>;
  std::map<Key, std::vector<double>> rate, per_cpu, busy, fs, format;
  std::map<MirrorKey, std::vector<double>> cpu_ratio, rate_ratio, floor_ratio;
  // cores, phase, client threads at one server: that server's ops per CPU-second, and the server
  // counts they came from.
  using ClientsKey = std::tuple<unsigned, std::string, uint64_t>;
  std::map<ClientsKey, std::vector<double>> by_clients;
  std::map<ClientsKey, std::set<unsigned>> by_clients_servers;
  std::vector<unsigned> cores = args.scale_cores;
  if (cores.empty()) cores.push_back(static_cast<unsigned>(args.pin_servers.size()));
  int failed = 0;
  for (unsigned r = 1; r <= args.repeat; ++r) {
    for (unsigned servers : args.servers) {
      for (unsigned threads : args.threads) {
        if (threads == 0 || threads > 256) return 2;
        for (unsigned k : cores) {
          Args run = args;
          if (!args.scale_cores.empty()) {
            run.pin_servers.resize(k);
            std::printf("scale run repeat=%u servers=%u threads=%u cores=%u\n", r, servers, threads, k);
            if (args.bounds) {
              for (const auto& [kind, loop, into] : {std::tuple{"fs", &mdload::FsLoop, &fs},
                                                     std::tuple{"format", &mdload::FormatLoop, &format}}) {
                const mdload::FsRates b = FsBoundOn(loop, run.pin_servers, threads, args.items);
                std::printf("scale bound kind=%s cores=%u threads=%u create=%.1f stat=%.1f unlink=%.1f%s%s\n", kind, k,
                            threads, b.create, b.stat, b.unlink, b.error.empty() ? "" : " error=", b.error.c_str());
                if (!b.error.empty()) continue;
                for (const char* phase : kPhases) {
                  (*into)[{servers, threads, k, phase, 0u}].push_back(RateOf(b, phase));  // the same for every --groups
                }
              }
            }
            std::fflush(stdout);
          }
          // Unmirrored and mirrored back to back, so that both see the machine alike.
          std::map<unsigned, std::map<std::string, PhaseFigures>> by_groups;
          for (unsigned g : args.group_list) {
            run.groups = g != 0;
            std::map<std::string, PhaseFigures> figures;
            if (!RunScale(run, servers, threads, &figures)) {
              ++failed;
              continue;
            }
            for (const auto& [phase, f] : figures) {
              rate[{servers, threads, k, phase, g}].push_back(f.ops_per_s);
              per_cpu[{servers, threads, k, phase, g}].push_back(f.ops_per_cpu_s);
              busy[{servers, threads, k, phase, g}].push_back(f.busy_ops_per_s);
              for (const auto& [clients, v] : f.per_server_cpu) {
                by_clients[{k, phase, clients}].push_back(v);
                by_clients_servers[{k, phase, clients}].insert(servers);
              }
            }
            by_groups[g] = std::move(figures);
          }
          if (by_groups.count(0) == 0 || by_groups.count(1) == 0) continue;
          // CPU per request of the mirrored run over the unmirrored one (each over all its servers,
          // so weighted by requests), and the floor the relay bound sets: 2 + extra / unmirrored.
          for (const auto& [phase, m] : by_groups[1]) {
            const auto u = by_groups[0].find(phase);
            if (u == by_groups[0].end() || m.ops_per_cpu_s <= 0 || u->second.ops_per_cpu_s <= 0) continue;
            const double unmirrored_us = 1e6 / u->second.ops_per_cpu_s;
            const double ratio = u->second.ops_per_cpu_s / m.ops_per_cpu_s;
            const double through = u->second.ops_per_s > 0 ? m.ops_per_s / u->second.ops_per_s : 0;
            // A stat is answered by the master alone: no forward, no floor of two.
            const double floor = m.relay_extra_us > 0 && phase != "stat" ? 2 + m.relay_extra_us / unmirrored_us : 0;
            char floor_text[32] = "";
            if (floor > 0) std::snprintf(floor_text, sizeof(floor_text), " floor=%.2f", floor);
            std::printf("scale mirror repeat=%u servers=%u threads=%u cores=%u phase=%s cpu_ratio=%.2f "
                        "of_unmirrored=%.2f unmirrored_cpu_us=%.1f mirrored_cpu_us=%.1f%s\n",
                        r, servers, threads, k, phase.c_str(), ratio, through, unmirrored_us,
                        1e6 / m.ops_per_cpu_s, floor_text);
            cpu_ratio[{servers, threads, k, phase}].push_back(ratio);
            rate_ratio[{servers, threads, k, phase}].push_back(through);
            if (floor > 0) floor_ratio[{servers, threads, k, phase}].push_back(floor);
          }
          std::fflush(stdout);
        }
      }
    }
  }
  if (args.repeat > 1 || !args.scale_cores.empty()) {
    for (const auto& [key, rates] : rate) {
      const auto& [servers, threads, k, phase, g] = key;
      std::string tail;
      char item[96];
      const Key first{servers, threads, cores.front(), phase, g};
      const double base = rate.count(first) != 0 ? Median(rate.at(first)) : 0;
      if (!args.scale_cores.empty() && base > 0) {
        std::snprintf(item, sizeof(item), " times_first=%.2f", Median(rates) / base);
        tail += item;
      }
      const Key fs_key{servers, threads, k, phase, 0u}, fs_first{servers, threads, cores.front(), phase, 0u};
      for (const auto& [kind, loop] : {std::pair{"fs", &fs}, {"format", &format}}) {
        if (loop->count(fs_key) != 0 && loop->count(fs_first) != 0 && Median(loop->at(fs_first)) > 0) {
          std::snprintf(item, sizeof(item), " %s_ops_per_s=%.1f %s_times_first=%.2f", kind, Median(loop->at(fs_key)),
                        kind, Median(loop->at(fs_key)) / Median(loop->at(fs_first)));
          tail += item;
        }
      }
      if (args.group_list.size() > 1) {
        std::snprintf(item, sizeof(item), " groups=%u", g);
        tail += item;
      }
      std::printf("scale median servers=%u threads=%u cores=%u phase=%s runs=%zu ops_per_s=%.1f ops_per_cpu_s=%.1f "
                  "busy_ops_per_s=%.1f%s\n",
                  servers, threads, k, phase.c_str(), rates.size(), Median(rates), Median(per_cpu.at(key)),
                  Median(busy.at(key)), tail.c_str());
    }
  }
  // What a server's CPU per request follows: how many clients it serves, whatever the count of
  // servers beside it.
  if (args.servers.size() > 1) {
    for (const auto& [key, values] : by_clients) {
      const auto& [k, phase, clients] = key;
      std::string seen;
      for (unsigned n : by_clients_servers.at(key)) seen += (seen.empty() ? "" : ",") + std::to_string(n);
      std::printf("scale by-clients cores=%u phase=%s clients=%llu samples=%zu ops_per_cpu_s=%.1f servers=%s\n", k,
                  phase.c_str(), static_cast<unsigned long long>(clients), values.size(), Median(values),
                  seen.c_str());
    }
  }
  if (args.repeat > 1) {
    for (const auto& [key, ratios] : cpu_ratio) {
      const auto& [servers, threads, k, phase] = key;
      const auto fl = floor_ratio.find(key);
      char floor_text[32] = "";
      if (fl != floor_ratio.end()) std::snprintf(floor_text, sizeof(floor_text), " floor=%.2f", Median(fl->second));
      std::printf("scale median-mirror servers=%u threads=%u cores=%u phase=%s runs=%zu cpu_ratio=%.2f "
                  "cpu_ratio_min=%.2f cpu_ratio_max=%.2f of_unmirrored=%.2f%s\n",
                  servers, threads, k, phase.c_str(), ratios.size(), Median(ratios),
                  *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()),
                  Median(rate_ratio.at(key)), floor_text);
    }
  }
  return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  if (!Parse(argc, argv, args)) {
    std::fprintf(stderr,
                 "usage: mdload "
                 "[--mode=openclose|create-shared|create-dirs|lookupstat-hot|lookupstat-cold|batchstat|"
                 "entryinfo|getxattr|listxattr|mdtest] [--threads=1,8] [--targets=1,4] [--mirrored=0,1] "
                 "[--seconds=3] [--items=1000] [--shared=0,1] [--bounds=0|1] [--phase-seconds=300] "
                 "[--servers=1,2,4,8 [--groups=0|1|0,1] [--pin-servers=0-3] [--pin-clients=4-9] "
                 "[--placement=8,32] [--even-dirs=0|1] [--perf=0|1|2] [--record=/path/prefix [--record-event=sched:sched_switch]] "
                 "[--scale-cores=1,2,4] [--repeat=3]]\n");
    return 2;
  }
  if (!e2e::MdsCluster::InNamespace()) {
    std::fprintf(stderr, "mdload runs inside scripts/netns-run (needs root)\n");
    return e2e::kSkip;
  }
  {
    // The servers' metadata directories and the file-system bound both live here: a figure
    // taken on a memory file system says nothing of a disk's, so each run says where it ran.
    const std::string tmp = std::filesystem::temp_directory_path().string();
    bool in_memory = false;
    const std::string kind = mdload::FsKind(tmp, &in_memory);
    const std::string journal = mdload::Ext4Journal(tmp);
    std::printf("mdload dir=%s fs=%s journal=%s discard=%d halt_poll_ns=%s\n", tmp.c_str(), kind.c_str(),
                journal.c_str(), mdload::MountedWithDiscard(tmp) ? 1 : 0, mdload::GuestHaltPollNs().c_str());
    std::fflush(stdout);
    if (journal == "0") {
      std::fprintf(stderr,
                   "mdload: %s is on ext4 without a journal: each create passes over the inodes freed in the "
                   "last seconds, so one server's creates after unlinks cost more than several servers' "
                   "(and a metadata directory there does not survive a power loss intact); point TMPDIR at "
                   "an ext4 with a journal for figures that compare\n",
                   tmp.c_str());
    }
    if (in_memory) {
      std::fprintf(stderr,
                   "mdload: %s is a memory file system (%s): these figures are not those of a disk; "
                   "run with ORVU_NETNS_DISK_TMP=1 for the disk's\n",
                   tmp.c_str(), kind.c_str());
    }
  }
  if (!args.pin_clients.empty() && !PinCores(0, args.pin_clients)) {
    std::fprintf(stderr, "cannot pin the clients to --pin-clients\n");
    return 2;
  }
  if (!args.servers.empty()) return RunScales(args);
  int failed = 0;
  // Measured once per thread count and layout, before the first cluster of that kind starts.
  std::map<std::pair<unsigned, unsigned>, Bounds> bounds;
  for (unsigned m : args.mirrored) {
    for (unsigned targets : args.targets) {
      for (unsigned threads : args.threads) {
        if (threads == 0 || targets == 0 || threads > 256 || targets > 64) return 2;
        // Only mdtest knows a shared directory; the other modes run once.
        const std::vector<unsigned> shared = args.mode == "mdtest" ? args.shared : std::vector<unsigned>{0};
        for (unsigned sh : shared) {
          Bounds* b = nullptr;
          if (args.mode == "mdtest" && args.bounds) {
            auto it = bounds.find({threads, sh});
            if (it == bounds.end()) it = bounds.emplace(std::pair{threads, sh}, MeasureBounds(threads, args.items, sh != 0)).first;
            b = &it->second;
          }
          if (!Run(args, threads, targets, m != 0, sh != 0, b)) ++failed;
        }
      }
    }
  }
  return failed == 0 ? 0 : 1;
}
