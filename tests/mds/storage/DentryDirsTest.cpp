#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "StoreTestUtil.h"
#include "common/nodes/IoctlTk.h"
#include "mds/storage/PersistFS.h"

using storetest::FaultSeam;
using storetest::Report;
using storetest::StoreTest;

namespace {

constexpr uint32_t kDirType = 2;

int InodeFlags(const std::string& path) {
  IoctlTk tk(path);
  int flags = 0;
  if (tk.fd() < 0 || ioctl(tk.fd(), FS_IOC_GETFLAGS, &flags) != 0) return -1;
  return flags;
}

class DentryDirsTest : public StoreTest {
 protected:
  // Start-up makes the hash directories; a test makes the one its directory needs.
  std::string Prepared(const std::string& id, bool mirrored, bool casefold = false) {
    std::string path = PersistFS::CalcDirDentriesPath(id, mirrored);
    MakeParents(path);
    EXPECT_EQ(PersistFS::PrepareDentryDirs(id, mirrored, casefold), OrvuErr::OK) << id;
    return path;
  }
  void AddRecordFile(const std::string& path, int links) {
    int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0) << path;
    close(fd);
    for (int i = 1; i < links; i++) ASSERT_EQ(link(path.c_str(), (path + ".l" + std::to_string(i)).c_str()), 0);
  }
  // True when the file system of the working directory takes the case-folding flag.
  bool CasefoldSupported() {
    std::string probe = "cfprobe";
    mkdir(probe.c_str(), 0755);
    IoctlTk tk(probe);
    bool ok = tk.SetDirCasefold(true);
    rmdir(probe.c_str());
    return ok;
  }
};

TEST_F(DentryDirsTest, PrepareMakesBothDirectoriesAndRefusesAnExistingOne) {
  for (bool mirrored : {true, false}) {
    std::string id = mirrored ? "M1" : "P1";
    std::string path = Prepared(id, mirrored);
    EXPECT_EQ(Mode(path), 0755u);
    EXPECT_EQ(Mode(path + "/#fSiDs#"), 0755u);
    std::vector<Report> want;
    if (mirrored) want = {{path, kDirType, false}, {path + "/#fSiDs#/", kDirType, false}};
    EXPECT_EQ(TakeReports(), want);

    AddRecordFile(path + "/#fSiDs#/keep", 1);
    EXPECT_EQ(PersistFS::PrepareDentryDirs(id, mirrored, true), OrvuErr::AlreadyExist);
    EXPECT_TRUE(Exists(path + "/#fSiDs#/keep")) << "never recreated or emptied";
    EXPECT_TRUE(log_.Contains("Dir=" + path + " already exist mirrored=" + (mirrored ? "true" : "false") +
                              " casefold=true"));
    EXPECT_TRUE(TakeReports().empty());
  }
  // Without its hash directory the tree is broken.
  EXPECT_EQ(PersistFS::PrepareDentryDirs("nohash", false, false), OrvuErr::IoError);
}

// A kill between the two mkdirs left a dentries directory without "#fSiDs#": the next
// preparation of the id completes it, so files can be made in it.
TEST_F(DentryDirsTest, PrepareCompletesADentriesDirectoryLeftWithoutItsEntryIdDirectory) {
  for (bool mirrored : {true, false}) {
    std::string id = mirrored ? "H1" : "H2";
    std::string path = Prepared(id, mirrored);
    ASSERT_EQ(rmdir((path + "/#fSiDs#").c_str()), 0);
    TakeReports();
    EXPECT_EQ(PersistFS::PrepareDentryDirs(id, mirrored, false), OrvuErr::AlreadyExist);
    EXPECT_EQ(Mode(path + "/#fSiDs#"), 0755u);
    std::vector<Report> want;
    if (mirrored) want = {{path + "/#fSiDs#/", kDirType, false}};
    EXPECT_EQ(TakeReports(), want);
    auto c = Ctx(path, mirrored, "rec");
    EXPECT_EQ(PersistFS::CreateDentryEidName(c, "E1", "a"), OrvuErr::OK);
  }
}

TEST_F(DentryDirsTest, EntryIdDirectoryThatCannotBeMadeUndoesThePreparation) {
  std::string path = PersistFS::CalcDirDentriesPath("U1", true);
  MakeParents(path);
  {
    FaultSeam seam([](storesys::Call call, const std::string& p) {
      return call == storesys::Call::kMkdir && p.ends_with("/#fSiDs#/") ? EIO : 0;
    });
    EXPECT_EQ(PersistFS::PrepareDentryDirs("U1", true, false), OrvuErr::IoError);
  }
  EXPECT_FALSE(Exists(path));
  EXPECT_TRUE(TakeReports().empty());
}

TEST_F(DentryDirsTest, CasefoldWhereTheFileSystemHasNone) {
  if (CasefoldSupported()) GTEST_SKIP() << "the test directory's file system supports case-folding";
  std::string path = Prepared("C1", false, true);
  EXPECT_TRUE(Exists(path + "/#fSiDs#"));
  std::string line = "Failed to set casefold path=" + path + " err=Failed to set flags: Operation not supported";
  EXPECT_TRUE(LogLine(line).starts_with("[DBG]")) << LogLine(line);

  // A switch is refused and "#fSiDs#" is back.
  EXPECT_EQ(PersistFS::CaseFoldDentryDirs("C1", false, true), OrvuErr::NotSupported);
  EXPECT_TRUE(Exists(path + "/#fSiDs#"));
  EXPECT_EQ(InodeFlags(path) & IoctlTk::kCasefoldFlag, 0);
  // Clearing a flag that is not set writes the flags back unchanged.
  EXPECT_EQ(PersistFS::CaseFoldDentryDirs("C1", false, false), OrvuErr::OK);
  EXPECT_TRUE(Exists(path + "/#fSiDs#"));
}

TEST_F(DentryDirsTest, CasefoldSwitchNeedsAnEmptyDirectoryAndRestoresTheEntryIdDirectory) {
  std::string path = Prepared("C2", true);
  TakeReports();
  AddRecordFile(path + "/#fSiDs#/E1", 1);
  EXPECT_EQ(PersistFS::CaseFoldDentryDirs("C2", true, true), OrvuErr::NotEmpty);
  EXPECT_TRUE(Exists(path + "/#fSiDs#/E1"));
  EXPECT_TRUE(TakeReports().empty());
  ASSERT_EQ(unlink((path + "/#fSiDs#/E1").c_str()), 0);

  // A "#fSiDs#" that cannot be made again is an error, not a silent loss.
  {
    FaultSeam seam([](storesys::Call call, const std::string&) { return call == storesys::Call::kMkdir ? ENOSPC : 0; });
    EXPECT_EQ(PersistFS::CaseFoldDentryDirs("C2", true, false), OrvuErr::NoSpaceLeft);
  }
  EXPECT_TRUE(log_.Contains("Failed to mkdir dir=" + path + "/#fSiDs#/ err=<No space left on device>"));
  EXPECT_FALSE(Exists(path + "/#fSiDs#"));
  // The next switch finds it missing and makes it again.
  EXPECT_EQ(PersistFS::CaseFoldDentryDirs("C2", true, false), OrvuErr::OK);
  EXPECT_TRUE(Exists(path + "/#fSiDs#"));
}

TEST_F(DentryDirsTest, CasefoldOnExt4WithCasefolding) {
  // Not a missing device but a kernel built without it: nothing any set-up could provide.
  if (access("/sys/fs/ext4/features/casefold", F_OK) != 0) GTEST_SKIP() << "kernel ext4 without case-folding";
  storetest::LoopExt4 loop;
  ORVU_REQUIRE_LOOP_EXT4(loop, "-O casefold");
  UseMetaDir(loop.dir(), false);
  std::string path = Prepared("CF", true, true);
  EXPECT_NE(InodeFlags(path) & IoctlTk::kCasefoldFlag, 0);
  EXPECT_NE(InodeFlags(path + "/#fSiDs#") & IoctlTk::kCasefoldFlag, 0) << "made under the flag";
  EXPECT_EQ(TakeReports(), (std::vector<Report>{{path, kDirType, false}, {path + "/#fSiDs#/", kDirType, false}}));

  EXPECT_EQ(PersistFS::CaseFoldDentryDirs("CF", true, false), OrvuErr::OK);
  EXPECT_EQ(InodeFlags(path) & IoctlTk::kCasefoldFlag, 0);
  EXPECT_EQ(InodeFlags(path + "/#fSiDs#") & IoctlTk::kCasefoldFlag, 0);
  EXPECT_EQ(TakeReports(), (std::vector<Report>{{path, kDirType, false}}));
  EXPECT_EQ(PersistFS::CaseFoldDentryDirs("CF", true, true), OrvuErr::OK);
  EXPECT_NE(InodeFlags(path + "/#fSiDs#") & IoctlTk::kCasefoldFlag, 0);

  // In a case-folded directory "#fSiDs#" in any spelling is the entry-id directory.
  char buf[16] = "r";
  PersistFS::Context ctx;
  ctx.dentries_path = path;
  ctx.buf = buf;
  ctx.buf_len = 1;
  EXPECT_EQ(PersistFS::CreateDentryEidName(ctx, "E1", "#FSIDS#"), OrvuErr::InvalidArgument);
  ASSERT_EQ(PersistFS::CreateDentryEidName(ctx, "E1", "Name"), OrvuErr::OK);
  ctx.buf_len = sizeof(buf);
  EXPECT_EQ(PersistFS::LoadFromDentryName(ctx, "NAME"), OrvuErr::OK);
  // Two spellings of one entry: a rename between them must not remove the file.
  ASSERT_EQ(PersistFS::RenameDentryName(ctx, "Name", "NAME"), OrvuErr::OK);
  ctx.buf_len = sizeof(buf);
  EXPECT_EQ(PersistFS::LoadFromDentryName(ctx, "name"), OrvuErr::OK);
  ASSERT_EQ(chdir("/"), 0);
}

TEST_F(DentryDirsTest, RemovalClearsSingleLinkFilesAndStopsAtALiveOne) {
  std::string path = Prepared("R1", true);
  AddRecordFile(path + "/#fSiDs#/stale1", 1);
  AddRecordFile(path + "/#fSiDs#/stale2", 1);
  TakeReports();
  ASSERT_EQ(PersistFS::RemoveDentryDirs("R1", true), OrvuErr::OK);
  EXPECT_FALSE(Exists(path));
  EXPECT_EQ(TakeReports(), (std::vector<Report>{{path + "/#fSiDs#/", kDirType, true}, {path, kDirType, true}}));

  // An entry-id file with its name file still linked is alive: the walk stops there.
  std::string live = Prepared("R2", false);
  AddRecordFile(live + "/#fSiDs#/a-stale", 1);
  AddRecordFile(live + "/#fSiDs#/b-live", 1);
  ASSERT_EQ(link((live + "/#fSiDs#/b-live").c_str(), (live + "/name").c_str()), 0);
  EXPECT_EQ(PersistFS::RemoveDentryDirs("R2", false), OrvuErr::NotEmpty);
  EXPECT_TRUE(log_.Contains("Find an unremovable file path=" + live + "/#fSiDs#/b-live nlink=2"));
  EXPECT_TRUE(Exists(live + "/#fSiDs#/b-live"));
  EXPECT_TRUE(Exists(live + "/name"));
  EXPECT_TRUE(TakeReports().empty());

  // Anything but a regular file or a directory stops the walk as well.
  std::string odd = Prepared("R3", false);
  ASSERT_EQ(symlink("/etc/passwd", (odd + "/#fSiDs#/link").c_str()), 0);
  EXPECT_EQ(PersistFS::RemoveDentryDirs("R3", false), OrvuErr::NotEmpty);
  EXPECT_TRUE(Exists(odd + "/#fSiDs#/link"));
  EXPECT_TRUE(Exists("/etc/passwd"));

  // A dentries directory that still holds names stays, its "#fSiDs#" gone and reported.
  std::string named = Prepared("R4", true);
  AddRecordFile(named + "/leftover", 1);
  TakeReports();
  EXPECT_EQ(PersistFS::RemoveDentryDirs("R4", true), OrvuErr::NotEmpty);
  EXPECT_FALSE(Exists(named + "/#fSiDs#"));
  EXPECT_EQ(TakeReports(), (std::vector<Report>{{named + "/#fSiDs#/", kDirType, true}}));
}

TEST_F(DentryDirsTest, RemovingAVanishedDirectoryStillReportsBoth) {
  std::string path = PersistFS::CalcDirDentriesPath("gone", true);
  MakeParents(path);
  EXPECT_EQ(PersistFS::RemoveDentryDirs("gone", true), OrvuErr::OK);
  EXPECT_EQ(TakeReports(), (std::vector<Report>{{path + "/#fSiDs#/", kDirType, true}, {path, kDirType, true}}));
  EXPECT_EQ(PersistFS::RemoveDentryDirs("gone", false), OrvuErr::OK);
  EXPECT_TRUE(TakeReports().empty());
}

}  // namespace
