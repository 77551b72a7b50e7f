/*
 * Runs an s3rver child under node for the lifetime of one object. The constructor makes a private
 * directory, has openssl write certificates into it if TLS is asked for, picks a port, spawns the
 * server and polls the port until a connect succeeds. Every child goes through one fork-and-exec
 * helper that sends its output to a log in that directory, which error messages then quote or
 * point to. A pid_ above zero means a child still has to be stopped and reaped, and that happens
 * before the directory is deleted.
 */
#include "tests/peers/S3rverProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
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
#include "tests/support/BuildPaths.h"

namespace testpeers {

namespace {

// A bound for a start that never comes, not a figure a start must meet: on a loaded 2-core
// machine (a cold CI run, eight sanitizer entries beside it) one start took longer than 20 s.
constexpr int kStartWaitMs = 60000;
// The time a child gets between SIGTERM and SIGKILL.
constexpr int kStopWaitMs = 5000;

std::string TempDir() {
  std::string templ = "/tmp/orvu-test-s3rver-XXXXXX";
  // mkdtemp overwrites the six X's in place, so it needs the string's own writable buffer;
  // afterwards templ holds the name of the new directory.
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  return templ;
}

// A completed TCP connect is enough. No bytes are sent, so the same probe serves plain HTTP and
// TLS.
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

pid_t Spawn(const std::vector<std::string>& argv, const std::string& out) {
  std::vector<char*> args;
  // The pointers refer to argv's own strings, which outlive the fork. The list is built before the
  // fork, so the child has nothing to allocate, and it ends in the null that execv requires.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Taken before the fork for the check in the child: if the parent died before prctl took effect,
  // no death signal would ever come, but getppid() then differs and the child exits by itself.
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    // O_APPEND lets several runs share one log, as the openssl steps do.
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
      close(fd);
    }
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    execv(args[0], args.data());
    // Reached only if execv failed. _exit skips the exit handlers and unflushed stdio buffers
    // copied from the parent, and the caller sees status 127.
    _exit(127);
  }
  return pid;
}

// Gives the exit code, or -1 when the child was killed by a signal or could not be waited for, so
// 0 means success alone.
int Run(const std::vector<std::string>& argv, const std::string& out) {
  pid_t pid = Spawn(argv, out);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// execv does not search PATH, so the full path is worked out here. The first executable match in
// PATH order wins, and "" means none was found.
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

// A JSON string literal of any bytes (the node helper reads it back exactly).
std::string Json(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      char buf[8];
      snprintf(buf, sizeof(buf), "\\u%04x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

}  // namespace

std::string S3rverProcess::PeersDir() { return std::string(buildpaths::kSourceDir) + "/tests/peers"; }
std::string S3rverProcess::NodeBinary() { return Which("node"); }

bool S3rverProcess::Available(std::string* why) {
  if (NodeBinary().empty()) {
    *why = "node is not installed";
    return false;
  }
  for (const char* pkg : {"s3rver", "aws4"}) {
    if (!std::filesystem::exists(PeersDir() + "/node_modules/" + pkg + "/package.json")) {
      *why = std::string("npm package ") + pkg + " is not installed (scripts/install-deps)";
      return false;
    }
  }
  return true;
}

void S3rverProcess::MakeCerts() {
  std::string openssl = Which("openssl");
  if (openssl.empty()) throw std::runtime_error("openssl is not installed");
  std::string log = dir_ + "/openssl.log";
  {
    // The inner scope closes the file, and so flushes it, before openssl reads it in the last
    // step.
    std::ofstream ext(dir_ + "/ext.cnf");
    ext << "subjectAltName=DNS:localhost,DNS:s3.localhost,DNS:*.s3.localhost,IP:127.0.0.1\n"
           "basicConstraints=CA:FALSE\n";
  }
  // The order is fixed: the last step signs server.csr from the second with ca.key and ca.pem from
  // the first.
  const std::vector<std::vector<std::string>> steps = {
      {openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=orvu s3 test ca",
       "-keyout", dir_ + "/ca.key", "-out", dir_ + "/ca.pem"},
      {openssl, "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout", dir_ + "/server.key",
       "-out", dir_ + "/server.csr"},
      {openssl, "x509", "-req", "-in", dir_ + "/server.csr", "-CA", dir_ + "/ca.pem", "-CAkey", dir_ + "/ca.key",
       "-CAcreateserial", "-days", "2", "-extfile", dir_ + "/ext.cnf", "-out", dir_ + "/server.pem"},
  };
  for (const auto& step : steps) {
    if (Run(step, log) != 0) throw std::runtime_error("openssl failed, see " + log);
  }
}

S3rverProcess::S3rverProcess(Options options) : https_(options.https) {
  std::string why;
  if (!Available(&why)) throw std::runtime_error(why);
  dir_ = TempDir();
  try {
    if (https_) MakeCerts();
    // The port must be known before the spawn, since it goes on the command line as well as into
    // the probe below.
    port_ = FreeLoopbackPort();
    std::vector<std::string> argv = {NodeBinary(),
                                     PeersDir() + "/node_modules/s3rver/bin/s3rver.js",
                                     "-d", dir_ + "/data",
                                     "-a", "127.0.0.1",
                                     "-p", std::to_string(port_),
                                     "--service-endpoint", "localhost",
                                     "--silent"};
    if (https_) argv.insert(argv.end(), {"--key", dir_ + "/server.key", "--cert", dir_ + "/server.pem"});
    for (const auto& b : options.buckets) argv.insert(argv.end(), {"--configure-bucket", b});
    pid_ = Spawn(argv, dir_ + "/s3rver.log");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartWaitMs);
    // The buckets exist once the listener accepts: s3rver makes them before it listens.
    while (!Accepts(port_)) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // This waitpid has already reaped the child. Clearing pid_ keeps Stop in the catch block
        // from signalling a number the system may have reused.
        pid_ = 0;
        // The log is copied into the message now because the catch block deletes it.
        throw std::runtime_error("s3rver exited: " + Output());
      }
      if (std::chrono::steady_clock::now() > deadline) {
        throw std::runtime_error("s3rver did not listen on port " + std::to_string(port_) + " within " +
                                 std::to_string(kStartWaitMs / 1000) + " s: " + Output());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  } catch (...) {
    // A constructor that throws gets no destructor call, so the same cleanup is done here. Stop
    // returns at once if nothing was spawned.
    Stop();
    // The error_code overload reports a failed removal without throwing, so the first exception is
    // the one passed on.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    throw;
  }
}

S3rverProcess::~S3rverProcess() {
  // The server goes first, so it cannot write into the directory while it is being removed.
  Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string S3rverProcess::Output() const {
  std::ifstream in(dir_ + "/s3rver.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void S3rverProcess::PutObject(const std::string& bucket, const std::string& key, const std::string& body,
                              const std::map<std::string, std::string>& meta) {
  // Each call reuses this file, so calls on one object must not overlap.
  std::string order = dir_ + "/put.json";
  {
    std::ofstream out(order, std::ios::trunc);
    out << "{\"port\":" << port_ << ",\"https\":" << (https_ ? "true" : "false") << ",\"ca\":" << Json(ca_file())
        << ",\"host\":" << Json("localhost:" + std::to_string(port_)) << ",\"bucket\":" << Json(bucket)
        << ",\"key\":" << Json(key) << ",\"body\":" << Json(body) << ",\"meta\":{";
    // Puts a comma before each entry but the first; an empty map gives "meta":{}.
    bool first = true;
    for (const auto& [k, v] : meta) {
      out << (first ? "" : ",") << Json(k) << ":" << Json(v);
      first = false;
    }
    out << "}}";
  }
  // put.log is appended to, so the error text also holds the output of earlier puts.
  if (Run({NodeBinary(), PeersDir() + "/s3/s3-put.js", order}, dir_ + "/put.log") != 0) {
    std::ifstream in(dir_ + "/put.log");
    std::stringstream ss;
    ss << in.rdbuf();
    throw std::runtime_error("put of " + key + " failed: " + ss.str());
  }
}

void S3rverProcess::Stop() {
  pid_t pid = pid_;
  if (pid <= 0) return;
  // Cleared before the signal, so a later call, such as the destructor's after an explicit Stop,
  // does nothing.
  pid_ = 0;
  kill(pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopWaitMs);
  int status = 0;
  // waitpid gives 0 while the child still runs; its pid or an error ends the loop.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // SIGKILL cannot be caught or ignored, so this wait needs no time limit.
      waitpid(pid, &status, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

S3BucketCfg S3rverProcess::BucketCfgAt(const std::string& host, uint32_t id, const std::string& name) {
  S3BucketCfg cfg;
  cfg.ver = 1;
  cfg.bucket_id = id;
  cfg.host = host;
  cfg.bucket_name = name;
  cfg.protocol = 1;
  cfg.uri = 1;
  cfg.access.Assign("S3RVER");
  cfg.secret.Assign("S3RVER");
  return cfg;
}

S3BucketCfg S3rverProcess::PathBucketCfg(uint32_t id, const std::string& name) const {
  S3BucketCfg cfg = BucketCfgAt(path_endpoint(), id, name);
  cfg.is_valid = true;
  return cfg;
}

}  // namespace testpeers
