// A healthy server's log is quiet: one unmirrored server that binds every NIC of the namespace
// (link-local IPv6 addresses included) and reserves its node id at the management node, as a
// fresh install does, runs for several passes of its periodic threads (the database cache pass
// every 5 s, the state download every 2 s); after start-up its log holds no WARN or ERR line and
// no change of its own state, the start bound every link-local address with its scope (or skipped
// it in one INFO line) and no NIC report reached the management node while every NIC was up.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/MdsCluster.h"
#include "tests/peers/TestMgr.h"

namespace {

constexpr uint16_t kNicReport = 1224;
// Three passes of the 5 s cache thread, the NIC detector and reporter; several state downloads.
constexpr auto kSteadyState = std::chrono::seconds(16);

std::vector<std::string> LinesAfter(const std::string& log, const std::string& marker) {
  std::vector<std::string> out;
  const size_t at = log.find(marker);
  if (at == std::string::npos) return out;
  std::istringstream in(log.substr(log.find('\n', at) + 1));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(QuietLogTest, SteadyStateHasNoWarningsNoStateFlipsAndNoNicReport) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster::Options options;
  options.write_node_ids = false;
  options.root_id = 0;  // the first registered server owns the root, as with a fresh mgr
  // Every NIC, not only the server's own address: the link-local ones of the veth pair too.
  options.server_args = {"conn_ip_whitelist_file=", "log_level=3"};
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  std::this_thread::sleep_for(kSteadyState);
  const std::string log = e2e::Slurp(cluster.log_path(1));
  const size_t reports = cluster.mgr().Count(kNicReport);
  EXPECT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics();

  ASSERT_NE(log.find("Join modules"), std::string::npos) << "the server never finished its start\n" << log;
  for (const std::string& line : LinesAfter(log, "Join modules")) {
    EXPECT_EQ(line.find("[WARN]"), std::string::npos) << line;
    EXPECT_EQ(line.find("[ERR]"), std::string::npos) << line;
    EXPECT_EQ(line.find("Setting new state"), std::string::npos) << line;
  }
  EXPECT_EQ(log.find("Unable to bind to fe80"), std::string::npos) << log;
  EXPECT_EQ(log.find("should set scope id"), std::string::npos) << log;
  EXPECT_EQ(reports, 0u) << "a NIC report while every NIC is up\n" << log;
  EXPECT_NE(log.find("memory_allocator="), std::string::npos) << "the start-up names its allocator";
}

}  // namespace
