// The S3 buckets of a file or directory. Wire form, 10 bytes:
//   u32 default bucket id   u32 backup bucket id (0: none)   u8 state   u8 consistency
#pragma once

#include <cstdint>
#include <string>

#include "common/net/message/EncDec.h"

struct S3BucketInfo {
  // state
  static constexpr uint8_t kManuallyUp = 1;
  static constexpr uint8_t kManuallyDown = 2;
  static constexpr uint8_t kUp = 3;
  static constexpr uint8_t kDown = 4;
  // consistency
  static constexpr uint8_t kClean = 0;
  static constexpr uint8_t kRebuild = 1;
  static constexpr uint8_t kRebuild2 = 2;
  static constexpr uint8_t kWarning = 3;

  static constexpr uint32_t kWireLen = 10;

  uint32_t default_bucket_id = 0;
  uint32_t backup_bucket_id = 0;
  uint8_t state = 0;
  uint8_t consistency = 0;

  bool operator==(const S3BucketInfo&) const = default;

  // "({}={} {})": default bucket, state/consistency, backup bucket, e.g. "(5=up/clean 0)".
  std::string ToStr() const;
  // "up/clean".
  std::string DefaultStateStr() const;
  static const char* StateToStr(uint8_t state);
  static const char* ConsistencyToStr(uint8_t consistency);

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->default_bucket_id % obj->backup_bucket_id % obj->state % obj->consistency;
  }
};
