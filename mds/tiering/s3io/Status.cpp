/*
 * Translates S3 failures in two steps: FromAwsS3Error folds the many error kinds into a few
 * one-byte codes, and ToOrvuErr turns a code into the server's error. A kThrottling error, for
 * instance, becomes code 130 and then RpcSendFailed.
 */
#include "mds/tiering/s3io/Status.h"

#include <fmt/format.h>

#include "mds/tiering/s3io/S3Error.h"

namespace tiering {

OrvuErr Status::ToOrvuErr() const {
  switch (code) {
    case kStatusOk: return OrvuErr::OK;
    case kStatusIoError: return OrvuErr::IoError;
    case kStatusNoSpace: return OrvuErr::NoSpaceLeft;
    case kStatusS3Transient: return OrvuErr::RpcSendFailed;
    case kStatusS3Timeout: return OrvuErr::RpcTimedout;
    case kStatusIncomplete: return OrvuErr::Interrupted;
    case kStatusRemoteChanged: return OrvuErr::RemoteChanged;
    // Codes 2, 128, 129, 131, 134 and 135 end here, so a caller that must tell a missing object
    // from a refused request has to look at code before converting.
    default: return OrvuErr::S3Error;
  }
}

// fmt prints a uint8_t as a number, so not found reads "(code=134)".
std::string Status::ToStr() const { return fmt::format("(code={})", code); }

Status Status::FromAwsS3Error(const S3Error& err) {
  using enum S3ErrorType;
  switch (err.type) {
    case kIncompleteSignature:
    case kInvalidAction:
    case kInvalidClientTokenId:
    case kInvalidParameterCombination:
    case kInvalidQueryParameter:
    case kInvalidParameterValue:
    case kMissingAction:
    case kMissingAuthenticationToken:
    case kMissingParameter:
    case kOptInRequired:
    case kValidation:
    case kAccessDenied:
    case kUnrecognizedClient:
    case kMalformedQueryString:
    case kInvalidSignature:
    case kSignatureDoesNotMatch:
    case kInvalidAccessKeyId:
      return kStatusS3Request;
    case kRequestExpired:
    case kThrottling:
    case kSlowDown:
    case kRequestTimeTooSkewed:
    case kNetworkConnection:
      return kStatusS3Transient;
    case kInternalFailure:
    case kServiceUnavailable:
      return kStatusS3Service;
    case kRequestTimeout:
      return kStatusS3Timeout;
    case kResourceNotFound:
    case kNoSuchKey:
      return kStatusS3NotFound;
    default:
      // The unknown kind and the other S3 kinds (a missing bucket or upload among them).
      return kStatusS3Other;
  }
}

}  // namespace tiering
