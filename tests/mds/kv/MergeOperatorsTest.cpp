/*
 * Checks how merge operands are folded into stored counters, and how the recycle key order ranks
 * and shortens keys. The merge tests use a real store in a temporary directory: each one queues
 * operands, then reads the key back, and the read value and captured log text show how the
 * operands were combined. Counters travel as raw integer bytes, so width matters: project quota
 * uses 4 bytes, the other families 8. The comparator tests need no store and call the shared
 * instance directly.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "KvTestUtil.h"
#include "mds/kv/MergeOperators.h"
#include "mds/kv/MetaKV.h"
#include "mds/kv/RecycleComparator.h"

using kvtest::TempDir;

namespace {
std::string I64(int64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }
std::string I32(int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
// Needs at least 8 bytes in s, since the copy length is fixed; check size() first where the stored
// width is in question.
int64_t AsI64(const std::string& s) {
  int64_t v = 0;
  std::memcpy(&v, s.data(), 8);
  return v;
}
int32_t AsI32(const std::string& s) {
  int32_t v = 0;
  std::memcpy(&v, s.data(), 4);
  return v;
}

class MergeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_unique<kvtest::LogCapture>(dir_.path());
    kv_ = std::make_unique<MetaKV>(kv::MetaKVOptions{dir_.path(), {}});
    kv_->Init(dir_.Sub("meta.db"));
  }
  void TearDown() override {
    // The store goes before the log capture, so capture outlives it, mirroring the setup order.
    kv_.reset();
    log_.reset();
  }
  void Merge(kv::MdsCf cf, const std::string& key, std::string operand) {
    // A failed ASSERT here only leaves this helper; the calling test carries on.
    ASSERT_EQ(kv_->Merge(cf, key, operand), OrvuErr::OK);
  }
  std::string Value(kv::MdsCf cf, const std::string& key) {
    std::string v;
    EXPECT_EQ(kv_->Get(cf, key, &v), OrvuErr::OK);
    return v;
  }
  TempDir dir_;
  std::unique_ptr<kvtest::LogCapture> log_;
  std::unique_ptr<MetaKV> kv_;
};
}  // namespace

TEST_F(MergeTest, ProjectQuotaCountsFromNoValue) {
  Merge(kv::kCfProjectQuota, "p1", I32(1));
  EXPECT_EQ(AsI32(Value(kv::kCfProjectQuota, "p1")), 1);
  Merge(kv::kCfProjectQuota, "p1", I32(1));
  Merge(kv::kCfProjectQuota, "p1", I32(1));
  Merge(kv::kCfProjectQuota, "p1", I32(-1));
  // The missing key counted as 0, so the total is 0+1+1+1-1 = 2.
  std::string v = Value(kv::kCfProjectQuota, "p1");
  ASSERT_EQ(v.size(), 4u);
  EXPECT_EQ(AsI32(v), 2);
  EXPECT_TRUE(log_->Has("Merged projquota key=p1 orig=0 op=1 result=1"));
}

TEST_F(MergeTest, SixtyFourBitSumsAcrossFlushes) {
  ASSERT_EQ(kv_->Put(kv::kCfS3Quota, "q", I64(10)), OrvuErr::OK);
  // Flushing first separates the stored 10 from the later operand. The sum is signed and not
  // clamped at zero: 10-15 = -5.
  ASSERT_EQ(kv_->FlushAll(), OrvuErr::OK);
  Merge(kv::kCfS3Quota, "q", I64(-15));
  std::string v = Value(kv::kCfS3Quota, "q");
  ASSERT_EQ(v.size(), 8u);
  EXPECT_EQ(AsI64(v), -5);
  EXPECT_TRUE(log_->Has("Merged s3quota key=q orig=10 result=-5"));

  // A 12-byte stored value is read by its first 8 bytes; the result is 8 bytes.
  ASSERT_EQ(kv_->Put(kv::kCfRecycle, "size", I64(100) + "tail"), OrvuErr::OK);
  Merge(kv::kCfRecycle, "size", I64(5));
  v = Value(kv::kCfRecycle, "size");
  ASSERT_EQ(v.size(), 8u);
  EXPECT_EQ(AsI64(v), 105);
}

TEST_F(MergeTest, BadOperandEmptiesTheValueAndIsLogged) {
  struct Case {
    kv::MdsCf cf;
    const char* operandText;
    const char* existingText;
  } cases[] = {
      {kv::kCfS3Quota, "Failed to deocde s3quota key=k value=", "Failed to decode s3quota key=k existing="},
      {kv::kCfS3Space, "Failed to decode s3space key=k value=", "Failed to decode s3space key=k existing="},
      {kv::kCfRecycle, "Failed to deserialize recycle key=k value=", "Failed to decode recycle key=k existing="},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(kv_->Put(c.cf, "k", I64(3)), OrvuErr::OK);
    // Four bytes are too short for these 8-byte counters. The merge call still returns OK; the
    // failure shows only as an empty value on read, and the earlier 3 is lost.
    Merge(c.cf, "k", "abcd");
    EXPECT_EQ(Value(c.cf, "k"), "") << c.cf;
    EXPECT_TRUE(log_->Has(c.operandText)) << c.operandText;
    // The empty value then fails as the existing value of the next operand.
    Merge(c.cf, "k", I64(4));
    EXPECT_EQ(Value(c.cf, "k"), "") << c.cf;
    EXPECT_TRUE(log_->Has(c.existingText)) << c.existingText;
    ASSERT_EQ(kv_->Put(c.cf, "k", I64(1)), OrvuErr::OK);
    Merge(c.cf, "k", I64(4));
    EXPECT_EQ(AsI64(Value(c.cf, "k")), 5) << "a put replaces the empty value";
  }
}

// Bytes compare as signed chars, so 0xff sorts below 0, except that '/' ranks above every other
// byte, even 0x7f.
TEST(RecycleComparatorTest, OrderAndKeyShortening) {
  const RecycleComparator* cmp = RecycleComparator::Instance();
  const struct {
    std::string a, b;
    int sign;
  } order[] = {
      {"a/b", "a.b", 1}, {"a/b", "a0", 1},  {"ab", "a/x", -1}, {"a", "a/", -1},
      {"\xc3", "A", -1}, {"\xff", std::string("\0", 1), -1}, {"\x7f", "/", -1}, {"abc", "abc", 0},
  };
  for (const auto& c : order) {
    int r = cmp->Compare(c.a, c.b);
    // Only the sign of the result matters, so it is reduced to -1, 0 or 1; swapping the arguments
    // must flip it.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
    int back = cmp->Compare(c.b, c.a);
    EXPECT_EQ((back > 0) - (back < 0), -c.sign) << c.b << " vs " << c.a;
  }

  // The first byte that can be raised is raised and the rest dropped. Leading slashes are already
  // highest and are kept, and '.' steps over '/' to '0'.
  const struct {
    std::string in, out;
  } successors[] = {{"P:1", "Q"}, {"//a", "//b"}, {".", "0"}, {"/", "/"}, {"\xff", "/"}, {"", ""}, {"\x7f", "\x7f"}};
  for (const auto& c : successors) {
    std::string key = c.in;
    cmp->FindShortSuccessor(&key);
    EXPECT_EQ(key, c.out) << c.in;
    EXPECT_GE(cmp->Compare(key, c.in), 0) << c.in;
  }

  // "ab1" stays as it is against "ab2" because raising the '1' would reach the limit; "ab1xyz" can
  // instead be cut after its raised 'x', giving "ab1y".
  const struct {
    std::string start, limit, out;
  } separators[] = {
      {"ab1", "ab5x", "ab2"},  {"ab1", "ab2", "ab1"},   {"ab1xyz", "ab2", "ab1y"},
      {"abc", "abc", "abc"},   {"a.", "a/x", "a0"},     {"a\x7f", "a/x", "a\x7f"},
  };
  for (const auto& c : separators) {
    std::string start = c.start;
    cmp->FindShortestSeparator(&start, c.limit);
    EXPECT_EQ(start, c.out) << c.start << " / " << c.limit;
    EXPECT_GE(cmp->Compare(start, c.start), 0);
    // Equal keys have nothing between them, so the upper bound is checked only when start sorts
    // before limit.
    if (cmp->Compare(c.start, c.limit) < 0) {
      EXPECT_LT(cmp->Compare(start, c.limit), 0);
    }
  }
}
