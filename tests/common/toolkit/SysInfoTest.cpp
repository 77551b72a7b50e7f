#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/toolkit/Log.h"
#include "common/toolkit/SysInfo.h"

namespace fs = std::filesystem;

namespace {
class SysInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(::testing::TempDir()) / ("sysinfo_" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    log_ = (root_ / "log").string();
    Logger::logger_ = std::make_unique<Logger>(5, log_);
  }
  void TearDown() override {
    Logger::logger_.reset();
    fs::remove_all(root_);
  }
  std::string ReadFile(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void Touch(const fs::path& p) { std::ofstream(p).put('x'); }
  fs::path root_;
  std::string log_;
};
}  // namespace

TEST_F(SysInfoTest, CoresOnNodeCountsEntriesButSkipsCpuZeroAndFiles) {
  fs::create_directories(root_ / "node0");
  for (const char* n : {"cpu0", "cpu1", "cpu2", "cpu3"}) fs::create_directories(root_ / "node0" / n);
  Touch(root_ / "node0" / "cpulist");
  Touch(root_ / "node0" / "cpumap");
  Touch(root_ / "node0" / "meminfo");
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(9, &set);  // cleared by the call
  EXPECT_EQ(SysInfo::NrCoresOnNode(root_.string(), 0, &set), 6);
  EXPECT_EQ(CPU_COUNT(&set), 3);
  EXPECT_FALSE(CPU_ISSET(0, &set));
  EXPECT_TRUE(CPU_ISSET(1, &set) && CPU_ISSET(2, &set) && CPU_ISSET(3, &set));
}

TEST_F(SysInfoTest, MissingNodeAnswersZeroAndKeepsSet) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(5, &set);
  EXPECT_EQ(SysInfo::NrCoresOnNode(root_.string(), 7, &set), 0);
  EXPECT_TRUE(CPU_ISSET(5, &set));
  EXPECT_NE(ReadFile(log_).find((root_ / "node7").string() + " dont exist"), std::string::npos);
}

TEST_F(SysInfoTest, NumaNodeCount) {
  EXPECT_EQ(SysInfo::NrNUMANode((root_ / "absent").string()), 1);
  EXPECT_EQ(SysInfo::NrNUMANode(root_.string()), 1);  // no node entries: still 1
  fs::create_directories(root_ / "node0");
  fs::create_directories(root_ / "node1");
  Touch(root_ / "possible");
  EXPECT_EQ(SysInfo::NrNUMANode(root_.string()), 2);
  EXPECT_GE(SysInfo::NrOnlineCPU(), 1);
}

TEST_F(SysInfoTest, CorePatternWrittenWithoutNewline) {
  fs::path file = root_ / "core_pattern";
  ASSERT_TRUE(SysInfo::WriteCorePattern(file.string()));
  EXPECT_EQ(ReadFile(file), "/var/cores/core.%h.%e.%p.%t");
  EXPECT_FALSE(SysInfo::WriteCorePattern((root_ / "no" / "dir").string()));
  EXPECT_NE(ReadFile(log_).find("Failed to open f="), std::string::npos);
}
