/*
 * Checks how MetaKV keeps S3 quota and space counters: each update merges a signed 64-bit amount
 * into a record whose key is the decimal id, a colon and a letter. The tests change counters
 * through the typed calls and read the two families back raw, so they pin key text and value bytes
 * as well as results. Further cases cover id 0, removal next to ids with the same leading digits,
 * multi-gets with missing counters, and an object that was not opened.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "S3KvTestUtil.h"

using kvtest::Bytes;
using kvtest::I64;

namespace {

class S3CountersTest : public kvtest::S3KvTest {};

TEST_F(S3CountersTest, UpdatesMergeSignedAmountsUnderTheOwnersKey) {
  // The first update meets no record and counts from 0, so the result is -100, stored
  // little-endian as 9C followed by seven FF. Adding 300 then gives 200.
  ASSERT_EQ(kv_->SubS3ProjectQuotaUsed(5, 100), OrvuErr::OK);
  EXPECT_EQ(Value(kv::kCfS3Quota, "5:p"), Bytes({0x9C, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  ASSERT_EQ(kv_->AddS3ProjectQuotaUsed(5, 300), OrvuErr::OK);
  EXPECT_EQ(Value(kv::kCfS3Quota, "5:p"), I64(200));

  ASSERT_EQ(kv_->AddS3GroupQuotaUsed(1000, 7), OrvuErr::OK);
  ASSERT_EQ(kv_->SubS3UserQuotaUsed(1000, 7), OrvuErr::OK);
  // The largest 64-bit id must appear in full as unsigned decimal; a narrower or signed conversion
  // would put the amount under another key.
  ASSERT_EQ(kv_->AddS3ProjectQuotaUsed(std::numeric_limits<uint64_t>::max(), 1), OrvuErr::OK);
  EXPECT_EQ(Value(kv::kCfS3Quota, "1000:g"), I64(7));
  EXPECT_EQ(Value(kv::kCfS3Quota, "1000:u"), I64(-7));
  EXPECT_EQ(Value(kv::kCfS3Quota, "18446744073709551615:p"), I64(1));

  // The two amounts go to separate counters: 4096 - 96 = 4000 under "o" and 1024 - 24 = 1000 under
  // "c".
  ASSERT_EQ(kv_->AddS3Space(7, 4096, 1024), OrvuErr::OK);
  ASSERT_EQ(kv_->SubS3Space(7, 96, 24), OrvuErr::OK);
  EXPECT_EQ(Value(kv::kCfS3Space, "7:o"), I64(4000));
  EXPECT_EQ(Value(kv::kCfS3Space, "7:c"), I64(1000));
}

TEST_F(S3CountersTest, IdZeroNamesNoOwnerAndWritesNothing) {
  const std::vector<std::function<OrvuErr()>> updates = {
      [&] { return kv_->AddS3GroupQuotaUsed(0, 100); },
      [&] { return kv_->SubS3GroupQuotaUsed(0, 100); },
      [&] { return kv_->AddS3UserQuotaUsed(0, 100); },
      [&] { return kv_->SubS3UserQuotaUsed(0, 100); },
      [&] { return kv_->AddS3ProjectQuotaUsed(0, 100); },
      [&] { return kv_->SubS3ProjectQuotaUsed(0, 100); },
      [&] { return kv_->AddS3Space(0, 100, 10); },
      [&] { return kv_->SubS3Space(0, 100, 10); },
      [&] { return kv_->DelS3Space(0); },
  };
  // The index is printed on failure because the lambdas have no names to tell them apart.
  for (size_t i = 0; i < updates.size(); i++) EXPECT_EQ(updates[i](), OrvuErr::OK) << i;
  EXPECT_TRUE(All(kv::kCfS3Quota).empty());
  EXPECT_TRUE(All(kv::kCfS3Space).empty());
}

TEST_F(S3CountersTest, RemovalsTouchOnlyTheirOwnId) {
  // "5" is also the start of "55" and "50", so a removal that matched the digits without the colon
  // would take all three ids.
  for (uint32_t id : {5u, 55u, 50u}) ASSERT_EQ(kv_->AddS3Space(id, 10, 5), OrvuErr::OK);
  ASSERT_EQ(kv_->RemoveS3Statistic(5), OrvuErr::OK);
  EXPECT_EQ(Keys(kv::kCfS3Space), (std::vector<std::string>{"50:c", "50:o", "55:c", "55:o"}));

  ASSERT_EQ(kv_->DelS3Space(55), OrvuErr::OK);
  EXPECT_EQ(Keys(kv::kCfS3Space), (std::vector<std::string>{"50:c", "50:o"}));

  ASSERT_EQ(kv_->AddS3ProjectQuotaUsed(5, 1), OrvuErr::OK);
  ASSERT_EQ(kv_->AddS3ProjectQuotaUsed(55, 1), OrvuErr::OK);
  ASSERT_EQ(kv_->RemoveS3ProjectQuota(5), OrvuErr::OK);
  EXPECT_EQ(Keys(kv::kCfS3Quota), (std::vector<std::string>{"55:p"}));
}

TEST_F(S3CountersTest, MultiGetsKeepKeyOrderAndGiveMissingCountersEmpty) {
  ASSERT_EQ(kv_->AddS3Space(3, 10, 4), OrvuErr::OK);
  std::list<uint32_t> tids = {3, 9};
  std::vector<std::string> keys, values;
  EXPECT_EQ(kv_->GetPartialS3TieringStats(&tids, keys, values), OrvuErr::OK);
  // Keys follow the order of the request, "o" before "c" for each id, and not the order of the
  // family, where "c" comes first.
  EXPECT_EQ(keys, (std::vector<std::string>{"3:o", "3:c", "9:o", "9:c"}));
  // A missing counter yields an empty value in its place, so keys[i] and values[i] stay paired.
  EXPECT_EQ(values, (std::vector<std::string>{I64(10), I64(4), "", ""}));

  ASSERT_EQ(kv_->AddS3ProjectQuotaUsed(8, 64), OrvuErr::OK);
  std::list<uint64_t> pids = {2, 8};
  keys.clear();
  values.clear();
  EXPECT_EQ(kv_->GetS3ProjectQuotaData(pids, keys, values), OrvuErr::OK);
  EXPECT_EQ(keys, (std::vector<std::string>{"2:p", "8:p"}));
  EXPECT_EQ(values, (std::vector<std::string>{"", I64(64)}));

  std::list<uint64_t> none;
  keys.clear();
  values.clear();
  EXPECT_EQ(kv_->GetS3ProjectQuotaData(none, keys, values), OrvuErr::OK);
  EXPECT_TRUE(keys.empty());
  EXPECT_TRUE(values.empty());
}

TEST_F(S3CountersTest, WithoutDatabaseEveryCallFailsCleanly) {
  MetaKV closed(kv::MetaKVOptions{dir_.path(), {}}, &env_);
  EXPECT_EQ(closed.AddS3ProjectQuotaUsed(5, 1), OrvuErr::InternalError);
  EXPECT_EQ(closed.AddS3Space(5, 1, 1), OrvuErr::InternalError);
  EXPECT_EQ(closed.DelS3Space(5), OrvuErr::InternalError);
  std::list<uint32_t> tids = {3};
  std::vector<std::string> keys, values;
  EXPECT_EQ(closed.GetPartialS3TieringStats(&tids, keys, values), OrvuErr::InternalError);
  // Callers walk both vectors in step, so their sizes must match even after a failed read.
  EXPECT_EQ(keys.size(), values.size());
  EXPECT_TRUE(log_->Has("Failed to multiget key=3:o err="));
}

}  // namespace
