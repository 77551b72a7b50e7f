/*
 * Drives ChangeLog with a scripted directory source and checks which per-type counters move.
 * Events enter through eventLog and wait in a queue; a pass asks the source for the listed
 * directories, then counts the queued events in the root record and in the matching directory
 * records. Some tests call RunPass on their own thread, so results can be read right after it; the
 * others start the module's thread and poll within a bounded time. Checks on counters read copies
 * taken under the log's map mutex.
 */
#include "mds/stats/ChangeLog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "common/net/message/FileEvent.h"
#include "tests/support/LogCapture.h"

namespace {

FileEvent Event(uint32_t type_word, std::string path) {
  FileEvent fe;
  fe.type_word = type_word;
  fe.path = std::move(path);
  return fe;
}

// A management node whose answer the test sets; nullopt plays a failed or missing one.
struct FakeMgr {
  std::mutex mutex;
  // An empty list is a valid answer that lists no directory, unlike nullopt, which leaves the
  // existing records in place.
  std::optional<std::vector<ListedDir>> answer = std::vector<ListedDir>{};
  std::atomic<int> asked{0};

  // The returned callable keeps a pointer to this object, so the FakeMgr must outlive the
  // ChangeLog; the tests declare it first for that reason.
  ChangeLog::DirSource Source() {
    return [this] {
      ++asked;
      std::lock_guard<std::mutex> lock(mutex);
      return answer;
    };
  }
  void Set(std::optional<std::vector<ListedDir>> a) {
    std::lock_guard<std::mutex> lock(mutex);
    answer = std::move(a);
  }
};

struct Snapshot {
  std::map<std::string, AnalysisInfo> dirs;
  AnalysisInfo root;
};

// Copies the records themselves, not the pointers to them, so a snapshot stays usable after a
// later pass changes or drops a record. Takes map_mutex itself, so the caller must not hold it.
Snapshot Take(ChangeLog& log) {
  std::lock_guard<std::mutex> lock(log.map_mutex());
  Snapshot s;
  for (const auto& [path, info] : log.getFileEventData()) s.dirs[path] = *info;
  s.root = *log.getRootFileEventData();
  return s;
}

}  // namespace

TEST(ChangeLogTest, CountsInRootAndInEveryListedDirectoryOnThePath) {
  FakeMgr mgr;
  mgr.Set(std::vector<ListedDir>{{"/p/", 1, 2, 3}, {"/p/q/r/", 4, 5, 6}, {"a/b/", 7, 8, 9}, {"a/", 0, 0, 0},
                                 {"/p/q/r", 0, 0, 0}, {"/", 0, 0, 0}});
  ChangeLog log(mgr.Source());

  struct Case {
    uint32_t type;
    std::string path;
    std::vector<const char*> counted_in;  // besides the root
  };
  // A path matches its own listed key as well as its parents: "/p//q/r/" is treated like "/p/q/r"
  // and counts in "/p/" and "/p/q/r/". The leading slash matters: "a/b" matches "a/" and "a/b/",
  // while "/a/b" matches neither.
  const std::vector<Case> cases = {
      {5, "/p/q/r", {"/p/", "/p/q/r/"}},
      {5, "/p//q/r/", {"/p/", "/p/q/r/"}},
      {4, "/p/x", {"/p/"}},
      {1, "", {}},
      {1, "/", {}},
      {9, "a/b", {"a/b/", "a/"}},
      {9, "/a/b", {}},
      {11, "/p/q", {"/p/"}},
      // Many components: one walk along the path, counted where listed.
      {2, "/p" + std::string(200000, '/') + "q" + [] {
         std::string deep;
         // Adds 100000 characters, which makes the whole path 300003 long.
         for (int i = 0; i < 50000; ++i) deep += "/x";
         return deep;
       }(), {"/p/"}},
  };
  for (const Case& c : cases) log.eventLog(Event(c.type, c.path));
  // Not counted anywhere: the caller bit, and any type word from 12 on.
  log.eventLog(Event(0x10004, "/p/q/r"));
  log.eventLog(Event(12, "/p/q/r"));
  log.eventLog(Event(15, "/p/q/r"));
  log.RunPass();

  std::map<std::string, std::vector<uint64_t>> want;
  std::vector<uint64_t> root(AnalysisInfo::kCounters, 0);
  // Every recorded directory gets a zero row, so a stray count in one that no case names also
  // fails. The loop's reference to the dirs member keeps the temporary Snapshot alive.
  for (const auto& [path, info] : Take(log).dirs) want[path] = std::vector<uint64_t>(AnalysisInfo::kCounters, 0);
  for (const Case& c : cases) {
    // For example, the first two cases both have type 5, so slot 5 ends at 2 in the root, in "/p/"
    // and in "/p/q/r/".
    ++root[c.type];
    for (const char* dir : c.counted_in) ++want.at(dir)[c.type];
  }
  Snapshot s = Take(log);
  EXPECT_EQ(s.root.counts, root);
  EXPECT_EQ(s.root.cnt, 0u);
  EXPECT_EQ(s.root.time, 0xDEADBEEFu);
  EXPECT_EQ(s.root.nid, 0xFFFFu);
  for (const auto& [path, counts] : want) EXPECT_EQ(s.dirs.at(path).counts, counts) << path;
  // A key without its trailing "/" and the key "/" are never matched.
  EXPECT_EQ(s.dirs.at("/p/q/r").counts, std::vector<uint64_t>(AnalysisInfo::kCounters, 0));
  EXPECT_EQ(s.dirs.at("/").counts, std::vector<uint64_t>(AnalysisInfo::kCounters, 0));
  EXPECT_EQ(log.queued(), 0u);
}

TEST(ChangeLogTest, ListingRulesAcrossPasses) {
  FakeMgr mgr;
  mgr.Set(std::vector<ListedDir>{{"/d/", 1, 1, 1}, {"/d/", 2, 2, 2}});
  ChangeLog log(mgr.Source());
  log.eventLog(Event(3, "/d/f"));
  log.RunPass();
  Snapshot s = Take(log);
  ASSERT_EQ(s.dirs.size(), 1u);  // listed twice: one record, first identity
  EXPECT_EQ(s.dirs.at("/d/").cnt, 1u);
  EXPECT_EQ(s.dirs.at("/d/").counts[3], 1u);  // counts in the pass that first lists it

  // A changed identity keeps the old values and counters; a new directory starts at zero and
  // counts in its first pass.
  mgr.Set(std::vector<ListedDir>{{"/d/", 9, 9, 9}, {"/e/", 5, 6, 7}});
  log.eventLog(Event(3, "/d/g"));
  log.eventLog(Event(3, "/e/g"));
  log.RunPass();
  s = Take(log);
  EXPECT_EQ(s.dirs.at("/d/").cnt, 1u);
  EXPECT_EQ(s.dirs.at("/d/").time, 1u);
  EXPECT_EQ(s.dirs.at("/d/").counts[3], 2u);
  EXPECT_EQ(s.dirs.at("/e/").nid, 7u);
  EXPECT_EQ(s.dirs.at("/e/").counts[3], 1u);

  // A pass without an answer keeps every record, which counts that pass's events.
  mgr.Set(std::nullopt);
  log.eventLog(Event(3, "/e/h"));
  log.RunPass();
  s = Take(log);
  ASSERT_EQ(s.dirs.size(), 2u);
  EXPECT_EQ(s.dirs.at("/e/").counts[3], 2u);

  // No longer listed: gone with its counters; listed again later: back at zero.
  mgr.Set(std::vector<ListedDir>{{"/d/", 1, 1, 1}});
  log.RunPass();
  s = Take(log);
  EXPECT_EQ(s.dirs.count("/e/"), 0u);
  mgr.Set(std::vector<ListedDir>{{"/e/", 5, 6, 7}});
  log.RunPass();
  s = Take(log);
  EXPECT_EQ(s.dirs.count("/d/"), 0u);
  EXPECT_EQ(s.dirs.at("/e/").counts, std::vector<uint64_t>(AnalysisInfo::kCounters, 0));
  // Counts all four events logged above, including those whose directory records are gone by now.
  EXPECT_EQ(s.root.counts[3], 4u);
}

TEST(ChangeLogTest, FullQueueDropsAndWarnsOncePerPass) {
  LogCapture capture(kLogWarn);
  FakeMgr mgr;
  ChangeLog log(mgr.Source());
  const FileEvent fe = Event(4, "/x");
  // No pass runs during the loop, so exactly the last three events find the queue full.
  for (size_t i = 0; i < ChangeLog::kMaxQueued + 3; ++i) log.eventLog(fe);
  EXPECT_EQ(log.queued(), ChangeLog::kMaxQueued);
  log.RunPass();
  EXPECT_EQ(Take(log).root.counts[4], ChangeLog::kMaxQueued);
  EXPECT_EQ(capture.Count("Dropped 3 file events"), 1u);
  // The pass emptied the queue, so this event fits and the next pass has no drop to report.
  log.eventLog(fe);
  log.RunPass();
  EXPECT_EQ(capture.Count("Dropped"), 1u);
  EXPECT_EQ(Take(log).root.counts[4], ChangeLog::kMaxQueued + 1);
}

TEST(ChangeLogTest, StopEndsTheWaitAtOnceAndLeavesQueuedEventsUncounted) {
  LogCapture capture(kLogDbg);
  FakeMgr mgr;
  ChangeLog log(mgr.Source());  // the production 5000 ms wait
  log.Start();
  log.eventLog(Event(4, "/x"));
  log.TerminateSelf();
  // The limit is shorter than the production wait, so a successful join shows that the stop cut
  // the wait short.
  ASSERT_TRUE(log.TimedJoin(3000));
  EXPECT_EQ(mgr.asked.load(), 0);
  EXPECT_EQ(Take(log).root.counts[4], 0u);
  EXPECT_TRUE(capture.Contains("Module stopped"));
}

TEST(ChangeLogTest, SilentMgrHoldsThePassWhileEventsKeepQueueing) {
  // The request waits at least 120000 ms for the answer.
  EXPECT_EQ(RpcTimeoutCfg::Min(0).EffectiveWaitMs(), 120000);

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> asked{0};
  ChangeLog log(
      [&]() -> std::optional<std::vector<ListedDir>> {
        // The counter rises before the wait, so the test can tell that the first pass is inside
        // the request.
        if (++asked == 1) released.wait();  // the silent mgr of the first pass
        return std::vector<ListedDir>{{"/a/", 1, 1, 1}};
      },
      10);
  log.eventLog(Event(5, "/a/b"));
  log.Start();
  for (int i = 0; i < 500 && asked.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(asked.load(), 1);
  for (int i = 0; i < 100; ++i) log.eventLog(Event(9, "/a/b/c"));
  // The first event is still queued beside the 100 new ones: a pass takes events off only after
  // the answer arrives. The Take below also shows that map_mutex is free meanwhile.
  EXPECT_EQ(log.queued(), 101u);
  EXPECT_EQ(Take(log).root.counts[5], 0u);
  release.set_value();
  bool counted = false;
  for (int i = 0; i < 500 && !counted; ++i) {
    Snapshot s = Take(log);
    counted = s.root.counts[9] == 100 && s.dirs.count("/a/") && s.dirs.at("/a/").counts[9] == 100;
    if (!counted) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(counted);
  EXPECT_EQ(Take(log).dirs.at("/a/").counts[5], 1u);
  log.TerminateSelf();
  log.Join();
}

TEST(ChangeLogTest, ConcurrentLoggersLoseNothing) {
  FakeMgr mgr;
  mgr.Set(std::vector<ListedDir>{{"/t/", 0, 0, 0}});
  ChangeLog log(mgr.Source(), 1);
  log.Start();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&log] {
      // The remainder stays within 0 to 11, so each of the 4 * 5000 events has a countable type.
      for (int i = 0; i < 5000; ++i) log.eventLog(Event(i % 12, "/t/f"));
    });
  }
  for (auto& th : threads) th.join();
  bool done = false;
  for (int i = 0; i < 500 && !done; ++i) {
    Snapshot s = Take(log);
    uint64_t sum = 0;
    for (uint64_t c : s.root.counts) sum += c;
    // Joined loggers only mean that everything is queued; stopping before the sum is reached would
    // leave events uncounted.
    done = sum == 20000;
    if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  log.TerminateSelf();
  log.Join();
  Snapshot s = Take(log);
  uint64_t dir_sum = 0;
  for (uint64_t c : s.dirs.at("/t/").counts) dir_sum += c;
  // Checked after the join, so a timed-out poll still stops the module's thread first.
  EXPECT_TRUE(done);
  EXPECT_EQ(dir_sum, 20000u);
}
