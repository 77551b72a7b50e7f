// What cmake --install lays out, as an operator finds it: the server in bin/, the sample
// configuration in etc/orvu/, and a systemd unit that runs the installed server in the
// foreground on that configuration, restarts it on failure and stops it with SIGTERM. The
// installed binary, started the unit's way, registers with the test management node and stops
// cleanly on SIGTERM.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/MdsCluster.h"

namespace {

// The [Service] settings of a unit file, key to value.
std::map<std::string, std::string> ServiceSettings(const std::string& unit) {
  std::map<std::string, std::string> out;
  std::istringstream in(unit);
  bool service = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] == '[') service = line == "[Service]";
    const size_t eq = line.find('=');
    if (service && eq != std::string::npos && line[0] != '#') out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
    char pattern[] = "/tmp/orvu-install-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    prefix_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    if (!prefix_.empty()) std::filesystem::remove_all(prefix_, ec);
  }
  std::string prefix_;
};

TEST_F(InstallTest, InstalledServerStartsAsTheUnitRunsIt) {
  const std::string log = prefix_ + ".out";
  const std::string cmd = std::string(ORVU_CMAKE_COMMAND) + " --install " + ORVU_BINARY_DIR + " --prefix " + prefix_ +
                          " > " + log + " 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << e2e::Slurp(log);
  std::filesystem::remove(log);

  const std::string bin = prefix_ + "/bin/orvu-mds";
  const std::string conf = prefix_ + "/etc/orvu/orvu-mds.conf";
  const std::string unit_path = prefix_ + "/lib/systemd/system/orvu-mds.service";
  EXPECT_EQ(access(bin.c_str(), X_OK), 0) << bin;
  EXPECT_TRUE(std::filesystem::is_regular_file(conf)) << conf;
  EXPECT_TRUE(std::filesystem::is_regular_file(prefix_ + "/etc/orvu/net_plane.yaml"));
  ASSERT_TRUE(std::filesystem::is_regular_file(unit_path)) << unit_path;

  const std::map<std::string, std::string> service = ServiceSettings(e2e::Slurp(unit_path));
  const std::map<std::string, std::string> expected = {
      {"Type", "simple"},  // the server never forks away from its unit
      {"ExecStart", bin + " cfg_file=" + conf},
      {"Restart", "on-failure"},
      {"KillSignal", "SIGTERM"},
  };
  for (const auto& [key, value] : expected) {
    auto it = service.find(key);
    ASSERT_NE(it, service.end()) << key;
    EXPECT_EQ(it->second, value) << key;
  }

  // The unit's command line, with the cluster's own addresses, ports and directories after it
  // (the command line wins over the file).
  e2e::MdsCluster::Options options;
  options.binary = bin;
  options.server_args = {"cfg_file=" + conf};
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  const std::string server_log = e2e::Slurp(cluster.log_path(1));
  EXPECT_NE(server_log.find(conf), std::string::npos) << "the server did not read " << conf << "\n" << server_log;
  EXPECT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();
  EXPECT_EQ(e2e::Count(e2e::Slurp(cluster.log_path(1)), e2e::kLastLine), 1u) << cluster.Diagnostics();
}

}  // namespace
