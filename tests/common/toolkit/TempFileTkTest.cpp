#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/toolkit/TempFileTk.h"

namespace fs = std::filesystem;

namespace {
class TempFileTkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "tempfiletk_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Names in the directory that look like left-over temporary files.
  std::vector<std::string> TmpLeftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      std::string name = e.path().filename().string();
      if (name.find(".tmp-") != std::string::npos) out.push_back(name);
    }
    return out;
  }

  std::string dir_;
};

TEST_F(TempFileTkTest, ReplacesContentsExactlyWithPrivateMode) {
  std::string target = dir_ + "/format";
  {
    std::ofstream old(target);
    old << "old contents that are longer than the new ones\n";
  }
  chmod(target.c_str(), 0644);

  const char bytes[] = {'v', '=', '4', '\0', 'x', '\n'};
  ASSERT_EQ(TempFileTk::WriteTmpAndMove(target, bytes, sizeof(bytes)), OrvuErr::OK);
  EXPECT_EQ(Read(target), std::string(bytes, sizeof(bytes)));
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(TmpLeftovers().empty());

  ASSERT_EQ(TempFileTk::WriteTmpAndMove(target, std::string("nodeid\n")), OrvuErr::OK);
  EXPECT_EQ(Read(target), "nodeid\n");  // no terminating NUL
  ASSERT_EQ(TempFileTk::WriteTmpAndMove(target, std::vector<char>{'a', 'b'}), OrvuErr::OK);
  EXPECT_EQ(Read(target), "ab");
  ASSERT_EQ(TempFileTk::WriteTmpAndMove(target, nullptr, 0), OrvuErr::OK);
  EXPECT_EQ(fs::file_size(target), 0u);
  EXPECT_TRUE(TmpLeftovers().empty());
}

TEST_F(TempFileTkTest, MissingDirectoryGivesDontExistAndCreatesNothing) {
  std::string target = dir_ + "/missing/format";
  EXPECT_EQ(TempFileTk::WriteTmpAndMove(target, std::string("x")), OrvuErr::DontExist);
  EXPECT_FALSE(fs::exists(dir_ + "/missing"));
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(TempFileTkTest, FailedRenameRemovesTemporaryAndKeepsTarget) {
  std::string target = dir_ + "/busy";
  fs::create_directory(target);
  { std::ofstream(target + "/inside") << "keep"; }
  EXPECT_NE(TempFileTk::WriteTmpAndMove(target, std::string("new")), OrvuErr::OK);
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(Read(target + "/inside"), "keep");
  EXPECT_TRUE(TmpLeftovers().empty());
}
}  // namespace
