// The listing side of a bucket import: which object keys may become paths below the link
// directory, and the counter and the lister against a scripted bucket (paging, the filter time,
// the keys passed over, scripted failures and their retries with the pauses recorded) and
// against s3rver through the server's own S3 I/O (inside the test network namespace).
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include "common/net/message/s3link/BucketLink.h"
#include "mds/s3link/BucketLinkOps.h"
#include "mds/s3link/RPC.h"
#include "mds/s3link/importing/ObjectPath.h"
#include "mds/s3link/importing/ObjectsCounter.h"
#include "mds/s3link/importing/ObjectsLister.h"
#include "mds/s3link/importing/Pipeline.h"
#include "mds/tiering/s3io/AwsIO.h"
#include "mds/tiering/s3io/AwsS3ClientPool.h"
#include "mds/tiering/s3io/S3IO.h"
#include "mds/tiering/s3io/Status.h"
#include "tests/mds/s3link/LinkTestKit.h"
#include "tests/peers/S3rverProcess.h"
#include "tests/support/LogCapture.h"

using s3link::BucketLink;
using s3link::BucketLinkOps;
using s3link::importing::ObjectKeyIsSafe;
using s3link::importing::ObjectQueue;
using s3link::importing::ObjectsCounter;
using s3link::importing::ObjectsLister;
using s3link::importing::SplitObjectPath;

namespace {

using s3linktest::InNetns;
using s3linktest::RecordingSleep;

// A bucket in memory: pages in key order after the marker, the next marker being the page's last
// key; scripted statuses are answered before the next page (the page is then asked again).
class ScriptedBucket : public s3linktest::UnsupportedS3IO {
 public:
  tiering::Status HeadObject(tiering::Context& ctx, bool) override {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = objects.find(ctx.key);
    if (it == objects.end()) return tiering::kStatusS3NotFound;
    ctx.size = it->second.size;
    ctx.etag = it->second.etag;
    ctx.mtime_ms = it->second.last_modify_time;
    return 0;
  }
  tiering::Status ListObjects(tiering::ListObjectsContext& ctx) override {
    std::lock_guard<std::mutex> lock(mutex);
    markers.push_back(ctx.marker);
    if (fail_call >= 0 && markers.size() == static_cast<size_t>(fail_call) + 1) return tiering::kStatusS3Request;
    if (!failures.empty()) {
      const uint8_t st = failures.front();
      failures.pop_front();
      return st;
    }
    ctx.objects.clear();
    auto it = ctx.marker.empty() ? objects.begin() : objects.upper_bound(ctx.marker);
    for (; it != objects.end() && ctx.objects.size() < ctx.batch; ++it) {
      if (it->first.compare(0, ctx.prefix.size(), ctx.prefix) != 0) continue;
      ctx.objects.push_back(it->second);
    }
    ctx.truncated = false;
    for (; it != objects.end(); ++it) {
      if (it->first.compare(0, ctx.prefix.size(), ctx.prefix) == 0) {
        ctx.truncated = true;
        break;
      }
    }
    ctx.marker = ctx.truncated && !stuck ? ctx.objects.back().key : std::string();
    if (ctx.truncated && rewind) ctx.marker = objects.begin()->first;
    return 0;
  }

  void Put(const std::string& key, int64_t mtime) {
    tiering::ObjectMeta o;
    o.key = key;
    o.size = key.size();
    o.etag = "e-" + key;
    o.last_modify_time = mtime;
    objects[key] = o;
  }

  std::mutex mutex;
  std::map<std::string, tiering::ObjectMeta> objects;
  std::deque<uint8_t> failures;
  std::vector<std::string> markers;
  bool stuck = false;   // truncated pages that name no next marker
  bool rewind = false;  // truncated pages that name the bucket's first key as the next marker
  int fail_call = -1;  // the call (from 0) refused with 129
};

std::vector<std::string> Drain(ObjectQueue& queue) {
  std::vector<std::string> keys;
  tiering::ObjectMeta o;
  while (queue.Fetch(&o)) keys.push_back(o.key);
  return keys;
}

class ImportListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    former_ = SetRetrySleep(&sleep_);
    ops_.cluster_map.app = &app_;
    bucket_ = std::make_shared<ScriptedBucket>();
    link_.id = 4;
    link_.dir = "/data/l1";
    link_.import_cfg.bid = 5;
  }
  void TearDown() override { SetRetrySleep(former_); }

  // Runs the lister to its end and returns the keys it queued.
  std::vector<std::string> List() {
    ObjectQueue queue;
    ObjectsLister lister(&ops_, bucket_, &link_, &queue);
    lister.Start();
    lister.Join();
    return Drain(queue);
  }
  uint64_t Count() {
    ObjectsCounter counter(&ops_, bucket_, &link_);
    counter.Start();
    counter.Join();
    return link_.import_progress.objects_counted;
  }

  LogCapture log_{kLogDbg};
  RecordingSleep sleep_;
  RetrySleep* former_ = nullptr;
  s3linktest::LinkTestApp app_;
  BucketLinkOps ops_;
  BucketLink link_;
  std::shared_ptr<ScriptedBucket> bucket_;
};

TEST(ObjectPathTest, KeysThatMayBecomePaths) {
  struct Case {
    std::string key;
    bool safe;
  };
  const Case cases[] = {
      {"a", true},
      {"x//y", true},
      {"/x/y", true},
      {"d1/d2/f.bin", true},
      {"..a/b..", true},
      {std::string(255, 'n'), true},
      {"", false},
      {"/", false},
      {"//", false},
      {"a/", false},
      {"..", false},
      {"../escape", false},
      {"a/../../etc/passwd", false},
      {"a/./b", false},
      {"./b", false},
      {std::string(256, 'n'), false},
      {"d/" + std::string(256, 'n') + "/f", false},
      {std::string("a\0b", 3), false},
      {"a\nb", false},
      {"tab\there", false},
      {"del\x7f", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ObjectKeyIsSafe(c.key), c.safe) << "key=" << c.key;
}

TEST(ObjectPathTest, ComponentsFromTheRootDownWithoutEmptyNames) {
  std::vector<std::string> dirs;
  std::string name;
  ASSERT_TRUE(SplitObjectPath("/data/l1", "x//y/z.bin", &dirs, &name));
  EXPECT_EQ(dirs, (std::vector<std::string>{"data", "data/l1", "data/l1/x", "data/l1/x/y"}));
  EXPECT_EQ(name, "z.bin");
  ASSERT_TRUE(SplitObjectPath("/data/l1", "/x/y", &dirs, &name));
  EXPECT_EQ(dirs, (std::vector<std::string>{"data", "data/l1", "data/l1/x"}));
  EXPECT_EQ(name, "y");
  ASSERT_TRUE(SplitObjectPath("/l", "f", &dirs, &name));
  EXPECT_EQ(dirs, std::vector<std::string>{"l"});
  EXPECT_FALSE(SplitObjectPath("", "f", &dirs, &name));
}

TEST_F(ImportListingTest, PagesUntilTheEndAndMovesTheFilterTimeToTheNewest) {
  // 2500 keys make three pages of at most 1000; "a/" is passed over, "x//y" goes on.
  for (int i = 0; i < 2498; ++i) bucket_->Put("k/" + std::to_string(10000 + i), 5000 + i);
  bucket_->Put("a/", 9000000);  // newest of all: still counts for the filter time
  bucket_->Put("x//y", 7000);
  link_.import_progress.filter_time = 4000;

  const std::vector<std::string> keys = List();
  ASSERT_EQ(keys.size(), 2499u);
  EXPECT_EQ(keys.front(), "k/10000");
  EXPECT_EQ(keys.back(), "x//y");
  EXPECT_EQ(link_.history.listed, 2499u);
  EXPECT_EQ(link_.import_progress.filter_time, 9000000u);
  EXPECT_EQ(link_.import_progress.import_error, 0u);
  EXPECT_EQ(bucket_->markers.size(), 3u);
  // Each page after the last key of the one before; "a/" sorts first.
  EXPECT_EQ(bucket_->markers[1], "k/10998");
  EXPECT_EQ(bucket_->markers[2], "k/11998");
  EXPECT_TRUE(log_.Contains("Invalid obj path=a/ link="));
  EXPECT_TRUE(log_.Contains("Start to list objects link="));
  EXPECT_TRUE(log_.Contains("Finished list objects link="));

  link_.import_progress.filter_time = 4000;
  EXPECT_EQ(Count(), 2499u);
  EXPECT_TRUE(sleep_.Pauses().empty());
}

TEST_F(ImportListingTest, OlderObjectsAreImportedOnlyWithImportAll) {
  bucket_->Put("old", 100);
  bucket_->Put("new", 300);
  link_.import_progress.filter_time = 200;
  EXPECT_EQ(List(), std::vector<std::string>{"new"});
  EXPECT_EQ(Count(), 1u);
  EXPECT_TRUE(log_.Contains("This object is already imported last_modify_time=100 filter_time=200 key=old"));
  EXPECT_EQ(link_.import_progress.filter_time, 300u);

  // A filter time past the signed range still filters (a damaged record imports nothing twice).
  link_.import_progress.filter_time = ~uint64_t{0};
  EXPECT_TRUE(List().empty());
  EXPECT_EQ(Count(), 0u);

  link_.import_cfg.import_all = true;
  link_.history.listed = 0;
  EXPECT_EQ(List(), (std::vector<std::string>{"new", "old"}));
  EXPECT_EQ(Count(), 2u);
  EXPECT_EQ(link_.history.listed, 2u);
}

TEST_F(ImportListingTest, AnEmptyBucketQueuesNothingAndKeepsTheFilterTime) {
  link_.import_progress.filter_time = 1234;
  link_.import_cfg.scope = 3;
  link_.import_cfg.prefix = "none/";
  bucket_->Put("other/x", 5000);
  EXPECT_TRUE(List().empty());
  EXPECT_EQ(Count(), 0u);
  EXPECT_EQ(link_.import_progress.filter_time, 1234u);
  EXPECT_TRUE(log_.Contains("Finished list objects link="));
}

// What a listing cut short leaves: the filter time always as it was; the error mark only after
// a refusal, not after the retries ran out.
TEST_F(ImportListingTest, ListingsCutShortKeepTheFilterTime) {
  for (int i = 0; i < 1500; ++i) bucket_->Put("k" + std::to_string(10000 + i), 5000);
  link_.import_progress.filter_time = 10;

  struct Case {
    std::deque<uint8_t> failures;
    uint32_t import_error;
    size_t queued;
    size_t pauses;
    const char* line;
  };
  std::deque<uint8_t> transient(21, tiering::kStatusS3Transient);
  const Case cases[] = {
      // Two hiccups are retried a second apart and the listing completes.
      {{tiering::kStatusS3Timeout, tiering::kStatusS3Transient}, 0, 1500, 2, "Finished list objects"},
      // 21 transient failures: 20 retries, then the listing ends with what it had, no error.
      {transient, 0, 0, 20, "Stop retry to list objects bcfg="},
      // Any other status ends the listing and marks the link.
      {{tiering::kStatusS3Request}, static_cast<uint32_t>(OrvuErr::DontExist), 0, 0, "Failed to list objects bcfg="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    bucket_->failures = c.failures;
    link_.import_progress.import_error = 0;
    sleep_.Clear();
    const std::vector<std::string> keys = List();
    EXPECT_EQ(keys.size(), c.queued);
    EXPECT_EQ(link_.import_progress.import_error, c.import_error);
    EXPECT_EQ(sleep_.Pauses(), std::vector<unsigned>(c.pauses, 1u));
    EXPECT_EQ(link_.import_progress.filter_time, c.queued == 0 ? 10u : 5000u);
    EXPECT_TRUE(log_.Contains(c.line));
    link_.import_progress.filter_time = 10;
  }

  // A refusal on the second page: the first page is queued, the filter time stays.
  bucket_->failures.clear();
  bucket_->fail_call = 1;
  bucket_->markers.clear();
  link_.import_progress.import_error = 0;
  EXPECT_EQ(List().size(), 1000u);
  EXPECT_EQ(link_.import_progress.import_error, static_cast<uint32_t>(OrvuErr::DontExist));
  EXPECT_EQ(link_.import_progress.filter_time, 10u);
  EXPECT_EQ(bucket_->markers.size(), 2u);

  bucket_->failures = {tiering::kStatusS3Request};
  EXPECT_EQ(Count(), 0u);
  EXPECT_EQ(link_.import_progress.import_error, static_cast<uint32_t>(OrvuErr::DontExist));
  EXPECT_TRUE(log_.Contains("Failed to count objects bcfg="));
}

// A store that names no next marker for a truncated page, or one that goes back, would have the
// same pages listed forever: the listing ends there, as one cut short.
TEST_F(ImportListingTest, ATruncatedPageWithoutAWayOnEndsTheListing) {
  for (int i = 0; i < 2001; ++i) bucket_->Put("k" + std::to_string(10000 + i), 5000);
  for (bool stuck : {true, false}) {
    SCOPED_TRACE(stuck);
    bucket_->stuck = stuck;
    bucket_->rewind = !stuck;
    bucket_->markers.clear();
    link_.import_progress.filter_time = 10;
    // The rewinding store's first marker is still new; its second one is not.
    EXPECT_EQ(List().size(), stuck ? 1000u : 2000u);
    EXPECT_EQ(bucket_->markers.size(), stuck ? 1u : 2u);
    EXPECT_EQ(link_.import_progress.filter_time, 10u);
    EXPECT_TRUE(log_.Contains("Stop to list objects at a truncated page without a next marker"));
    EXPECT_EQ(Count(), stuck ? 1000u : 2000u);
    EXPECT_TRUE(log_.Contains("Stop to count objects at a truncated page without a next marker"));
  }
}

TEST_F(ImportListingTest, OneNamedObjectIsProbedNotListed) {
  link_.import_cfg.scope = 2;
  link_.import_cfg.pattern = "dir/one";
  bucket_->Put("dir/one", 777);
  link_.import_progress.filter_time = 1000;  // no filter applies to a named object
  EXPECT_EQ(List(), std::vector<std::string>{"dir/one"});
  EXPECT_EQ(link_.history.listed, 1u);
  EXPECT_EQ(Count(), 1u);
  EXPECT_TRUE(bucket_->markers.empty());

  link_.history.listed = 0;
  link_.import_cfg.pattern = "dir/missing";
  EXPECT_TRUE(List().empty());
  EXPECT_EQ(link_.history.listed, 0u);
  EXPECT_EQ(Count(), 1u);
}

TEST_F(ImportListingTest, AStoppedRunListsNothing) {
  bucket_->Put("a", 5000);
  ops_.SetStopRunning();
  EXPECT_TRUE(List().empty());
  EXPECT_EQ(Count(), 0u);
  EXPECT_TRUE(bucket_->markers.empty());
  EXPECT_EQ(link_.import_progress.filter_time, 0u);
}

// The real listing of s3rver, a page of 1000 keys at a time: the version-1 listing names no next
// marker, so each page must go on after its own last key.
TEST_F(ImportListingTest, RealListingGoesOnAfterTheLastKeyOfATruncatedPage) {
  if (!InNetns()) GTEST_SKIP() << "needs the test network namespace";
  std::string why;
  if (!testpeers::S3rverProcess::Available(&why)) GTEST_SKIP() << why;
  testpeers::S3rverProcess s3({false, {"bkt"}});
  S3BucketCfg cfg = s3.PathBucketCfg(5);
  AwsS3ClientPool::Settings settings;
  settings.client_request_timeout_ms = 5000;
  AwsS3ClientPool pool(settings);
  std::shared_ptr<tiering::S3IO> io = tiering::CreateS3IO(cfg.type, &pool);
  io->bucket_cfg() = cfg;

  // 1001 objects in through the S3 API (s3rver's own folder layout is not ours to write), so the
  // listing takes two pages.
  char body[] = "/tmp/orvu-import-body-XXXXXX";
  const int fd = mkstemp(body);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "body", 4), 4);
  close(fd);
  std::vector<std::string> keys = {"a/"};
  for (int i = 0; i < 1001; ++i) keys.push_back("d/" + std::to_string(10000 + i));
  for (const std::string& k : keys) {
    tiering::Context put;
    put.key = k;
    put.local_path = body;
    put.size = 4;
    ASSERT_TRUE(io->PutObject(put).ok()) << k << s3.Output();
  }
  unlink(body);
  ObjectQueue queue;
  ObjectsLister lister(&ops_, io, &link_, &queue);
  lister.Start();
  lister.Join();
  std::vector<std::string> got = Drain(queue);
  ASSERT_EQ(got.size(), 1001u) << s3.Output();
  EXPECT_EQ(got.front(), "d/10000");
  EXPECT_EQ(got.back(), "d/11000");
  EXPECT_EQ(link_.history.listed, 1001u);
  EXPECT_GT(link_.import_progress.filter_time, 0u);
  EXPECT_TRUE(log_.Contains("Invalid obj path=a/ link="));
}

}  // namespace
