// Reads the size and ETag of a bucket-link file's object for the ETag refresh: the bucket's
// configuration from the S3 store, one HEAD through the pooled client.
#pragma once

#include <cstdint>
#include <string>

#include "common/toolkit/OrvuErr.h"

class AwsS3ClientPool;
class S3Store;

namespace tiering {

// On OK, *filesize and *etag (without quotes) are the object's; otherwise both are untouched.
// NotSupported for an unknown bucket, DontExist for a missing object, else the HEAD status as
// OrvuErr (RpcSendFailed for a failed connection). msg is the request's text for log lines.
// The HEAD runs on a request worker under the file's lock: every attempt together ends within
// budget_ms, whatever the bucket's own request time-out, so a stalled endpoint holds neither long.
constexpr uint32_t kEtagRefreshBudgetMs = 10000;
OrvuErr GetEtagFromS3(const S3Store& store, AwsS3ClientPool* pool, uint32_t bucket_id, const std::string& s3_key,
                      const std::string& msg, int64_t* filesize, std::string* etag,
                      uint32_t budget_ms = kEtagRefreshBudgetMs);

}  // namespace tiering
