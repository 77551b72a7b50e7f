/*
 * Tests how StatData::UpdateAttrs folds the reports of a file's storage targets into one size, set
 * of times, block list and sparse bit. Chunk builds a consistent report, Pattern the matching
 * stripe, and Fold keeps the stat between runs so that a test can follow one state into the next.
 * A report with version 0 counts as not received, and the tests use it to tell partial knowledge
 * from complete knowledge. Tests that need inconsistent numbers overwrite the fields after Chunk
 * has filled them.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/net/message/EntryInfo.h"
#include "common/net/message/StripePattern.h"
#include "mds/storage/ChunkFileInfo.h"
#include "tests/support/LogCapture.h"

namespace {

constexpr int64_t kMiB = 1 << 20;

// The target ids count up from 100, so three targets are 100, 101 and 102.
std::shared_ptr<StripePattern> Pattern(size_t targets, uint32_t chunk = kMiB) {
  std::shared_ptr<StripePattern> p(StripePattern::Create(StripePatternType::kRaid0, chunk, 1, 4));
  for (size_t i = 0; i < targets; ++i) p->MutableStripeOsds().push_back(static_cast<uint16_t>(100 + i));
  return p;
}

// Blocks round up and whole chunks round down: 12345 bytes make 25 blocks and 0 whole chunks, and
// 1.5 MiB makes 3072 blocks and 1 whole chunk.
ChunkFileInfo Chunk(int64_t size, StatTime mtime = {50, 0}, StatTime atime = {60, 0}, uint64_t version = 1) {
  ChunkFileInfo c;
  c.version = version;
  c.size = size;
  c.blocks = static_cast<uint64_t>((size + 511) / 512);
  c.mtime = mtime;
  c.atime = atime;
  c.chunk_size = kMiB;
  c.chunk_size_log2 = 20;
  c.whole_chunks = static_cast<uint64_t>(size) >> 20;
  return c;
}

struct Fold {
  StatData stat;
  std::shared_ptr<StripePattern> pattern;
  void Run(std::vector<ChunkFileInfo> chunks, unsigned layer = 1, EntryInfo* ei = nullptr, bool s3Seek = false) {
    // The pattern is made on the first run, with one target per report, and then kept. A test that
    // changes the number of reports must reset it or set its own.
    if (!pattern) pattern = Pattern(chunks.size());
    stat.UpdateAttrs(chunks, pattern, layer, ei, s3Seek);
  }
};

// The expected size is the end-holding target's whole chunks times the target count, plus one
// chunk for each target before it, plus its remainder. In the last case that is target 2 with 1
// MiB + 7: 1 * 4 + 2 chunks and 7 bytes, so 6 MiB + 7.
TEST(UpdateAttrsTest, SizeFromTheTargetHoldingTheEnd) {
  struct Case {
    std::vector<int64_t> sizes;
    int64_t expected;
  };
  const Case cases[] = {
      {{kMiB * 3 / 2, kMiB, kMiB, kMiB}, kMiB * 9 / 2},  // best 2 at target 0
      {{kMiB, kMiB, kMiB / 2, 0}, kMiB * 5 / 2},          // best 1, last is target 2
      {{12345}, 12345},
      {{2 * kMiB, 2 * kMiB, kMiB + 7, kMiB}, 6 * kMiB + 7},
  };
  for (const Case& c : cases) {
    std::vector<ChunkFileInfo> chunks;
    for (int64_t s : c.sizes) chunks.push_back(Chunk(s));
    Fold f;
    f.Run(chunks);
    EXPECT_EQ(f.stat.size, c.expected);
    ASSERT_EQ(f.stat.target_blocks.size(), c.sizes.size());
    EXPECT_EQ(f.stat.target_blocks[0], chunks[0].blocks);
  }
}

TEST(UpdateAttrsTest, NothingReportedChangesNothing) {
  Fold f;
  f.stat.size = 77;
  f.stat.flags = 1;
  f.stat.mtime = {9, 9};
  f.stat.target_blocks = {1, 2};
  StatData before = f.stat;
  f.Run({});
  EXPECT_EQ(f.stat, before);
  // The empty run left a pattern without targets; the next run needs one for two reports.
  f.pattern.reset();
  f.Run({Chunk(kMiB, {1, 0}, {1, 0}, 0), Chunk(kMiB, {1, 0}, {1, 0}, 0)});
  EXPECT_EQ(f.stat, before);
}

TEST(UpdateAttrsTest, EmptyFileKeepsSparseBitAndLogsAtDebug) {
  for (uint32_t sparse : {0u, 1u}) {
    LogCapture log;
    Fold f;
    f.stat.size = 4096;
    f.stat.flags = sparse;
    EntryInfo ei(3, "p", "e-1", "name", DirEntryType::kRegularFile, 0);
    f.Run({Chunk(0), Chunk(0), Chunk(0), Chunk(0)}, 1, &ei);
    EXPECT_EQ(f.stat.size, 0);
    EXPECT_EQ(f.stat.flags, sparse);
    EXPECT_TRUE(log.Contains("[DBG"));
    EXPECT_TRUE(log.Contains("UpdateAttrs"));
    EXPECT_TRUE(log.Contains("File is empty ei=" + ei.str()));
    EXPECT_FALSE(log.Contains("Unexpect file size"));
  }
}

TEST(UpdateAttrsTest, CtimeFollowsSizeOrMtimeSeconds) {
  Fold f;
  f.stat.size = kMiB;
  f.stat.mtime = {50, 1};
  f.stat.ctime = {40, 0};
  // Same size and same second, only later nanoseconds: mtime moves and ctime does not.
  f.Run({Chunk(kMiB, {50, 9})});
  EXPECT_EQ(f.stat.mtime, (StatTime{50, 9}));
  EXPECT_EQ(f.stat.ctime, (StatTime{40, 0})) << "nanoseconds alone do not change ctime";

  f.Run({Chunk(kMiB, {51, 2})});
  EXPECT_EQ(f.stat.ctime, (StatTime{51, 2}));

  // Sets ctime back so that the next run, with an unchanged mtime, can only alter it through the
  // size.
  f.stat.ctime = {40, 0};
  f.Run({Chunk(kMiB + 1, {51, 2})});
  EXPECT_EQ(f.stat.ctime, (StatTime{51, 2})) << "a size change sets ctime";
  EXPECT_EQ(f.stat.size, kMiB + 1);
}

TEST(UpdateAttrsTest, TimesNeverMoveBackUntilAllTargetsReported) {
  Fold f;
  f.pattern = Pattern(2);
  f.stat.mtime = {100, 5};
  f.stat.atime = {200, 5};
  ChunkFileInfo missing = Chunk(0, {0, 0}, {0, 0}, 0);
  // One target is missing, so the stored times act as a lower limit: 90 is below 100 and 150 is
  // below 200, and both stay.
  f.Run({Chunk(kMiB, {90, 0}, {150, 0}), missing});
  EXPECT_EQ(f.stat.mtime, (StatTime{100, 5}));
  EXPECT_EQ(f.stat.atime, (StatTime{200, 5}));
  f.Run({Chunk(kMiB, {100, 7}, {150, 0}), missing});
  EXPECT_EQ(f.stat.mtime, (StatTime{100, 7})) << "later by nanoseconds only";

  // With both targets reporting, the stored times no longer count: mtime becomes the later of 90
  // and 95 and atime the later of 150 and 120, although both move back.
  f.Run({Chunk(kMiB, {90, 0}, {150, 0}), Chunk(kMiB, {95, 0}, {120, 0})});
  EXPECT_EQ(f.stat.mtime, (StatTime{95, 0})) << "all known: exactly the latest chunk times";
  EXPECT_EQ(f.stat.atime, (StatTime{150, 0}));
}

TEST(UpdateAttrsTest, SparseBitSetAndCleared) {
  Fold f;
  f.pattern = Pattern(2);
  f.stat.size = 0;
  // Grown to 2 MiB (4096 blocks) with only 10 blocks allocated: more than 8 blocks beyond.
  ChunkFileInfo a = Chunk(kMiB);
  ChunkFileInfo b = Chunk(kMiB);
  // Chunk would fill in 2048 blocks for 1 MiB; 5 makes the chunk mostly a hole.
  a.blocks = 5;
  b.blocks = 5;
  f.Run({a, b});
  EXPECT_EQ(f.stat.size, 2 * kMiB);
  EXPECT_EQ(f.stat.flags & 1, 1u);
  EXPECT_EQ(f.stat.target_blocks, (std::vector<uint64_t>{5, 5}));

  // Filled in: summed blocks plus 8 reach the size in blocks.
  a.blocks = 2044;
  b.blocks = 2044;
  f.Run({a, b});
  EXPECT_EQ(f.stat.flags & 1, 0u);

  // Not sparse, grown by exactly 8 blocks beyond the old rounded size: stays clear.
  f.stat.size = 2 * kMiB - 8 * 512;
  f.Run({a, b});
  EXPECT_EQ(f.stat.flags & 1, 0u);
  // The old size is now 4087 blocks, so growing to 4096 adds 9, one over the margin. The bit is
  // set although the block sum is the same 4088 as in the run before.
  f.stat.size = 2 * kMiB - 9 * 512;
  f.Run({a, b});
  EXPECT_EQ(f.stat.flags & 1, 1u);
}

// The message needs layer 2, no seek and a resulting size of 0 together; each other row breaks one
// of these. The reported size is stored in any case.
TEST(UpdateAttrsTest, EmptyS3FileWithoutSeekIsLogged) {
  struct Case {
    unsigned layer;
    bool seek;
    int64_t size;
    bool logged;
  };
  const Case cases[] = {{2, false, 0, true}, {2, true, 0, false}, {1, false, 0, false}, {2, false, 10, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.layer << " " << c.seek << " " << c.size);
    LogCapture log;
    Fold f;
    f.stat.size = 5000;
    f.Run({Chunk(c.size), Chunk(0)}, c.layer, nullptr, c.seek);
    EXPECT_EQ(f.stat.size, c.size);
    EXPECT_EQ(log.Contains("Unexpect file size ei="), c.logged);
    EXPECT_EQ(log.Contains("DumpStack"), c.logged) << "with the stack";
  }
}

TEST(UpdateAttrsTest, MoreReportsThanBlockSlotsAreLoggedNotStored) {
  LogCapture log;
  Fold f;
  f.pattern = Pattern(2);
  // The third report has no slot in a two-target block list, which must not grow for it.
  f.Run({Chunk(kMiB), Chunk(kMiB), Chunk(kMiB)});
  EXPECT_EQ(f.stat.target_blocks.size(), 2u);
  EXPECT_EQ(f.stat.size, 3 * kMiB) << "the size still counts every report";
  EXPECT_EQ(log.Count("Bug: osd > vec-size"), 1u);
  EXPECT_TRUE(log.Contains("SetNumBlocks"));
}

// No result is compared: the extreme sizes and counts only have to pass through the arithmetic. A
// signed overflow is sure to be noticed only in a build with the sanitizer.
TEST(UpdateAttrsTest, HostileReportsDoNotOverflow) {
  Fold f;
  ChunkFileInfo huge = Chunk(0);
  huge.size = INT64_MAX;
  huge.whole_chunks = UINT64_MAX;
  huge.blocks = UINT64_MAX;
  f.stat.flags = 1;
  f.Run({huge, huge, huge});
  SUCCEED() << "runs clean under the undefined-behaviour sanitizer";
}

}  // namespace
