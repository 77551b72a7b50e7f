// Starts orvu-mds until its modules run (it logs "Join modules"), stops it with SIGTERM and starts it again on the same
// directory: the clean stop leaves the session store files, the next start restores them before
// its modules start and removes them once they run. Each run goes through scripts/netns-run (a
// private network namespace with the veth pair 10.250.0.1/10.250.0.2 and a scratch core
// pattern), so no packet leaves the test's hosts; runs skip where no namespace can be made.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kSkip = 77;
constexpr auto kPoll = std::chrono::milliseconds(20);
constexpr int kPollRounds = 1500;  // 30 s

std::string Slurp(const std::string& path) {
  std::stringstream s;
  s << std::ifstream(path).rdbuf();
  return s.str();
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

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
    // Without a management node the server cannot reserve an id: it finds one stored.
    std::ofstream(meta_ + "/nodeid") << "1\n";
    std::ofstream(dir_ + "/planes.yaml") << "net_configs:\n  - net_name: a\n    cidr: {ipv4: 10.250.0.0/24, ipv6: ''}\n";
    log_ = dir_ + "/mds.log";
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Starts the server; false when it ended before its modules ran (exit_ then holds its code).
  bool Start() {
    std::vector<std::string> args = {ORVU_NETNS_RUN,
                                     ORVU_MDS_BINARY,
                                     "mds_data_dir=" + meta_,
                                     "log_file=" + log_,
                                     "cidr_priority_file=" + dir_ + "/planes.yaml",
                                     "cluster_addr=10.250.0.2",
                                     "sync_ip_whitelist_file=",
                                     "conn_subnet_filter_file="};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const size_t before = Count(Slurp(log_), "Join modules");
    const std::string out = dir_ + "/output";
    pid_ = fork();
    if (pid_ == 0) {
      FILE* f = std::fopen(out.c_str(), "a");
      if (!f || dup2(fileno(f), 1) < 0 || dup2(fileno(f), 2) < 0) _exit(126);
      execv(argv[0], argv.data());
      _exit(127);
    }
    for (int i = 0; i < kPollRounds; ++i) {
      if (Count(Slurp(log_), "Join modules") > before) return true;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return false;
      }
      std::this_thread::sleep_for(kPoll);
    }
    return false;
  }

  // SIGTERM, then the exit code (-1 when it did not end in time and was killed).
  int Stop() {
    kill(pid_, SIGTERM);
    for (int i = 0; i < kPollRounds; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(kPoll);
    }
    return -1;
  }

  bool Exists(const char* name) { return std::filesystem::exists(meta_ + "/" + name); }
  bool WaitGone(const char* name) {
    for (int i = 0; i < kPollRounds && Exists(name); ++i) std::this_thread::sleep_for(kPoll);
    return !Exists(name);
  }

  std::string dir_;
  std::string meta_;
  std::string log_;
  pid_t pid_ = -1;
  int exit_ = -1;
};

TEST_F(MdsServingTest, CleanStopKeepsTheSessionsForTheNextStart) {
  const char* files[] = {"sessions", "mirroredClientSessions", "mirroredMetaSessions"};
  if (!Start()) {
    if (exit_ == kSkip) GTEST_SKIP() << "no network and mount namespace here (needs root)";
    FAIL() << "the server did not start: exit=" << exit_ << "\n" << Slurp(log_) << Slurp(dir_ + "/output");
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
