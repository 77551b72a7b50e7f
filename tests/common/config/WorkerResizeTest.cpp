// Resizing real worker pools: graceful shrink over two passes, revival before creation, the
// numbering of new workers, the immediate variant and pools a module owns.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "common/config/ConfigTkWorkers.h"
#include "common/threading/MultiWorkQueue.h"
#include "common/threading/Worker.h"
#include "tests/common/threading/TestApp.h"
#include "tests/support/LogCapture.h"

namespace {

using ConfigTk::WorkerArgs;

// Owns a pool of real threads through raw pointers in workers_. A test that lets the resize
// functions move workers into another list must join that list itself, since TearDown only sees
// what is still in workers_.
class WorkerResizeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the first worker is created and taken back only after the last one is joined, so
    // no running worker is left without its app.
    Thread::SetCurrentApp(&app_);
    queue_ = std::make_shared<MultiWorkQueue>(1, 1000);
    args_.workers = &workers_;
    args_.queue = queue_;
    args_.work_type = QueueWorkType::kNormal;
    args_.buf_size = 4096;
    // The placeholder is filled with the index plus one: index 0 becomes w1.
    args_.name_format = "w{}";
  }
  void TearDown() override {
    // Stops all workers before joining any, so they wind down side by side rather than one after
    // another.
    for (Worker* w : workers_) ConfigTk::StopWorker(w);
    std::list<Thread*> all(workers_.begin(), workers_.end());
    ConfigTk::JoinThreadList(all);
    Thread::SetCurrentApp(nullptr);
  }
  // A pool of n started workers with indices 0 .. n-1 (names w1 .. wn).
  void Fill(int n) {
    // The count stays in args_ after the call, and later passes in a test resize to it unless they
    // set another. The Mgr variant is used because it numbers an empty pool from index 0; the
    // other variant would start at w2.
    args_.count = n;
    std::list<Thread*> none;
    ConfigTk::DynamicAdjustWorkersForMgr(args_, none);
    ASSERT_TRUE(none.empty());
  }
  std::vector<Worker*> List() const { return {workers_.begin(), workers_.end()}; }
  static bool WaitTerminating(Worker* w) {
    // Polls once a millisecond and gives up after 5000 rounds, at least five seconds, so a worker
    // that hangs fails the test instead of blocking it.
    for (int i = 0; i < 5000 && !w->IsTerminating(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return w->IsTerminating();
  }

  LogCapture log_{kLogInfo};
  TestApp app_;
  std::shared_ptr<MultiWorkQueue> queue_;
  std::list<Worker*> workers_;
  WorkerArgs args_;
};

TEST_F(WorkerResizeTest, ShrinkMarksSurplusFinishingAndALaterPassCollectsThem) {
  Fill(8);
  // A worker of another pool at the back is never counted, finished or collected.
  auto* foreign = new Worker("other", queue_, QueueWorkType::kDirect);
  foreign->Start();
  workers_.push_back(foreign);

  std::list<Thread*> gc;
  args_.count = 5;
  // The first pass only flags the surplus, w6 to w8. They are still running, so nothing can be
  // collected yet and the list keeps all nine entries.
  ConfigTk::DynamicAdjustWorkers(args_, gc);
  EXPECT_TRUE(gc.empty());
  std::vector<Worker*> list = List();
  ASSERT_EQ(list.size(), 9U);
  for (int i = 0; i < 8; i++) EXPECT_EQ(list[i]->finishing(), i >= 5) << i;
  EXPECT_FALSE(foreign->finishing());

  // Collection takes only workers that are already terminating, so the second pass must wait for
  // all three.
  for (int i = 5; i < 8; i++) ASSERT_TRUE(WaitTerminating(list[i])) << i;
  ConfigTk::DynamicAdjustWorkers(args_, gc);  // same size: still collects
  ASSERT_EQ(gc.size(), 3U);
  // The list is walked from the back, so w8 is collected first and w6 last.
  EXPECT_EQ(gc.front()->name(), "w8");
  EXPECT_EQ(gc.back()->name(), "w6");
  // Nine entries less the three collected: w1 to w5 and the foreign worker.
  EXPECT_EQ(workers_.size(), 6U);
  EXPECT_TRUE(log_.Contains("Add thread to gc list. thread_name=w7"));
  ConfigTk::JoinThreadList(gc);
  // Joining clears each entry, so the list holds no pointer to a joined thread.
  for (Thread* t : gc) EXPECT_EQ(t, nullptr);
}

TEST_F(WorkerResizeTest, GrowRevivesFinishingWorkersBeforeCreatingAny) {
  Fill(8);
  std::vector<Worker*> list = List();
  // Flagged without a wake-up, so both stay finishing while idle.
  ASSERT_TRUE(list[6]->FinishAndTerminal());
  ASSERT_TRUE(list[7]->FinishAndTerminal());

  std::list<Thread*> gc;
  // The count is still 8 from Fill. Six workers are not finishing, so two are missing, and both
  // are won back by clearing the flag instead of starting w9 and w10.
  ConfigTk::DynamicAdjustWorkers(args_, gc);
  EXPECT_EQ(workers_.size(), 8U);
  EXPECT_TRUE(gc.empty());
  for (Worker* w : workers_) EXPECT_FALSE(w->finishing()) << w->name();
}

TEST_F(WorkerResizeTest, NewWorkersAreNumberedAfterTheHighestIndex) {
  struct Case {
    int start;     // pool built with indices 0 .. start-1
    int target;
    bool for_mgr;
    std::vector<int> new_indices;
    std::vector<std::string> new_names;
  } cases[] = {
      {4, 6, false, {4, 5}, {"w5", "w6"}},
      {0, 2, false, {1, 2}, {"w2", "w3"}},  // an empty pool's highest index counts as 0
      {0, 2, true, {0, 1}, {"w1", "w2"}},
  };
  for (const auto& c : cases) {
    TearDown();
    // TearDown joins through a copy of the list, so workers_ still holds the old pointers and must
    // be emptied before the next case, or they would be counted and stopped again.
    workers_.clear();
    SetUp();
    if (c.start > 0) Fill(c.start);
    args_.count = c.target;
    std::list<Thread*> gc;
    if (c.for_mgr) {
      ConfigTk::DynamicAdjustWorkersForMgr(args_, gc);
    } else {
      ConfigTk::DynamicAdjustWorkers(args_, gc);
    }
    std::vector<Worker*> list = List();
    ASSERT_EQ(list.size(), static_cast<size_t>(c.start) + c.new_indices.size());
    for (size_t i = 0; i < c.new_indices.size(); i++) {
      // New workers go to the back, so the first of them sits at position start.
      EXPECT_EQ(list[c.start + i]->pool_index(), c.new_indices[i]);
      EXPECT_EQ(list[c.start + i]->name(), c.new_names[i]);
      EXPECT_TRUE(list[c.start + i]->started());
    }
  }
}

TEST_F(WorkerResizeTest, MgrVariantStopsSurplusAtOnce) {
  Fill(4);
  std::list<Thread*> stopped;
  args_.count = 1;
  // No second pass is needed here: going from 4 to 1 moves three workers out of the pool in one
  // call. They still have to be joined by the caller.
  ConfigTk::DynamicAdjustWorkersForMgr(args_, stopped);
  ASSERT_EQ(stopped.size(), 3U);
  EXPECT_EQ(workers_.size(), 1U);
  EXPECT_EQ(workers_.front()->name(), "w1");
  ConfigTk::JoinThreadList(stopped);
}

TEST_F(WorkerResizeTest, ModuleOwnedPoolGrowsAndShrinks) {
  std::list<std::unique_ptr<Worker>> pool;
  ConfigTk::AdjustWorkersOutApp(2, "p", queue_, QueueWorkType::kNormal, pool);
  // Growing adds only the difference: p1 and p2 stay, p3 and p4 are new.
  ConfigTk::AdjustWorkersOutApp(4, "p", queue_, QueueWorkType::kNormal, pool);
  ASSERT_EQ(pool.size(), 4U);
  EXPECT_EQ(pool.back()->name(), "p4");
  EXPECT_TRUE(log_.Contains("Nr workers changing. name=p curr=2 new=4"));
  // Shrinks from the back and keeps the oldest, p1. The pool owns its workers, so no list of
  // stopped threads comes back to be joined.
  ConfigTk::AdjustWorkersOutApp(1, "p", queue_, QueueWorkType::kNormal, pool);
  ASSERT_EQ(pool.size(), 1U);
  EXPECT_EQ(pool.front()->name(), "p1");
  EXPECT_TRUE(log_.Contains("Nr workers changed. name=p curr=1"));
  // The pool is emptied before the test ends, so no worker thread outlives it.
  ConfigTk::AdjustWorkersOutApp(0, "p", queue_, QueueWorkType::kNormal, pool);
  EXPECT_TRUE(pool.empty());
}

}  // namespace
