// S3 statuses: the conversion of every code to OrvuErr, the classification of every S3 error
// kind, and the text form.
#include "mds/tiering/s3io/Status.h"

#include <gtest/gtest.h>

#include <map>

#include "mds/tiering/s3io/S3Error.h"

namespace tiering {
namespace {

TEST(StatusTest, ToOrvuErrForEveryCode) {
  const std::map<int, OrvuErr> named = {
      {0, OrvuErr::OK},
      {3, OrvuErr::IoError},
      {4, OrvuErr::NoSpaceLeft},
      {130, OrvuErr::RpcSendFailed},
      {132, OrvuErr::RpcTimedout},
      {133, OrvuErr::Interrupted},
      {136, OrvuErr::RemoteChanged},
  };
  // Every other code, 128, 129, 131, 134 and 135 among them, is an S3 error.
  for (int code = 0; code < 256; ++code) {
    SCOPED_TRACE(code);
    auto it = named.find(code);
    OrvuErr want = it == named.end() ? OrvuErr::S3Error : it->second;
    EXPECT_EQ(Status(static_cast<uint8_t>(code)).ToOrvuErr(), want);
  }
}

TEST(StatusTest, FromAwsS3ErrorForEveryKind) {
  std::map<int, uint8_t> want;
  for (int kind : {0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 14, 15, 17, 18, 21, 22, 23}) want[kind] = kStatusS3Request;
  for (int kind : {11, 13, 19, 20, 99}) want[kind] = kStatusS3Transient;
  for (int kind : {1, 12}) want[kind] = kStatusS3Service;
  want[24] = kStatusS3Timeout;
  for (int kind : {16, 133}) want[kind] = kStatusS3NotFound;
  // The unknown kind, the S3 kinds (missing bucket 132, missing upload 134) and anything else.
  for (int kind = -1; kind < 300; ++kind) {
    SCOPED_TRACE(kind);
    S3Error err;
    err.type = static_cast<S3ErrorType>(kind);
    auto it = want.find(kind);
    EXPECT_EQ(Status::FromAwsS3Error(err).code, it == want.end() ? kStatusS3Other : it->second);
  }
  S3Error throttled;
  throttled.type = S3ErrorType::kThrottling;
  EXPECT_EQ(Status::FromAwsS3Error(throttled).ToOrvuErr(), OrvuErr::RpcSendFailed);
}

TEST(StatusTest, Text) {
  EXPECT_EQ(Status(kStatusRemoteChanged).ToStr(), "(code=136)");
  EXPECT_EQ(Status().ToStr(), "(code=0)");
  EXPECT_TRUE(Status().ok());
  EXPECT_FALSE(Status(kStatusS3NotFound).ok());
}

}  // namespace
}  // namespace tiering
