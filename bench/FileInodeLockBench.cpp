// POSIX byte-range lock and unlock pairs on one file inode that already holds 1000 granted locks
// of other owners and 100 waiting requests, from 1 and from 8 threads (each its own owner and
// range, so every pair is granted and released).
// LIBS: mds_storage
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "common/net/message/StripePattern.h"
#include "mds/storage/FileInode.h"

namespace {

constexpr uint64_t kBusyStart = 1 << 20;  // the background locks lie above this offset

std::unique_ptr<FileInode> BusyInode() {
  DiskFileInode rec("E-bench");
  rec.pattern = StripePattern::Create(StripePatternType::kRaid0, 1 << 20, 1, 1);
  rec.pattern->MutableStripeOsds().push_back(1);
  auto inode = std::make_unique<FileInode>("E-bench", &rec, DirEntryType::kRegularFile, 0);
  for (uint32_t i = 0; i < 1000; ++i) {
    RangeLockDetails l;
    l.client_id = 1000 + i;
    l.pid = static_cast<int32_t>(i);
    l.flags = (i % 2 == 0) ? kFlockExclusive : kFlockShared;
    l.start = kBusyStart + uint64_t{i} * 100;
    l.end = l.start + 49;
    l.lock_id = "bg" + std::to_string(i);
    inode->flockRange(l);
  }
  // Waiters behind the exclusive background locks.
  for (uint32_t i = 0; i < 100; ++i) {
    RangeLockDetails w;
    w.client_id = 5000 + i;
    w.pid = static_cast<int32_t>(i);
    w.flags = kFlockExclusive;
    w.start = kBusyStart + uint64_t{i} * 200;
    w.end = w.start + 10;
    w.lock_id = "w" + std::to_string(i);
    inode->flockRange(w);
  }
  return inode;
}

FileInode* g_inode = nullptr;

void BM_PosixLockUnlockBesideBusyQueues(benchmark::State& state) {
  static std::unique_ptr<FileInode> inode;
  if (state.thread_index() == 0) {
    inode = BusyInode();
    g_inode = inode.get();
  }
  RangeLockDetails lock;
  lock.client_id = 1 + static_cast<uint32_t>(state.thread_index());
  lock.pid = 1;
  lock.lock_id = "bench" + std::to_string(state.thread_index());
  const uint64_t start = uint64_t(state.thread_index()) * 1000;
  for (auto _ : state) {
    lock.flags = kFlockExclusive;
    lock.start = start;
    lock.end = start + 99;
    auto granted = g_inode->flockRange(lock);
    benchmark::DoNotOptimize(granted);
    lock.flags = kFlockUnlock;
    auto released = g_inode->flockRange(lock);
    benchmark::DoNotOptimize(released);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    g_inode = nullptr;
    inode.reset();
  }
}
BENCHMARK(BM_PosixLockUnlockBesideBusyQueues)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
