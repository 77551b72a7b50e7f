/*
 * Exercises the xattr helpers on a real file: storing and removing under a private prefix, listing
 * with and without that prefix, reading with a size limit, and turning errno values into OrvuErr.
 * SetUserXattr, RemoveUserXattr and ListUserXattrs work with names without the prefix, while
 * GetXattr and ListXattrs use the names as the file system holds them. The first tests rely on the
 * file system's own answers; the last one injects errors through a seam, to reach those that are
 * hard to provoke.
 */
#include "mds/storage/XattrTk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "mds/storage/StoreSys.h"
#include "tests/mds/storage/StoreTestUtil.h"
#include "tests/support/LogCapture.h"

namespace {

class XattrTkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = storetest::MakeTempDir("xattrtk");
    ASSERT_FALSE(dir_.empty());
    file_ = dir_ + "/f";
    int fd = open(file_.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    // Probes for support first, since some file systems take no user attributes; there the tests
    // are skipped rather than failed.
    if (lsetxattr(file_.c_str(), "user.probe", "1", 1, 0) != 0) {
      GTEST_SKIP() << "user extended attributes not supported here: " << strerror(errno);
    }
    // The probe must go, because a later test counts all attributes on the file.
    lremovexattr(file_.c_str(), "user.probe");
  }
  void TearDown() override {
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string dir_;
  std::string file_;
};

TEST_F(XattrTkTest, StoresUnderPrefixAndListsOnlyEntryAttributes) {
  ASSERT_EQ(xattr::SetUserXattr(file_, "user.a", "va", 2, 0), OrvuErr::OK);
  ASSERT_EQ(xattr::SetUserXattr(file_, "system.posix_acl_access", "acl", 3, 0), OrvuErr::OK);
  ASSERT_EQ(lsetxattr(file_.c_str(), "user.other", "x", 1, 0), 0);
  // Setting this one may fail without the privilege, so the result decides whether the full list
  // is expected to hold 3 or 4 names.
  bool trusted = lsetxattr(file_.c_str(), "trusted.x", "x", 1, 0) == 0;  // needs CAP_SYS_ADMIN

  char buf[16];
  // The stored name is the prefix followed by the complete entry name. That is how
  // "system.posix_acl_access" can be kept as an ordinary user attribute.
  ASSERT_EQ(lgetxattr(file_.c_str(), "user.zoXA.user.a", buf, sizeof(buf)), 2);

  auto all = xattr::ListXattrs(file_);
  ASSERT_EQ(all.err, OrvuErr::OK);
  EXPECT_EQ(all.names.size(), trusted ? 4u : 3u);

  // The prefix is stripped from the names returned, and user.other, which lacks it, is left out.
  auto user = xattr::ListUserXattrs(file_);
  ASSERT_EQ(user.err, OrvuErr::OK);
  std::sort(user.names.begin(), user.names.end());
  EXPECT_EQ(user.names, (std::vector<std::string>{"system.posix_acl_access", "user.a"}));

  // A size of 0 asks for the length only: 2 comes back for "va", with no bytes.
  auto len = xattr::GetXattr(file_, "user.zoXA.user.a", 0);
  EXPECT_EQ(len.err, OrvuErr::OK);
  EXPECT_EQ(len.length, 2);
  EXPECT_TRUE(len.value.empty());

  auto val = xattr::GetXattr(file_, "user.zoXA.user.a", 8);
  EXPECT_EQ(val.err, OrvuErr::OK);
  EXPECT_EQ(std::string(val.value.begin(), val.value.end()), "va");

  EXPECT_EQ(xattr::RemoveUserXattr(file_, "user.a"), OrvuErr::OK);
  EXPECT_EQ(xattr::GetXattr(file_, "user.zoXA.user.a", 8).err, OrvuErr::NoDataAvailable);
}

TEST_F(XattrTkTest, RealFileSystemErrors) {
  ASSERT_EQ(xattr::SetUserXattr(file_, "user.a", "value", 5, 0), OrvuErr::OK);
  EXPECT_EQ(xattr::SetUserXattr(file_, "user.a", "v", 1, XATTR_CREATE), OrvuErr::AlreadyExist);
  EXPECT_EQ(xattr::SetUserXattr(file_, "user.b", "v", 1, XATTR_REPLACE), OrvuErr::NoDataAvailable);
  // The value has 5 bytes and 2 are allowed: the read is refused whole, with length 0 and no
  // partial value.
  auto small = xattr::GetXattr(file_, "user.zoXA.user.a", 2);
  EXPECT_EQ(small.err, OrvuErr::NumericalValueOutOfRange);
  EXPECT_EQ(small.length, 0);
  EXPECT_TRUE(small.value.empty());
  EXPECT_EQ(xattr::RemoveUserXattr(file_, "user.b"), OrvuErr::NoDataAvailable);

  std::string missing = dir_ + "/missing";
  EXPECT_EQ(xattr::ListUserXattrs(missing).err, OrvuErr::DontExist);
  EXPECT_EQ(xattr::GetXattr(missing, "user.zoXA.user.a", 4).err, OrvuErr::DontExist);
  EXPECT_EQ(xattr::RemoveUserXattr(missing, "user.a"), OrvuErr::DontExist);
}

// Values on both sides of the small read buffer come back whole with a large allowed size, and
// a size below the value is refused alike on both sides. Values beyond a block are tested where
// the file system takes them (the memory file system of scripts/netns-run does; ext4 does not).
TEST_F(XattrTkTest, ValuesAroundTheSmallBufferReadWhole) {
  constexpr size_t kAllowed = 65536;
  for (size_t len : {size_t{0}, size_t{1}, size_t{3000}, size_t{4095}, size_t{4096}, size_t{4097}, size_t{30000}}) {
    SCOPED_TRACE(len);
    std::vector<char> value(len);
    // The pattern repeats every 23 bytes. 4096 leaves a remainder of 2 when divided by 23, so a
    // block copied to the wrong offset would not match.
    for (size_t i = 0; i < len; ++i) value[i] = static_cast<char>('a' + i % 23);
    const OrvuErr set = xattr::SetUserXattr(file_, "user.big", value.data(), value.size(), 0);
    // Only the larger sizes may be turned down by the file system; a refusal at 3000 bytes or
    // below fails the test.
    if (len > 3000 && set != OrvuErr::OK) continue;
    ASSERT_EQ(set, OrvuErr::OK);
    auto got = xattr::GetXattr(file_, "user.zoXA.user.big", kAllowed);
    ASSERT_EQ(got.err, OrvuErr::OK);
    EXPECT_EQ(got.length, static_cast<int64_t>(len));
    EXPECT_EQ(got.value, value);
    // One byte too few must be refused and the exact size accepted. Length 1 is left out because
    // len - 1 would be 0, which asks for the length instead.
    if (len > 1) {
      EXPECT_EQ(xattr::GetXattr(file_, "user.zoXA.user.big", len - 1).err, OrvuErr::NumericalValueOutOfRange);
      EXPECT_EQ(xattr::GetXattr(file_, "user.zoXA.user.big", len).value, value);
    }
  }
  EXPECT_EQ(xattr::GetXattr(file_, "user.zoXA.user.none", kAllowed).err, OrvuErr::NoDataAvailable);
}

// The whole error table, one error number at a time, through the seam on the four calls.
TEST_F(XattrTkTest, ErrorTableThroughSeam) {
  using E = OrvuErr;
  struct Row {
    int err;
    E set, remove, get, list_size, list_fetch;
  };
  const Row rows[] = {
      {ENOENT, E::DontExist, E::DontExist, E::DontExist, E::DontExist, E::DontExist},
      {EIO, E::IoError, E::IoError, E::IoError, E::InternalError, E::IoError},
      {E2BIG, E::NumericalValueOutOfRange, E::NumericalValueOutOfRange, E::NumericalValueOutOfRange,
       E::InternalError, E::NumericalValueOutOfRange},
      {ERANGE, E::NumericalValueOutOfRange, E::NumericalValueOutOfRange, E::NumericalValueOutOfRange,
       E::InternalError, E::NumericalValueOutOfRange},
      {EEXIST, E::AlreadyExist, E::InternalError, E::InternalError, E::InternalError, E::InternalError},
      {ENOSPC, E::NoSpaceLeft, E::InternalError, E::InternalError, E::InternalError, E::InternalError},
      {EROFS, E::ReadonlyFilesystem, E::ReadonlyFilesystem, E::InternalError, E::InternalError, E::InternalError},
      {ENODATA, E::NoDataAvailable, E::NoDataAvailable, E::NoDataAvailable, E::InternalError, E::InternalError},
      {EPERM, E::InternalError, E::InternalError, E::InternalError, E::InternalError, E::InternalError},
  };
  // One real attribute gives the size call something to report, so that the listing goes on to the
  // second call.
  ASSERT_EQ(xattr::SetUserXattr(file_, "user.a", "v", 1, 0), OrvuErr::OK);
  for (const Row& row : rows) {
    SCOPED_TRACE(strerror(row.err));
    LogCapture log(kLogDbg);
    int list_calls = 0;
    int fail_list_call = 1;
    storetest::FaultSeam seam([&](storesys::Call call, const std::string&) {
      // Returning 0 lets a call through. Only the list call with the chosen number fails, which
      // singles out the size call or the fetch.
      if (call == storesys::Call::kListxattr) return ++list_calls == fail_list_call ? row.err : 0;
      return row.err;
    });
    EXPECT_EQ(xattr::SetUserXattr(file_, "user.a", "v", 1, 0), row.set);
    EXPECT_EQ(xattr::RemoveUserXattr(file_, "user.a"), row.remove);
    auto got = xattr::GetXattr(file_, "user.zoXA.user.a", 4);
    EXPECT_EQ(got.err, row.get);
    EXPECT_EQ(got.length, 0);
    EXPECT_TRUE(got.value.empty());
    auto size = xattr::ListXattrs(file_);
    EXPECT_EQ(size.err, row.list_size);
    EXPECT_TRUE(size.names.empty());
    // The count restarts so that the next listing's size call passes and its fetch fails.
    list_calls = 0;
    fail_list_call = 2;
    auto fetch = xattr::ListUserXattrs(file_);
    EXPECT_EQ(fetch.err, row.list_fetch);
    EXPECT_TRUE(fetch.names.empty());

    std::string text = log.Read();
    // A warning is expected only where the errno falls through to InternalError. EROFS, for
    // example, warns for get but not for set or remove, and EPERM warns for all three.
    bool warn_set = row.set == E::InternalError;
    EXPECT_EQ(text.find("Failed to set xattr path=") != std::string::npos, warn_set);
    EXPECT_EQ(text.find("Failed to remove xattr path=") != std::string::npos, row.remove == E::InternalError);
    EXPECT_EQ(text.find("Failed to get xattr path=") != std::string::npos, row.get == E::InternalError);
    if (row.err == ENOENT) {
      EXPECT_NE(text.find("Found no xattr path="), std::string::npos);
    }
    if (row.err == EPERM) {
      EXPECT_NE(text.find(strerror(EPERM)), std::string::npos);
    }
  }
  // Nothing was changed by the failed calls.
  EXPECT_EQ(xattr::ListUserXattrs(file_).names, std::vector<std::string>{"user.a"});
}

}  // namespace
