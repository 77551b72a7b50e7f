// The local file toolkit on scratch files: EC attributes, directory listing, whole writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/toolkit/LocalFS.h"
#include "tests/support/LogCapture.h"

namespace {

// Gives each test a scratch directory with one open file, reachable as fd_ and as file_, because
// the EC calls exist for both a descriptor and a path.
class LocalFSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "localfs_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    file_ = dir_ + "/chunk";
    fd_ = open(file_.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd_, 0);
    // Without user attributes on the temp file system the tests could not succeed, so ENOTSUP
    // skips them; TearDown still runs and cleans up.
    if (fsetxattr(fd_, "user.probe", "x", 1, 0) != 0 && errno == ENOTSUP) GTEST_SKIP() << "no user xattrs here";
  }
  void TearDown() override {
    if (fd_ >= 0) close(fd_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Reads the stored bytes past LocalFS, so the on-disk format is checked apart from the code that
  // loads it.
  std::string Raw(const char* name) {
    char buf[64];
    ssize_t n = getxattr(file_.c_str(), name, buf, sizeof(buf));
    return n < 0 ? "<none>" : std::string(buf, static_cast<size_t>(n));
  }

  LogCapture log_;
  std::string dir_;
  std::string file_;
  int fd_ = -1;
};

TEST_F(LocalFSTest, EcAttributesRoundTripLittleEndian) {
  // Each byte of the eof value differs, so a wrong byte order cannot go unnoticed. The block size
  // -2 is stored in two's complement, low byte first: FE, then seven times FF.
  ASSERT_TRUE(LocalFS::SaveChunkEcInfo(fd_, 0x0102030405060708L, -2, 0xA0B0C0D0u));
  EXPECT_EQ(Raw("user.orvu.eof"), std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8));
  EXPECT_EQ(Raw("user.orvu.startindex"), std::string("\xD0\xC0\xB0\xA0", 4));
  EXPECT_EQ(Raw("user.orvu.blocksize"), std::string("\xFE\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8));
  long eof = 0, block = 0;
  unsigned start = 0;
  ASSERT_EQ(LocalFS::LoadChunkEcInfo(fd_, eof, block, start), 0);
  EXPECT_EQ(eof, 0x0102030405060708L);
  EXPECT_EQ(block, -2);
  EXPECT_EQ(start, 0xA0B0C0D0u);

  // New values replace the first set, so the load by path cannot pass on leftovers in the
  // variables.
  ASSERT_TRUE(LocalFS::SaveChunkEcInfo(file_, 7, 65536, 3));
  auto [err, what] = LocalFS::LoadChunkEcInfo(file_, eof, block, start);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(what, "");
  EXPECT_EQ(eof, 7);
  EXPECT_EQ(block, 65536);
  EXPECT_EQ(start, 3u);
}

TEST_F(LocalFSTest, BadOrMissingAttributesFail) {
  long eof = 0, block = 0;
  unsigned start = 0;
  // Only the block size: the first read fails.
  ASSERT_EQ(fsetxattr(fd_, "user.orvu.blocksize", "12345678", 8, 0), 0);
  EXPECT_EQ(LocalFS::LoadChunkEcInfo(fd_, eof, block, start), ENODATA);
  auto [err, what] = LocalFS::LoadChunkEcInfo(file_, eof, block, start);
  EXPECT_EQ(err, ENODATA);
  // The path form also names the attribute that failed; eof is read before the block size, which
  // is present here.
  EXPECT_EQ(what, "user.orvu.eof");
  // An eof longer than 8 bytes does not fit.
  ASSERT_EQ(fsetxattr(fd_, "user.orvu.eof", "123456789", 9, 0), 0);
  // getxattr reports ERANGE when the value is larger than the buffer.
  EXPECT_EQ(LocalFS::LoadChunkEcInfo(fd_, eof, block, start), ERANGE);
}

TEST_F(LocalFSTest, ReadDirAppendsNamesAndReportsAMissingDirectory) {
  std::list<std::string> names{"kept"};
  ASSERT_EQ(mkdir((dir_ + "/empty").c_str(), 0755), 0);
  EXPECT_TRUE(LocalFS::ReadDir(dir_ + "/empty", names));
  // The list is unchanged, so "." and ".." are not reported.
  EXPECT_EQ(names, (std::list<std::string>{"kept"}));
  EXPECT_TRUE(LocalFS::ReadDir(dir_, names));
  // Directory order is unspecified, hence the sort before comparing.
  names.sort();
  EXPECT_EQ(names, (std::list<std::string>{"chunk", "empty", "kept"}));
  EXPECT_FALSE(LocalFS::ReadDir(dir_ + "/missing", names));
  EXPECT_TRUE(log_.Contains("Failed to opendir " + dir_ + "/missing err="));
}

TEST_F(LocalFSTest, WriteTruncateAndErrors) {
  EXPECT_EQ(LocalFS::Write(fd_, "", 0, 0), 0);
  EXPECT_EQ(LocalFS::Write(fd_, "abcdef", 6, 4), 6);
  struct stat st {};
  ASSERT_EQ(fstat(fd_, &st), 0);
  // Six bytes at offset 4 end at 10; the file grows over the gap.
  EXPECT_EQ(st.st_size, 10);
  // Write returns a negative errno, while the truncate calls below return it as a positive number.
  EXPECT_EQ(LocalFS::Write(-1, "a", 1, 0), -EBADF);
  EXPECT_TRUE(log_.Contains("Failed to write done=0 left=1 err=9"));

  int dirfd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dirfd, 0);
  EXPECT_EQ(LocalFS::TruncateAt(dirfd, "chunk", 3), 0);
  ASSERT_EQ(fstat(fd_, &st), 0);
  EXPECT_EQ(st.st_size, 3);
  EXPECT_EQ(LocalFS::TruncateAt(dirfd, "absent", 0), ENOENT);
  struct stat absent {};
  EXPECT_NE(stat((dir_ + "/absent").c_str(), &absent), 0);  // never created
  EXPECT_EQ(LocalFS::Truncate(fd_, 0), 0);
  EXPECT_EQ(LocalFS::Truncate(-1, 0), EBADF);
  close(dirfd);
}

}  // namespace
