// The replica-tree listing the mirror tests compare members by: every entry below the tree by
// relative path, directories with their attributes, files with their link count and
// attributes, anything else by its type alone, nothing outside the tree; and the differences
// two listings name.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "tests/e2e/ReplicaTrees.h"

namespace {

class ReplicaTreesTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "replica-trees-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    root_ = dir_ + "/replica";
    ASSERT_TRUE(std::filesystem::create_directory(root_));
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string In(const std::string& rel) const { return root_ + "/" + rel; }
  static void MakeFile(const std::string& path) {
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
    close(fd);
  }
  static std::string Attr(const std::string& value) {
    return std::to_string(value.size()) + "#" + std::to_string(std::hash<std::string>{}(value));
  }

  std::string dir_;
  std::string root_;
};

TEST_F(ReplicaTreesTest, ListsEveryEntryBelowTheTreeWithItsTypeLinksAndAttributes) {
  for (const char* d : {"inodes", "inodes/7F", "inodes/7F/7F", "dentries", "dentries/0", "dentries/0/1"}) {
    ASSERT_TRUE(std::filesystem::create_directory(In(d))) << d;
  }
  MakeFile(In("inodes/7F/7F/one"));
  ASSERT_EQ(link(In("inodes/7F/7F/one").c_str(), In("dentries/0/1/name").c_str()), 0);
  MakeFile(In("inodes/7F/7F/two"));
  if (setxattr(In("inodes/7F/7F/two").c_str(), "user.b", "xyz", 3, 0) != 0) {
    GTEST_SKIP() << "no user attributes on " << dir_ << ": " << strerror(errno);
  }
  ASSERT_EQ(setxattr(In("inodes/7F/7F/two").c_str(), "user.a", "", 0, 0), 0);
  ASSERT_EQ(setxattr(In("dentries/0").c_str(), "user.c", "v", 1, 0), 0);
  ASSERT_EQ(symlink("..", In("inodes/up").c_str()), 0);
  ASSERT_EQ(mkfifo(In("inodes/fifo").c_str(), 0644), 0);
  // Beside the tree, not in it.
  MakeFile(dir_ + "/outside");

  const std::map<std::string, std::string> want = {
      {"dentries", "dir"},
      {"dentries/0", "dir user.c=" + Attr("v")},
      {"dentries/0/1", "dir"},
      {"dentries/0/1/name", "file nlink=2"},
      {"inodes", "dir"},
      {"inodes/7F", "dir"},
      {"inodes/7F/7F", "dir"},
      {"inodes/7F/7F/one", "file nlink=2"},
      {"inodes/7F/7F/two", "file nlink=1 user.a=" + Attr("") + " user.b=" + Attr("xyz")},
      {"inodes/fifo", "other"},
      // A link is listed, not followed.
      {"inodes/up", "other"},
  };
  EXPECT_EQ(e2e::replica::Tree(root_), want);
  // The same with the root named with a trailing slash; nothing for a missing tree.
  EXPECT_EQ(e2e::replica::Tree(root_ + "/"), want);
  EXPECT_TRUE(e2e::replica::Tree(dir_ + "/absent").empty());
}

TEST_F(ReplicaTreesTest, TheDifferenceNamesWhatIsMissingDiffersOrIsExtraUpToTwenty) {
  const std::map<std::string, std::string> master = {{"a", "dir"}, {"b", "file nlink=1"}, {"c", "dir"}};
  EXPECT_EQ(e2e::replica::Diff(master, master), "");
  EXPECT_EQ(e2e::replica::Diff(master, {{"a", "dir"}, {"b", "file nlink=2"}, {"d", "dir"}}),
            "differs: b\n  master:    file nlink=1\n  secondary: file nlink=2\n"
            "missing on the secondary: c\n"
            "only on the secondary: d\n");
  std::map<std::string, std::string> many;
  for (int i = 0; i < 25; ++i) many["e" + std::to_string(i)] = "dir";
  const std::string diff = e2e::replica::Diff(many, {});
  EXPECT_EQ(std::count(diff.begin(), diff.end(), '\n'), 21) << diff;
  EXPECT_NE(diff.find("\n5 more\n"), std::string::npos) << diff;
}

}  // namespace
