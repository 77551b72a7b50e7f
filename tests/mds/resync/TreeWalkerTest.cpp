// The tree walker over a scratch replica tree, and the bounded queue between threads.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "mds/resync/ManyWriteManyReadQueue.h"
#include "mds/resync/TreeWalker.h"
#include "tests/mds/kv/KvTestUtil.h"

namespace {

namespace fs = std::filesystem;

// Has the equality that lets a whole drained queue be compared with a written-out list.
struct Item {
  std::string path;
  TreeDirType type;
  bool operator==(const Item&) const = default;
};

// Usable only once the producers are done, as Walk() ensures by joining: items added after the
// last Empty() would be left behind.
std::vector<Item> Drain(ManyWriteManyReadQueue<TreeDir>& q) {
  std::vector<Item> out;
  TreeDir d;
  while (!q.Empty() && q.Take(&d, nullptr)) out.push_back({d.path, d.type});
  return out;
}

class TreeWalkerTest : public ::testing::Test {
 protected:
  void Mk(const std::string& rel) { fs::create_directories(root() + "/" + rel); }
  void File(const std::string& rel) { std::ofstream(root() + "/" + rel) << "x"; }
  std::string root() const { return dir_.path() + "/replica"; }
  void Walk() {
    TreeWalker walker(&queue_, root());
    walker.Start();
    walker.Join();
    // Copied out because the walker ends with this function, and read after Join so that its
    // thread no longer changes them.
    errors_ = walker.walker_errors();
    dirs_ = walker.walker_dirs();
  }

  kvtest::TempDir dir_;
  kvtest::LogCapture log_{dir_.path()};
  // Room for 50000 items, so the walker finishes although nothing is taken until it has been
  // joined.
  ManyWriteManyReadQueue<TreeDir> queue_{50000, 1000, 1000};
  uint64_t errors_ = 0, dirs_ = 0;
};

TEST_F(TreeWalkerTest, QueuesInCrawlOrderAndCountsOnlyContent) {
  Mk("inodes/1A/2B");
  Mk("dentries/3C/4D/DIRID");
  Mk("dentries/3C/4D/DIRID/#fSiDs#");  // below a Content directory: never looked at
  Mk("rof/5E/6F");
  File("inodes/stray");
  Walk();
  // A hash directory comes before the directories inside it. With one valid entry on each level,
  // the order does not depend on how the filesystem lists names.
  std::vector<Item> want = {{"inodes/1A/2B", TreeDirType::kInodesHash},
                            {"dentries/3C/4D", TreeDirType::kDentriesHash},
                            {"dentries/3C/4D/DIRID", TreeDirType::kContent},
                            {"rof/5E/6F", TreeDirType::kInodesHash}};
  EXPECT_EQ(Drain(queue_), want);
  EXPECT_EQ(dirs_, 1u);
  EXPECT_EQ(errors_, 1u);
  EXPECT_TRUE(log_.Has("Not dir path=" + root() + "/inodes/stray"));
  EXPECT_TRUE(log_.Has("Started thread resyncwalk"));
  EXPECT_TRUE(log_.Has("Finished thread resyncwalk"));
}

TEST_F(TreeWalkerTest, MissingTreesAreCountedAndEmptyOnesSilent) {
  Mk("inodes");
  Mk("dentries");
  Walk();
  EXPECT_TRUE(Drain(queue_).empty());
  EXPECT_EQ(errors_, 1u);
  EXPECT_EQ(log_.Count("Failed to open path="), 1u);
  EXPECT_TRUE(log_.Has("Failed to open path=" + root() + "/rof"));
}

TEST_F(TreeWalkerTest, DanglingEntriesAreErrorsExceptAVanishedDentriesDir) {
  Mk("inodes/1A");
  Mk("dentries/3C/4D");
  Mk("rof");
  // A link without a target is listed by its directory but fails in stat, like an entry removed in
  // between. At the inode level this counts as an error; at the dentries level below it is skipped
  // silently.
  fs::create_symlink(root() + "/gone", root() + "/inodes/1A/2B");
  fs::create_symlink(root() + "/gone", root() + "/dentries/3C/4D/DIRID");
  Walk();
  EXPECT_EQ(errors_, 1u);
  EXPECT_EQ(log_.Count("Failed to stat dir="), 1u);
  EXPECT_EQ(Drain(queue_), (std::vector<Item>{{"dentries/3C/4D", TreeDirType::kDentriesHash}}));
}

TEST(ManyWriteManyReadQueueTest, FullQueueWaitsUntilTakenOrProducerStops) {
  ManyWriteManyReadQueue<int> q(1, 20, 20);
  q.Add(1, nullptr);
  q.Add(2, nullptr);  // exactly capacity items: still added
  std::atomic<bool> added{false};
  std::thread producer([&] {
    q.Add(3, nullptr);
    added = true;
  });
  // The third Add finds two items against a bound of 1 and has to wait, while the second found
  // only one.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(added.load());
  int v = 0;
  ASSERT_TRUE(q.Take(&v, nullptr));
  EXPECT_EQ(v, 1);
  // Returns only if the Take above let the blocked Add go on, leaving 2 and 3 in the queue.
  producer.join();
  EXPECT_EQ(q.Size(), 2u);

  // A producer asked to terminate goes past the bound at once.
  class Idle : public Thread {
   public:
    Idle() : Thread("idle") {}
    void Run() override {}
  } stopping;
  // The thread is never started; only its stop request matters to the queue.
  stopping.TerminateSelf();
  q.Add(4, &stopping);
  EXPECT_EQ(q.Size(), 3u);
  // A consumer asked to terminate gets nothing from an empty queue.
  q.Clear();
  EXPECT_FALSE(q.Take(&v, &stopping));
}

}  // namespace
