// A local cluster for the end-to-end tests: the test management node (orvu-test-mgr) started
// through scripts/netns-run, which gives it a private network namespace (loopback plus the veth
// pair 10.250.0.1/10.250.0.2) and a private mount namespace with a scratch core pattern, and
// orvu-mds started inside the same namespaces with nsenter. The mgr listens on 10.250.0.1; the
// server's cluster_addr names it. Every process started here is stopped by Stop or the
// destructor. Not copyable.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

constexpr int kSkip = 77;
constexpr auto kPoll = std::chrono::milliseconds(20);
constexpr int kPollRounds = 1500;  // 30 s
constexpr const char* kMgrAddr = "10.250.0.1";
constexpr const char* kServerAddr = "10.250.0.2";
constexpr const char* kLastLine = "All modules stopped. Exiting now!";

inline std::string Slurp(const std::string& path) {
  std::stringstream s;
  s << std::ifstream(path).rdbuf();
  return s.str();
}

inline size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// Forks and execs args with standard output and error appended to out; -1 when fork failed.
inline pid_t Spawn(std::vector<std::string> args, const std::string& out) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// The exit code of pid once it ended within rounds polls; -1 when it did not (or died by a
// signal); *gone tells whether it was reaped.
inline int WaitExit(pid_t pid, int rounds, bool* gone) {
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

class LocalCluster {
 public:
  explicit LocalCluster(std::string dir) : dir_(std::move(dir)) {}
  ~LocalCluster() {
    KillServer();
    StopMgr();
  }
  LocalCluster(const LocalCluster&) = delete;
  LocalCluster& operator=(const LocalCluster&) = delete;

  // Starts the mgr; false when it did not get ready (exit_ then holds its exit code, kSkip
  // where no namespace can be made).
  bool StartMgr() {
    mgr_log_ = dir_ + "/mgr.log";
    mgr_out_ = dir_ + "/mgr.out";
    mgr_pid_ = Spawn({ORVU_NETNS_RUN, ORVU_TEST_MGR_BINARY, "--addr", kMgrAddr, "--log", mgr_log_}, mgr_out_);
    for (int i = 0; i < kPollRounds; ++i) {
      // "ready addr=<addr> tcp=<port> udp=<port>"
      const std::string out = Slurp(mgr_out_);
      const size_t ready = out.find("ready addr=");
      const size_t tcp = ready == std::string::npos ? ready : out.find(" tcp=", ready);
      const size_t udp = tcp == std::string::npos ? tcp : out.find(" udp=", tcp);
      if (udp != std::string::npos && out.find('\n', udp) != std::string::npos) {
        mgr_tcp_ = std::atoi(out.c_str() + tcp + 5);
        mgr_udp_ = std::atoi(out.c_str() + udp + 5);
        return true;
      }
      int status = 0;
      if (waitpid(mgr_pid_, &status, WNOHANG) == mgr_pid_) {
        exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        mgr_pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(kPoll);
    }
    return false;
  }

  // Starts orvu-mds in the mgr's namespaces with the arguments and waits for "Join modules" in
  // log; false when it ended before (exit_ then holds its code) or did not get there in time.
  bool StartServer(const std::string& log, std::vector<std::string> args) {
    log_ = log;
    std::vector<std::string> cmd = {"/usr/bin/nsenter", "-t", std::to_string(mgr_pid_), "-n", "-m", ORVU_MDS_BINARY,
                                    "cluster_addr=" + std::string(kMgrAddr),
                                    "conn_mgr_port_udp=" + std::to_string(mgr_udp_)};
    cmd.insert(cmd.end(), args.begin(), args.end());
    const size_t before = Count(Slurp(log_), "Join modules");
    server_pid_ = Spawn(cmd, dir_ + "/server.out");
    for (int i = 0; i < kPollRounds; ++i) {
      if (Count(Slurp(log_), "Join modules") > before) return true;
      int status = 0;
      if (waitpid(server_pid_, &status, WNOHANG) == server_pid_) {
        server_pid_ = -1;
        exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return false;
      }
      std::this_thread::sleep_for(kPoll);
    }
    return false;
  }

  // SIGTERM to the server, then its exit code (-1 when it did not end within rounds polls).
  // stopped_after, when given, receives the time until the server logged its last line ("All
  // modules stopped. Exiting now!"); the exit itself (destruction, the sanitizers' checks) may
  // take longer on a loaded machine.
  int StopServer(int rounds = kPollRounds, std::chrono::milliseconds* stopped_after = nullptr) {
    if (server_pid_ <= 0) return -1;
    const size_t before = Count(Slurp(log_), kLastLine);
    const auto start = std::chrono::steady_clock::now();
    kill(server_pid_, SIGTERM);
    for (int i = 0; i < rounds; ++i) {
      if (stopped_after != nullptr && stopped_after->count() == 0 && Count(Slurp(log_), kLastLine) > before) {
        *stopped_after =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      }
      int status = 0;
      if (waitpid(server_pid_, &status, WNOHANG) == server_pid_) {
        server_pid_ = -1;
        if (stopped_after != nullptr && stopped_after->count() == 0 && Count(Slurp(log_), kLastLine) > before) {
          *stopped_after =
              std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(kPoll);
    }
    return -1;
  }

  void KillServer() {
    if (server_pid_ <= 0) return;
    kill(server_pid_, SIGKILL);
    waitpid(server_pid_, nullptr, 0);
    server_pid_ = -1;
  }

  void StopMgr() {
    if (mgr_pid_ <= 0) return;
    kill(mgr_pid_, SIGTERM);
    bool gone = false;
    WaitExit(mgr_pid_, kPollRounds, &gone);
    if (!gone) {
      kill(mgr_pid_, SIGKILL);
      waitpid(mgr_pid_, nullptr, 0);
    }
    mgr_pid_ = -1;
  }

  // The types the mgr logged, in arrival order, with "u" or "t" for datagram or stream.
  std::vector<std::pair<char, int>> MgrTypes() const {
    std::vector<std::pair<char, int>> out;
    std::istringstream in(Slurp(mgr_log_));
    // "<ms> udp|tcp type=<n> from=<peer>"
    for (std::string l; std::getline(in, l);) {
      const size_t proto = l.find(' ');
      const size_t type = l.find(" type=");
      if (proto == std::string::npos || type == std::string::npos || proto + 1 >= l.size()) continue;
      out.emplace_back(l[proto + 1], std::atoi(l.c_str() + type + 6));
    }
    return out;
  }

  // Runs fn on a thread that joined the cluster's network namespace; false when it could not.
  template <class F>
  bool InNamespace(F fn) const {
    bool ok = false;
    std::thread t([&] {
      const int fd = open(("/proc/" + std::to_string(mgr_pid_) + "/ns/net").c_str(), O_RDONLY);
      if (fd < 0) return;
      ok = setns(fd, CLONE_NEWNET) == 0;
      close(fd);
      if (ok) fn();
    });
    t.join();
    return ok;
  }

  pid_t mgr_pid() const { return mgr_pid_; }
  pid_t server_pid() const { return server_pid_; }
  int exit_code() const { return exit_; }
  const std::string& mgr_log() const { return mgr_log_; }

 private:
  std::string dir_;
  std::string mgr_log_;
  std::string mgr_out_;
  std::string log_;
  pid_t mgr_pid_ = -1;
  pid_t server_pid_ = -1;
  int mgr_tcp_ = 0;
  int mgr_udp_ = 0;
  int exit_ = -1;
};

}  // namespace e2e
