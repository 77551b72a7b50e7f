// What an operator sees when orvu-mds refuses to start or is asked for its usage, and what a
// running server does with SIGHUP: the real binary, its standard error and its exit code.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/MdsCluster.h"
#include "tests/support/BuildPaths.h"

namespace {

std::string BinaryOfThisBuild() { return buildpaths::kMdsBinary; }

struct RefusalRun {
  int exit_code = -1;
  std::string output;  // standard output and error
};

class MdsStartRefusalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvu-refusal-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string Write(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    FILE* f = fopen(path.c_str(), "w");
    if (f != nullptr) {
      fputs(content.c_str(), f);
      fclose(f);
    }
    return path;
  }

  // The binary with args; a configuration refusal comes before anything touches the host.
  RefusalRun Run(std::vector<std::string> args) {
    const std::string out = dir_ + "/out";
    std::filesystem::remove(out);
    args.insert(args.begin(), BinaryOfThisBuild());
    RefusalRun r;
    bool gone = false;
    r.exit_code = e2e::WaitExit(e2e::Spawn(args, out), e2e::kPollRounds, &gone);
    r.output = e2e::Slurp(out);
    return r;
  }

  std::string dir_;
};

// The block a configuration refusal writes: its one "Error: " line carries the whole reason.
std::string RefusalBlock(const std::string& message) {
  return "\nError: " + message + "\n\norvu-mds version: " + ORVU_VERSION +
         "\nRefer to the default config file (/etc/orvu/orvu-mds.conf)\n\n";
}

TEST_F(MdsStartRefusalTest, BadValuesAreRefusedNamingKeyValueAndFile) {
  const std::string conf = Write("mds.conf", "log_level = 3\nenable_client_acl = maybe\n");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"conn_mds_port=70001"},
       "The value of cfg argument 'conn_mds_port' is invalid: '70001' in the command line (out of range 0..65535)"},
      {{"cfg_file=" + conf},
       "The value of cfg argument 'enable_client_acl' is invalid: 'maybe' in " + conf +
           " (not a boolean (true, false, yes, no, on, off, 1, 0))"},
      {{"log_level=abc"}, "The value of cfg argument 'log_level' is invalid: 'abc' in the command line (not a whole number)"},
      {{"log_level=9"}, "The value of cfg argument 'log_level' is invalid: '9' in the command line (out of range 0..5)"},
      {{"log_level="}, "The value of cfg argument 'log_level' is invalid: '' in the command line (not a whole number)"},
      {{"worker_bufsize=4q"},
       "The value of cfg argument 'worker_bufsize' is invalid: '4q' in the command line (not a size (digits and one "
       "of the units K, M, G, T, P, E))"},
      {{"cfg_file=" + dir_ + "/missing.conf"},
       "The value of cfg argument 'cfg_file' is invalid: '" + dir_ +
           "/missing.conf' in the command line (cannot be read: No such file or directory)"},
  };
  for (const Case& c : cases) {
    RefusalRun r = Run(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args[0];
    EXPECT_EQ(r.output, RefusalBlock(c.message)) << c.args[0];
  }
}

TEST_F(MdsStartRefusalTest, HelpPrintsUsage) {
  for (const char* flag : {"--help", "-h"}) {
    RefusalRun r = Run({flag});
    EXPECT_EQ(r.exit_code, 0) << flag;
    EXPECT_EQ(r.output.rfind("Usage: orvu-mds [cfg_file=<path>] [<key>=<value> ...]\n", 0), 0u) << r.output;
    EXPECT_NE(r.output.find("SIGHUP reopens"), std::string::npos) << r.output;
  }
}

class MdsRunningServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  }
};

std::string OutputPath(const e2e::MdsCluster& cluster, unsigned n) {
  return std::filesystem::path(cluster.log_path(n)).replace_filename("mds.out").string();
}

// The lines of text at levels ERR and WARN.
std::vector<std::string> ErrAndWarnLines(const std::string& text) {
  std::vector<std::string> found;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    if (line.rfind("[ERR]", 0) == 0 || line.rfind("[WARN]", 0) == 0) found.push_back(line);
    start = end + 1;
  }
  return found;
}

// Another program holds one of the server's ports on every address: the start ends with one
// line naming the port and its key (the UDP port is taken first, by the registration socket).
TEST_F(MdsRunningServerTest, PortInUseIsOneLineOnStandardError) {
  e2e::MdsCluster cluster({});
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  ASSERT_EQ(cluster.StopServer(1), 0);
  struct PortCase {
    int type;
    uint16_t port;
    int exit_code;
    std::string output;
  };
  const std::string tcp = std::to_string(cluster.tcp_port(1));
  const std::string udp = std::to_string(cluster.udp_port(1));
  const PortCase cases[] = {
      {SOCK_STREAM, cluster.tcp_port(1), 2,
       "Error: Unable to initialize socket (TCP port " + tcp + ", conn_mds_port). A hard error occurred. Shutting down...\n"},
      {SOCK_DGRAM, cluster.udp_port(1), 3,
       "\nUnrecoverable error: Unable to initialize the socket (UDP port " + udp + ", conn_mds_port_udp)\n\n"},
  };
  for (const PortCase& c : cases) {
    SCOPED_TRACE(c.type == SOCK_STREAM ? "TCP" : "UDP");
    // The IPv6 wildcard, which also holds the IPv4 one.
    int holder = socket(AF_INET6, c.type | SOCK_CLOEXEC, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_port = htons(c.port);
    any.sin6_addr = in6addr_any;
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&any), sizeof(any)), 0);
    if (c.type == SOCK_STREAM) {
      ASSERT_EQ(listen(holder, 4), 0);
    }
    const std::string out_before = e2e::Slurp(OutputPath(cluster, 1));

    EXPECT_FALSE(cluster.StartServer(1));
    close(holder);
    EXPECT_EQ(cluster.exit_code(1), c.exit_code);
    EXPECT_EQ(e2e::Slurp(OutputPath(cluster, 1)).substr(out_before.size()), c.output);
  }
  cluster.StopAll();
}

TEST_F(MdsRunningServerTest, SighupReopensTheLogFile) {
  e2e::MdsCluster cluster({});
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  const std::string log = cluster.log_path(1);
  const std::string rotated = log + ".1";
  // As the installed logrotate file does (copytruncate): cut the file in place. The server
  // appends, so what it writes next starts the file again, with no hole of zeros before it.
  ASSERT_EQ(truncate(log.c_str(), 0), 0);
  ASSERT_EQ(kill(cluster.pid(1), SIGHUP), 0);
  std::string cut;
  for (int i = 0; i < e2e::kPollRounds && e2e::Count(cut, "Received SIGHUP") == 0; ++i) {
    std::this_thread::sleep_for(e2e::kPoll);
    cut = e2e::Slurp(log);
  }
  EXPECT_EQ(cut.rfind("[INFO] ", 0), 0u) << cut.substr(0, 64);
  EXPECT_EQ(cut.find('\0'), std::string::npos);
  // As logrotate without copytruncate does: move the file away, then signal.
  ASSERT_EQ(rename(log.c_str(), rotated.c_str()), 0);
  ASSERT_EQ(kill(cluster.pid(1), SIGHUP), 0);
  bool reopened = false;
  for (int i = 0; i < e2e::kPollRounds && !reopened; ++i) {
    reopened = e2e::Count(e2e::Slurp(log), "Received SIGHUP: log file reopened path=" + log) == 1;
    if (!reopened) std::this_thread::sleep_for(e2e::kPoll);
  }
  EXPECT_TRUE(reopened) << cluster.Diagnostics(1);
  EXPECT_TRUE(ErrAndWarnLines(e2e::Slurp(log)).empty()) << e2e::Slurp(log);
  // Still running, and the rest of its life goes to the new file.
  int status = 0;
  EXPECT_EQ(waitpid(cluster.pid(1), &status, WNOHANG), 0);
  EXPECT_EQ(cluster.StopServer(1), 0);
  const std::string fresh = e2e::Slurp(log);
  EXPECT_EQ(e2e::Count(fresh, e2e::kLastLine), 1u) << fresh;
  const std::string old = e2e::Slurp(rotated);
  EXPECT_EQ(e2e::Count(old, e2e::kLastLine), 0u);
  EXPECT_EQ(e2e::Count(old, "Received SIGHUP"), 1u) << "only the one after the cut";
  cluster.StopAll();
}

// Healthy servers, alone and as a mirror pair whose master starts before its secondary: no line
// at ERR or WARN from their start until they are asked to stop.
TEST_F(MdsRunningServerTest, HealthyStartLogsNoErrOrWarn) {
  for (bool pair : {false, true}) {
    e2e::MdsCluster::Options options = pair ? e2e::MdsCluster::MirrorPair() : e2e::MdsCluster::Options{};
    e2e::MdsCluster cluster(options);
    ASSERT_TRUE(cluster.Start()) << cluster.error();
    std::vector<std::string> logs;
    for (unsigned n = 1; n <= cluster.size(); ++n) logs.push_back(e2e::Slurp(cluster.log_path(n)));
    for (unsigned n = 1; n <= cluster.size(); ++n) {
      std::string shown;
      for (const std::string& line : ErrAndWarnLines(logs[n - 1])) shown += line + "\n";
      EXPECT_EQ(shown, "") << (pair ? "mirror pair, server " : "single server ") << n;
    }
    EXPECT_EQ(cluster.StopAll(), 0);
  }
}

}  // namespace
