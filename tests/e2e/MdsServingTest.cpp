// Starts orvu-mds until its modules run (it logs "Join modules"), stops it with SIGTERM and starts it again on the same
// directory: the clean stop leaves the session store files, the next start restores them before
// its modules start and removes them once they run. The server registers with the test
// management node; both run in the private namespaces of a LocalCluster, so no packet leaves the
// test's hosts; runs skip where no namespace can be made.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/LocalCluster.h"

namespace {

using e2e::Count;
using e2e::Slurp;

class MdsServingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvu-serving-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    meta_ = dir_ + "/meta";
    std::filesystem::create_directory(meta_);
    std::ofstream(meta_ + "/format") << "version=4\n";
    // The last hash directory of each tree present: the start takes the trees as made.
    for (const char* tree : {"dentries", "replica/dentries", "inodes", "replica/inodes", "replica/rof"}) {
      std::filesystem::create_directories(meta_ + "/" + tree + "/7F/7F");
    }
    std::ofstream(meta_ + "/nodeid") << "1\n";
    std::ofstream(dir_ + "/planes.yaml") << "net_configs:\n  - net_name: a\n    cidr: {ipv4: 10.250.0.0/24, ipv6: ''}\n";
    log_ = dir_ + "/mds.log";
    cluster_ = std::make_unique<e2e::LocalCluster>(dir_);
  }
  void TearDown() override {
    cluster_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Starts the server (and the mgr on the first call); false when it ended before its modules
  // ran (exit_ then holds its code).
  bool Start() {
    if (cluster_->mgr_pid() <= 0 && !cluster_->StartMgr()) {
      exit_ = cluster_->exit_code();
      return false;
    }
    const bool ok = cluster_->StartServer(log_, {"mds_data_dir=" + meta_, "log_file=" + log_,
                                                 "cidr_priority_file=" + dir_ + "/planes.yaml",
                                                 "sync_ip_whitelist_file=", "conn_subnet_filter_file="});
    if (!ok) exit_ = cluster_->exit_code();
    return ok;
  }

  int Stop() { return cluster_->StopServer(); }

  bool Exists(const char* name) { return std::filesystem::exists(meta_ + "/" + name); }
  bool WaitGone(const char* name) {
    for (int i = 0; i < e2e::kPollRounds && Exists(name); ++i) std::this_thread::sleep_for(e2e::kPoll);
    return !Exists(name);
  }

  std::string dir_;
  std::string meta_;
  std::string log_;
  std::unique_ptr<e2e::LocalCluster> cluster_;
  int exit_ = -1;
};

TEST_F(MdsServingTest, CleanStopKeepsTheSessionsForTheNextStart) {
  const char* files[] = {"sessions", "mirroredClientSessions", "mirroredMetaSessions"};
  if (!Start()) {
    if (exit_ == e2e::kSkip) GTEST_SKIP() << "no network and mount namespace here (needs root)";
    FAIL() << "the server did not start: exit=" << exit_ << "\n" << Slurp(log_) << Slurp(dir_ + "/server.out") << Slurp(dir_ + "/mgr.out");
  }
  EXPECT_EQ(Count(Slurp(log_), "Restore."), 0u) << "a first start has nothing to restore";
  ASSERT_EQ(Stop(), 0) << Slurp(log_);
  std::string log = Slurp(log_);
  EXPECT_EQ(Count(log, "Stored. sessions=0, mirror_client_sessions=0, mirror_mds_sessions=0"), 1u) << log;
  EXPECT_NE(log.find("All modules stopped. Exiting now!"), std::string::npos);
  for (const char* name : files) {
    struct stat st;
    ASSERT_EQ(stat((meta_ + "/" + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_size, 16) << name;
  }

  ASSERT_TRUE(Start()) << Slurp(log_);
  for (const char* name : files) EXPECT_TRUE(WaitGone(name)) << name;
  ASSERT_EQ(Stop(), 0) << Slurp(log_);
  log = Slurp(log_);
  EXPECT_EQ(Count(log, "Restore. sessions=0, mirror_client_sessions=0, mirror_mds_sessions=0"), 1u) << log;
  // The restore runs before the modules start.
  EXPECT_LT(log.find("Restore. sessions=0"), log.rfind("Join modules"));
  EXPECT_EQ(Count(log, "Stored. sessions=0"), 2u);
}

}  // namespace
