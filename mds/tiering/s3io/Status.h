// The one-byte result of every S3 operation, its conversion to OrvuErr for the callers, and the
// classification of S3 request errors.
#pragma once

#include <cstdint>
#include <string>

#include "common/toolkit/OrvuErr.h"

namespace tiering {

struct S3Error;

constexpr uint8_t kStatusOk = 0;
constexpr uint8_t kStatusReopenFailed = 2;     // a downloaded file could not be opened again
constexpr uint8_t kStatusIoError = 3;          // local read or write failure
constexpr uint8_t kStatusNoSpace = 4;          // no space left
constexpr uint8_t kStatusS3Other = 128;        // any other S3 error
constexpr uint8_t kStatusS3Request = 129;      // request refused: invalid, bad signature or credentials, denied
constexpr uint8_t kStatusS3Transient = 130;    // throttled, expired, clock skew, network failure
constexpr uint8_t kStatusS3Service = 131;      // internal failure or unavailable at the store
constexpr uint8_t kStatusS3Timeout = 132;      // the request timed out
constexpr uint8_t kStatusIncomplete = 133;     // the transfer was cancelled or did not complete
constexpr uint8_t kStatusS3NotFound = 134;     // object or resource does not exist
constexpr uint8_t kStatusBadRange = 135;       // the store refused the byte range
constexpr uint8_t kStatusRemoteChanged = 136;  // the object changed at the store since we wrote it

struct Status {
  uint8_t code = kStatusOk;

  constexpr Status() = default;
  constexpr Status(uint8_t c) : code(c) {}  // NOLINT: a status is its code

  bool ok() const { return code == kStatusOk; }
  bool operator==(const Status&) const = default;

  // Codes without a row of their own are S3Error, so every status converts to a defined error.
  OrvuErr ToOrvuErr() const;
  // "(code={})"
  std::string ToStr() const;

  // 129 refused, 130 transient, 131 service, 132 timeout, 134 not found, 128 anything else.
  static Status FromAwsS3Error(const S3Error& err);
};

}  // namespace tiering
