#include "mds/kv/RwLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>

// Record walks hold the lock shared and take it shared again for their writes; a writer that
// queued in between must not block the second shared take, or the walk deadlocks.
TEST(RwLockTest, RecursiveSharedTakeSucceedsWhileWriterWaits) {
  kv::RwLock lock;
  lock.lock_shared();
  std::atomic<bool> writerStarted{false};
  std::atomic<bool> writerDone{false};
  std::thread writer([&] {
    writerStarted = true;
    std::unique_lock exclusive(lock);
    writerDone = true;
  });
  while (!writerStarted) std::this_thread::yield();
  // Give the writer time to queue on the lock; the take below must succeed whether it has.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(writerDone);
  ASSERT_TRUE(lock.try_lock_shared());
  {
    std::shared_lock again(lock, std::adopt_lock);
    EXPECT_FALSE(writerDone);
  }
  lock.unlock_shared();
  writer.join();
  EXPECT_TRUE(writerDone);
}

TEST(RwLockTest, ExclusiveExcludesReadersAndWriters) {
  kv::RwLock lock;
  lock.lock();
  std::thread([&] {
    EXPECT_FALSE(lock.try_lock_shared());
    EXPECT_FALSE(lock.try_lock());
  }).join();
  lock.unlock();
  std::thread([&] {
    ASSERT_TRUE(lock.try_lock_shared());
    lock.unlock_shared();
  }).join();
}
