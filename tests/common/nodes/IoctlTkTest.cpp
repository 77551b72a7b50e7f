#include "common/nodes/IoctlTk.h"

#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

class IoctlTkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "ioctltk_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string dir_;
};

TEST_F(IoctlTkTest, OpenFailureIsKeptAndLaterCallsFailOnTheBadDescriptor) {
  IoctlTk tk(dir_ + "/missing");
  EXPECT_EQ(tk.fd(), -1);
  EXPECT_EQ(tk.error_msg(), "Failed to open " + dir_ + "/missing: No such file or directory");
  errno = 0;
  EXPECT_FALSE(tk.SetDirCasefold(true));
  EXPECT_EQ(errno, EBADF) << "the error number stays as the ioctl left it";
  EXPECT_EQ(tk.error_msg(), "Failed to get flags: Bad file descriptor");
}

TEST_F(IoctlTkTest, CasefoldOnAFileSystemWithoutIt) {
  IoctlTk tk(dir_);
  ASSERT_GE(tk.fd(), 0) << tk.error_msg();
  int flags = 0;
  if (ioctl(tk.fd(), FS_IOC_GETFLAGS, &flags) != 0) GTEST_SKIP() << "no inode flags on " << dir_;
  // Writing the flags back unchanged always succeeds.
  bool on = true;
  ASSERT_TRUE(tk.GetDirCasefold(on)) << tk.error_msg();
  EXPECT_EQ(on, (flags & IoctlTk::kCasefoldFlag) != 0);
  EXPECT_TRUE(tk.SetDirCasefold(on)) << tk.error_msg();
  if (tk.SetDirCasefold(true)) GTEST_SKIP() << dir_ << " supports case-folding";
  EXPECT_EQ(errno, EOPNOTSUPP);
  EXPECT_EQ(tk.error_msg(), "Failed to set flags: Operation not supported");
}

}  // namespace
