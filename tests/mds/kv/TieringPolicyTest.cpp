/*
 * Checks how a tiering policy text is parsed and how MetaKV uses the result to decide whether a
 * file is uploaded or rebuilt. The parser tests call StrToPolicy directly. The fixture tests put
 * rules, links or buckets into a fake store, build a log entry with a chosen age, size and state,
 * and compare the decision with what the store counted and what was logged.
 */
#include <gtest/gtest.h>

#include "S3KvTestUtil.h"
#include "mds/kv/TieringPolicy.h"

namespace {

using Counted = kvtest::FakeTieringStore::Counted;
// The constants are 64-bit because 2 * kGiB, used below, is 2147483648, one more than a 32-bit int
// can hold.
constexpr int64_t kKiB = 1024;
constexpr int64_t kMiB = 1024 * kKiB;
constexpr int64_t kGiB = 1024 * kMiB;

TEST(StrToPolicyTest, ParsesSizesAndColdTimes) {
  kv::TieringPolicy policy;
  ASSERT_TRUE(kv::StrToPolicy("1M:3600,1G:86400", policy));
  EXPECT_EQ(policy, (kv::TieringPolicy{{kMiB, 3600}, {kGiB, 86400}}));
  // Five items and a cold time of 315360000 are the largest accepted values; a sixth item or one
  // second more is refused in the next test. The size of 5 also shows that the two items parsed
  // before were replaced, not added to.
  ASSERT_TRUE(kv::StrToPolicy("1K:1,2K:2,3K:3,4K:4,5K:315360000", policy));
  EXPECT_EQ(policy.size(), 5u);
  EXPECT_TRUE(kv::StrToPolicy("", policy));
  EXPECT_TRUE(policy.empty()) << "no policy is no error";
}

TEST(StrToPolicyTest, RefusesInvalidTextsWhole) {
  kvtest::TempDir dir;
  kvtest::LogCapture log(dir.path());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1M:3600,", "can not ends up with comma"},
      {"1M", "you must specify size,coldtime"},
      {"0:60", "size must >= 0"},
      {"1M:0", "Failed to analysis coldtime. min=1, max=315360000"},
      {"1M:315360001", "Failed to analysis coldtime"},
      {"1M:3153600000", "Failed to analysis coldtime"},
      {"1M:60,1M:120", "duplicate size found"},
      {"1K:1,2K:2,3K:3,4K:4,5K:5,6K:6", ""},
  };
  for (const auto& [text, line] : cases) {
    // The policy starts with one item, so finding it empty afterwards proves that a refusal clears
    // the output and leaves no partly parsed items.
    kv::TieringPolicy policy{{1, 1}};
    EXPECT_FALSE(kv::StrToPolicy(text, policy)) << text;
    EXPECT_TRUE(policy.empty()) << text;
    // An empty line means that only the refusal is checked for that text, not a log message.
    if (!line.empty()) {
      EXPECT_TRUE(log.Has(line)) << text;
    }
  }
}

class ShouldUploadTest : public kvtest::S3KvTest {
 protected:
  // For a last of 10 or more, atime lies 10 seconds before mtime, so mtime is the last use unless
  // a test changes atime.
  kv::S3FileLogEntry Entry(const kv::S3FileId& id, int64_t last, int64_t size, int st = 0) {
    kv::S3FileLogEntry e;
    e.s3f = id;
    e.atime = static_cast<uint64_t>(last - 10);
    e.mtime = static_cast<uint64_t>(last);
    e.size = size;
    e.st = st;
    return e;
  }
};

// The smallest policy size that is not below the file's size governs, so exactly 1 MiB still takes
// the 1M item and 2 MiB takes the 1G item with 86400 seconds. A file above every item, or of size
// 0, falls back to the rule's own 1000 seconds and is counted under size class 0.
TEST_F(ShouldUploadTest, PolicyItemGovernsBySizeElseTheRulesColdTime) {
  store_.AddRule(1, 1000, "1M:3600,1G:86400");
  const kv::S3FileId id("E", 1, 0);
  struct Case {
    int64_t size;
    int64_t age;
    bool upload;
    int64_t size_class;
  };
  const std::vector<Case> cases = {
      {500 * kKiB, 3600, true, kMiB},
      {500 * kKiB, 3599, false, kMiB},
      {kMiB, 3600, true, kMiB},
      {2 * kMiB, 86400, true, kGiB},
      {2 * kMiB, 86399, false, kGiB},
      {2 * kGiB, 1000, true, 0},
      {2 * kGiB, 999, false, 0},
      {0, 1000, true, 0},
      {0, 999, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " age " << c.age);
    store_.counted.clear();
    kv::S3FileLogEntry e = Entry(id, now() - c.age, c.size);
    EXPECT_EQ(kv_->ShouldUpload(true, &e), c.upload);
    // Exactly one count is expected per decision: the rule id, the size class and whether the file
    // is cold or already in S3.
    EXPECT_EQ(store_.counted, (std::vector<Counted>{{1, c.size_class, c.upload}}));
  }
}

// One bad item discards the whole policy. With "1M:60,1M:120" a 500 KiB file aged 999 would be
// uploaded if the first item survived, and with "1M:3600," one aged 1000 would not; both must
// follow the rule's 1000 seconds instead.
TEST_F(ShouldUploadTest, InvalidPoliciesFallBackToTheRulesColdTime) {
  for (const std::string policy :
       {"1M:3600,", "1M", "0:60", "1M:0", "1M:315360001", "1M:60,1M:120", "1K:1,2K:2,3K:3,4K:4,5K:5,6K:6"}) {
    SCOPED_TRACE(policy);
    store_.AddRule(1, 1000, policy);
    store_.counted.clear();
    kv::S3FileLogEntry young = Entry(kv::S3FileId("E", 1, 0), now() - 999, 500 * kKiB);
    kv::S3FileLogEntry old = Entry(kv::S3FileId("E", 1, 0), now() - 1000, 500 * kKiB);
    EXPECT_FALSE(kv_->ShouldUpload(true, &young));
    EXPECT_TRUE(kv_->ShouldUpload(true, &old));
    EXPECT_EQ(store_.counted, (std::vector<Counted>{{1, 0, false}, {1, 0, true}}));
  }
  EXPECT_TRUE(log_->Has("No tiering policy set, skip. tiering_id=1"));
}

TEST_F(ShouldUploadTest, StatusInS3LinksAndRefusals) {
  store_.AddRule(1, 1000, "");
  store_.AddLink(3, 1000);
  // The second argument names a tiering rule and the third a link; the one not used is 0.
  const kv::S3FileId rule("E", 1, 0);
  const kv::S3FileId link("E", 0, 3);

  // Held in S3: counted as such, never uploaded.
  kv::S3FileLogEntry inS3 = Entry(rule, now() - 5000, 10, 2);
  EXPECT_FALSE(kv_->ShouldUpload(true, &inS3));
  // The state outweighs the age: a file used one second ago is still counted as true because it is
  // already in S3.
  kv::S3FileLogEntry young = Entry(rule, now() - 1, 10, 2);
  EXPECT_FALSE(kv_->ShouldUpload(true, &young));
  EXPECT_EQ(store_.counted, (std::vector<Counted>{{1, 0, true}, {1, 0, true}}));

  // At exactly now - cold a link file is not uploaded, a tiering file is.
  store_.counted.clear();
  kv::S3FileLogEntry linkEdge = Entry(link, now() - 1000, 10);
  kv::S3FileLogEntry ruleEdge = Entry(rule, now() - 1000, 10);
  kv::S3FileLogEntry linkOld = Entry(link, now() - 1001, 10);
  kv::S3FileLogEntry linkInS3 = Entry(link, now() - 5000, 10, 2);
  // A link file must be strictly older than the cold time, so 1000 seconds is too young and 1001
  // is enough, while a rule's file qualifies at 1000.
  EXPECT_FALSE(kv_->ShouldUpload(true, &linkEdge));
  EXPECT_TRUE(kv_->ShouldUpload(true, &ruleEdge));
  EXPECT_TRUE(kv_->ShouldUpload(true, &linkOld));
  EXPECT_FALSE(kv_->ShouldUpload(true, &linkInS3));
  EXPECT_EQ(store_.counted, (std::vector<Counted>{{1, 0, true}})) << "links are not counted";

  // The larger of atime and mtime is the last use.
  kv::S3FileLogEntry readLately = Entry(rule, now() - 5000, 10);
  readLately.atime = static_cast<uint64_t>(now());
  EXPECT_FALSE(kv_->ShouldUpload(true, &readLately));

  store_.counted.clear();
  kv::S3FileLogEntry incomplete = Entry(rule, now() - 5000, 10);
  // The first argument says whether the entry is complete. An incomplete entry, like one whose
  // rule or link is unknown, is refused before anything is counted.
  EXPECT_FALSE(kv_->ShouldUpload(false, &incomplete));
  kv::S3FileLogEntry unknownRule = Entry(kv::S3FileId("E", 9, 0), now() - 5000, 10);
  kv::S3FileLogEntry unknownLink = Entry(kv::S3FileId("E", 0, 9), now() - 5000, 10);
  EXPECT_FALSE(kv_->ShouldUpload(true, &unknownRule));
  EXPECT_FALSE(kv_->ShouldUpload(true, &unknownLink));
  EXPECT_TRUE(store_.counted.empty());
  EXPECT_TRUE(log_->Has("Ignore incomplete entry flog=(s3f=tiering.1.E"));
  EXPECT_TRUE(log_->Has("Failed to get tiering cfg flog=(s3f=tiering.9.E"));
  EXPECT_TRUE(log_->Has("Failed to get s3link cfg flog=(s3f=link.9.E"));

  // Cold times at the ends of the range do not overflow: the most negative makes every file
  // cold, the largest none.
  store_.AddRule(2, INT64_MIN, "");
  store_.AddRule(4, INT64_MAX, "");
  // This file was last used right now, so only the extreme cold time can make it cold.
  kv::S3FileLogEntry a = Entry(kv::S3FileId("E", 2, 0), now(), 10);
  kv::S3FileLogEntry b = Entry(kv::S3FileId("E", 4, 0), 0, 10);
  EXPECT_TRUE(kv_->ShouldUpload(true, &a));
  EXPECT_FALSE(kv_->ShouldUpload(true, &b));
}

TEST_F(ShouldUploadTest, RebuildOnlyFilesInS3OfRulesWithABackupBucket) {
  S3BucketInfo withBackup;
  withBackup.backup_bucket_id = 4;
  store_.buckets[1] = withBackup;
  store_.buckets[2] = S3BucketInfo();
  // Last use is now, which shows that age plays no part in a rebuild, unlike in an upload.
  kv::S3FileLogEntry e = Entry(kv::S3FileId("E", 1, 0), now(), 10, 2);
  EXPECT_TRUE(kv_->ShouldRebuild(true, &e));
  // States 2 and 3 both qualify for a rebuild, whereas 1 does not, even with a backup bucket.
  e.st = 3;
  EXPECT_TRUE(kv_->ShouldRebuild(true, &e));
  EXPECT_FALSE(kv_->ShouldRebuild(false, &e));
  e.st = 1;
  EXPECT_FALSE(kv_->ShouldRebuild(true, &e));
  // Rule 2 has bucket info but no backup bucket set, so the file is refused although its state
  // would qualify.
  e = Entry(kv::S3FileId("E", 2, 0), now(), 10, 2);
  EXPECT_FALSE(kv_->ShouldRebuild(true, &e));
  // No bucket is stored for rule 9, so the lookup fails; the result is a refusal and a log line.
  e = Entry(kv::S3FileId("E", 9, 0), now(), 10, 2);
  EXPECT_FALSE(kv_->ShouldRebuild(true, &e));
  EXPECT_TRUE(log_->Has("Failed to get bucket info. tfe=(s3f=tiering.9.E"));
}

}  // namespace
