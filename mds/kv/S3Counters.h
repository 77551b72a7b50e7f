// Changes of the S3 quota counters (cf_s3_quota) that must land together; the single counters
// are MetaKV's own (AddS3ProjectQuotaUsed and the like, S3Counters.cpp).
#pragma once

#include <cstdint>

#include "common/toolkit/OrvuErr.h"

class MetaKV;

namespace kv {

// bytes off project `from` and onto project `to` ("<id>:p"), in one batch; id 0 names no
// project and gets nothing. Equal ids change nothing.
OrvuErr MoveS3ProjectQuotaUsed(MetaKV& kv, uint64_t from, uint64_t to, int64_t bytes);

}  // namespace kv
