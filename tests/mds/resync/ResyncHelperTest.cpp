#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/toolkit/Path.h"
#include "mds/resync/ResyncHelper.h"
#include "tests/support/LogCapture.h"

namespace {

class GetRawTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(::testing::TempDir()) / ("getraw_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    file_ = (dir_ / "f").string();
    std::ofstream(file_).put('x');
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  bool SetRecord(size_t len) {
    std::vector<char> v(len, 'r');
    if (setxattr(file_.c_str(), ResyncHelper::kRawXattrName, v.data(), v.size(), 0) == 0) return true;
    return false;
  }

  LogCapture log_;
  std::filesystem::path dir_;
  std::string file_;
};

TEST_F(GetRawTest, ReadsTheWholeRecordUpToItsLimit) {
  if (!SetRecord(1)) GTEST_SKIP() << "no user xattrs here";
  // ext4 without large xattrs holds values up to about a block; the limit itself where it can.
  for (size_t len : {size_t{1}, size_t{100}, size_t{3000}, ResyncHelper::kMaxRawLen}) {
    if (!SetRecord(len)) continue;
    std::vector<char> raw = {'o', 'l', 'd'};
    ASSERT_EQ(ResyncHelper::GetRaw(Path(file_), raw), OrvuErr::OK) << len;
    EXPECT_EQ(raw, std::vector<char>(len, 'r')) << len;
  }
}

TEST_F(GetRawTest, ErrorsLeaveTheBufferAlone) {
  std::vector<char> raw = {'o'};
  EXPECT_EQ(ResyncHelper::GetRaw(Path(file_), raw), OrvuErr::NoDataAvailable);
  EXPECT_TRUE(log_.Contains("Found empty xattr path=" + file_));
  EXPECT_EQ(ResyncHelper::GetRaw(Path((dir_ / "gone").string()), raw), OrvuErr::DontExist);
  // Longer than the limit, or empty: neither is a record the secondary could take.
  if (SetRecord(ResyncHelper::kMaxRawLen + 1)) {
    EXPECT_EQ(ResyncHelper::GetRaw(Path(file_), raw), OrvuErr::InternalError);
    EXPECT_TRUE(log_.Contains("Failed to read path=" + file_ + " err="));
  }
  if (SetRecord(0)) {
    EXPECT_EQ(ResyncHelper::GetRaw(Path(file_), raw), OrvuErr::InternalError);
  }
  EXPECT_EQ(raw, std::vector<char>{'o'});
}

}  // namespace
