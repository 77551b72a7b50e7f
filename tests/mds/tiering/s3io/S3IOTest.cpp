// What the S3 object interface itself does: binding to a target pair and bucket, the callback it
// keeps, the buffer operations' own versions, and the listing context's text.
#include "mds/tiering/s3io/S3IO.h"

#include <gtest/gtest.h>

#include <memory>

namespace tiering {
namespace {

// Implements the abstract operations only; the base operations under test are untouched.
class NullIO final : public S3IO {
 public:
  Status GetObject(Context&) override { return kStatusS3Other; }
  Status HeadObject(Context&, bool) override { return kStatusS3Other; }
  Status PutObject(Context&) override { return kStatusS3Other; }
  Status DelObject(Context&) override { return kStatusS3Other; }
  Status ListObjects(ListObjectsContext&) override { return kStatusS3Other; }
  std::string CreateMultipartUploadID(const S3BucketCfg&, const std::string&, const std::string&) override {
    return {};
  }
  Status CompleteMultipartUpload(const S3BucketCfg&, const std::string&, const std::string&,
                                 std::list<JointPutCompletedPart>&, std::string&, std::string) override {
    return kStatusS3Request;
  }
  Status PutJointObject(JointPutContext&) override { return kStatusS3Other; }
  TestBucketResult TestBucket(const S3BucketCfg&, bool) override { return {}; }
  Status AbortMultipartUpload(const std::string&, const std::string&) override { return kStatusS3Other; }
};

// A fresh object has zero ids, bucket type 255 and an empty callback that tests as false.
// InitForOsd fills all of this in, and a second call takes the place of the first.
TEST(S3IOTest, InitForOsdBindsAndReplacesTheCallback) {
  std::shared_ptr<S3IO> io = std::make_shared<NullIO>();
  EXPECT_EQ(io->first_id(), 0);
  EXPECT_EQ(io->bucket_cfg().bucket_id, 0u);
  EXPECT_EQ(io->bucket_cfg().type, 255);
  EXPECT_FALSE(io->abort_check());

  auto firstHeld = std::make_shared<int>(1);
  S3BucketCfg cfg;
  cfg.bucket_id = 4;
  cfg.secret.Assign("s");
  cfg.state = S3BucketInfo::kDown;
  // The lambda captures firstHeld by value, so the callback kept inside io owns a second reference
  // to the int. That reference makes the callback's lifetime visible from outside.
  io->InitForOsd(7, 9, cfg, [firstHeld](uint16_t, uint16_t, bool) { return true; });
  EXPECT_EQ(io->first_id(), 7);
  EXPECT_EQ(io->second_id(), 9);
  EXPECT_EQ(io->bucket_cfg().secret.value(), "s");
  EXPECT_EQ(io->bucket_cfg().state, S3BucketInfo::kDown);
  EXPECT_TRUE(io->abort_check()(7, 9, false));

  // The callback held before is destroyed with the replacement.
  std::weak_ptr<int> watch = firstHeld;
  // From here the stored callback holds the last strong reference, so watch expires exactly when
  // io lets go of that callback.
  firstHeld.reset();
  EXPECT_FALSE(watch.expired());
  // The new callback looks only at its first argument, so the call with (1, 0, false) below gives
  // true although the bound second id is 2.
  io->InitForOsd(1, 2, cfg, [](uint16_t a, uint16_t, bool) { return a == 1; });
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(io->abort_check()(1, 0, false));
}

// NullIO does not override the two buffer operations, so these calls reach the base class. They
// report kStatusOk while the buffer pointer stays null and no part is recorded, so an
// implementation that needs real buffer transfers has to override both.
TEST(S3IOTest, BufferOperationsOfTheInterfaceSucceedDoingNothing) {
  std::shared_ptr<S3IO> io = std::make_shared<NullIO>();
  Context ctx;
  char* buf = nullptr;
  EXPECT_EQ(io->GetObjectToBuffer(ctx, &buf), Status(kStatusOk));
  EXPECT_EQ(buf, nullptr);
  JointPutContext put;
  EXPECT_EQ(io->PutJointObjectFromBuffer(put, nullptr), Status(kStatusOk));
  EXPECT_TRUE(put.completed_parts.empty());
}

TEST(S3IOTest, RecordsAndTexts) {
  ListObjectsContext list;
  list.bcfg.bucket_id = 3;
  list.bcfg.access.Assign("AK-VALUE");
  list.prefix = "dir/";
  list.marker = "dir/a";
  list.batch = 1000;
  std::string text = list.ToStr();
  // The bucket part is taken from the configuration's own ToStr, so this pins only the layout
  // around it. The next check makes sure that the access value does not leak into log text through
  // that nested part.
  EXPECT_EQ(text, "(bcfg=" + list.bcfg.ToStr() + " prefix=dir/ marker=dir/a batch=1000)");
  EXPECT_EQ(text.find("AK-VALUE"), std::string::npos);

  std::list<JointPutCompletedPart> parts{{3, "c"}, {-1, "z"}, {1, "a"}};
  // Compare orders by signed part number: 3, -1, 1 becomes -1, 1, 3. The front is therefore part
  // -1 and the back is part 3 with etag "c".
  parts.sort(JointPutCompletedPart::Compare);
  EXPECT_EQ(parts.front().part_number, -1);
  EXPECT_EQ(parts.back().etag, "c");

  ObjectMeta meta;
  EXPECT_TRUE(meta.marker.empty());
  EXPECT_FALSE(meta.preload_async || meta.preload_sync);
}

}  // namespace
}  // namespace tiering
