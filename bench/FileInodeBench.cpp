// Rates of a file inode's hot paths: stat (chunk reports folded in) followed by encoding its
// record, at 4 and 256 stripe targets; and one byte-range conflict check against 10000 granted
// shared locks.
// LIBS: mds_storage
#include <benchmark/benchmark.h>

#include <memory>

#include "common/net/message/StripePattern.h"
#include "mds/storage/FileInode.h"

namespace {

std::unique_ptr<FileInode> MakeInode(size_t targets) {
  DiskFileInode rec("E-bench");
  rec.pattern = StripePattern::Create(StripePatternType::kRaid0, 1 << 20, 1, static_cast<uint32_t>(targets));
  for (size_t i = 0; i < targets; ++i) rec.pattern->MutableStripeOsds().push_back(static_cast<uint16_t>(i + 1));
  rec.stat.mode = 0100644;
  rec.stat.size = static_cast<int64_t>(targets) * (3 << 20) + 12345;
  auto inode = std::make_unique<FileInode>("E-bench", &rec, DirEntryType::kRegularFile, DiskDentry::kFlagInlined);
  for (auto& c : inode->chunk_infos()) c.version = 1;
  return inode;
}

void BM_StatAndEncode(benchmark::State& state) {
  auto inode = MakeInode(static_cast<size_t>(state.range(0)));
  char buf[FileInode::kInodeBufLen];
  for (auto _ : state) {
    auto st = inode->GetStat(false);
    benchmark::DoNotOptimize(st);
    auto res = inode->EncodeSelf(buf, sizeof(buf), false, true);
    benchmark::DoNotOptimize(res);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StatAndEncode)->Arg(4)->Arg(256);

void BM_RangeCheckAgainstSharedLocks(benchmark::State& state) {
  auto inode = MakeInode(1);
  for (uint32_t i = 0; i < 10000; ++i) {
    RangeLockDetails l;
    l.client_id = i;
    l.pid = static_cast<int32_t>(i);
    l.flags = kFlockShared;
    l.start = uint64_t{i} * 100;
    l.end = l.start + 49;
    inode->shared_range_flocks().insert(l);
  }
  RangeLockDetails req;
  req.client_id = 99999;
  req.flags = kFlockExclusive;
  req.start = 1000050;  // past every shared lock: the whole set is scanned
  req.end = 1000060;
  RangeLockDetails conflictor;
  for (auto _ : state) {
    bool hit = inode->FlockRangeCheckConflictsEx(req, 0, &conflictor);
    benchmark::DoNotOptimize(hit);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RangeCheckAgainstSharedLocks);

}  // namespace

BENCHMARK_MAIN();
