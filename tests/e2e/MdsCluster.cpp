#include "tests/support/StartTrees.h"
#include "tests/e2e/MdsCluster.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <netinet/in.h>
#include <signal.h>
#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "common/net/message/BitStore.h"
#include "common/nodes/Node.h"
#include "common/toolkit/SocketTk.h"
#include "common/toolkit/StorageTk.h"
#include "mds/app/LocalFeatures.h"
#include "mds/kv/MetaKV.h"
#include "mds/session/SessionStore.h"
#include "tests/peers/port/FreePort.h"
#include "tests/peers/TestMgr.h"
#include "tests/peers/TestOss.h"
#include "tests/support/BuildPaths.h"

namespace e2e {

namespace {

// Standard output line by line: ctest reads it through a pipe, where it would be kept in a
// block buffer, so a case stopped by its time-out would show nothing of how far it got.
const bool g_stdout_line_buffered = [] { return std::setvbuf(stdout, nullptr, _IOLBF, 0) == 0; }();

constexpr const char* kRegistered = "Register and fetch all information successfully.";
constexpr const char* kRunning = "Join modules";
constexpr const char* kFoundMds = "Found new node mds.";
// How much of the last read a wait's next read takes again: more than any line it looks at.
constexpr size_t kLineKeep = 4096;

using testpeers::FreePort;

// A server sizes its pools by the machine's online CPUs, not by those it may run on: a test run
// pinned to a few cores of a large machine (taskset, a cpuset) would start each server with the
// hundreds of threads of the whole machine, and thread start-up alone would take those cores.
// Such a run gets the request workers the server works out for a machine of the allowed cores
// (twice their number, at least four), unless the case sets them or reads a configuration file.
std::string WorkersForAllowedCpus(const std::vector<std::string>& cmd) {
  for (const std::string& arg : cmd) {
    if (arg.starts_with("nr_workers=") || arg.starts_with("cfg_file=")) return {};
  }
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return {};
  const long cpus = CPU_COUNT(&allowed);
  if (cpus <= 0 || cpus >= sysconf(_SC_NPROCESSORS_ONLN)) return {};
  return "nr_workers=" + std::to_string(std::max(2 * cpus, 4L));
}

// Runs a command found on PATH, output to out; its exit code (-1 when it could not run).
int Run(std::vector<std::string> args, const std::string& out) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(126);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  if (pid < 0) return -1;
  bool gone = false;
  int code = WaitExit(pid, kPollRounds, &gone);
  if (!gone) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  return code;
}

}  // namespace

pid_t Spawn(std::vector<std::string> args, const std::string& out, std::vector<std::string> env) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // A test that dies takes its servers along, so nothing outlives it.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(125);
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(126);
    // The test's own sockets (the peers' listeners and accepted connections) must not live on
    // in the server: a connection a peer closes would stay open through the child's copy.
    if (close_range(3, ~0U, 0) != 0) _exit(126);
    for (std::string& e : env) putenv(e.data());
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

int WaitExit(pid_t pid, int rounds, bool* gone) {
  *gone = false;
  for (int i = 0; i < rounds; ++i) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      *gone = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(kPoll);
  }
  return -1;
}

int StopProcess(pid_t pid, std::chrono::milliseconds bound) {
  if (pid <= 0) return -1;
  kill(pid, SIGTERM);
  bool gone = false;
  const int code = WaitExit(pid, static_cast<int>(bound / kPoll) + 1, &gone);
  if (gone) return code;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

std::string SeedHashDirs(const std::string& meta, const std::vector<std::string>& trees) {
  // Each name made relative to its open parent, so the kernel resolves two characters instead
  // of the whole path for each of the 16512 directories of a tree (a case seeds up to six trees
  // on each of three servers).
  static const std::vector<std::string> kNames = [] {
    std::vector<std::string> names;
    for (int i = 0; i < 128; ++i) names.push_back(fmt::format("{:X}", i));
    return names;
  }();
  auto make = [](int parent, const std::string& name) {
    return ::mkdirat(parent, name.c_str(), 0755) == 0 || errno == EEXIST;
  };
  auto open_dir = [](int parent, const char* name) { return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC); };
  const std::string failed = "cannot make hash directories in " + meta;
  for (const std::string& tree : trees) {
    std::error_code ec;
    std::filesystem::create_directories(meta + "/" + tree, ec);
    if (ec) return failed;
    const int top = open_dir(AT_FDCWD, (meta + "/" + tree).c_str());
    if (top < 0) return failed;
    bool ok = true;
    for (int a = 0; ok && a < 128; ++a) {
      const int first = make(top, kNames[a]) ? open_dir(top, kNames[a].c_str()) : -1;
      ok = first >= 0;
      for (int b = 0; ok && b < 128; ++b) ok = make(first, kNames[b]);
      if (first >= 0) ::close(first);
    }
    ::close(top);
    if (!ok) return failed;
  }
  return {};
}

MdsCluster::Options MdsCluster::MirrorPair() {
  Options o;
  o.servers = 2;
  o.groups = {{1, 1, 2}};
  o.clean_stop = true;
  o.announce_servers = true;
  // The servers share one veth whose first address is the oss's: without binding to their own
  // NIC, connections between them would leave from that address, which the buddy check refuses.
  o.server_args = {"enable_multi_channel=true"};
  return o;
}

MdsCluster::MdsCluster(Options options) : options_(std::move(options)) {
  std::string pattern = (std::filesystem::temp_directory_path() / "orvu-cluster-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make the cluster directory");
  dir_ = pattern;
  // A memory file system of its own where the temporary directory is one already (inside
  // scripts/netns-run): the servers' trees hold about 100,000 hash directories each, which one
  // unmount frees at the end at a tenth of the CPU that removing them one by one takes. Not
  // when the trees are to be kept.
  const char* keep = std::getenv("ORVU_E2E_KEEP");
  struct statfs parent {};
  if (InNamespace() && (keep == nullptr || std::string(keep) != "1") &&
      ::statfs(std::filesystem::path(dir_).parent_path().c_str(), &parent) == 0 && parent.f_type == TMPFS_MAGIC) {
    own_mount_ = ::mount("orvu-cluster", dir_.c_str(), "tmpfs", 0, "size=25%,mode=0700") == 0;
  }
  planes_ = dir_ + "/planes.yaml";
  if (options_.client_networks.empty()) options_.client_networks = {{"a", "10.250.0.0/24"}};
  {
    std::ofstream planes(planes_);
    planes << "net_configs:\n";
    for (const auto& [name, cidr] : options_.client_networks) {
      planes << "  - net_name: '" << name << "'\n    cidr: {ipv4: '" << cidr << "', ipv6: ''}\n";
    }
  }
  servers_.resize(options_.servers);
  for (unsigned n = 1; n <= options_.servers; ++n) {
    Server& s = at(n);
    s.addr = "10.250.0." + std::to_string(10 + n);
    if (options_.second_addr) s.addr2 = "10.251.0." + std::to_string(10 + n);
    const std::string base = dir_ + "/mds" + std::to_string(n);
    s.meta = base + "/meta";
    s.log = base + "/mds.log";
    s.out = base + "/mds.out";
    s.nics = base + "/nics";
  }
}

MdsCluster::~MdsCluster() {
  StopAll();
  // ORVU_E2E_KEEP=1 keeps the servers' trees and logs for a look after a failure.
  const char* keep = std::getenv("ORVU_E2E_KEEP");
  if (keep != nullptr && std::string(keep) == "1") {
    std::fprintf(stderr, "cluster kept in %s\n", dir_.c_str());
    return;
  }
  // Detached, so a mount a case left below (a small disk over a server's tree) goes with it.
  if (own_mount_ && ::umount2(dir_.c_str(), MNT_DETACH) == 0 && ::rmdir(dir_.c_str()) == 0) return;
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

bool MdsCluster::InNamespace() {
  const char* in = std::getenv("ORVU_IN_NETNS");
  return in != nullptr && std::string(in) == "1";
}

bool MdsCluster::FreezeProcess(pid_t pid, int timeout_ms) {
  if (pid <= 0 || ::kill(pid, SIGSTOP) != 0) return false;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (int waited = 0; waited <= timeout_ms; waited += 5) {
    bool all = true;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
      // The state is the field after the name's closing parenthesis.
      const std::string stat = Slurp(task.path().string() + "/stat");
      const size_t close = stat.rfind(')');
      if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'T' && stat[close + 2] != 't') {
        all = false;
        break;
      }
    }
    if (ec) return false;
    if (all) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

bool MdsCluster::Fail(std::string why) {
  error_ = std::move(why);
  return false;
}

bool MdsCluster::AddAddresses() {
  for (const Server& s : servers_) {
    // An address left from an earlier start in this namespace is fine: the bind below decides.
    Run({"ip", "addr", "add", s.addr + "/24", "dev", kVeth}, dir_ + "/ip.out");
    if (FreePort(s.addr, SOCK_STREAM) == 0) return Fail("cannot use address " + s.addr + ": " + Slurp(dir_ + "/ip.out"));
    if (s.addr2.empty()) continue;
    Run({"ip", "addr", "add", s.addr2 + "/24", "dev", kVeth}, dir_ + "/ip.out");
    if (FreePort(s.addr2, SOCK_STREAM) == 0) return Fail("cannot use address " + s.addr2 + ": " + Slurp(dir_ + "/ip.out"));
  }
  for (const auto& [id, addr] : options_.listed_mds) {
    Run({"ip", "addr", "add", addr + "/24", "dev", kVeth}, dir_ + "/ip.out");
    if (FreePort(addr, SOCK_STREAM) == 0) return Fail("cannot use address " + addr + ": " + Slurp(dir_ + "/ip.out"));
  }
  return true;
}

bool MdsCluster::LayOut(unsigned n) {
  Server& s = at(n);
  std::error_code ec;
  std::filesystem::create_directories(s.meta, ec);
  if (ec) return Fail("cannot make " + s.meta + ": " + ec.message());
  std::ofstream(s.meta + "/format") << "version=4\n";
  std::string failed;
  if (!testsupport::MakeStartTrees(s.meta, options_.entry_ids, &failed)) return Fail("cannot make " + failed);
  if (options_.write_node_ids) std::ofstream(s.meta + "/nodeid") << n << "\n";
  if (options_.clean_stop && !LayOutCleanStop(n)) return false;
  std::ofstream(s.nics) << s.addr << "\n";
  s.tcp_port = PickPort(SOCK_STREAM);
  s.udp_port = PickPort(SOCK_DGRAM);
  if (s.tcp_port == 0 || s.udp_port == 0) return Fail("no free port for " + s.addr);
  return true;
}

bool MdsCluster::LayOutCleanStop(unsigned n) {
  const Server& s = at(n);
  // The session images a stop with no session left writes: their presence tells the next start
  // that the server stopped cleanly.
  SessionStore none(nullptr);
  const std::pair<const char*, NodeType> images[] = {
      {"sessions", NodeType::kClient}, {"mirroredClientSessions", NodeType::kClient},
      {"mirroredMetaSessions", NodeType::kMds}};
  for (const auto& [name, type] : images) {
    if (!none.SaveToFile(s.meta + "/" + name, type)) return Fail("cannot write " + s.meta + "/" + name);
  }
  // The needs-resync state: written (1), "not required" (0).
  const char state[2] = {1, 0};
  std::ofstream out(s.meta + "/.resyncstat", std::ios::binary | std::ios::trunc);
  out.write(state, sizeof(state));
  if (!out.flush()) return Fail("cannot write " + s.meta + "/.resyncstat");
  std::filesystem::permissions(s.meta + "/.resyncstat", std::filesystem::perms::owner_read |
                                                            std::filesystem::perms::owner_write);
  return true;
}

bool MdsCluster::WaitKnown(unsigned n, unsigned other) {
  // The heartbeat handler's line names the node as "mds.<name>.<id>".
  const std::string id = "." + std::to_string(other) + " support=";
  LogFollower follow(at(n).log);
  for (int i = 0; i < kPollRounds; ++i) {
    // A whole line again when the last read cut one.
    const std::string& log = follow.Next(kLineKeep);
    for (size_t pos = log.find(kFoundMds); pos != std::string::npos; pos = log.find(kFoundMds, pos + 1)) {
      const size_t end = log.find('\n', pos);
      if (log.substr(pos, end == std::string::npos ? std::string::npos : end - pos).find(id) != std::string::npos) {
        return true;
      }
    }
    if (at(n).pid <= 0) break;
    std::this_thread::sleep_for(kPoll);
  }
  return Fail("server " + std::to_string(n) + " did not learn of server " + std::to_string(other) + "\n" +
              Diagnostics(n));
}

uint16_t MdsCluster::PickPort(int type) {
  // Free on every address (the servers listen on all of them), and not handed to another server
  // already: the kernel may offer a port again once its probe socket is closed.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const uint16_t port = FreePort("0.0.0.0", type);
    if (port != 0 && taken_.insert({type, port}).second) return port;
  }
  return 0;
}

void MdsCluster::PublishStates() {
  const unsigned servers = size();
  const std::vector<MdsGroup> groups = options_.groups;
  const uint32_t root = options_.root_id;
  const bool mirrored = options_.root_mirrored;
  mgr_->Update([&](testpeers::MgrCluster& c) {
    c.root_id = root;
    c.root_mirrored = mirrored;
    c.mds_states = {};
    for (unsigned n = 1; n <= servers; ++n) {
      c.mds_states.ids.push_back(static_cast<uint16_t>(n));
      c.mds_states.reach.push_back(0);
      c.mds_states.consistency.push_back(0);
    }
    for (const MdsGroup& g : groups) {
      c.mds_states.group_ids.push_back(g.id);
      c.mds_states.masters.push_back(static_cast<uint16_t>(g.master));
      c.mds_states.secondaries.push_back(static_cast<uint16_t>(g.secondary));
    }
  });
}

void MdsCluster::ListServers() {
  std::vector<std::shared_ptr<Node>> nodes;
  for (unsigned n = 1; n <= size(); ++n) {
    const Server& s = at(n);
    NicAddress nic;
    SocketTk::IpstrToAddr(s.addr.c_str(), &nic.ip);
    nic.type = NICADDRTYPE_STANDARD;
    nic.set_name(kVeth);
    auto node = std::make_shared<Node>("mds" + std::to_string(n), n, s.udp_port, s.tcp_port,
                                       std::list<NicAddress>{nic}, nullptr);
    node->set_node_type(NodeType::kMds);
    auto named = options_.feature_bits.find(n);
    const std::vector<unsigned> bits = named != options_.feature_bits.end()
                                           ? named->second
                                           : std::vector<unsigned>(std::begin(kMdsFeatureBits), std::end(kMdsFeatureBits));
    if (!bits.empty()) {
      BitStore flags;
      flags.SetSize(*std::max_element(bits.begin(), bits.end()) + 1);
      for (unsigned bit : bits) flags.SetBit(bit, true);
      node->SetFeatureFlags(&flags);
    }
    nodes.push_back(std::move(node));
  }
  for (const auto& [id, addr] : options_.listed_mds) {
    NicAddress nic;
    SocketTk::IpstrToAddr(addr.c_str(), &nic.ip);
    nic.type = NICADDRTYPE_STANDARD;
    nic.set_name(kVeth);
    auto node = std::make_shared<Node>("mds" + std::to_string(id), id, PickPort(SOCK_DGRAM), PickPort(SOCK_STREAM),
                                       std::list<NicAddress>{nic}, nullptr);
    node->set_node_type(NodeType::kMds);
    nodes.push_back(std::move(node));
  }
  mgr_->Update([&](testpeers::MgrCluster& c) { c.mds = nodes; });
}

bool MdsCluster::Start() {
  if (mgr_) return Fail("the cluster was started already");
  if (!InNamespace()) return Fail("not inside scripts/netns-run");
  if (FreePort(kMgrAddr, SOCK_STREAM) == 0 || FreePort(kOssAddr, SOCK_STREAM) == 0) {
    return Fail("the namespace has no veth pair");
  }
  if (!AddAddresses()) return false;
  try {
    mgr_ = std::make_unique<testpeers::TestMgr>(kMgrAddr);
    oss_ = std::make_unique<testpeers::TestOss>(kOssAddr);
  } catch (const std::exception& e) {
    return Fail(std::string("test peers: ") + e.what());
  }
  testpeers::MgrOss oss;
  oss.node_id = options_.oss_node_id;
  oss.name = "oss" + std::to_string(options_.oss_node_id);
  oss.addr = kOssAddr;
  oss.tcp_port = oss_->port();
  // Nothing listens there: the test oss speaks only streams.
  oss.udp_port = FreePort(kOssAddr, SOCK_DGRAM);
  oss.targets = options_.oss_targets;
  oss.in_pool = options_.oss_in_pool;
  for (const MdsGroup& g : options_.oss_groups) {
    oss.groups.push_back({g.id, static_cast<uint16_t>(g.master), static_cast<uint16_t>(g.secondary)});
  }
  mgr_->PublishOss(oss);
  mgr_->SetPushNewNodes(options_.announce_servers);
  PublishStates();
  if (options_.mgr_setup) mgr_->Update(options_.mgr_setup);
  for (unsigned n = 1; n <= size(); ++n) {
    if (!LayOut(n)) return false;
    if (options_.seed) {
      const std::string failed = options_.seed(n, meta_dir(n));
      if (!failed.empty()) return Fail("seeding server " + std::to_string(n) + ": " + failed);
    }
  }
  if (options_.list_servers) ListServers();
  for (unsigned n : StartOrder()) {
    if (!StartServer(n)) return false;
  }
  // A server learns of the ones registered before it from its start-up download, of later
  // ones only from the mgr's announcement.
  if (options_.announce_servers) {
    for (unsigned n = 1; n <= size(); ++n) {
      for (unsigned later = n + 1; later <= size(); ++later) {
        if (!WaitKnown(n, later)) return false;
      }
    }
  }
  // Only where every member knows every other one: without that a master never learns of a
  // secondary that registered after it.
  const bool all_known = options_.list_servers || options_.announce_servers;
  for (const MdsGroup& g : options_.groups) {
    if (!all_known || g.master == 0 || g.secondary == 0 || g.master > size() || g.secondary > size()) continue;
    if (!WaitReachable(g.master, g.secondary) || !WaitReachable(g.secondary, g.master)) return false;
  }
  return true;
}

std::vector<unsigned> MdsCluster::StartOrder() const {
  // A listed master knows its secondary from its first download and pings it soon after; a
  // secondary not running yet gets its address marked unreachable for the next requests. So
  // listed secondaries start first.
  std::vector<unsigned> order;
  for (unsigned n = 1; n <= size(); ++n) {
    const bool secondary = std::any_of(options_.groups.begin(), options_.groups.end(),
                                       [n](const MdsGroup& g) { return g.secondary == n; });
    if (options_.list_servers && secondary) order.push_back(n);
  }
  for (unsigned n = 1; n <= size(); ++n) {
    if (std::find(order.begin(), order.end(), n) == order.end()) order.push_back(n);
  }
  return order;
}

bool MdsCluster::RestartServers(const std::function<void()>& while_stopped) {
  // One at a time, the last first, as StopAll does for mirror groups.
  for (unsigned n = size(); n >= 1; --n) {
    if (at(n).pid > 0 && StopServer(n) != 0) return Fail("server " + std::to_string(n) + " did not stop cleanly");
  }
  if (while_stopped) while_stopped();
  for (unsigned n : StartOrder()) {
    if (!StartServer(n)) return false;
  }
  const bool all_known = options_.list_servers || options_.announce_servers;
  for (const MdsGroup& g : options_.groups) {
    if (!all_known || g.master == 0 || g.secondary == 0 || g.master > size() || g.secondary > size()) continue;
    if (!WaitReachable(g.master, g.secondary) || !WaitReachable(g.secondary, g.master)) return false;
  }
  return true;
}

bool MdsCluster::WaitReachable(unsigned n, unsigned other) {
  // Each member pings its buddy as soon as it learns of it, which may be before the buddy
  // listens; the buddy's address then counts as unreachable until the NIC detector connects
  // again. Reachable: a connection (or a recovery) logged after the last failed one.
  const std::string endpoint = at(other).addr + ":" + std::to_string(at(other).tcp_port);
  const std::string failed = "can't conn to peer=" + at(other).addr + "(";
  const std::string connected = "Connected peer=mds@" + endpoint + " ";
  const std::string recovered = "-> " + endpoint + " is recovered";
  const size_t keep = std::max({failed.size(), connected.size(), recovered.size()});
  // Offsets in the whole log of the last failure and the last success seen, -1 for none.
  int64_t last_failed = -1;
  int64_t last_good = -1;
  LogFollower follow(at(n).log);
  auto last = [&](const std::string& log, const std::string& what, int64_t* at) {
    const size_t pos = log.rfind(what);
    if (pos != std::string::npos) *at = std::max(*at, static_cast<int64_t>(follow.offset() + pos));
  };
  for (int i = 0; i < kPollRounds; ++i) {
    const std::string& log = follow.Next(keep);
    last(log, failed, &last_failed);
    last(log, connected, &last_good);
    last(log, recovered, &last_good);
    if (last_good > last_failed) return true;
    if (at(n).pid <= 0) break;
    std::this_thread::sleep_for(kPoll);
  }
  return Fail("server " + std::to_string(n) + " did not reach server " + std::to_string(other) + "\n" +
              Diagnostics(n));
}

void MdsCluster::WaitReadsServed(unsigned n, size_t log_from) {
  // A server in no mirror group that starts without a session file (fresh or killed) starts
  // "dirty" and refuses reads until its first state pass finds no buddy to resync with; a test's
  // first read must not race that pass. Members of a group stay dirty for their resync.
  for (const MdsGroup& g : options_.groups) {
    if (g.master == n || g.secondary == n) return;
  }
  constexpr int kRounds = kPollRounds / 2;
  LogFollower follow(at(n).log, log_from);
  for (int i = 0; i < kRounds; ++i) {
    const std::string& log = follow.Next(kLineKeep);
    if (log.find("my_initial_consistency_state=clean") != std::string::npos) return;
    if (log.find("Local consistency state from=") != std::string::npos) return;
    if (at(n).pid <= 0) return;
    std::this_thread::sleep_for(kPoll);
  }
}

bool MdsCluster::StartServer(unsigned n) { return BeginStart(n) && FinishStart(n); }

bool MdsCluster::StartServers(const std::vector<unsigned>& ns) {
  for (unsigned n : ns) {
    if (!BeginStart(n)) return false;
  }
  bool ok = true;
  for (unsigned n : ns) ok = FinishStart(n) && ok;
  return ok;
}

bool MdsCluster::BeginStart(unsigned n) {
  Server& s = at(n);
  if (!mgr_) return Fail("the cluster is not started");
  if (s.pid > 0) return Fail("server " + std::to_string(n) + " runs already");
  // ORVU_MDS_BINARY in the environment names another build's binary (a copy kept for a long run
  // while this tree is rebuilt).
  const char* other = std::getenv("ORVU_MDS_BINARY");
  std::string binary = options_.binary;
  if (binary.empty()) binary = other != nullptr && *other != '\0' ? std::string(other) : std::string(buildpaths::kMdsBinary);
  std::vector<std::string> cmd = {binary,
                                  "cluster_addr=" + std::string(kMgrAddr),
                                  "conn_mgr_port_udp=" + std::to_string(mgr_->udp_port()),
                                  "mds_data_dir=" + s.meta,
                                  "log_file=" + s.log,
                                  "cidr_priority_file=" + planes_,
                                  "conn_ip_whitelist_file=" + s.nics,
                                  "sync_ip_whitelist_file=",
                                  "conn_subnet_filter_file=",
                                  "conn_mds_port=" + std::to_string(s.tcp_port),
                                  "conn_mds_port_udp=" + std::to_string(s.udp_port)};
  cmd.insert(cmd.end(), options_.server_args.begin(), options_.server_args.end());
  cmd.insert(cmd.end(), s.args.begin(), s.args.end());
  if (const std::string workers = WorkersForAllowedCpus(cmd); !workers.empty()) cmd.insert(cmd.begin() + 1, workers);
  const std::string before = Slurp(s.log);
  s.log_from = before.size();
  s.exit = -1;
  const auto env = options_.server_env.find(n);
  s.pid = Spawn(cmd, s.out, env != options_.server_env.end() ? env->second : std::vector<std::string>());
  if (s.pid <= 0) return Fail("fork failed");
  return true;
}

bool MdsCluster::FinishStart(unsigned n) {
  Server& s = at(n);
  if (s.pid <= 0) return Fail("server " + std::to_string(n) + " is not starting");
  // Only what this start wrote: the log of a long run grows with every start.
  LogFollower follow(s.log, s.log_from);
  bool registered = false;
  bool running = false;
  for (int i = 0; i < kPollRounds; ++i) {
    const std::string& log = follow.Next(kLineKeep);
    registered = registered || log.find(kRegistered) != std::string::npos;
    running = running || log.find(kRunning) != std::string::npos;
    if (registered && running) {
      WaitReadsServed(n, s.log_from);
      return true;
    }
    int status = 0;
    if (waitpid(s.pid, &status, WNOHANG) == s.pid) {
      s.pid = -1;
      s.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return Fail("server " + std::to_string(n) + " ended with " + std::to_string(s.exit) + "\n" + Diagnostics(n));
    }
    std::this_thread::sleep_for(kPoll);
  }
  return Fail("server " + std::to_string(n) + " did not register in time\n" + Diagnostics(n));
}

int MdsCluster::StopServer(unsigned n, std::chrono::milliseconds* stopped_after) {
  return AwaitStop(n, stopped_after, true);
}

int MdsCluster::AwaitStop(unsigned n, std::chrono::milliseconds* stopped_after, bool send_term) {
  Server& s = at(n);
  if (s.pid <= 0) return -1;
  // Only a last line written after this point counts.
  struct stat st {};
  LogFollower follow(s.log, ::stat(s.log.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0);
  const auto start = std::chrono::steady_clock::now();
  auto note_last_line = [&] {
    if (stopped_after != nullptr && stopped_after->count() == 0 &&
        follow.Next(std::string_view(kLastLine).size()).find(kLastLine) != std::string::npos) {
      *stopped_after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    }
  };
  if (send_term) kill(s.pid, SIGTERM);
  const int rounds = static_cast<int>(options_.stop_bound / kPoll) + 1;
  for (int i = 0; i < rounds; ++i) {
    note_last_line();
    int status = 0;
    if (waitpid(s.pid, &status, WNOHANG) == s.pid) {
      note_last_line();
      s.pid = -1;
      s.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return s.exit;
    }
    std::this_thread::sleep_for(kPoll);
  }
  KillServer(n);
  return -1;
}

std::vector<int> MdsCluster::StopServers(const std::vector<unsigned>& ns) {
  for (unsigned n : ns) {
    if (at(n).pid > 0) kill(at(n).pid, SIGTERM);
  }
  // Only one SIGTERM each: a second one ends a server at once.
  std::vector<int> codes;
  for (unsigned n : ns) codes.push_back(AwaitStop(n, nullptr, false));
  return codes;
}

void MdsCluster::KillServer(unsigned n) {
  Server& s = at(n);
  if (s.pid <= 0) return;
  kill(s.pid, SIGKILL);
  waitpid(s.pid, nullptr, 0);
  s.pid = -1;
  s.exit = -1;
}

int MdsCluster::StopAll() {
  int failed = 0;
  if (!options_.groups.empty()) {
    // One at a time, the last first: the database cache thread of a stopping member waits up to
    // two minutes for its mirror ping's answer, so two members stopping together (listeners
    // closed, processes still up) would each wait for the other.
    for (unsigned n = size(); n >= 1; --n) {
      if (at(n).pid > 0 && StopServer(n) != 0) ++failed;
    }
  }
  // The rest all at once, so the bound is paid once, not per server.
  for (Server& s : servers_) {
    if (s.pid > 0) kill(s.pid, SIGTERM);
  }
  const auto deadline = std::chrono::steady_clock::now() + options_.stop_bound;
  for (Server& s : servers_) {
    if (s.pid <= 0) continue;
    int status = 0;
    pid_t got = 0;
    while ((got = waitpid(s.pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(kPoll);
    }
    if (got == s.pid) {
      s.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    } else {
      kill(s.pid, SIGKILL);
      waitpid(s.pid, nullptr, 0);
      s.exit = -1;
    }
    if (s.exit != 0) ++failed;
    s.pid = -1;
  }
  if (oss_) oss_->Stop();
  if (mgr_) mgr_->Stop();
  return failed;
}

std::unique_ptr<MetaKV> MdsCluster::OpenMetaKV(unsigned n) const {
  const Server& s = at(n);
  if (s.pid > 0) return nullptr;
  auto kv = std::make_unique<MetaKV>(kv::MetaKVOptions{s.meta, {}});
  kv->Init(s.meta + "/meta.db");
  return kv;
}

std::string MdsCluster::Diagnostics(unsigned n) const {
  std::string out;
  for (unsigned i = 1; i <= size(); ++i) {
    if (n != 0 && i != n) continue;
    out += "--- mds" + std::to_string(i) + " log\n" + Slurp(at(i).log) + "--- mds" + std::to_string(i) + " output\n" +
           Slurp(at(i).out);
  }
  return out;
}

}  // namespace e2e
