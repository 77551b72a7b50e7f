/*
 * Turns the state and consistency bytes into words and builds the record's text form from them; an
 * unlisted value reads as unknown. A default record, with both bytes 0, gives "(0=unknown/clean
 * 0)".
 */
#include "common/net/message/S3BucketInfo.h"

#include <fmt/format.h>

const char* S3BucketInfo::StateToStr(uint8_t state) {
  switch (state) {
    case kManuallyUp: return "ManuallyUp";
    case kManuallyDown: return "ManuallyDown";
    case kUp: return "up";
    case kDown: return "down";
    default: return "unknown";
  }
}

// Values 1 and 2 both read "rebuild", so the text does not tell them apart.
const char* S3BucketInfo::ConsistencyToStr(uint8_t consistency) {
  switch (consistency) {
    case kClean: return "clean";
    case kRebuild:
    case kRebuild2: return "rebuild";
    case kWarning: return "warning";
    default: return "unknown";
  }
}

std::string S3BucketInfo::DefaultStateStr() const {
  return fmt::format("{}/{}", StateToStr(state), ConsistencyToStr(consistency));
}

std::string S3BucketInfo::ToStr() const {
  return fmt::format("({}={} {})", default_bucket_id, DefaultStateStr(), backup_bucket_id);
}
