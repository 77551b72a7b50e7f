// The error of one failed S3 request as the S3 client reports it: its kind, numbered as the S3
// client library numbers its core and S3 error kinds, with the exception name and message the
// store sent. A plain value; the S3 client fills it from its library's error.
#pragma once

#include <string>

namespace tiering {

// Only the kinds this server tells apart are named; every other number may occur as well.
enum class S3ErrorType : int {
  kIncompleteSignature = 0,
  kInternalFailure = 1,
  kInvalidAction = 2,
  kInvalidClientTokenId = 3,
  kInvalidParameterCombination = 4,
  kInvalidQueryParameter = 5,
  kInvalidParameterValue = 6,
  kMissingAction = 7,
  kMissingAuthenticationToken = 8,
  kMissingParameter = 9,
  kOptInRequired = 10,
  kRequestExpired = 11,
  kServiceUnavailable = 12,
  kThrottling = 13,
  kValidation = 14,
  kAccessDenied = 15,
  kResourceNotFound = 16,
  kUnrecognizedClient = 17,
  kMalformedQueryString = 18,
  kSlowDown = 19,
  kRequestTimeTooSkewed = 20,
  kInvalidSignature = 21,
  kSignatureDoesNotMatch = 22,
  kInvalidAccessKeyId = 23,
  kRequestTimeout = 24,
  kNetworkConnection = 99,
  kUnknown = 100,
  kBucketAlreadyExists = 129,
  kNoSuchBucket = 132,
  kNoSuchKey = 133,
  kNoSuchUpload = 134,
};

struct S3Error {
  S3ErrorType type = S3ErrorType::kUnknown;
  std::string exception_name;  // e.g. "InvalidRange"
  std::string message;
};

}  // namespace tiering
