// The layout orvu-mds-format makes, read back the way the server's start reads it, and the
// directories it refuses (each left exactly as it was).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/nodes/MetaTools.h"
#include "common/toolkit/StorageTk.h"
#include "mds/format/MetaDirFormat.h"
#include "mds/storage/DirInode.h"

namespace {

namespace fs = std::filesystem;

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Every path below dir, relative, sorted: what a refusal must leave untouched.
std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); ++it) {
    out.push_back(fs::relative(it->path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class MetaDirFormatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A layout is some 82000 directories: in memory where there is a memory file system, so
    // making and removing them does not wait for a busy disk.
    std::error_code ec;
    std::string pattern = fs::is_directory("/dev/shm", ec) ? "/dev/shm/orvu-format-XXXXXX" : "/tmp/orvu-format-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    meta_ = base_ + "/meta";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  std::string base_;
  std::string meta_;
};

TEST_F(MetaDirFormatTest, LaysOutWhatTheStartTakesAsMade) {
  MetaDirFormat::Options options;
  options.node_id = 7;
  ASSERT_EQ(MetaDirFormat::Format(meta_, options), "");

  EXPECT_EQ(ReadWhole(meta_ + "/format"), "version=4\n");
  EXPECT_TRUE(StorageTk::IsOssFormatFileExists(meta_));
  uint32_t id = 0;
  StorageTk::ReadNodeIDFile(meta_, MetaDirFormat::kNodeIdFile, &id);
  EXPECT_EQ(id, 7u);
  // The start makes none of a tree whose last hash directory exists: every one must be there.
  for (const char* tree : {"dentries", "inodes", "replica/dentries", "replica/inodes", "replica/rof"}) {
    for (const char* hashed : {"0/0", "7F/7F", "3A/0", "0/5C"}) {
      EXPECT_TRUE(fs::is_directory(meta_ + "/" + tree + "/" + hashed)) << tree << "/" << hashed;
    }
    size_t level1 = 0;
    for (const auto& e : fs::directory_iterator(meta_ + "/" + tree)) level1 += e.is_directory() ? 1 : 0;
    EXPECT_EQ(level1, 128u) << tree;
  }
  // A clean stop's traces: empty session images, resync "not required".
  for (const char* image : {"sessions", "mirroredClientSessions", "mirroredMetaSessions"}) {
    EXPECT_TRUE(fs::is_regular_file(meta_ + "/" + image)) << image;
  }
  EXPECT_EQ(ReadWhole(meta_ + "/.resyncstat"), std::string("\x01\x00", 2));
  struct stat st {};
  ASSERT_EQ(stat((meta_ + "/.resyncstat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No root: a single server's first start makes its own; no rebuild mark, nothing to resync.
  EXPECT_FALSE(fs::exists(meta_ + "/.rebuild.mark"));
}

TEST_F(MetaDirFormatTest, MirroredMemberHoldsTheGroupsMirroredRoot) {
  MetaDirFormat::Options options;
  options.node_id = 2;
  options.mirrored = true;
  options.mirror_group = 5;
  ASSERT_EQ(MetaDirFormat::Format(meta_, options), "");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  ASSERT_EQ(chdir(meta_.c_str()), 0);
  DirInode root(MetaTools::kRootDirId, true);
  const OrvuErr err = root.LoadFromDisk();
  const uint32_t owner = err == OrvuErr::OK ? root.GetOwnerMds() : 0;
  const bool mirrored = err == OrvuErr::OK && root.IsMirrored();
  DirInode plain(MetaTools::kRootDirId, false);
  const OrvuErr plain_err = plain.LoadFromDisk();
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_EQ(err, OrvuErr::OK) << OrvuErrToStr(err);
  EXPECT_EQ(owner, 5u);
  EXPECT_TRUE(mirrored);
  // Only in the mirrored tree: the start looks there first and must not find a second root.
  EXPECT_NE(plain_err, OrvuErr::OK);
}

// A fresh file system's own lost+found is no data; without a node id the server reserves one at
// the management node.
TEST_F(MetaDirFormatTest, FreshFileSystemRootWithoutNodeId) {
  ASSERT_TRUE(fs::create_directories(meta_ + "/lost+found"));
  ASSERT_EQ(MetaDirFormat::Format(meta_, {}), "");
  EXPECT_TRUE(fs::exists(meta_ + "/format"));
  EXPECT_TRUE(fs::is_directory(meta_ + "/lost+found"));
  EXPECT_FALSE(fs::exists(meta_ + "/nodeid"));
}

TEST_F(MetaDirFormatTest, RefusesWhatIsNoFreshDirectoryAndChangesNothing) {
  struct RefusedCase {
    const char* label;
    std::vector<std::string> files;  // made below meta_ before the attempt
    MetaDirFormat::Options options;
    bool relative = false;
    const char* error_has;
  };
  MetaDirFormat::Options big_id;
  big_id.node_id = 70000;
  MetaDirFormat::Options zero_group;
  zero_group.mirrored = true;
  zero_group.mirror_group = 0;
  const std::vector<RefusedCase> cases = {
      {"a file", {"data"}, {}, false, "is not empty (it holds data)"},
      {"a laid-out directory", {"format", "nodeid"}, {}, false, "is not empty"},
      {"a half-made layout", {"dentries/0/0"}, {}, false, "holds dentries"},
      {"lost+found with files", {"lost+found/#1234"}, {}, false, "holds lost+found"},
      {"a node id beyond 16 bits", {}, big_id, false, "node id 70000 is out of range"},
      {"mirror group 0", {}, zero_group, false, "mirror group 0 is out of range"},
      {"a relative path", {}, {}, true, "must be an absolute path"},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.label);
    std::error_code ec;
    fs::remove_all(meta_, ec);
    ASSERT_TRUE(fs::create_directories(meta_));
    for (const std::string& f : c.files) {
      fs::create_directories(fs::path(meta_ + "/" + f).parent_path());
      std::ofstream(meta_ + "/" + f) << "kept\n";
    }
    const std::vector<std::string> before = Listing(meta_);
    const std::string err = MetaDirFormat::Format(c.relative ? "meta" : meta_, c.options);
    EXPECT_NE(err.find(c.error_has), std::string::npos) << err;
    EXPECT_EQ(Listing(meta_), before);
    for (const std::string& f : c.files) EXPECT_EQ(ReadWhole(meta_ + "/" + f), "kept\n") << f;
  }
}

TEST_F(MetaDirFormatTest, RefusesAPathThatIsAFile) {
  std::ofstream(meta_) << "x";
  const std::string err = MetaDirFormat::Format(meta_, {});
  EXPECT_NE(err.find("cannot read " + meta_), std::string::npos) << err;
  EXPECT_EQ(ReadWhole(meta_), "x");
}

}  // namespace
