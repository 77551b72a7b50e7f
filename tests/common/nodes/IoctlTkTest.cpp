#include "common/nodes/IoctlTk.h"

#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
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

// Mounts a file system that can fold the case of names on dir: tmpfs with its casefold option,
// else an ext4 image made with the casefold feature. The reasons why neither worked otherwise.
bool MountCasefoldFs(const std::string& dir, std::string* why) {
  if (mount("orvu-casefold", dir.c_str(), "tmpfs", 0, "size=1m,casefold") == 0) return true;
  *why = std::string("tmpfs casefold: ") + strerror(errno);
  if (access("/sys/fs/ext4/features/casefold", F_OK) != 0) {
    *why += "; ext4 without casefold in this kernel";
    return false;
  }
  std::string img = dir + ".img";
  std::string cmd = "truncate -s 16M " + img + " && mkfs.ext4 -q -F -O casefold " + img + " >/dev/null 2>&1 && mount -o loop " +
                    img + " " + dir + " >/dev/null 2>&1";
  bool ok = std::system(cmd.c_str()) == 0;
  std::remove(img.c_str());  // the loop device keeps the file until the unmount
  if (!ok) *why += "; no ext4 casefold image could be mounted";
  return ok;
}

TEST_F(IoctlTkTest, CasefoldReadsBackWhatWasWritten) {
  std::string fs = dir_ + "/fs";
  ASSERT_EQ(mkdir(fs.c_str(), 0700), 0);
  std::string why;
  if (!MountCasefoldFs(fs, &why)) GTEST_SKIP() << "no case-folding file system can be made here: " << why;
  std::string d = fs + "/d";
  ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
  {
    IoctlTk tk(d);
    ASSERT_GE(tk.fd(), 0) << tk.error_msg();
    // A new directory may inherit the flag from a case-folding root: start from what it reads.
    bool on = false;
    ASSERT_TRUE(tk.GetDirCasefold(on)) << tk.error_msg();
    for (bool want : {!on, !on, on, !on}) {
      SCOPED_TRACE(want);
      ASSERT_TRUE(tk.SetDirCasefold(want)) << tk.error_msg();
      ASSERT_TRUE(tk.GetDirCasefold(on)) << tk.error_msg();
      EXPECT_EQ(on, want);
    }
  }
  umount2(fs.c_str(), MNT_DETACH);
}

}  // namespace
