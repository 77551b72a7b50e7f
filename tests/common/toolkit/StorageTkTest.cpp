#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/toolkit/ErrnoToOrvuErr.h"
#include "common/toolkit/NamedException.h"
#include "common/toolkit/StorageTk.h"

namespace fs = std::filesystem;

namespace {
class StorageTkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "storagetk_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }

  std::string P(const std::string& rel) const { return dir_ + "/" + rel; }
  static void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static mode_t Mode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  static std::string Message(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const InvalidConfigException& e) {
      return e.what();
    }
    return "<no exception>";
  }

  std::string dir_;
};

// ---- errno table ----

// ---- hash paths ----

// Each row exercises one tail branch of the hash; the last byte of "caf\xc3\xa9" is a tail byte
// above 0x7f and counts as -87.
TEST(StorageTkHashPathTest, WorkedValues) {
  struct Case {
    std::string id;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"abc", "3E/A/abc"},
      {"a", "5E/2/a"},
      {"ab", "6B/44/ab"},
      {"abcd", "58/5B/abcd"},
      {"caf\xc3\xa9", "9/18/caf\xc3\xa9"},
      {"", "0/0/"},
  };
  for (const Case& c : cases) EXPECT_EQ(StorageTk::GetBaseHashPath(c.id, 128, 128), c.path) << c.id;
  // The moduli apply to the two halves separately: 0xD2BE198A.
  EXPECT_EQ(StorageTk::GetBaseHashPath("abc", 0x10000, 0x10000), "D2BE/198A/abc");
  EXPECT_EQ(StorageTk::GetBaseHashPath("abc", 0, 0), "0/0/abc");
}

TEST(ErrnoToOrvuErrTest, FixedTable) {
  const std::pair<int, OrvuErr> cases[] = {
      {0, OrvuErr::OK},
      {EPERM, OrvuErr::PermissionDenied},
      {ENOENT, OrvuErr::DontExist},
      {EAGAIN, OrvuErr::RedirtyData},
      {ENODEV, OrvuErr::IoError},
      {ENOSPC, OrvuErr::NoSpaceLeft},
      {EROFS, OrvuErr::ReadonlyFilesystem},
      {ENOTEMPTY, OrvuErr::NotEmpty},
      {ENONET, OrvuErr::S3Error},
      {ERESTART, OrvuErr::S3WorkerBusy},
      {ENOTSUP, OrvuErr::NotSupported},
      {EOWNERDEAD, OrvuErr::MgrNotMaster},
      {EACCES, OrvuErr::InternalError},  // unlisted
      {ENAMETOOLONG, OrvuErr::InternalError},
      {131, OrvuErr::InternalError},
      {-1, OrvuErr::InternalError},
  };
  for (const auto& [err, want] : cases) {
    EXPECT_EQ(ErrnoToOrvuErr(err), want) << "errno " << err;
    EXPECT_EQ(SysErrToOrvuErr(err), want) << "errno " << err;
  }
}

// ---- directories ----

TEST_F(StorageTkTest, CreatePathOnDiskChainsAndModes) {
  EXPECT_TRUE(StorageTk::CreatePathOnDisk(Path(P("a/b/c")), false));
  EXPECT_TRUE(fs::is_directory(P("a/b/c")));

  // An existing last directory is narrowed to the mode but never widened.
  chmod(P("a/b/c").c_str(), 0777);
  uint32_t mode = 0750;
  EXPECT_TRUE(StorageTk::CreatePathOnDisk(Path(P("a/b/c")), false, &mode));
  EXPECT_EQ(Mode(P("a/b/c")), 0750u);
  chmod(P("a/b/c").c_str(), 0700);
  EXPECT_TRUE(StorageTk::CreatePathOnDisk(Path(P("a/b/c")), false));
  EXPECT_EQ(Mode(P("a/b/c")), 0700u);

  // excludeLastElement leaves the last one alone.
  EXPECT_TRUE(StorageTk::CreatePathOnDisk(Path(P("x/y/z")), true));
  EXPECT_TRUE(fs::is_directory(P("x/y")));
  EXPECT_FALSE(fs::exists(P("x/y/z")));

  // A regular file on the way fails and nothing after it is made.
  WriteFile(P("file"), "x");
  EXPECT_FALSE(StorageTk::CreatePathOnDisk(Path(P("file/sub/leaf")), false));
  EXPECT_FALSE(fs::exists(P("file/sub")));

  EXPECT_TRUE(StorageTk::CreatePathOnDisk(Path(""), false));
  EXPECT_FALSE(StorageTk::CreatePathOnDisk(Path(""), true));
}

TEST_F(StorageTkTest, CreatePathOnDiskRelativeToDescriptor) {
  int fd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(StorageTk::CreatePathOnDisk(fd, Path("r1/r2/r3"), true));
  EXPECT_TRUE(fs::is_directory(P("r1/r2")));
  EXPECT_FALSE(fs::exists(P("r1/r2/r3")));

  // Every existing element on the way is narrowed, none widened.
  chmod(P("r1").c_str(), 0777);
  chmod(P("r1/r2").c_str(), 0700);
  EXPECT_TRUE(StorageTk::CreatePathOnDisk(fd, Path("r1/r2/r3"), false));
  EXPECT_EQ(Mode(P("r1")), 0755u);
  EXPECT_EQ(Mode(P("r1/r2")), 0700u);
  EXPECT_TRUE(fs::is_directory(P("r1/r2/r3")));

  WriteFile(P("plain"), "");
  EXPECT_FALSE(StorageTk::CreatePathOnDisk(fd, Path("plain/sub"), false));
  close(fd);
}

TEST_F(StorageTkTest, InitHashPathsCreatesFullTreeOnceAndSkipsWhenComplete) {
  Path root(P("dentries"));
  ASSERT_TRUE(StorageTk::CreatePathOnDisk(root, false));
  StorageTk::InitHashPaths(root, 128, 128);

  size_t level1 = 0, leaves = 0;
  for (const auto& e : fs::directory_iterator(root.str())) {
    ++level1;
    for (const auto& l : fs::directory_iterator(e.path())) {
      (void)l;
      ++leaves;
    }
  }
  EXPECT_EQ(level1, 128u);
  EXPECT_EQ(leaves, 16384u);
  for (const char* leaf : {"0/0", "7F/7F", "A/1F", "1F/A", "7F/0"}) {
    EXPECT_TRUE(fs::is_directory(P("dentries/") + leaf)) << leaf;
  }
  EXPECT_FALSE(fs::exists(P("dentries/80")));
  EXPECT_FALSE(fs::exists(P("dentries/0a")));  // upper case, no leading zeros

  // With the last leaf present nothing is created, even when other leaves are missing.
  fs::remove(P("dentries/0/0"));
  StorageTk::InitHashPaths(root, 128, 128);
  EXPECT_FALSE(fs::exists(P("dentries/0/0")));

  // Only level 1 with count2 <= 0; nothing with count1 <= 0.
  StorageTk::InitHashPaths(Path(P("flat")), 3, 0);
  EXPECT_TRUE(fs::is_directory(P("flat/2")));
  EXPECT_TRUE(fs::is_empty(P("flat/2")));
  StorageTk::InitHashPaths(Path(P("none")), 0, 5);
  EXPECT_FALSE(fs::exists(P("none")));
}

TEST_F(StorageTkTest, InitHashPathsFailureNamesTheDirectory) {
  WriteFile(P("notadir"), "");
  EXPECT_EQ(Message([&] { StorageTk::InitHashPaths(Path(P("notadir")), 2, 2); }),
            "Unable to create subdir: " + P("notadir/0"));
}

TEST_F(StorageTkTest, RmDirRecRemovesTreeWithoutFollowingLinks) {
  fs::create_directories(P("tree/d1/d2"));
  WriteFile(P("tree/d1/f"), "x");
  fs::create_directories(P("outside"));
  WriteFile(P("outside/keep"), "keep");
  fs::create_directory_symlink(P("outside"), P("tree/d1/d2/link"));

  EXPECT_TRUE(StorageTk::RmDirRec(P("tree")));
  EXPECT_FALSE(fs::exists(P("tree")));
  EXPECT_EQ(Read(P("outside/keep")), "keep");
  EXPECT_FALSE(StorageTk::RmDirRec(P("tree")));

  fs::create_directories(P("from/sub"));
  EXPECT_TRUE(StorageTk::RenameDirRec(P("from"), P("to")));
  EXPECT_TRUE(fs::is_directory(P("to/sub")));
}

// Deeper than the walk keeps descriptors for, wide, or not a directory at all: whatever the
// path names goes, and nothing a link points to.
TEST_F(StorageTkTest, RmDirRecRemovesDeepWideTreesFilesAndLinks) {
  // Both entries, by path and by a name beneath an open directory, walk the same way.
  const int top = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(top, 0);
  const std::vector<std::pair<const char*, std::function<bool(const std::string&)>>> removers = {
      {"by path", [&](const std::string& name) { return StorageTk::RmDirRec(P(name)); }},
      {"beneath a descriptor", [&](const std::string& name) { return StorageTk::RmTreeAt(top, name) == 0; }},
  };
  for (const auto& [how, remove] : removers) {
    SCOPED_TRACE(how);
    std::string deep = P("deep");
    for (int i = 0; i < 45; ++i) deep += "/l" + std::to_string(i);
    fs::create_directories(deep);
    WriteFile(deep + "/f", "x");
    fs::create_directories(P("wide"));
    for (int i = 0; i < 600; ++i) {
      fs::create_directories(P("wide/d" + std::to_string(i) + "/s"));
      WriteFile(P("wide/f" + std::to_string(i)), "x");
    }
    fs::create_directories(P("target"));
    WriteFile(P("target/keep"), "keep");
    WriteFile(P("file"), "x");
    fs::create_directory_symlink(P("target"), P("link"));
    for (const char* name : {"deep", "wide", "file", "link"}) {
      SCOPED_TRACE(name);
      EXPECT_TRUE(remove(name));
      EXPECT_FALSE(fs::exists(fs::symlink_status(P(name))));
    }
    EXPECT_EQ(Read(P("target/keep")), "keep");
  }
  // A name beneath the descriptor is one component: nothing above it or two levels down goes.
  fs::create_directories(P("target/sub"));
  for (const char* name : {"", ".", "..", "target/sub", "../x"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(StorageTk::RmTreeAt(top, name), EINVAL);
  }
  EXPECT_TRUE(fs::is_directory(P("target/sub")));
  EXPECT_EQ(StorageTk::RmTreeAt(top, "missing"), ENOENT);
  close(top);
}

TEST_F(StorageTkTest, RmDirsFromDiskRemovesDeepestFirstAndKeepsLevels) {
  const uint32_t baseDepth = static_cast<uint32_t>(Path(dir_).size());
  fs::create_directories(P("k1/k2/k3"));
  EXPECT_TRUE(StorageTk::RmDirsFromDisk(Path(P("k1/k2/k3")), baseDepth + 1));
  EXPECT_TRUE(fs::is_directory(P("k1")));
  EXPECT_FALSE(fs::exists(P("k1/k2")));

  fs::create_directories(P("k1/k2/k3"));
  WriteFile(P("k1/k2/other"), "");
  EXPECT_FALSE(StorageTk::RmDirsFromDisk(Path(P("k1/k2/k3")), baseDepth + 1));
  EXPECT_FALSE(fs::exists(P("k1/k2/k3")));
  EXPECT_TRUE(fs::exists(P("k1/k2/other")));

  EXPECT_TRUE(StorageTk::RmDirsFromDisk(Path(P("n1/n2/n3")), baseDepth + 1));
  EXPECT_TRUE(StorageTk::RmDirsFromDisk(Path(""), 0));
}

TEST_F(StorageTkTest, FilteredDirectoryReading) {
  fs::create_directories(P("d/#fSiDs#"));
  WriteFile(P("d/entry"), "");

  std::list<std::string> names;
  EXPECT_EQ(StorageTk::ReadDirFiltered(P("d").c_str(), &names), OrvuErr::OK);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), (std::set<std::string>{"#fSiDs#", "entry"}));
  EXPECT_EQ(StorageTk::ReadDirFiltered(P("missing").c_str(), &names), OrvuErr::DontExist);

  auto collect = [&](auto next) {
    std::set<std::string> out;
    DIR* d = opendir(P("d").c_str());
    for (struct dirent* e; (e = next(d)) != nullptr;) out.insert(e->d_name);
    EXPECT_EQ(errno, 0);
    closedir(d);
    return out;
  };
  EXPECT_EQ(collect([](DIR* d) { return StorageTk::ReaddirFiltered(d); }), (std::set<std::string>{"entry"}));
  EXPECT_EQ(collect([](DIR* d) { return StorageTk::ReaddirFilteredEx(d, false, true); }),
            (std::set<std::string>{".", "..", "entry"}));
  EXPECT_EQ(collect([](DIR* d) { return StorageTk::ReaddirFilteredEx(d, true, false); }),
            (std::set<std::string>{"#fSiDs#", "entry"}));
}

TEST(StorageTkPathTextTest, DirnameAndBasename) {
  const struct {
    const char* in;
    const char* dir;
    const char* base;
  } cases[] = {{"/a/b", "/a", "b"}, {"/a/b/", "/a", "b"}, {"a", ".", "a"}, {"/", "/", "/"}, {"", ".", "."}};
  for (const auto& c : cases) {
    EXPECT_EQ(StorageTk::GetPathDirname(c.in), c.dir) << c.in;
    EXPECT_EQ(StorageTk::GetPathBasename(c.in), c.base) << c.in;
  }
}

// ---- chunk paths ----

TEST(StorageTkChunkPathTest, LevelsFromParentEntryId) {
  const struct {
    uint32_t id;
    const char* peid;
    const char* dir;
  } cases[] = {
      {0x1F, "P1Q2", "root/1F/0/P/P1Q2"},
      {0x1F, "0-65A1B2C3-1", "root/1F/0-65A1B2/C/0-65A1B2C3-1"},  // 12 characters: kept whole
      {7, "1A2B-65A1B2C3", "root/7/65A1/B/1A2B-65A1B2C3"},         // 13: last eight used
      {0xABC, "xy", "root/ABC/xy/0/xy"},
      {0, "", "root/0/0"},
  };
  for (const auto& c : cases) {
    Path dir("root");
    std::string file;
    StorageTk::GetChunkDirChunkFilePath(c.id, c.peid, "E1", dir, file);
    EXPECT_EQ(dir.str(), c.dir) << c.peid;
    EXPECT_EQ(file, std::string(c.dir) + "/E1") << c.peid;
  }
}

// The chunk path of a file: five components whatever the length of the creating directory's id.
TEST(StorageTkChunkPathTest, FileChunkPathKeepsFiveComponents) {
  struct Case {
    uint32_t uid;
    const char* peid;
    const char* eid;
    const char* path;
  } cases[] = {
      {1000, "1A2000366B2C3D4", "1A3000366B2C3D4", "3E8/66B2/C/1A2000366B2C3D4/1A3000366B2C3D4"},
      {5, "0123456789ABC", "x", "5/5678/9/0123456789ABC/x"},  // longer than 12: the last 8
      {5, "0123456789AB", "x", "5/01234567/8/0123456789AB/x"},  // exactly 12: whole
      {1000, "12345", "e", "3E8/1/2/12345/e"},
      {0, "tesk", "e", "0/0/t/tesk/e"},
      {5, "ab", "x", "5/ab/0/ab/x"},
      {1000, "", "e", "3E8//0//e"},
      {4294967295u, "12345", "e", "FFFFFFFF/1/2/12345/e"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StorageTk::GetFileChunkPath(c.uid, c.peid, c.eid), c.path) << c.peid;
  }
}

TEST(StorageTkChunkPathTest, ParseReadsIdParentAndEntry) {
  Path dir("");
  std::string file;
  StorageTk::GetChunkDirChunkFilePath(0x2A, "1A2B-65A1B2C3", "5E-1", dir, file);
  uint32_t id = 0;
  std::string peid, eid;
  StorageTk::ParseChunkFilePath(file, id, peid, eid);
  EXPECT_EQ(id, 0x2Au);
  EXPECT_EQ(peid, "1A2B-65A1B2C3");
  EXPECT_EQ(eid, "5E-1");

  StorageTk::ParseChunkFilePath("//1F//x/", id, peid, eid);  // too few pieces: only what is there
  EXPECT_EQ(id, 0x1Fu);
  EXPECT_EQ(peid, "");
  EXPECT_EQ(eid, "");
}

// ---- capacity and mounts ----

TEST_F(StorageTkTest, StatOsdPathAndOverrides) {
  int64_t total = -1, freeB = -1, inodes = -1, freeI = -1;
  ASSERT_TRUE(StorageTk::StatOsdPath(dir_, &total, &freeB, &inodes, &freeI));
  EXPECT_GT(total, 0);
  EXPECT_GE(freeB, 0);
  EXPECT_LE(freeB, total);
  uint64_t cap = 0;
  EXPECT_TRUE(StorageTk::OssCapacity(dir_, &cap));
  EXPECT_EQ(cap, static_cast<uint64_t>(total));

  int64_t t2 = -1, f2, i2, fi2;
  ASSERT_TRUE(StorageTk::StatOsdPath(Path(P("not-there")), true, &t2, &f2, &i2, &fi2));
  EXPECT_EQ(t2, total);
  EXPECT_THROW(StorageTk::StatOsdPath(Path(""), true, &t2, &f2, &i2, &fi2), std::out_of_range);

  int64_t untouched = 77;
  EXPECT_FALSE(StorageTk::StatOsdPath(P("not-there"), &untouched, &untouched, &untouched, &untouched));
  EXPECT_EQ(untouched, 77);

  EXPECT_FALSE(StorageTk::StatOsdPathOverride(dir_, &freeB, &freeI));
  WriteFile(P("free_inodes.override"), "\n# nothing yet\n");
  int64_t keep = freeI;
  EXPECT_FALSE(StorageTk::StatOsdPathOverride(dir_, &freeB, &freeI));
  EXPECT_EQ(freeI, keep);
  WriteFile(P("free_space.override"), "  10g \n");
  WriteFile(P("free_inodes.override"), "1234\n");
  EXPECT_TRUE(StorageTk::StatOsdPathOverride(dir_, &freeB, &freeI));
  EXPECT_EQ(freeB, int64_t{10} << 30);
  EXPECT_EQ(freeI, 1234);
}

TEST(StorageTkMountTest, LongestMountedPrefix) {
  const std::string table =
      "rootfs / rootfs rw 0 0\n"
      "/dev/sda1 /data ext4 rw 0 0\n"
      "/dev/sdb1 /data/meta ext4 rw 0 0\n"
      "/dev/sdc1 /data/met xfs rw 0 0\n"
      "/dev/sdd1 /mnt/with\\040blank btrfs rw 0 0\n";
  const struct {
    const char* path;
    bool found;
    const char* mountPoint;
    const char* device;
  } cases[] = {
      {"/data/meta/file", true, "/data/meta", "/dev/sdb1"},
      {"/data/meta", true, "/data/meta", "/dev/sdb1"},
      {"/data/metadata", true, "/data", "/dev/sda1"},
      {"/mnt/with blank/x", true, "/mnt/with blank", "/dev/sdd1"},
      {"/elsewhere", true, "/", "rootfs"},
      {"relative/path", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    std::istringstream in(table);
    auto [found, m] = StorageTk::FindLongestMountedPrefix(c.path, in);
    EXPECT_EQ(found, c.found) << c.path;
    EXPECT_EQ(m.mountPoint, c.mountPoint) << c.path;
    EXPECT_EQ(m.device, c.device) << c.path;
  }
  std::istringstream noRoot("/dev/sda1 /data ext4 rw 0 0\n");
  EXPECT_FALSE(StorageTk::FindLongestMountedPrefix("/other", noRoot).first);
}

TEST_F(StorageTkTest, FindMountForPathResolvesRealPath) {
  auto [found, m] = StorageTk::FindMountForPath(dir_);
  EXPECT_TRUE(found);
  EXPECT_FALSE(m.mountPoint.empty());
  EXPECT_FALSE(StorageTk::FindMountForPath(P("missing")).first);
}

// ---- lock and PID file ----

TEST_F(StorageTkTest, SecondWorkingDirLockFails) {
  std::string meta = P("meta") + "/";  // trailing slash: the lock file is inside
  int fd = StorageTk::WorkingDirLock(meta);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(fs::exists(P("meta/lock")));

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(StorageTk::WorkingDirLock(meta), -1);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Unable to lock PID file: " + P("meta/lock") +
                     " (already locked).\nCheck if service is already running.\n"
                     "Unable to lock working directory. Check if the directory is already in use: " +
                     meta + "\n");

  EXPECT_EQ(StorageTk::WorkingDirUnlock(fd), 0);
  fd = StorageTk::WorkingDirLock(meta);
  EXPECT_GE(fd, 0);
  StorageTk::WorkingDirUnlock(fd);

  WriteFile(P("blocker"), "");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(StorageTk::WorkingDirLock(P("blocker/meta")), -1);
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("Unable to create working directory: " + P("blocker/meta") + "; SysErr: ", 0), 0u) << err;
}

TEST_F(StorageTkTest, PidFileHoldsProcessId) {
  int fd = StorageTk::CreateAndLockPIDFile(P("pid"), true);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(Read(P("pid")), std::to_string(getpid()) + "\n");
  EXPECT_EQ(StorageTk::UnlockPIDFile(fd), 0);
}

// ---- format file ----

TEST_F(StorageTkTest, FormatFileWriteCreateAndLoad) {
  StorageTk::FormatMap keys{{"version", "99"}, {"b", "2"}, {"a", "x=y"}};
  ASSERT_TRUE(StorageTk::WriteFormat(dir_, 4, &keys));
  EXPECT_EQ(Read(P("format")), "version=4\na=x=y\nb=2\n");

  EXPECT_TRUE(StorageTk::CreateOsdFormatFile(dir_, 5, nullptr));  // exists: untouched
  EXPECT_EQ(Read(P("format")), "version=4\na=x=y\nb=2\n");

  WriteFile(P("format"),
            "# comment version=9\n\n  version = 3 \n key one =  v = w \nflag\r\nkey one=last\n\t\n");
  int version = 0;
  StorageTk::FormatMap loaded;
  StorageTk::LoadOssFormatFile(dir_, 1, 4, version, loaded);
  EXPECT_EQ(version, 3);
  EXPECT_EQ(loaded, (StorageTk::FormatMap{{"version", "3"}, {"key one", "last"}, {"flag", ""}}));

  StorageTk::FormatMap read = StorageTk::LoadAndUpdOssFormatFile(dir_, 1, 4);
  EXPECT_EQ(read.at("version"), "3");
  EXPECT_EQ(Read(P("format")), "version=4\nflag=\nkey one=last\n");

  EXPECT_TRUE(StorageTk::IsOssFormatFileExists(dir_));
  EXPECT_FALSE(StorageTk::IsOssFormatFileExists(P("none")));
}

TEST_F(StorageTkTest, FormatFileRefusals) {
  int v = 0;
  StorageTk::FormatMap m;
  auto load = [&](int lo, int hi) { return Message([&] { StorageTk::LoadOssFormatFile(dir_, lo, hi, v, m); }); };
  EXPECT_EQ(load(1, 4), "format file " + P("format") + " is empty");
  WriteFile(P("format"), "# only\n\n");
  EXPECT_EQ(load(1, 4), "format file " + P("format") + " is empty");
  WriteFile(P("format"), "other=1\n");
  EXPECT_EQ(load(1, 4), "format file " + P("format") + " dont have version info");
  WriteFile(P("format"), "version=7\n");
  EXPECT_EQ(load(1, 4), "Incompatible format 7 (required 1-4)");
  WriteFile(P("format"), "version=-2\n");
  EXPECT_EQ(load(0, 4), "Incompatible format -2 (required 0-4)");
}

// ---- id and name files ----

TEST_F(StorageTkTest, ReadNumFromFileCases) {
  const struct {
    const char* content;  // null: no file
    OrvuErr err16;
    uint16_t v16;
    OrvuErr err32;
    uint32_t v32;
  } cases[] = {
      {"  42  \n", OrvuErr::OK, 42, OrvuErr::OK, 42},
      {"# c\n\n12abc\n99\n", OrvuErr::OK, 12, OrvuErr::OK, 12},
      {"abc\n", OrvuErr::InvalidArgument, 0, OrvuErr::InvalidArgument, 0},
      {"", OrvuErr::NoDataAvailable, 0, OrvuErr::NoDataAvailable, 0},
      {"70000\n", OrvuErr::InvalidArgument, 0, OrvuErr::OK, 70000},
      {"-1\n", OrvuErr::InvalidArgument, 0, OrvuErr::InvalidArgument, 0},
      {nullptr, OrvuErr::DontExist, 0, OrvuErr::DontExist, 0},
  };
  for (const auto& c : cases) {
    fs::remove(P("num"));
    if (c.content) WriteFile(P("num"), c.content);
    auto r16 = StorageTk::ReadNumFromFile<uint16_t>(dir_, "num");
    auto r32 = StorageTk::ReadNumFromFile<uint32_t>(dir_, "num");
    std::string what = c.content ? c.content : "<none>";
    EXPECT_EQ(r16.first, c.err16) << what;
    EXPECT_EQ(r16.second, c.v16) << what;
    EXPECT_EQ(r32.first, c.err32) << what;
    EXPECT_EQ(r32.second, c.v32) << what;
  }
  EXPECT_EQ(StorageTk::ReadPoolIdFile(dir_, "missing"), 1);
  EXPECT_EQ(StorageTk::ReadZoneIDFile(dir_, "missing"), 0);
  uint32_t node = 5;
  StorageTk::ReadNodeIDFile(dir_, "missing", &node);
  EXPECT_EQ(node, 0u);
}

TEST_F(StorageTkTest, NodeIdFileIsWrittenOnceAndChecked) {
  const std::string mismatch = "storage osd ID  mismatch";
  StorageTk::CreateNodeIDFile(dir_, "nodeid", 7);
  EXPECT_EQ(Read(P("nodeid")), "7\n");
  EXPECT_EQ(Message([&] { StorageTk::CreateNodeIDFile(dir_, "nodeid", 7); }), "<no exception>");
  EXPECT_EQ(Message([&] { StorageTk::CreateNodeIDFile(dir_, "nodeid", 8); }), mismatch);
  EXPECT_EQ(Read(P("nodeid")), "7\n");

  // The whole 32-bit id is written and compared.
  StorageTk::CreateNodeIDFile(dir_, "wide", 0x12345);
  EXPECT_EQ(Read(P("wide")), "74565\n");
  EXPECT_EQ(Message([&] { StorageTk::CreateNodeIDFile(dir_, "wide", 0x2345); }), mismatch);
  uint32_t id = 0;
  StorageTk::ReadNodeIDFile(dir_, "wide", &id);
  EXPECT_EQ(id, 0x12345u);

  WriteFile(P("empty"), "");
  EXPECT_EQ(Message([&] { StorageTk::CreateNodeIDFile(dir_, "empty", 0); }), "<no exception>");
  EXPECT_EQ(Message([&] { StorageTk::CreateNodeIDFile(dir_, "empty", 3); }), mismatch);

  EXPECT_EQ(Message([&] { StorageTk::CreateNodeIDFile(P("missing-dir"), "nodeid", 9); }),
            "Unable to create file for storage osd ID 9");
}

TEST_F(StorageTkTest, OsdNameFromIdCounter) {
  uint64_t saved = StorageTk::idCounter.load();
  StorageTk::idCounter.store((uint64_t{0x65} << 32) | 0x2A);
  std::string name;
  StorageTk::ReadOrCreateOsdNameFile(dir_, 0x1F, &name);
  StorageTk::idCounter.store(saved);
  EXPECT_EQ(name, "2A001F65");
  EXPECT_EQ(Read(P("osdname")), "2A001F65\n");

  std::string again;
  StorageTk::ReadOrCreateOsdNameFile(dir_, 0x99, &again);
  EXPECT_EQ(again, "2A001F65");
  std::string read = "unchanged";
  StorageTk::ReadOsdNameFile(P("nowhere"), &read);
  EXPECT_EQ(read, "unchanged");
}

TEST(StorageTkEntryIdTest, LowHalfNodeAndHighHalf) {
  struct Case {
    uint64_t counter;
    uint32_t node;
    const char* id;
  } cases[] = {
      {(uint64_t{0x66000000} << 32) | 0xFF, 0x2A, "FF002A66000000"},
      {(uint64_t{0x66000000} << 32) | 0x100, 0x2A, "100002A66000000"},
      {(uint64_t{0x65} << 32), 0x12345, "01234565"},
      {(uint64_t{0x65} << 32), 0x123456, "01234565"},
      {(uint64_t{0x65} << 32) | 0xFFFFFFFF, 0x1A, "FFFFFFFF001A65"},
  };
  const uint64_t saved = StorageTk::idCounter.load();
  for (const Case& c : cases) {
    StorageTk::idCounter.store(c.counter);
    EXPECT_EQ(StorageTk::GenerateEntryID(c.node), c.id) << std::hex << c.counter;
  }
  // A full low half carries into the time half.
  StorageTk::idCounter.store((uint64_t{0x65} << 32) | 0xFFFFFFFF);
  (void)StorageTk::GenerateEntryID(1);
  EXPECT_EQ(StorageTk::GenerateEntryID(1), "0000166");
  StorageTk::idCounter.store(saved);
}

TEST(StorageTkIdCounterTest, UniqueAcrossThreadsAndStartsAtTimeBase) {
  uint64_t first = StorageTk::idCounter.load();
  EXPECT_LE(first >> 32, static_cast<uint64_t>(time(nullptr)));
  EXPECT_GT(first >> 32, static_cast<uint64_t>(time(nullptr)) - 86400 * 365);

  constexpr int kThreads = 8;
  constexpr int kPerThread = 5000;
  std::vector<std::vector<uint64_t>> taken(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) taken[t].push_back(StorageTk::idCounter.fetch_add(1));
    });
  }
  for (auto& th : threads) th.join();
  std::set<uint64_t> all;
  for (const auto& v : taken) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));

  // The time base only moves up.
  uint64_t before = StorageTk::idCounter.load();
  StorageTk::RaiseIdCounterTimeBase((before >> 32) - 1);
  EXPECT_EQ(StorageTk::idCounter.load(), before);
  StorageTk::RaiseIdCounterTimeBase((before >> 32) + 2);
  EXPECT_EQ(StorageTk::idCounter.load(), ((before >> 32) + 2) << 32);
}

// ---- probes ----

TEST_F(StorageTkTest, ProbeFiles) {
  EXPECT_FALSE(StorageTk::IsSessionFileExists(dir_));
  WriteFile(P("sessions"), "");
  EXPECT_TRUE(StorageTk::IsSessionFileExists(dir_));

  WriteFile(P("diskcheck"), "stale");
  EXPECT_TRUE(StorageTk::CreateDiskCheckFile(dir_));
  EXPECT_EQ(fs::file_size(P("diskcheck")), 0u);
  EXPECT_FALSE(StorageTk::CreateDiskCheckFile(P("missing")));

  EXPECT_EQ(StorageTk::DetectFileSystem(dir_, nullptr, 4096), ENOENT);
  EXPECT_TRUE(StorageTk::CreateDetectDummyFile(dir_));
  int rc = StorageTk::DetectFileSystem(dir_, nullptr, 4096);
  EXPECT_TRUE(rc == 0 || rc == EINVAL) << rc;  // EINVAL: no direct I/O on this file system
}
}  // namespace
