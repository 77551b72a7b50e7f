// Starts orvu-mds until its modules run (it logs "Join modules"), stops it with SIGTERM and starts
// it again on the same directory: the clean stop leaves the session store files, the next start
// restores them before its modules start and removes them once they run. The server registers
// with the test management node of an MdsCluster, inside scripts/netns-run, so no packet leaves
// the test's hosts; runs skip where no namespace can be made.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "tests/e2e/MdsCluster.h"

namespace {

using e2e::Count;
using e2e::Slurp;

TEST(MdsServingTest, CleanStopKeepsTheSessionsForTheNextStart) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster::Options options;
  options.oss_in_pool = false;
  e2e::MdsCluster cluster(options);
  const char* files[] = {"sessions", "mirroredClientSessions", "mirroredMetaSessions"};
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  const std::string meta = cluster.meta_dir(1);
  const std::string log_path = cluster.log_path(1);
  auto exists = [&](const char* name) { return std::filesystem::exists(meta + "/" + name); };
  auto wait_gone = [&](const char* name) {
    for (int i = 0; i < e2e::kPollRounds && exists(name); ++i) std::this_thread::sleep_for(e2e::kPoll);
    return !exists(name);
  };

  EXPECT_EQ(Count(Slurp(log_path), "Restore."), 0u) << "a first start has nothing to restore";
  ASSERT_EQ(cluster.StopServer(1), 0) << Slurp(log_path);
  std::string log = Slurp(log_path);
  EXPECT_EQ(Count(log, "Stored. sessions=0, mirror_client_sessions=0, mirror_mds_sessions=0"), 1u) << log;
  EXPECT_NE(log.find("All modules stopped. Exiting now!"), std::string::npos);
  for (const char* name : files) {
    struct stat st;
    ASSERT_EQ(stat((meta + "/" + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_size, 16) << name;
  }

  ASSERT_TRUE(cluster.StartServer(1)) << cluster.error();
  for (const char* name : files) EXPECT_TRUE(wait_gone(name)) << name;
  ASSERT_EQ(cluster.StopServer(1), 0) << Slurp(log_path);
  log = Slurp(log_path);
  EXPECT_EQ(Count(log, "Restore. sessions=0, mirror_client_sessions=0, mirror_mds_sessions=0"), 1u) << log;
  // The restore runs before the modules start.
  EXPECT_LT(log.find("Restore. sessions=0"), log.rfind("Join modules"));
  EXPECT_EQ(Count(log, "Stored. sessions=0"), 2u);
}

}  // namespace
