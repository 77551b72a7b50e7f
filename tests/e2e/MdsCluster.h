// The cluster of the end-to-end tests. The test executable runs inside scripts/netns-run (a
// private network namespace with the veth pair 10.250.0.1/10.250.0.2, and a private mount
// namespace with a scratch file bound over the kernel's core pattern); the fixture lives in the
// test process there: the test management node (testpeers::TestMgr) on 10.250.0.1, one test
// storage server (testpeers::TestOss) on 10.250.0.2, published with its targets in pool 1, and
// N orvu-mds processes, children of the test, which inherit both namespaces. Server n (1, 2, ...)
// gets the address 10.250.0.(10 + n) on the veth, a NIC white list naming only that address, a
// fresh metadata directory with "nodeid" holding n (unless the test lets the servers reserve
// ids), free TCP and UDP ports, and the mgr reports every server up and clean, in the mirror
// groups the test names. Start waits until every server has registered and runs its modules.
//
// A fresh directory starts its server dirty (no session store files), and a dirty master waits
// about a minute before it serves its group; a server that started before its buddy registered
// does not know it. For a mirror pair that serves at once, MirrorPair() (or clean_stop and
// announce_servers set by hand) lays every directory out as a clean stop leaves it, has the mgr
// announce each newly registered server to those before it, and Start returns once every
// server knows every other one, so mirrored requests are forwarded from the first one on. Where
// every server knows every other one (announce_servers or list_servers), Start also waits until
// the members of each mirror group have connected to each other (a member that pinged its buddy
// before the buddy listened must have connected again).
//
// Every process started here is stopped by StopAll or the destructor: SIGTERM, then SIGKILL
// after a bound; a server also dies with the test process (parent-death signal). After a stop
// the metadata directories stay for offline reads until the fixture is destroyed. Not copyable;
// call it from the test's main thread (the servers' parent-death signal follows that thread).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

class MetaKV;

namespace testpeers {
struct MgrCluster;
class TestMgr;
class TestOss;
}  // namespace testpeers

namespace e2e {

constexpr int kSkip = 77;
constexpr auto kPoll = std::chrono::milliseconds(20);
constexpr int kPollRounds = 1500;  // 30 s
constexpr const char* kLastLine = "All modules stopped. Exiting now!";

// The whole file in one read where its size is known: the waits call this on growing server
// logs many times a second.
inline std::string Slurp(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size) + 4096);
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof(chunk));
    if (n > 0) {
      out.append(chunk, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fd);
  return out;
}

// What a growing log gained since the last look. The waits poll server logs many times a
// second; reading (and, under the memory checker, allocating anew) the whole of a long log at
// every poll cost the test process more than its servers' own work.
class LogFollower {
 public:
  // Text before `from` is never returned.
  explicit LogFollower(std::string path, size_t from = 0) : path_(std::move(path)), from_(from), next_(from) {}

  // The log from `keep` bytes before the end of the last read (so that a line or a pattern cut
  // by that read is whole again) to its end, never before `from`; offset() is where it starts.
  // A log that shrank (replaced) is read again from `from`.
  const std::string& Next(size_t keep) {
    text_.clear();
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text_;
    struct stat st {};
    const size_t size = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
    if (size < next_) next_ = from_;
    offset_ = next_ > from_ + keep ? next_ - keep : from_;
    if (size > offset_) {
      text_.resize(size - offset_);
      size_t got = 0;
      while (got < text_.size()) {
        const ssize_t n = ::pread(fd, text_.data() + got, text_.size() - got, static_cast<off_t>(offset_ + got));
        if (n > 0) {
          got += static_cast<size_t>(n);
        } else if (n == 0 || errno != EINTR) {
          break;
        }
      }
      text_.resize(got);
    }
    ::close(fd);
    next_ = offset_ + text_.size();
    return text_;
  }
  size_t offset() const { return offset_; }

 private:
  std::string path_;
  size_t from_;
  size_t next_;
  size_t offset_ = 0;
  std::string text_;
};

inline size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// Forks and execs args (args[0] a path) with standard output and error appended to out and no
// other descriptor of the test; the child gets SIGKILL when the calling thread ends. -1 when
// fork failed.
pid_t Spawn(std::vector<std::string> args, const std::string& out, std::vector<std::string> env = {});
// The exit code of pid once it ended within rounds polls; -1 when it did not (or died by a
// signal); *gone tells whether it was reaped.
int WaitExit(pid_t pid, int rounds, bool* gone);
// SIGTERM, up to bound for the exit, then SIGKILL; the exit code, -1 when it had to be killed
// or died by a signal. The process is reaped in every case.
int StopProcess(pid_t pid, std::chrono::milliseconds bound);
// A seed step (Options::seed): every hash directory of each tree below meta ("dentries",
// "inodes", "replica/dentries", ...), so directories with ids made at run time have theirs; an
// error text, or empty.
std::string SeedHashDirs(const std::string& meta, const std::vector<std::string>& trees);

// A mirror group of metadata servers, by server number.
struct MdsGroup {
  uint16_t id = 0;
  uint32_t master = 0;
  uint32_t secondary = 0;
};

class MdsCluster {
 public:
  static constexpr const char* kMgrAddr = "10.250.0.1";
  static constexpr const char* kOssAddr = "10.250.0.2";
  static constexpr const char* kVeth = "orvu-veth1";

  struct Options {
    unsigned servers = 1;
    std::vector<MdsGroup> groups;  // all up and clean
    uint32_t root_id = 1;          // a group id when root_mirrored
    bool root_mirrored = false;
    uint32_t oss_node_id = 1;
    std::vector<uint16_t> oss_targets = {101, 102};
    // Storage-target mirror groups over the oss's targets: (group id, master, secondary) each.
    std::vector<MdsGroup> oss_groups;
    // The oss's targets are members of pool 1; false leaves the pool empty.
    bool oss_in_pool = true;
    // False: no "nodeid" file; each server reserves its id at the mgr.
    bool write_node_ids = true;
    // Entry ids whose hash directories are made in every tree (the root's always are): the
    // trees are otherwise only stubs.
    std::vector<std::string> entry_ids;
    // Appended to every server's command line ("key=value").
    std::vector<std::string> server_args;
    // Set in server n's environment at each of its starts ("NAME=value"), e.g. a kill point
    // armed at one member of a mirror pair only.
    std::map<unsigned, std::vector<std::string>> server_env;
    // The server binary; empty: $ORVU_MDS_BINARY when set, else the one of this build.
    std::string binary;
    // How long a SIGTERM may take before SIGKILL (servers run under the sanitizers).
    std::chrono::milliseconds stop_bound{30000};
    // True: the mgr lists every server (its address and ports) before any starts, so each one
    // knows all the others from its first node-list download. The mirror groups' secondaries
    // then start before the other servers.
    bool list_servers = false;
    // With list_servers: the feature bits the mgr lists server n with. A server not named here
    // is listed with those a server of this version registers with (kMdsFeatureBits); one named
    // with an empty list has none, as a server of an older version is listed: the others then
    // send it moved files and directories without the parts only a current server reads (the
    // target's path, an open file's sessions).
    std::map<unsigned, std::vector<unsigned>> feature_bits;
    // With list_servers: further metadata servers the mgr lists beside the cluster's own, (id,
    // IPv4 address) each, e.g. the test process itself speaking as a server, listed without
    // feature bits. Each address is added to the veth; nothing listens on the ports they are
    // listed with.
    std::vector<std::pair<uint32_t, std::string>> listed_mds;
    // Client networks of the servers' planes file, (net_name, IPv4 CIDR) each; empty: the one
    // network "a" over 10.250.0.0/24.
    std::vector<std::pair<std::string, std::string>> client_networks;
    // Gives server n a second address, 10.251.0.(10 + n)/24 on the veth (addr2), so a client can
    // reach it over a second client network.
    bool second_addr = false;
    // Every directory also holds what a clean stop leaves: the (empty) session store files and
    // the needs-resync state "not required", so each server starts clean, not dirty.
    bool clean_stop = false;
    // The mgr pushes each newly registered server to the servers registered before it, and
    // Start waits until every server has taken in every other one.
    bool announce_servers = false;
    // Called for every server after its directory is laid out and before any server starts
    // (the test's own seeding, e.g. with testsupport::FileSeeder); an error text, or empty.
    std::function<std::string(unsigned n, const std::string& meta_dir)> seed;
    // Called once the mgr runs and before any server starts, for what the mgr answers beyond
    // the fields above (e.g. erasure-coding groups, recycle bins), so every server has it from
    // its first download.
    std::function<void(testpeers::MgrCluster&)> mgr_setup;
  };

  // Two servers as mirror group 1 (server 1 master, server 2 secondary), both up and clean,
  // laid out as a pair that ran and stopped cleanly; the mgr announces server 2 to server 1; the
  // servers run with enable_multi_channel, so their connections to each other leave from their
  // own addresses (the buddy check looks at them). A test may change any option before
  // constructing the cluster (e.g. entry_ids, or groups {{1, 2, 1}} for server 1 as secondary).
  static Options MirrorPair();

  explicit MdsCluster(Options options);
  ~MdsCluster();
  MdsCluster(const MdsCluster&) = delete;
  MdsCluster& operator=(const MdsCluster&) = delete;

  // True inside scripts/netns-run; tests skip otherwise.
  static bool InNamespace();
  // SIGSTOPs a process and waits, bounded, until every one of its threads is stopped: kill()
  // only queues the signal, and a thread still running could answer one more request.
  static bool FreezeProcess(pid_t pid, int timeout_ms = 10000);

  // Adds the addresses, starts the mgr and the oss, lays out the directories and starts every
  // server; false (with error() saying why) when any step failed or a server did not register.
  bool Start();
  // Starts server n on its directory (again) and waits until it registered and runs its modules.
  bool StartServer(unsigned n);
  // Starts the servers ns all at once, then waits for each as StartServer does; false (with
  // error() saying why) when any did not start. Only for servers that need not start in order.
  bool StartServers(const std::vector<unsigned>& ns);
  // SIGTERM to server n; its exit code (-1 when it did not end within the bound and was killed).
  // stopped_after, when given, receives the time until it logged its last line.
  int StopServer(unsigned n, std::chrono::milliseconds* stopped_after = nullptr);
  // SIGTERM to the servers ns all at once, then StopServer each; their exit codes in that order.
  std::vector<int> StopServers(const std::vector<unsigned>& ns);
  // SIGKILL to server n, reaped.
  void KillServer(unsigned n);
  // Stops every server cleanly (one at a time, the highest number first), calls while_stopped
  // (e.g. to read the stores offline), then starts them again in Start's order and waits, as Start
  // does, until the members of each mirror group reach each other; the mgr and the oss keep
  // running. false (with error() saying why) when a server did not stop with 0 or start again.
  bool RestartServers(const std::function<void()>& while_stopped);
  // Stops every server (SIGTERM, SIGKILL after the bound; with mirror groups one at a time, the
  // highest number first), then the oss and the mgr; the number
  // of servers that did not exit with 0.
  int StopAll();

  // Opens server n's "meta.db" offline; only while the server is stopped.
  std::unique_ptr<MetaKV> OpenMetaKV(unsigned n) const;

  unsigned size() const { return static_cast<unsigned>(servers_.size()); }
  const std::string& dir() const { return dir_; }
  const std::string& addr(unsigned n) const { return at(n).addr; }
  // Empty unless Options::second_addr.
  const std::string& addr2(unsigned n) const { return at(n).addr2; }
  uint16_t tcp_port(unsigned n) const { return at(n).tcp_port; }
  uint16_t udp_port(unsigned n) const { return at(n).udp_port; }
  const std::string& meta_dir(unsigned n) const { return at(n).meta; }
  const std::string& log_path(unsigned n) const { return at(n).log; }
  pid_t pid(unsigned n) const { return at(n).pid; }
  int exit_code(unsigned n) const { return at(n).exit; }
  // Extra arguments of server n, from its next start on.
  void SetServerArgs(unsigned n, std::vector<std::string> args) { at(n).args = std::move(args); }
  // Server n's environment additions (Options::server_env), from its next start on.
  void SetServerEnv(unsigned n, std::vector<std::string> env) { options_.server_env[n] = std::move(env); }

  testpeers::TestMgr& mgr() { return *mgr_; }
  testpeers::TestOss& oss() { return *oss_; }
  const std::string& error() const { return error_; }
  // The log and standard output of server n (all servers when 0).
  std::string Diagnostics(unsigned n = 0) const;

 private:
  struct Server {
    std::string addr;
    std::string addr2;
    std::string meta;
    std::string log;
    std::string out;
    std::string nics;  // the NIC white list file
    uint16_t tcp_port = 0;
    uint16_t udp_port = 0;
    pid_t pid = -1;
    int exit = -1;
    std::vector<std::string> args;
    size_t log_from = 0;  // the log's length when the last start began
  };

  Server& at(unsigned n) { return servers_.at(n - 1); }
  const Server& at(unsigned n) const { return servers_.at(n - 1); }
  bool AddAddresses();
  bool LayOut(unsigned n);
  bool LayOutCleanStop(unsigned n);
  std::vector<unsigned> StartOrder() const;
  bool WaitKnown(unsigned n, unsigned other);
  // The two halves of StartServer: spawn, then wait for registration and the modules.
  bool BeginStart(unsigned n);
  bool FinishStart(unsigned n);
  // StopServer's wait for the exit (SIGKILL after the bound), with the SIGTERM when send_term.
  int AwaitStop(unsigned n, std::chrono::milliseconds* stopped_after, bool send_term);
  bool WaitReachable(unsigned n, unsigned other);
  // Bounded: returns once server n serves reads, or after about 15 s.
  void WaitReadsServed(unsigned n, size_t log_from);
  uint16_t PickPort(int type);
  void PublishStates();
  void ListServers();
  bool Fail(std::string why);

  Options options_;
  std::string dir_;
  bool own_mount_ = false;  // dir_ is a memory file system of its own
  std::string planes_;
  std::vector<Server> servers_;
  std::set<std::pair<int, uint16_t>> taken_;  // (protocol, port) handed to a server
  std::unique_ptr<testpeers::TestMgr> mgr_;
  std::unique_ptr<testpeers::TestOss> oss_;
  std::string error_;
};

// A server stopped with MdsCluster::FreezeProcess until Thaw or the end of the scope, so that no
// way out of a test or a round (a failed assertion included) leaves a stopped process behind.
class FrozenProcess {
 public:
  FrozenProcess() = default;
  FrozenProcess(const FrozenProcess&) = delete;
  FrozenProcess& operator=(const FrozenProcess&) = delete;
  ~FrozenProcess() { Thaw(); }
  // False when not every thread of pid stopped in time; the signal went all the same, and Thaw
  // continues it.
  bool Freeze(pid_t pid) {
    Thaw();
    pid_ = pid;
    return MdsCluster::FreezeProcess(pid);
  }
  void Thaw() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace e2e
