#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "common/toolkit/NamedException.h"
#include "common/toolkit/Path.h"
#include "mds/resync/StaleCleaners.h"
#include "tests/support/LogCapture.h"

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kShortFetch{20};

class StaleCleanersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(::testing::TempDir()) / ("stale_" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "replica/dentries");
    fs::create_directories(root_ / ".stale");
    old_cwd_ = fs::current_path();
    fs::current_path(root_);
  }
  void TearDown() override {
    cleaners_.reset();
    fs::current_path(old_cwd_);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  static void Touch(const fs::path& p) {
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream(p).put('x');
  }
  StaleCleaners& Make(unsigned n = 0) {
    cleaners_ = std::make_unique<StaleCleaners>(".stale", n, kShortFetch);
    cleaners_->set_time_fn([] { return time_t{1700000000}; });
    return *cleaners_;
  }
  // Bounded wait until the stale directory is empty.
  static bool WaitStaleEmpty() {
    for (int i = 0; i < 500; ++i) {
      if (fs::is_empty(".stale")) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  LogCapture log_;
  fs::path root_;
  fs::path old_cwd_;
  std::unique_ptr<StaleCleaners> cleaners_;
};

TEST_F(StaleCleanersTest, LeftoversAreQueuedAndRemovedWithoutFollowingLinks) {
  // Empty: nothing queued, the constructor succeeds.
  EXPECT_EQ(Make().queue().size(), 0u);

  Touch(".stale/tree.1/a/b/f");
  Touch(".stale/file.2");
  Touch("outside/keep");
  fs::create_directory_symlink(root_ / "outside", ".stale/link.3");
  StaleCleaners& c = Make(2);
  std::list<std::string> queued = c.queue().paths();
  queued.sort();
  EXPECT_EQ(queued, (std::list<std::string>{".stale/file.2", ".stale/link.3", ".stale/tree.1"}));
  c.Start();
  ASSERT_TRUE(WaitStaleEmpty());
  // The link went, not what it points to.
  EXPECT_TRUE(fs::exists("outside/keep"));
  c.Stop();
  c.Join();
}

TEST_F(StaleCleanersTest, AStaleDirectoryThatCannotBeGatheredStopsTheStart) {
  const struct {
    const char* what;
    bool file;
    const char* log;
  } cases[] = {{"a file", true, "Directory is expected. path=.stale"},
               {"missing", false, "Failed to stat the path. path=.stale, sys_err=No such file or directory"}};
  for (const auto& c : cases) {
    fs::remove_all(".stale");
    if (c.file) Touch(".stale");
    try {
      StaleCleaners cleaners(".stale", 4, kShortFetch);
      ADD_FAILURE() << c.what;
    } catch (const ModuleInitException& e) {
      EXPECT_NE(std::string(e.what()).find("Unable to initialize the stale cleaners"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(log_.Contains(c.log)) << c.what << "\n" << log_.Read();
  }
}

TEST_F(StaleCleanersTest, MoveToStaleRenamesIntoTheStaleDirectoryAndQueues) {
  StaleCleaners& c = Make();
  fs::create_directories("replica/dentries/1/2/d/sub");
  Touch("replica/top/f");
  const struct {
    const char* path;
    const char* dest;  // empty: nothing moved
  } cases[] = {
      {"dentries/1/2/d", ".stale/d.1700000000"},
      {"top", ".stale/top.1700000000"},
      {"dentries/9/9/never", ""},
  };
  for (const auto& k : cases) {
    Path p(k.path);
    const size_t before = c.queue().size();
    EXPECT_EQ(c.moveToStale(p), 0) << k.path;
    if (*k.dest == 0) {
      EXPECT_EQ(c.queue().size(), before) << k.path;
      continue;
    }
    EXPECT_FALSE(fs::exists(std::string("replica/") + k.path)) << k.path;
    EXPECT_TRUE(fs::is_directory(k.dest)) << k.path;
    EXPECT_EQ(c.queue().paths().back(), k.dest) << k.path;
  }
  EXPECT_TRUE(fs::exists(".stale/d.1700000000/sub"));
}

TEST_F(StaleCleanersTest, SameNameInOneSecondGetsItsOwnDestination) {
  StaleCleaners& c = Make();
  // The second source is empty: a plain rename would replace the first one's empty copy.
  fs::create_directories("replica/a/x");
  fs::create_directories("replica/b/x");
  fs::create_directories("replica/c/x/inner");
  for (const char* p : {"a/x", "b/x", "c/x"}) {
    Path path(p);
    ASSERT_EQ(c.moveToStale(path), 0) << p;
  }
  EXPECT_EQ(c.queue().paths(),
            (std::list<std::string>{".stale/x.1700000000", ".stale/x.1700000000.1", ".stale/x.1700000000.2"}));
  EXPECT_TRUE(fs::exists(".stale/x.1700000000.2/inner"));
}

TEST_F(StaleCleanersTest, RefusedPathsAndFailedMovesRenameNothing) {
  StaleCleaners& c = Make();
  fs::create_directories("replica/dentries/d");
  for (const char* p : {"", "/etc", "../replica", "dentries/../dentries/d", ".", "dentries/./d"}) {
    Path path(p);
    EXPECT_EQ(c.moveToStale(path), 1) << p;
  }
  EXPECT_TRUE(log_.Contains("Refused to move to stale dir. base=/etc"));
  EXPECT_TRUE(fs::exists("replica/dentries/d"));
  EXPECT_EQ(c.queue().size(), 0u);
  // Without the stale directory the move fails; the tree stays where it was.
  fs::remove_all(".stale");
  Path path("dentries/d");
  EXPECT_EQ(c.moveToStale(path), 1);
  EXPECT_TRUE(fs::exists("replica/dentries/d"));
  EXPECT_TRUE(log_.Contains("Failed to move to stable dir. base=dentries/d, stale=.stale/d.1700000000, sys_err="));
}

TEST_F(StaleCleanersTest, ShrinkRetiresTheLastCleanersAndGrowAddsThemBack) {
  StaleCleaners& c = Make(4);
  c.Start();
  EXPECT_EQ(c.cleaner_names(),
            (std::vector<std::string>{"staleclean0", "staleclean1", "staleclean2", "staleclean3"}));
  std::list<Thread*> retired;
  c.AdjustNrThreadsStaleClean(2, retired);
  EXPECT_EQ(c.cleaner_names(), (std::vector<std::string>{"staleclean0", "staleclean1"}));
  ASSERT_EQ(retired.size(), 2u);
  EXPECT_EQ(retired.front()->name(), "staleclean3");
  EXPECT_EQ(retired.back()->name(), "staleclean2");
  const std::string log = log_.Read();
  const size_t three = log.find("Add thread to gc list. thread_name=staleclean3");
  ASSERT_NE(three, std::string::npos);
  EXPECT_NE(log.find("Add thread to gc list. thread_name=staleclean2", three), std::string::npos);
  for (Thread* t : retired) {
    std::unique_ptr<Thread> owned(t);
    owned->Join();
  }
  c.AdjustNrThreadsStaleClean(4, retired);
  EXPECT_EQ(c.cleaner_names(),
            (std::vector<std::string>{"staleclean0", "staleclean1", "staleclean2", "staleclean3"}));
  // The new ones run: a queued tree is removed.
  Touch(".stale/late/f");
  c.queue().add(".stale/late");
  ASSERT_TRUE(WaitStaleEmpty());
  c.Stop();
  c.Join();
}

}  // namespace
