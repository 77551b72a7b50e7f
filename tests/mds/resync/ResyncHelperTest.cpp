/*
 * Checks both ends of copying a metadata record: GetRaw, which reads a file's raw record, and
 * BeginResyncFor, which prepares a file or directory for rewriting beneath a base descriptor. The
 * rewrite has a fixed order: begin creates or truncates the target, SetContent and SetXattr write
 * to it, and ClearUnsetXAttrs then removes old user attributes that were not written again.
 * ReplicaDir is tested for the path shapes it accepts and for acting on links rather than on their
 * targets. Tests that depend on user attributes probe for them and skip where the file system
 * refuses.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/toolkit/Path.h"
#include "mds/resync/ReplicaDir.h"
#include "mds/resync/ResyncHelper.h"
#include "mds/storage/StoreSys.h"
#include "tests/support/LogCapture.h"

namespace {

// The metadata directory is the working directory: a missing record probes the disk with a file
// there, which must land in the test's own directory, never in the one the test was started in.
class GetRawTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(::testing::TempDir()) / ("getraw_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    file_ = (dir_ / "f").string();
    std::ofstream(file_).put('x');
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    // Leave dir_ before removing it, or the process would sit in a deleted directory and later
    // tests could not read their current path.
    if (!old_cwd_.empty()) std::filesystem::current_path(old_cwd_);
    std::filesystem::remove_all(dir_);
  }
  // Flag 0 creates or replaces the attribute, so a test can call this again with another length.
  // False means the file system refused the value, and callers then leave out that length.
  bool SetRecord(size_t len) {
    std::vector<char> v(len, 'r');
    if (setxattr(file_.c_str(), ResyncHelper::kRawXattrName, v.data(), v.size(), 0) == 0) return true;
    return false;
  }

  LogCapture log_;
  std::filesystem::path dir_;
  std::filesystem::path old_cwd_;
  std::string file_;
};

TEST_F(GetRawTest, ReadsTheWholeRecordUpToItsLimit) {
  if (!SetRecord(1)) GTEST_SKIP() << "no user xattrs here";
  // ext4 without large xattrs holds values up to about a block; the limit itself where it can.
  for (size_t len : {size_t{1}, size_t{100}, size_t{3000}, ResyncHelper::kMaxRawLen}) {
    if (!SetRecord(len)) continue;
    // The three stale bytes must be replaced outright: length 1 shows the buffer shrinking and
    // length 100 shows it growing.
    std::vector<char> raw = {'o', 'l', 'd'};
    ASSERT_EQ(ResyncHelper::GetRaw(Path(file_), raw), OrvuErr::OK) << len;
    EXPECT_EQ(raw, std::vector<char>(len, 'r')) << len;
  }
}

TEST_F(GetRawTest, ErrorsLeaveTheBufferAlone) {
  std::vector<char> raw = {'o'};
  // A present file without the attribute gives NoDataAvailable, a missing file DontExist, and a
  // record that is empty or too long InternalError, so a caller can tell these apart.
  EXPECT_EQ(ResyncHelper::GetRaw(Path(file_), raw), OrvuErr::NoDataAvailable);
  EXPECT_TRUE(log_.Contains("Found empty xattr path=" + file_));
  EXPECT_EQ(ResyncHelper::GetRaw(Path((dir_ / "gone").string()), raw), OrvuErr::DontExist);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "diskcheck")) << "the disk is probed in the metadata directory";
  // Longer than the limit, or empty: neither is a record the secondary could take.
  if (SetRecord(ResyncHelper::kMaxRawLen + 1)) {
    EXPECT_EQ(ResyncHelper::GetRaw(Path(file_), raw), OrvuErr::InternalError);
    EXPECT_TRUE(log_.Contains("Failed to read path=" + file_ + " err="));
  }
  if (SetRecord(0)) {
    EXPECT_EQ(ResyncHelper::GetRaw(Path(file_), raw), OrvuErr::InternalError);
  }
  // One buffer went through all the calls above, so this single check covers each failure.
  EXPECT_EQ(raw, std::vector<char>{'o'});
}

TEST_F(GetRawTest, AMissingFileOnAFailingDiskIsAnIoError) {
  std::vector<char> raw = {'o'};
  storesys::SetFaultHook([](storesys::Call call, const std::string& path) {
    return call == storesys::Call::kOpen && path.ends_with("diskcheck") ? EIO : 0;
  });
  const OrvuErr err = ResyncHelper::GetRaw(Path((dir_ / "gone").string()), raw);
  // The hook is not tied to any object, so it is removed before the checks and cannot reach later
  // tests.
  storesys::SetFaultHook(nullptr);
  // Without the fault the same call gives DontExist. The failed probe turns that into IoError, so
  // a broken disk is not mistaken for a removed file.
  EXPECT_EQ(err, OrvuErr::IoError);
  EXPECT_EQ(raw, std::vector<char>{'o'});
}

// The secondary's rewrite, beneath a base directory as the receivers use it.
class BeginResyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    top_ = std::filesystem::path(::testing::TempDir()) / ("begin_" + std::to_string(getpid()));
    std::filesystem::remove_all(top_);
    std::filesystem::create_directories(top_ / "replica");
    base_ = open((top_ / "replica").c_str(), O_PATH | O_DIRECTORY);
    ASSERT_GE(base_, 0);
    xattrs_ = setxattr((top_ / "replica").c_str(), "user.probe", "1", 1, 0) == 0;
    if (xattrs_) removexattr((top_ / "replica").c_str(), "user.probe");
  }
  void TearDown() override {
    close(base_);
    std::filesystem::remove_all(top_);
  }
  std::string At(const std::string& rel) const { return (top_ / "replica" / rel).string(); }
  // listxattr fills the buffer with names that each end in a NUL, so the step is the name's length
  // plus one. For user.a and user.b, n is 14 and pos goes 0, 7, 14. An error gives n = -1 and an
  // empty set.
  std::set<std::string> Names(const std::string& rel) const {
    char buf[65536];
    ssize_t n = listxattr(At(rel).c_str(), buf, sizeof(buf));
    std::set<std::string> out;
    for (ssize_t pos = 0; n > 0 && pos < n; pos += static_cast<ssize_t>(strlen(buf + pos)) + 1) out.insert(buf + pos);
    return out;
  }
  // The marker text for a failed read keeps an absent attribute apart from an empty one, which
  // gives an empty string. A value over 256 bytes also reads as failed, since getxattr then
  // reports ERANGE.
  std::string Value(const std::string& rel, const char* name) const {
    char buf[256];
    ssize_t n = getxattr(At(rel).c_str(), name, buf, sizeof(buf));
    return n < 0 ? "<none>" : std::string(buf, static_cast<size_t>(n));
  }

  LogCapture log_;
  std::filesystem::path top_;
  int base_ = -1;
  bool xattrs_ = false;
};

TEST_F(BeginResyncTest, AFileWithMissingParentsIsCreatedWithThem) {
  ResyncHelper::Begun b = ResyncHelper::BeginResyncFor(Path("inodes/1A/2B/F1"), false, false, false, base_);
  ASSERT_EQ(b.err, OrvuErr::OK);
  EXPECT_GE(b.inode.fd(), 0);
  EXPECT_EQ(b.inode.FileName(), At("inodes/1A/2B/F1"));
  struct stat st;
  ASSERT_EQ(stat(At("inodes/1A").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(stat(At("inodes/1A/2B/F1").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // A directory below missing parents, and one that exists already, are handed out too.
  EXPECT_EQ(ResyncHelper::BeginResyncFor(Path("dentries/3C/4D/D1"), true, false, false, base_).err, OrvuErr::OK);
  EXPECT_EQ(ResyncHelper::BeginResyncFor(Path("dentries/3C/4D/D1"), true, false, false, base_).err, OrvuErr::OK);
}

TEST_F(BeginResyncTest, AnExistingFileIsTruncatedAndKeepsOnlyWhatWasWrittenAgain) {
  if (!xattrs_) GTEST_SKIP() << "no user xattrs here";
  {
    ResyncHelper::Begun b = ResyncHelper::BeginResyncFor(Path("inodes/1A/2B/F1"), false, false, false, base_);
    ASSERT_EQ(b.err, OrvuErr::OK);
    ASSERT_EQ(b.inode.SetContent("old", 3), OrvuErr::OK);
    ASSERT_EQ(b.inode.SetXattr("user.zoXA.a", "1", 1), OrvuErr::OK);
    ASSERT_EQ(b.inode.SetXattr("user.zoXA.stale", "2", 1), OrvuErr::OK);
    ASSERT_EQ(write(b.inode.fd(), "data", 4), 4);
  }
  // Setting a trusted attribute takes a privilege the test may lack, so the result decides whether
  // the name is expected below.
  const bool trusted = setxattr(At("inodes/1A/2B/F1").c_str(), "trusted.keep", "t", 1, 0) == 0;

  ResyncHelper::Begun b = ResyncHelper::BeginResyncFor(Path("inodes/1A/2B/F1"), false, false, false, base_);
  ASSERT_EQ(b.err, OrvuErr::OK);
  EXPECT_EQ(std::filesystem::file_size(At("inodes/1A/2B/F1")), 0u);
  // Until the clear, the old attributes stay.
  EXPECT_EQ(Value("inodes/1A/2B/F1", "user.zoXA.stale"), "2");
  // Of the old names only user.orvu and user.zoXA.a are written again, so the clear removes
  // user.zoXA.stale, while trusted.keep is expected to survive it.
  ASSERT_EQ(b.inode.SetContent("new", 3), OrvuErr::OK);
  ASSERT_EQ(b.inode.SetXattr("user.zoXA.a", "A", 1), OrvuErr::OK);
  // A zero-length value must still count as written, or the clear would remove it.
  ASSERT_EQ(b.inode.SetXattr("user.zoXA.empty", "", 0), OrvuErr::OK);
  ASSERT_EQ(b.inode.ClearUnsetXAttrs(), OrvuErr::OK);
  std::set<std::string> want = {"user.orvu", "user.zoXA.a", "user.zoXA.empty"};
  if (trusted) want.insert("trusted.keep");
  std::set<std::string> got = Names("inodes/1A/2B/F1");
  // SELinux systems label files by themselves, so this name is left out of the comparison.
  got.erase("security.selinux");
  EXPECT_EQ(got, want);
  EXPECT_EQ(Value("inodes/1A/2B/F1", "user.orvu"), "new");
  EXPECT_EQ(Value("inodes/1A/2B/F1", "user.zoXA.empty"), "");
}

TEST_F(BeginResyncTest, ClearingADirectoryWithoutContentRemovesItsRecord) {
  if (!xattrs_) GTEST_SKIP() << "no user xattrs here";
  std::filesystem::create_directories(At("dentries/3C/4D/D1"));
  ASSERT_EQ(setxattr(At("dentries/3C/4D/D1").c_str(), "user.orvu", "r", 1, 0), 0);
  ResyncHelper::Begun b = ResyncHelper::BeginResyncFor(Path("dentries/3C/4D/D1"), true, false, false, base_);
  ASSERT_EQ(b.err, OrvuErr::OK);
  // No SetContent came before this, so the record itself counts as unset and goes.
  ASSERT_EQ(b.inode.ClearUnsetXAttrs(), OrvuErr::OK);
  EXPECT_EQ(Value("dentries/3C/4D/D1", "user.orvu"), "<none>");
  // Errors of a write are returned and leave the name set alone.
  EXPECT_NE(b.inode.SetXattr("bogus.namespace", "x", 1), OrvuErr::OK);
  EXPECT_EQ(b.inode.written().count("bogus.namespace"), 0u);
}

// The third argument is the wanted case folding, and the fourth applies it to a directory that
// already exists: for CF, false with false leaves the flag set, and false with true clears it.
TEST_F(BeginResyncTest, CaseFoldingIsSetOnNewDirectoriesAndOnExistingOnesOnlyWhenAsked) {
  auto flag = [&](const std::string& rel) -> int {
    int fd = open(At(rel).c_str(), O_RDONLY | O_DIRECTORY);
    int flags = 0;
    const int rc = fd >= 0 ? ioctl(fd, FS_IOC_GETFLAGS, &flags) : -1;
    if (fd >= 0) close(fd);
    return rc != 0 ? -1 : ((flags & 0x40000000) != 0 ? 1 : 0);
  };
  ASSERT_EQ(ResyncHelper::BeginResyncFor(Path("dentries/3C/4D/CF"), true, true, false, base_).err, OrvuErr::OK);
  if (flag("dentries/3C/4D/CF") != 1) {
    // Not supported here: the failure is only logged and the directory still handed out.
    EXPECT_TRUE(log_.Contains("Failed to set casefold path=dentries/3C/4D/CF old=false new=true") ||
                log_.Contains("Failed to get casefold path=dentries/3C/4D/CF"));
    return;
  }
  // An existing directory keeps its flag unless the call says otherwise.
  ASSERT_EQ(ResyncHelper::BeginResyncFor(Path("dentries/3C/4D/CF"), true, false, false, base_).err, OrvuErr::OK);
  EXPECT_EQ(flag("dentries/3C/4D/CF"), 1);
  ASSERT_EQ(ResyncHelper::BeginResyncFor(Path("dentries/3C/4D/CF"), true, false, true, base_).err, OrvuErr::OK);
  EXPECT_EQ(flag("dentries/3C/4D/CF"), 0);
}

TEST_F(BeginResyncTest, NothingOutsideTheBaseIsReachedThroughALink) {
  std::filesystem::create_directories(top_ / "outside");
  std::ofstream(top_ / "canary").put('c');
  std::filesystem::create_directories(At("inodes"));
  std::filesystem::create_directory_symlink(top_ / "outside", At("inodes/1A"));
  std::filesystem::create_symlink(top_ / "canary", At("inodes/F"));
  // Here 1A is a link to a directory, so following it would create 2B and F1 in outside; the
  // emptiness check below shows that nothing was made there.
  EXPECT_EQ(ResyncHelper::BeginResyncFor(Path("inodes/1A/2B/F1"), false, false, false, base_).err,
            OrvuErr::InvalidArgument);
  EXPECT_EQ(ResyncHelper::BeginResyncFor(Path("inodes/1A/2B"), true, false, false, base_).err,
            OrvuErr::InvalidArgument);
  // Here the link is the last component, and truncating through it would empty the one-byte
  // canary.
  EXPECT_EQ(ResyncHelper::BeginResyncFor(Path("inodes/F"), false, false, false, base_).err, OrvuErr::InvalidArgument);
  EXPECT_EQ(ResyncHelper::BeginResyncFor(Path("../canary"), false, false, false, base_).err,
            OrvuErr::InvalidArgument);
  EXPECT_TRUE(std::filesystem::is_empty(top_ / "outside"));
  EXPECT_EQ(std::filesystem::file_size(top_ / "canary"), 1u);

  ReplicaDir replica((top_ / "replica").string());
  ASSERT_GE(replica.fd(), 0);
  EXPECT_EQ(replica.RemoveTree("inodes/1A"), 0) << "the link goes, not what it points at";
  EXPECT_TRUE(std::filesystem::exists(top_ / "outside"));
  // The new hard link is to the symlink itself, so G is a link too and the canary keeps its byte.
  EXPECT_EQ(replica.Link("inodes/F", "inodes/G"), 0);
  EXPECT_TRUE(std::filesystem::is_symlink(At("inodes/G")));
  EXPECT_EQ(std::filesystem::file_size(top_ / "canary"), 1u);
}

// The answer depends on path and shape together: inodes/1A/2B/F1 passes as kFile and fails as
// kDir, while dentries/1A/2B/D1/#fSiDs# passes as kDir and fails as kDentry. Empty components, dot
// names, a leading or trailing slash and NUL bytes are refused.
TEST(ReplicaDirTest, PathsFromTheWireMustHaveAShapeOfTheMirroredTree) {
  using S = ReplicaDir::Shape;
  struct Case {
    // A std::string, since one of the paths holds a NUL byte at which a plain C string would end.
    std::string path;
    S shape;
    bool ok;
  } cases[] = {
      {"inodes/1A/2B/F1", S::kFile, true},
      {"rof/1A/2B/F1", S::kFile, true},
      {"dentries/1A/2B/D1/#fSiDs#/F1", S::kFile, true},
      {"dentries/1A/2B/D1/name", S::kDentry, true},
      {"inodes/1A/2B", S::kDir, true},
      {"dentries/1A/2B/D1", S::kDir, true},
      {"dentries/1A/2B/D1/#fSiDs#", S::kDir, true},
      {"inodes/1A/2B/F1", S::kDir, false},
      {"inodes/1A/2B/F1/x", S::kFile, false},
      {"dentries/1A/2B/D1/name", S::kFile, false},
      {"dentries/1A/2B/D1/#fSiDs#", S::kDentry, false},
      {"dentries/1A/2B/D1", S::kDentry, false},
      {"inodes/1A", S::kDentry, false},
      {"other/1A/2B/F1", S::kFile, false},
      {"", S::kDir, false},
      {"/inodes/1A/2B/F1", S::kFile, false},
      {"inodes//1A/2B", S::kDir, false},
      {"inodes/1A/2B/", S::kDir, false},
      {"inodes/../2B/F1", S::kFile, false},
      {"inodes/./2B/F1", S::kFile, false},
      {"dentries/1A/2B/D1/..", S::kDentry, false},
      {std::string("inodes/1A/2B/F\0x", 17), S::kFile, false},
  };
  for (const Case& c : cases) EXPECT_EQ(ReplicaDir::IsValidPath(c.path, c.shape), c.ok) << c.path;
  EXPECT_TRUE(ReplicaDir::IsComponent("F1-2"));
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", std::string("a\0b", 3)}) EXPECT_FALSE(ReplicaDir::IsComponent(bad));
}

}  // namespace
