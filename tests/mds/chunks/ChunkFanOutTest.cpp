// The fan-out core: works on the comm-slave workers or, with none running, in the calling thread;
// the caller returns only once every work counted.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/threading/SynchronizedCounter.h"
#include "mds/chunks/ChunkFanOut.h"
#include "tests/mds/chunks/ChunkTestApp.h"

namespace {

using chunkstest::ChunkTestApp;

// Records where and in which order it ran, then finishes like every chunk work.
class ProbeWork : public Work {
 public:
  ProbeWork(int index, std::vector<int>* order, std::vector<std::thread::id>* threads, OrvuErr result,
            OrvuErr* slot, SynchronizedCounter* counter)
      : index_(index), order_(order), threads_(threads), result_(result), slot_(slot), counter_(counter) {}
  void Process(char*, unsigned, char*, unsigned) override {
    // Slots of the caller's frame are distinct; the order list is written only inline.
    if (order_) order_->push_back(index_);
    (*threads_)[index_] = std::this_thread::get_id();
    chunks::FinishWork(result_, slot_, counter_);
  }

 private:
  int index_;
  std::vector<int>* order_;
  std::vector<std::thread::id>* threads_;
  OrvuErr result_;
  OrvuErr* slot_;
  SynchronizedCounter* counter_;
};

struct Frame {
  explicit Frame(size_t n) : results(n, OrvuErr::OK), threads(n) {}
  std::vector<OrvuErr> results;
  std::vector<std::thread::id> threads;
  std::vector<int> order;
  SynchronizedCounter counter;
};

std::vector<std::unique_ptr<Work>> MakeWorks(Frame& f, bool record_order) {
  std::vector<std::unique_ptr<Work>> works;
  for (size_t i = 0; i < f.results.size(); ++i) {
    OrvuErr r = i % 2 ? OrvuErr::IoError : OrvuErr::OK;
    works.push_back(std::make_unique<ProbeWork>(static_cast<int>(i), record_order ? &f.order : nullptr, &f.threads,
                                                r, &f.results[i], &f.counter));
  }
  return works;
}

TEST(ChunkFanOutTest, WorksRunOnTheCommWorkersAndAllCountBeforeReturn) {
  LogCapture log;
  ChunkTestApp app;
  app.StartWorkers(4);
  for (size_t n : {size_t{0}, size_t{1}, size_t{16}}) {
    SCOPED_TRACE(n);
    Frame f(n);
    auto works = MakeWorks(f, false);
    chunks::RunWorks(&app, works, f.counter);
    EXPECT_TRUE(works.empty());
    EXPECT_EQ(f.counter.count(), n);
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(f.results[i], i % 2 ? OrvuErr::IoError : OrvuErr::OK);
      EXPECT_NE(f.threads[i], std::this_thread::get_id());
    }
  }
  EXPECT_FALSE(log.Contains("No comm worker runs"));
}

TEST(ChunkFanOutTest, WithoutRunningWorkerTheCallerRunsThemInOrderWithOneWarning) {
  LogCapture log;
  ChunkTestApp app;  // the queue has no worker at all
  Frame f(5);
  auto works = MakeWorks(f, true);
  chunks::RunWorks(&app, works, f.counter);
  EXPECT_EQ(f.order, (std::vector<int>{0, 1, 2, 3, 4}));
  for (auto id : f.threads) EXPECT_EQ(id, std::this_thread::get_id());
  EXPECT_EQ(f.counter.count(), 5u);
  std::string text = log.Read();
  size_t first = text.find("No comm worker runs, run chunk works in the calling thread works=5");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(text.find("No comm worker runs", first + 1), std::string::npos);

  // Nothing to run: no line at all; no application: the caller runs them too.
  Frame none(0);
  auto empty = MakeWorks(none, true);
  chunks::RunWorks(&app, empty, none.counter);
  Frame orphan(2);
  auto works2 = MakeWorks(orphan, true);
  chunks::RunWorks(nullptr, works2, orphan.counter);
  EXPECT_EQ(orphan.order, (std::vector<int>{0, 1}));
}

}  // namespace
