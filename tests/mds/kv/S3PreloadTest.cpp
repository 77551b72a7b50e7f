/*
 * Checks the scan that offers stored preload records to a callback, along with the adding, lookup
 * and deletion of those records. Tests write records through BucketLinkAdd or as raw key and value
 * pairs, run Scan, then compare the offers received with the log lines, sleeps and keys left
 * behind. The callback's return value decides whether the scan moves on or offers the same record
 * again.
 */
#include <gtest/gtest.h>

#include <tuple>

#include "S3KvTestUtil.h"

namespace {

using Call = std::tuple<std::string, std::string, std::string, unsigned long>;

class S3PreloadTest : public kvtest::S3KvTest {
 protected:
  // Each offer is stored before it is answered, so repeated offers show up in the result too.
  // Without an answer function every offer gets 1, which lets the scan move on.
  std::vector<Call> Scan(const std::function<int(const Call&)>& answer = {}) {
    std::vector<Call> calls;
    kv_->ScanLinkKeyAndPreload(
        [&](std::string eid, std::string peid, std::string key, unsigned long project) {
          calls.emplace_back(eid, peid, key, project);
          return answer ? answer(calls.back()) : 1;
        });
    return calls;
  }
};

TEST_F(S3PreloadTest, RecordsAreHandedOverInKeyOrder) {
  EXPECT_EQ(MetaKV::GenBucketlinkKey(3, 100, "E"), "D100:3:E");
  EXPECT_EQ(MetaKV::GenBucketlinkKey(3, -1, "E"), "D-1:3:E");
  EXPECT_TRUE(Scan().empty()) << "empty family";

  ASSERT_EQ(kv_->BucketLinkAdd(3, 100, "E", "P", 5), OrvuErr::OK);
  EXPECT_EQ(Value(kv::kCfS3File, "D100:3:E"), "E:P:5");
  // A value of two fields is still a valid record: the missing number reaches the callback as 0.
  ASSERT_EQ(kv_->Put(kv::kCfS3File, "D200:3:F", "F:Q"), OrvuErr::OK);
  // Neighbours that are not preload records: a tiering entry before, a link entry after.
  ASSERT_EQ(kv_->TieringAppend(kv::S3FileId("X", 7, 0), "P", 1, 1, 1, 0, 0), OrvuErr::OK);
  ASSERT_EQ(kv_->TieringAppend(kv::S3FileId("X", 0, 3), "P", 1, 1, 1, 0, 0), OrvuErr::OK);

  EXPECT_EQ(Scan(), (std::vector<Call>{{"E", "P", "D100:3:E", 5}, {"F", "Q", "D200:3:F", 0}}));

  EXPECT_TRUE(kv_->BucketlinkExist("D100:3:E"));
  ASSERT_EQ(kv_->BucketlinkDelete("D100:3:E"), OrvuErr::OK);
  EXPECT_FALSE(kv_->BucketlinkExist("D100:3:E"));
  EXPECT_TRUE(log_->Has("Preload add key=D100:3:E"));
  EXPECT_TRUE(log_->Has("Preload del key=D100:3:E"));
}

TEST_F(S3PreloadTest, MalformedValuesAreDeletedAndTheScanGoesOn) {
  ASSERT_EQ(kv_->Put(kv::kCfS3File, "D1:3:A", "A"), OrvuErr::OK);
  ASSERT_EQ(kv_->Put(kv::kCfS3File, "D2:3:B", "B:P:5:9"), OrvuErr::OK);
  ASSERT_EQ(kv_->Put(kv::kCfS3File, "D3:3:C", ""), OrvuErr::OK);
  ASSERT_EQ(kv_->BucketLinkAdd(3, 4, "E", "P", 5), OrvuErr::OK);
  EXPECT_EQ(Scan(), (std::vector<Call>{{"E", "P", "D4:3:E", 5}}));
  EXPECT_TRUE(log_->Has("Prelaod not full key=D1:3:A val=A"));
  EXPECT_TRUE(log_->Has("Prelaod not full key=D2:3:B val=B:P:5:9"));
  EXPECT_TRUE(log_->Has("Prelaod not full key=D3:3:C val="));
  // The scan itself removes the three bad records, while the good one stays after being handed
  // over.
  EXPECT_EQ(Keys(kv::kCfS3File), (std::vector<std::string>{"D4:3:E"}));
}

TEST_F(S3PreloadTest, HandlerResultsSteerTheScan) {
  ASSERT_EQ(kv_->BucketLinkAdd(3, 1, "A", "P", 0), OrvuErr::OK);
  ASSERT_EQ(kv_->BucketLinkAdd(3, 2, "B", "P", 0), OrvuErr::OK);
  ASSERT_EQ(kv_->BucketLinkAdd(3, 3, "C", "P", 0), OrvuErr::OK);
  int full = 2;
  std::vector<Call> calls = Scan([&](const Call& c) {
    // The answer 4 makes the scan sleep and offer the same record again. Here full goes 2, 1, 0,
    // so B is offered three times with two sleeps.
    if (std::get<0>(c) == "B" && full > 0) return full--, 4;
    return std::get<0>(c) == "C" ? 0 : 1;
  });
  std::vector<std::string> eids;
  for (const Call& c : calls) eids.push_back(std::get<0>(c));
  EXPECT_EQ(eids, (std::vector<std::string>{"A", "B", "B", "B", "C"}));
  EXPECT_EQ(sleeps.size(), 2u);
  EXPECT_EQ(log_->Count("Preload QUEUE alreadly full"), 2u);

  // Losing mastership while the taker is full ends the scan before the next offer.
  on_sleep = [&] { env_.master = false; };
  // This callback never accepts, so only the loss of mastership during the first sleep can end the
  // scan.
  calls = Scan([](const Call&) { return 4; });
  EXPECT_EQ(calls.size(), 1u);
}

TEST(S3PreloadNoDbTest, ExistenceCountsReadErrorsAsExisting) {
  kvtest::TempDir dir;
  kvtest::LogCapture log(dir.path());
  // Init is not called, so the lookup fails instead of finding no key, and the answer is true.
  MetaKV closed(kv::MetaKVOptions{dir.path(), {}});
  EXPECT_TRUE(closed.BucketlinkExist("D100:3:E"));
}

}  // namespace
