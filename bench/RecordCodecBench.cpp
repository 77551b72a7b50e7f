// Rates of the per-request record work of a file inode: a file dentry written and read back, and
// the chunk reports folded into its stat data, each for 4 and 256 stripe targets.
// LIBS: mds_storage
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "common/net/message/StripePattern.h"
#include "mds/storage/ChunkFileInfo.h"
#include "mds/storage/DiskDentryAndFileInode.h"

namespace {

// Measures two pieces of pure in-memory work, with all inputs built before the timed loops. The
// codec benchmark encodes one file record into a buffer and decodes it into a second set of
// objects; the other folds one report per stripe target into a StatData. Both take their stripe
// targets from Pattern, so the argument scales the record and the report list alike.
constexpr uint32_t kChunk = 1 << 19;

std::shared_ptr<StripePattern> Pattern(int targets) {
  std::shared_ptr<StripePattern> p(StripePattern::Create(StripePatternType::kRaid0, kChunk, 1, 4));
  for (int i = 0; i < targets; ++i) p->MutableStripeOsds().push_back(static_cast<uint16_t>(i + 1));
  return p;
}

void BM_FileDentryEncodeDecode(benchmark::State& state) {
  int targets = static_cast<int>(state.range(0));
  DiskDentry d;
  d.eid = "5F3A1B2C-1-17";
  d.entry_type = DirEntryType::kRegularFile;
  d.owner_node_id = 3;
  d.feature_flags = DiskDentry::kFlagInlined;
  DiskFileInode in(d.eid);
  in.pattern = Pattern(targets);
  in.stat.flags = StatData::kFlagSparse;
  // One block count per stripe target, so the record grows with the argument here as well as in
  // the pattern.
  in.stat.target_blocks.assign(static_cast<size_t>(targets), 1024);
  in.stat.mode = 0100644;
  in.s3_key = "bucket/5F3A1B2C-1-17";
  DiskDentryAndFileInode::FlagsMap granted{{1, 2}};
  DiskDentryAndFileInode::FlagsMap shared{{3, 1}};
  DiskDentryAndFileInode writer(d, in, &granted, &shared, 7, 3, 0);
  std::vector<char> buf(8192);

  DiskDentry d2;
  DiskFileInode in2;
  DiskDentryAndFileInode::FlagsMap granted2;
  DiskDentryAndFileInode::FlagsMap shared2;
  // The reader has its own dentry, inode and maps, so decoding never writes over what the writer
  // encodes from. It is built once, which keeps its construction out of the time.
  DiskDentryAndFileInode reader(d2, in2, &granted2, &shared2, 7, 3, 0);
  for (auto _ : state) {
    auto [err, len] = writer.EncodeFileInode(buf.data(), static_cast<unsigned>(buf.size()));
    // Only the length that the encoder returned is passed on, not the size of the buffer.
    DentryDecodeResult res = reader.DecodeDentry(buf.data(), len);
    if (err != OrvuErr::OK || res.err != OrvuErr::OK) state.SkipWithError("record codec failed");
    benchmark::DoNotOptimize(res);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FileDentryEncodeDecode)->Arg(4)->Arg(256);

void BM_UpdateAttrs(benchmark::State& state) {
  int targets = static_cast<int>(state.range(0));
  std::shared_ptr<StripePattern> pattern = Pattern(targets);
  std::vector<ChunkFileInfo> chunks(static_cast<size_t>(targets));
  for (int i = 0; i < targets; ++i) {
    ChunkFileInfo& c = chunks[static_cast<size_t>(i)];
    c.version = 1;
    // Every target holds three full chunks, 1572864 bytes, and the middle one 100 bytes more. With
    // 4 targets that is target 2, at 1572964 bytes; division and shift round down, so it still
    // reports 3072 blocks and 3 whole chunks.
    c.size = int64_t{kChunk} * 3 + (i == targets / 2 ? 100 : 0);
    c.blocks = static_cast<uint64_t>(c.size / 512);
    c.mtime = {1700000000 + i, i};
    c.atime = {1700000000 + i, i};
    c.chunk_size = kChunk;
    // This 19 and the shift below are the base-2 logarithm of kChunk and must change with it.
    c.chunk_size_log2 = 19;
    c.whole_chunks = static_cast<uint64_t>(c.size) >> 19;
  }
  // Kept across iterations: the first fold meets a fresh StatData, and later ones fold the same
  // reports, with unchanged versions, over its result.
  StatData stat;
  for (auto _ : state) {
    stat.UpdateAttrs(chunks, pattern, 1, nullptr, false);
    benchmark::DoNotOptimize(stat.size);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UpdateAttrs)->Arg(4)->Arg(256);

}  // namespace

BENCHMARK_MAIN();
