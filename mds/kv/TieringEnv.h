// What the S3 file log scans need from the tiering engine and its S3 store: the configuration of
// tiering rules, bucket links and rule buckets, and the per-rule file statistics. The tiering
// engine implements it; the defaults answer as a server that knows no S3 configuration. Calls
// may come from any scanning thread and must not take the database lock exclusively.
#pragma once

#include <cstdint>
#include <memory>

#include "mds/kv/TieringPolicy.h"

struct S3BucketInfo;
struct S3LinkCfg;
struct S3TieringCfg;

namespace kv {

class TieringEnv {
 public:
  virtual ~TieringEnv() = default;

  // Copies the configuration of a tiering rule; false when the id is unknown.
  virtual bool GetS3TieringCfg(uint32_t tieringId, S3TieringCfg& cfg) {
    (void)tieringId;
    (void)cfg;
    return false;
  }
  // Copies the configuration of a bucket link; false when the id is unknown.
  virtual bool GetS3LinkCfg(uint32_t linkId, S3LinkCfg& cfg) {
    (void)linkId;
    (void)cfg;
    return false;
  }
  // The buckets of a tiering rule; false when the id is unknown.
  virtual bool GetBucketInfo(uint32_t tieringId, S3BucketInfo& info) {
    (void)tieringId;
    (void)info;
    return false;
  }
  // The size classes of a rule as the last reset of its statistics parsed them (empty for an
  // invalid policy); null when none were kept, and the scan parses the rule's text itself.
  virtual std::shared_ptr<const TieringPolicy> GetTieringPolicy(uint32_t tieringId) {
    (void)tieringId;
    return nullptr;
  }
  // Counts one judged file into the rule's statistics bucket of `sizeClass` (a policy size, or 0
  // for the rule's default cold time), on the S3 side when `inS3`; false when no bucket matches.
  virtual bool IncTieringFile(uint32_t tieringId, int64_t sizeClass, bool inS3) {
    (void)tieringId;
    (void)sizeClass;
    (void)inS3;
    return false;
  }
};

}  // namespace kv
