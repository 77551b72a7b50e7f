// Starts orvu-mds with command lines and directories that stop the start at chosen steps. Every
// run gets its own network namespace (loopback only, so no packet leaves it) and its own mount
// namespace with a scratch file bound over the kernel's core pattern, which the start-up writes;
// the host's pattern stays as it was. Runs skip where namespaces cannot be made (not root).
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/BuildPaths.h"

namespace {

constexpr const char* kCorePatternFile = "/proc/sys/kernel/core_pattern";
constexpr int kNoNamespace = 77;

struct RunResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

std::string Slurp(const std::string& path) {
  std::stringstream s;
  s << std::ifstream(path).rdbuf();
  return s.str();
}

// In the child: private mounts, the scratch core pattern, loopback up.
bool EnterOwnNamespaces(const std::string& scratchPattern) {
  if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return false;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  // Under scripts/netns-run the pattern is already a bind of a removed file, over which nothing
  // can be bound: take that bind away in this namespace first (the host's file stays covered,
  // since no server runs before the new bind is in place).
  if (umount2(kCorePatternFile, MNT_DETACH) != 0 && errno != EINVAL) return false;
  if (mount(scratchPattern.c_str(), kCorePatternFile, nullptr, MS_BIND, nullptr) != 0) return false;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  struct ifreq req {};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ioctl(fd, SIOCGIFFLAGS, &req) == 0;
  req.ifr_flags |= IFF_UP;
  up = up && ioctl(fd, SIOCSIFFLAGS, &req) == 0;
  close(fd);
  return up;
}

class MdsProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvu-e2e-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    meta_ = dir_ + "/meta";
    std::filesystem::create_directory(meta_);
    Write("meta/format", "version=4\n");
    planes_ = Write("planes.yaml", "net_configs:\n  - net_name: a\n    cidr: {ipv4: 10.0.0.0/8, ipv6: ''}\n");
    host_pattern_ = Slurp(kCorePatternFile);
  }
  void TearDown() override {
    EXPECT_EQ(Slurp(kCorePatternFile), host_pattern_) << "the host's core pattern changed";
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string Write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << content;
    return path;
  }

  // A start that gets past the configuration: the scratch directory and its log.
  std::vector<std::string> StartArgs(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"mds_data_dir=" + meta_, "log_file=" + dir_ + "/mds.log",
                                     "cidr_priority_file=" + planes_, "cluster_addr=127.0.0.1",
                                     "sync_ip_whitelist_file=", "conn_subnet_filter_file="};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // Runs the binary with args in its own namespaces, stdout and stderr captured in files; waits
  // for it to end. exit_code is kNoNamespace when the namespaces could not be made.
  RunResult Run(std::vector<std::string> args) {
    const std::string out_path = dir_ + "/stdout";
    const std::string err_path = dir_ + "/stderr";
    const std::string scratch = Write("core_pattern", "");
    args.insert(args.begin(), buildpaths::kMdsBinary);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
      if (!EnterOwnNamespaces(scratch)) _exit(kNoNamespace);
      int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
      execv(argv[0], argv.data());
      _exit(127);
    }
    RunResult result;
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return result;
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = Slurp(out_path);
    result.err = Slurp(err_path);
    scratch_pattern_ = Slurp(scratch);
    return result;
  }

  std::string dir_;
  std::string meta_;
  std::string planes_;
  std::string host_pattern_;
  std::string scratch_pattern_;
};

#define SKIP_WITHOUT_NAMESPACES(r) \
  if ((r).exit_code == kNoNamespace) GTEST_SKIP() << "no network and mount namespace here (needs root)"

std::string ErrorBlock(const std::string& message) {
  return "\nError: " + message + "\n\norvu-mds version: " + ORVU_VERSION +
         "\nRefer to the default config file (/etc/orvu/orvu-mds.conf)\n\n";
}

TEST_F(MdsProcessTest, ConfigurationErrorsExitWithOne) {
  std::string cfg = Write("mds.conf", "nr_workers = 8\nno_such_key = 1\n");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"foo=1"}, "The config argument 'foo' is invalid in the command line (unknown key)"},
      {{"--log_level=3"}, "The config argument '--log_level' is invalid in the command line (unknown key)"},
      {{"cfg_file=" + cfg}, "The config argument 'no_such_key' is invalid in " + cfg + " (unknown key)"},
      {{"s3_aws_multi_buffer_size=2G"},
       "The value of cfg argument 's3_aws_multi_buffer_size' is invalid: '2G' in the command line"},
      {{"cidr_priority_file=" + dir_ + "/absent.yaml"}, "Failed to open file: " + dir_ + "/absent.yaml"},
  };
  for (const Case& c : cases) {
    RunResult r = Run(c.args);
    SKIP_WITHOUT_NAMESPACES(r);
    EXPECT_EQ(r.exit_code, 1) << c.args[0];
    EXPECT_EQ(r.err, ErrorBlock(c.message)) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
  }
}

TEST_F(MdsProcessTest, LoopbackAloneIsNoUsableNic) {
  RunResult r = Run(StartArgs({"etcd_user_password=argv-secret"}));
  SKIP_WITHOUT_NAMESPACES(r);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, ErrorBlock("Couldn't find any usable NIC"));
  EXPECT_EQ(r.out, "");
  // The core-dump step wrote its pattern into the scratch file, not the host's.
  EXPECT_EQ(scratch_pattern_, "/var/cores/core.%h.%e.%p.%t");
  const std::string log = Slurp(dir_ + "/mds.log");
  EXPECT_NE(log.find("err=Couldn't find any usable NIC"), std::string::npos) << log;
  EXPECT_EQ(log.find("secret"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_directory(meta_ + "/meta.db"));
}

TEST_F(MdsProcessTest, StartStopsAtTheDirectoryAndTheDatabase) {
  {
    // Another holder of the directory lock: refused, and the holder keeps it.
    int fd = open((meta_ + "/lock").c_str(), O_CREAT | O_RDONLY, 0664);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    RunResult r = Run(StartArgs());
    SKIP_WITHOUT_NAMESPACES(r);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("Unable to lock working directory. Check if the directory is already in use: "),
              std::string::npos);
    EXPECT_NE(r.err.find(ErrorBlock("Failed to lock mds dir: " + meta_)), std::string::npos) << r.err;
    int again = open((meta_ + "/lock").c_str(), O_RDONLY);
    EXPECT_NE(flock(again, LOCK_EX | LOCK_NB), 0);
    close(again);
    close(fd);
  }
  {
    Write("meta/meta.db", "not a database");
    RunResult r = Run(StartArgs());
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.err, "\nUnrecoverable error: Failed to init meta kv\n\n");
  }
  {
    std::filesystem::remove(meta_ + "/format");
    RunResult r = Run(StartArgs());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, ErrorBlock("mds dir not initialized: " + meta_ + " (lay it out with orvu-mds-format)"));
  }
}

}  // namespace
