// The stale-directory cleaners of the real server: what an earlier run left in ".stale" is gone
// after the start, the pool runs as "staleclean0" to "staleclean3" and follows
// nr_threads_stale_clean from the mgr's configuration at run time, and a ".stale" that is not a
// directory stops the start.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "tests/e2e/MdsCluster.h"
#include "tests/peers/TestMgr.h"

namespace fs = std::filesystem;

namespace {

using e2e::Slurp;

// The kernel names of the process's threads that start with "staleclean".
std::set<std::string> Cleaners(pid_t pid) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string comm = Slurp((task.path() / "comm").string());
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm.rfind("staleclean", 0) == 0) names.insert(comm);
  }
  return names;
}

// Polls check for up to 40 s (a configuration pass runs every 10 s, a retired cleaner may wait 5 s).
template <class Check>
bool Eventually(Check check) {
  for (int i = 0; i < 2000; ++i) {
    if (check()) return true;
    std::this_thread::sleep_for(e2e::kPoll);
  }
  return false;
}

const std::set<std::string> kFour = {"staleclean0", "staleclean1", "staleclean2", "staleclean3"};

TEST(MdsStaleCleanTest, LeftoversGoAndThePoolFollowsTheConfiguration) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster::Options options;
  options.seed = [](unsigned, const std::string& meta) -> std::string {
    std::error_code ec;
    fs::create_directories(meta + "/.stale/tree.1700000000/a/b", ec);
    if (ec) return ec.message();
    std::ofstream(meta + "/.stale/tree.1700000000/a/b/f").put('x');
    std::ofstream(meta + "/.stale/file.1700000001").put('x');
    return {};
  };
  e2e::MdsCluster cluster(options);
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  const std::string stale = cluster.meta_dir(1) + "/.stale";
  EXPECT_TRUE(Eventually([&] { return fs::is_directory(stale) && fs::is_empty(stale); }))
      << cluster.Diagnostics(1);

  const pid_t pid = cluster.pid(1);
  // Each cleaner names itself once it runs, which on a loaded machine can come after the others
  // have emptied the directory.
  EXPECT_TRUE(Eventually([&] { return Cleaners(pid) == kFour; })) << cluster.Diagnostics(1);

  cluster.mgr().Update([](testpeers::MgrCluster& c) { c.config["nr_threads_stale_clean"] = "2"; });
  EXPECT_TRUE(Eventually([&] { return Cleaners(pid) == std::set<std::string>{"staleclean0", "staleclean1"}; }))
      << cluster.Diagnostics(1);
  const std::string log = Slurp(cluster.log_path(1));
  const size_t three = log.find("Add thread to gc list. thread_name=staleclean3");
  ASSERT_NE(three, std::string::npos) << log;
  EXPECT_NE(log.find("Add thread to gc list. thread_name=staleclean2", three), std::string::npos) << log;

  cluster.mgr().Update([](testpeers::MgrCluster& c) { c.config["nr_threads_stale_clean"] = "4"; });
  EXPECT_TRUE(Eventually([&] { return Cleaners(pid) == kFour; })) << cluster.Diagnostics(1);

  EXPECT_EQ(cluster.StopAll(), 0) << cluster.Diagnostics(1);
  EXPECT_NE(Slurp(cluster.log_path(1)).find("stale cleaner stopped"), std::string::npos);
}

TEST(MdsStaleCleanTest, AStaleFileStopsTheStart) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  e2e::MdsCluster::Options options;
  options.seed = [](unsigned, const std::string& meta) -> std::string {
    std::error_code ec;
    fs::remove_all(meta + "/.stale", ec);
    std::ofstream(meta + "/.stale").put('x');
    return {};
  };
  e2e::MdsCluster cluster(options);
  EXPECT_FALSE(cluster.Start());
  EXPECT_NE(cluster.exit_code(1), 0);
  // The start-up's directory step finds it before the cleaners are built.
  EXPECT_NE(Slurp(cluster.log_path(1)).find("Failed to create stale dir"), std::string::npos)
      << cluster.Diagnostics(1);
  EXPECT_TRUE(fs::is_regular_file(cluster.meta_dir(1) + "/.stale"));
}

}  // namespace
