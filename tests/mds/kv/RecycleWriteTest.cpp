// Recycle-bin writes and lookups on a real database: adds, rewrites and removals with their
// counters and op-log entries, single-record reads and the counter reads.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "RecycleTestUtil.h"

using recycle::RecycleKv;
using recycletest::Record;

namespace {

class RecycleWriteTest : public recycletest::RecycleDbTest {};

TEST_F(RecycleWriteTest, AddPutsThreeKeysAndCountsWithItsLogEntry) {
  UseLog(true);
  RecycleKv kv = Record("A1-B2-3", 5, 1700000000000ull, "/d/f", 4096);
  ASSERT_EQ(kv_->AddRecycleKv(kv, 4096, false), OrvuErr::OK);
  const std::vector<std::string> want = {"C:5", "E:A1-B2-3", "P:5:/d/fA1-B2-3", "S:5",
                                         "T:5:00000001700000000000A1-B2-3"};
  EXPECT_EQ(Keys(kv::kCfRecycle), want);
  EXPECT_EQ(Stat(5), std::make_pair(int64_t{4096}, int64_t{1}));
  std::string eid;
  ASSERT_EQ(kv_->GetRecycleKv("T:5:00000001700000000000A1-B2-3", eid), OrvuErr::OK);
  EXPECT_EQ(eid, "A1-B2-3");
  RecycleKv back;
  ASSERT_EQ(kv_->RecycleExist("A1-B2-3", back), OrvuErr::OK);
  EXPECT_EQ(back, kv);

  std::vector<kv::LogEntry> log = RecycleLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].recycle_op.op, kv::KvOpType::kPut);
  EXPECT_EQ(log[0].recycle_op.key, "A1-B2-3");
  EXPECT_EQ(log[0].recycle_op.kv, kv);
  EXPECT_EQ(kv_->log_seq().in_flight_count(), 0u);

  // Counted: a rewrite of an entry that exists moves the size only.
  kv.file_size = 100;
  ASSERT_EQ(kv_->AddRecycleKv(kv, -3996, true), OrvuErr::OK);
  EXPECT_EQ(Stat(5), std::make_pair(int64_t{100}, int64_t{1}));
  // Not counted twice only because the caller says so.
  ASSERT_EQ(kv_->AddRecycleKv(kv, 0, false), OrvuErr::OK);
  EXPECT_EQ(Stat(5).second, 2);
  EXPECT_EQ(RecycleLog().size(), 3u);
}

TEST_F(RecycleWriteTest, ReplayFormsAndLogOffWriteNoLogEntry) {
  RecycleKv kv = Record("e1", 1, 10, "/x", 7);
  ASSERT_EQ(kv_->AddRecycleKv(kv, 7, false), OrvuErr::OK);
  EXPECT_TRUE(All(kv::kCfOpLog).empty());
  UseLog(true);
  RecycleKv other = Record("e2", 1, 11, "/y", 3);
  ASSERT_EQ(kv_->AddRecycleKvToDB(other, 3, false), OrvuErr::OK);
  ASSERT_EQ(kv_->RemoveRecycleKvFromDB("e1"), OrvuErr::OK);
  EXPECT_TRUE(All(kv::kCfOpLog).empty());
  EXPECT_EQ(Stat(1), std::make_pair(int64_t{3}, int64_t{1}));
  EXPECT_FALSE(InBin("e1"));
}

TEST_F(RecycleWriteTest, RemoveTakesEverythingAndLogsTheRemovedRecord) {
  RecycleKv kv = Record("e1", 2, 10, "/a/b", 50);
  ASSERT_EQ(kv_->AddRecycleKv(kv, 50, false), OrvuErr::OK);
  ASSERT_EQ(kv_->AddRecycleKv(Record("e2", 2, 11, "/a/c", 5), 5, false), OrvuErr::OK);
  UseLog(true);
  ASSERT_EQ(kv_->RemoveRecycleKv("e1"), OrvuErr::OK);
  const std::vector<std::string> want = {"C:2", "E:e2", "P:2:/a/ce2", "S:2", "T:2:00000000000000000011e2"};
  EXPECT_EQ(Keys(kv::kCfRecycle), want);
  EXPECT_EQ(Stat(2), std::make_pair(int64_t{5}, int64_t{1}));
  std::vector<kv::LogEntry> log = RecycleLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].recycle_op.op, kv::KvOpType::kRemove);
  EXPECT_EQ(log[0].recycle_op.kv, kv);
}

TEST_F(RecycleWriteTest, RemovingAnUnknownIdWritesOnlyItsLogEntry) {
  ASSERT_EQ(kv_->AddRecycleKv(Record("e1", 2, 10, "/a", 50), 50, false), OrvuErr::OK);
  const LocalKV::KeyValueList before = All(kv::kCfRecycle);
  EXPECT_EQ(kv_->RemoveRecycleKv("nobody"), OrvuErr::OK);
  EXPECT_TRUE(All(kv::kCfOpLog).empty());
  UseLog(true);
  EXPECT_EQ(kv_->RemoveRecycleKv("nobody"), OrvuErr::OK);
  EXPECT_EQ(All(kv::kCfRecycle), before);
  std::vector<kv::LogEntry> log = RecycleLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].recycle_op.op, kv::KvOpType::kRemove);
  EXPECT_EQ(log[0].recycle_op.key, "nobody");
  EXPECT_EQ(log[0].recycle_op.kv, RecycleKv());
}

TEST_F(RecycleWriteTest, PrimSaveRewritesTheRecordAndMergesTheDifference) {
  UseLog(true);
  RecycleKv kv = Record("e1", 3, 10, "/a", 0);
  kv.in_use = true;
  ASSERT_EQ(kv_->RecyclePrimSave(kv, 0), OrvuErr::OK);
  // The zero merge creates the size counter; no index key, no count.
  const std::vector<std::string> want = {"E:e1", "S:3"};
  EXPECT_EQ(Keys(kv::kCfRecycle), want);
  EXPECT_EQ(Stat(3), std::make_pair(int64_t{0}, int64_t{0}));
  kv.in_use = false;
  kv.file_size = 900;
  ASSERT_EQ(kv_->RecyclePrimSave(kv, 900), OrvuErr::OK);
  RecycleKv back;
  ASSERT_EQ(kv_->RecycleExist("e1", back), OrvuErr::OK);
  EXPECT_EQ(back, kv);
  EXPECT_EQ(Stat(3).first, 900);
  std::vector<kv::LogEntry> log = RecycleLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].recycle_op.op, kv::KvOpType::kPut);
  EXPECT_EQ(log[1].recycle_op.kv, kv);
}

TEST_F(RecycleWriteTest, CounterReads) {
  EXPECT_EQ(Stat(9), std::make_pair(int64_t{0}, int64_t{0}));
  struct Case {
    std::string size, count;
    bool ok;
    int64_t space, files;
  } cases[] = {
      {std::string(7, '\x01'), "", false, 0, 0},
      {std::string("\x05\0\0\0\0\0\0\0xyz", 11), std::string(8, '\xFF'), true, 5, -1},
      {"", std::string(3, '\0'), false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size.size());
    ASSERT_EQ(kv_->Delete(kv::kCfRecycle, "S:9", false), OrvuErr::OK);
    ASSERT_EQ(kv_->Delete(kv::kCfRecycle, "C:9", false), OrvuErr::OK);
    if (!c.size.empty()) {
      ASSERT_EQ(kv_->Put(kv::kCfRecycle, "S:9", c.size), OrvuErr::OK);
    }
    if (!c.count.empty()) {
      ASSERT_EQ(kv_->Put(kv::kCfRecycle, "C:9", c.count), OrvuErr::OK);
    }
    int64_t space = -7, files = -7;
    EXPECT_EQ(kv_->GetRecycleStat(9, space, files), c.ok);
    EXPECT_EQ(space, c.space);
    EXPECT_EQ(files, c.files);
  }
  EXPECT_EQ(log_->Count("Recycle size not right id=9"), 2u);
}

// A bin's size and count move in one batch: a reader while files arrive sees both from the same
// batches, never a size without its count.
TEST_F(RecycleWriteTest, CountersAreReadTogetherWhileFilesArrive) {
  constexpr int kFiles = 1500;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < kFiles; ++i) {
      ASSERT_EQ(kv_->AddRecycleKv(Record("W-" + std::to_string(i), 5, 1700000000000ull + i, "/w/f", 7), 7, false),
                OrvuErr::OK);
    }
    done = true;
  });
  int torn = 0;
  for (int reads = 0; !done && reads < 1000000; ++reads) {
    int64_t space = -1, files = -1;
    ASSERT_TRUE(kv_->GetRecycleStat(5, space, files));
    if (space != 7 * files) ++torn;
  }
  writer.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(Stat(5), std::make_pair(int64_t{7 * kFiles}, int64_t{kFiles}));
}

TEST_F(RecycleWriteTest, DamagedPrimaryRecords) {
  RecycleKv kv = Record("e1", 1, 10, "/a/long/path", 5);
  ASSERT_EQ(kv_->AddRecycleKv(kv, 5, false), OrvuErr::OK);
  std::string value;
  ASSERT_EQ(kv_->GetRecycleKv("E:e1", value), OrvuErr::OK);
  // Cut inside full_path.
  ASSERT_EQ(kv_->Put(kv::kCfRecycle, "E:e1", value.substr(0, 35)), OrvuErr::OK);
  RecycleKv out = Record("keep", 0, 0, "");
  EXPECT_EQ(kv_->RecycleExist("e1", out), OrvuErr::InvalidArgument);
  EXPECT_EQ(out.eid, "keep");
  EXPECT_TRUE(log_->Has("Failed to decode disopsal entry key=e1"));
  EXPECT_EQ(kv_->RecycleExist("absent", out), OrvuErr::DontExist);
  EXPECT_TRUE(log_->Has("Recycle not exist key=E:absent"));
  // The remover refuses to guess the index keys of a record it cannot read.
  UseLog(true);
  EXPECT_EQ(kv_->RemoveRecycleKv("e1"), OrvuErr::TryAgain);
  EXPECT_EQ(Keys(kv::kCfRecycle).size(), 5u);
  EXPECT_TRUE(All(kv::kCfOpLog).empty());
}

}  // namespace
