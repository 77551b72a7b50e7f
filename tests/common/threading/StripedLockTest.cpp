#include "common/threading/StripedLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace {

using Striped = StripedLock<std::shared_mutex>;

size_t OwnStripe() { return ThreadStripeSlot() % Striped::kStripes; }

// A reader must not wait behind a writer that only waits (the reader may be what the holder
// waits for): a writer that kept the stripes it had taken while it waited for a held one would
// shut out every reader of those.
TEST(StripedLockTest, AWaitingWriterShutsOutNoReaderOfAnotherStripe) {
  Striped lock;
  std::atomic<size_t> stripes[2] = {Striped::kStripes, Striped::kStripes};
  std::atomic<int> role[2] = {-1, -1};  // 0: holds first; 1: comes late
  std::atomic<bool> held{false};
  std::atomic<bool> lateGotIn{false};
  std::atomic<bool> release{false};
  auto body = [&](int me) {
    stripes[me] = OwnStripe();
    while (role[me] < 0) std::this_thread::yield();
    if (role[me] == 0) {
      std::shared_lock shared(lock);
      held = true;
      while (!release) std::this_thread::yield();
    } else {
      while (!held) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the writer waits by now
      // Bounded: a writer that shuts this stripe out would hang a plain lock_shared.
      for (int i = 0; i < 2000 && !lateGotIn; ++i) {
        if (lock.try_lock_shared()) {
          lateGotIn = true;
          lock.unlock_shared();
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
      release = true;
    }
  };
  std::thread a(body, 0);
  std::thread b(body, 1);
  while (stripes[0] == Striped::kStripes || stripes[1] == Striped::kStripes) std::this_thread::yield();
  ASSERT_NE(stripes[0].load(), stripes[1].load());
  // The late reader's stripe comes first in a writer's order.
  const int late = stripes[0] < stripes[1] ? 0 : 1;
  std::atomic<bool> writerDone{false};
  std::thread writer([&] {
    while (!held) std::this_thread::yield();
    std::unique_lock exclusive(lock);
    writerDone = true;
  });
  role[late] = 1;
  role[1 - late] = 0;
  a.join();
  b.join();
  writer.join();
  EXPECT_TRUE(lateGotIn);
  EXPECT_TRUE(writerDone);
}

TEST(StripedLockTest, ExclusiveExcludesReadersOfEveryStripeAndAFailedTryHoldsNothing) {
  Striped lock;
  lock.lock();
  // Threads of consecutive slots: every stripe once.
  for (size_t i = 0; i < Striped::kStripes; ++i) {
    std::thread([&] {
      EXPECT_FALSE(lock.try_lock_shared());
      EXPECT_FALSE(lock.try_lock());
    }).join();
  }
  lock.unlock();
  lock.lock_shared();
  std::thread([&] { EXPECT_FALSE(lock.try_lock()); }).join();
  // The failed try gave back every stripe it took.
  for (size_t i = 0; i < Striped::kStripes; ++i) {
    std::thread([&] {
      ASSERT_TRUE(lock.try_lock_shared());
      lock.unlock_shared();
    }).join();
  }
  lock.unlock_shared();
  ASSERT_TRUE(lock.try_lock());
  lock.unlock();
}

// Readers on several threads never see a writer's change half done, and every writer gets in.
TEST(StripedLockTest, ReadersSeeWholeChangesWhileWritersComeAndGo) {
  Striped lock;
  int first = 0;
  int second = 0;
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        std::shared_lock shared(lock);
        if (first != second) ++torn;
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        std::unique_lock exclusive(lock);
        ++first;
        ++second;
      }
    });
  }
  for (std::thread& t : writers) t.join();
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(first, 400);
  EXPECT_EQ(second, 400);
}

}  // namespace
