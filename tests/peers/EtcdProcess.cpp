#include "tests/peers/EtcdProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/peers/port/FreePort.h"

namespace testpeers {

namespace {
// A bound for a start that never comes (a loaded 2-core machine can take longer than 20 s).
constexpr int kStartWaitMs = 60000;
constexpr int kStopWaitMs = 5000;

std::string MakeTempDir(const char* prefix) {
  std::string templ = std::string("/tmp/") + prefix + "-XXXXXX";
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  return templ;
}

bool Accepts(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return ok;
}

// Whether the member's metrics listener answers /health with "true": the member has a leader and
// serves reads. An open client port alone is not that: a fresh member accepts before its
// election, and a client with a 2 s budget then timed out on a loaded machine.
bool Healthy(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    const std::string request = "GET /health HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buf[1024];
      ssize_t n;
      while (reply.size() < 8192 && (n = recv(fd, buf, sizeof(buf), 0)) > 0) reply.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return reply.find("\"health\":\"true\"") != std::string::npos;
}

// Runs argv with its output in `out`; the child dies with this process.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& out) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
      close(fd);
    }
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

int RunQuiet(const std::vector<std::string>& argv, const std::string& out) {
  pid_t pid = Spawn(argv, out);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Which(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream ss(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}
}  // namespace

std::string EtcdBinary() { return Which("etcd"); }

bool EtcdRequired() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

TestCa::TestCa() : dir_(MakeTempDir("orvu-test-ca")) {
  std::string openssl = Which("openssl");
  if (openssl.empty()) throw std::runtime_error("openssl is not installed");
  std::string log = dir_ + "/openssl.log";
  {
    std::ofstream ext(dir_ + "/ext.cnf");
    ext << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
  }
  const std::vector<std::vector<std::string>> steps = {
      {openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=orvu test ca",
       "-keyout", dir_ + "/ca.key", "-out", dir_ + "/ca.pem"},
      {openssl, "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", key_file(), "-out",
       dir_ + "/server.csr"},
      {openssl, "x509", "-req", "-in", dir_ + "/server.csr", "-CA", ca_file(), "-CAkey", dir_ + "/ca.key",
       "-CAcreateserial", "-days", "2", "-extfile", dir_ + "/ext.cnf", "-out", cert_file()},
  };
  for (const auto& step : steps) {
    if (RunQuiet(step, log) != 0) throw std::runtime_error("openssl failed, see " + log);
  }
}

TestCa::~TestCa() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

EtcdCluster::EtcdCluster(Options options) {
  std::string etcd = EtcdBinary();
  if (etcd.empty()) throw std::runtime_error("etcd is not installed");
  dir_ = MakeTempDir("orvu-test-etcd");
  // A free port is only free when it is probed: another test's member may bind it before this
  // one does. Such a start is tried again on new ports (and with fresh data directories).
  constexpr int kAttempts = 5;
  for (int attempt = 1;; ++attempt) {
    try {
      Launch(etcd, options);
      return;
    } catch (const std::exception& e) {
      for (size_t i = 0; i < pids_.size(); i++) Stop(i);
      const bool taken = std::string(e.what()).find("address already in use") != std::string::npos;
      if (taken && attempt < kAttempts) {
        for (const std::string& name : names_) {
          std::error_code ec;
          std::filesystem::remove_all(dir_ + "/" + name, ec);
        }
        names_.clear();
        client_urls_.clear();
        pids_.clear();
        continue;
      }
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
      throw;
    }
  }
}

void EtcdCluster::Launch(const std::string& etcd, const Options& options) {
  const char* scheme = options.tls ? "https" : "http";
  std::vector<uint16_t> client_ports;
  std::vector<uint16_t> metrics_ports;
  std::vector<std::string> peer_urls;
  std::string initial;
  for (int i = 0; i < options.members; i++) {
    names_.push_back("m" + std::to_string(i));
    client_ports.push_back(FreeLoopbackPort());
    metrics_ports.push_back(FreeLoopbackPort());
    peer_urls.push_back("http://127.0.0.1:" + std::to_string(FreeLoopbackPort()));
    client_urls_.push_back(std::string(scheme) + "://127.0.0.1:" + std::to_string(client_ports.back()));
    initial += (i ? "," : "") + names_.back() + "=" + peer_urls.back();
  }
  for (int i = 0; i < options.members; i++) {
    std::vector<std::string> argv = {etcd,
                                     "--name", names_[i],
                                     "--data-dir", dir_ + "/" + names_[i],
                                     "--listen-client-urls", client_urls_[i],
                                     "--advertise-client-urls", client_urls_[i],
                                     "--listen-peer-urls", peer_urls[i],
                                     "--listen-metrics-urls", "http://127.0.0.1:" + std::to_string(metrics_ports[i]),
                                     "--initial-advertise-peer-urls", peer_urls[i],
                                     "--initial-cluster", initial,
                                     "--initial-cluster-state", "new",
                                     "--initial-cluster-token", "orvu-test",
                                     "--heartbeat-interval", "50",
                                     "--election-timeout", "500",
                                     "--logger", "zap",
                                     "--log-level", "warn"};
    if (options.tls) {
      argv.insert(argv.end(), {"--cert-file", options.tls->cert_file(), "--key-file", options.tls->key_file()});
    }
    pids_.push_back(Spawn(argv, dir_ + "/" + names_[i] + ".log"));
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartWaitMs);
  for (int i = 0; i < options.members; i++) {
    while (!Accepts(client_ports[i]) || !Healthy(metrics_ports[i])) {
      int status = 0;
      if (waitpid(pids_[i], &status, WNOHANG) == pids_[i]) {
        pids_[i] = 0;
        throw std::runtime_error("etcd member " + names_[i] + " exited: " + Output(i));
      }
      if (std::chrono::steady_clock::now() > deadline) {
        throw std::runtime_error("etcd member " + names_[i] + " did not start: " + Output(i));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // A member that lost its port to another listener exits soon after that listener accepted
  // for it: make sure each one still runs.
  for (int i = 0; i < options.members; i++) {
    int status = 0;
    if (waitpid(pids_[i], &status, WNOHANG) == pids_[i]) {
      pids_[i] = 0;
      throw std::runtime_error("etcd member " + names_[i] + " exited: " + Output(i));
    }
  }
}

EtcdCluster::~EtcdCluster() {
  for (size_t i = 0; i < pids_.size(); i++) Stop(i);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string EtcdCluster::Output(size_t i) const {
  std::ifstream in(dir_ + "/" + names_.at(i) + ".log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void EtcdCluster::Stop(size_t i) {
  pid_t pid = pids_.at(i);
  if (pid <= 0) return;
  pids_[i] = 0;
  kill(pid, SIGTERM);
  // A frozen member takes the SIGTERM only once it runs again.
  kill(pid, SIGCONT);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopWaitMs);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace testpeers

namespace testpeers {

void EtcdCluster::Freeze(size_t i, bool frozen) {
  pid_t pid = pids_.at(i);
  if (pid <= 0) return;
  kill(pid, frozen ? SIGSTOP : SIGCONT);
  if (!frozen) return;
  // kill() returns before the member has stopped: on a loaded machine it could still answer the
  // next request. Its stop is reported once all of its threads have stopped (or its end, should
  // it die first); the status stays for the member's own wait.
  siginfo_t info{};
  (void)waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WEXITED | WNOWAIT);
}

}  // namespace testpeers
