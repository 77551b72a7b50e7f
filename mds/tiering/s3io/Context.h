// The request and result records of the S3 object operations (S3IO.h). Plain values; callers
// start from a default record and fill the inputs.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "common/net/message/S3Cfg.h"

namespace tiering {

// One object operation. ETags are kept without their enclosing double quotes.
struct Context {
  uint64_t size = 0;           // put: input; head: Content-Length
  std::string etag;            // head, put: output; downloads: the expected ETag
  int64_t size_hint = 0;       // expected object size of a whole-object download
  uint64_t file_offset = 0;    // position in the local file of a download
  uint64_t object_offset = 0;  // first byte of the object a download reads
  uint64_t length = 0;         // bytes a download reads, 0 = to the end
  std::string key;             // object key; input of every operation
  std::string local_path;      // local file of a transfer
  std::string eid;             // entry id, appended to the expected ETag by the downloads
  int64_t mtime_ms = 0;        // head: last-modified time, ms since the epoch
  std::string old_etag_eid;    // head: user metadata "orvu-old-etag-eid", empty when absent
  uint32_t budget_ms = 0;      // head: every attempt together ends within this; 0: the client's time-out each
};

// One listed object. The marker and the two preload marks belong to the bucket-link import;
// a listing leaves them empty and false.
struct ObjectMeta {
  std::string key;
  uint64_t size = 0;
  std::string marker;
  int64_t last_modify_time = 0;  // ms since the epoch
  std::string etag;
  bool preload_async = false;
  bool preload_sync = false;
};

// One page of a bucket listing.
struct ListObjectsContext {
  S3BucketCfg bcfg;     // the bucket to list, not the I/O object's own
  std::string prefix;   // sent even when empty
  std::string marker;   // input: list after this key; output: where the next page starts
  std::list<ObjectMeta> objects;
  uint32_t batch = 0;   // at most this many keys
  bool truncated = false;

  // "(bcfg={} prefix={} marker={} batch={})"; credentials by name only.
  std::string ToStr() const;
};

// One uploaded part of a multipart upload.
struct JointPutCompletedPart {
  int32_t part_number = 0;  // 1-based
  std::string etag;         // exactly as the upload-part reply gave it

  // Ascending part numbers.
  static bool Compare(const JointPutCompletedPart& a, const JointPutCompletedPart& b) {
    return a.part_number < b.part_number;
  }
};

// One uploader's share of a multipart upload: part k covers
// [start_offset + k*part_size, min(start_offset + (k+1)*part_size, end_offset)) and is numbered
// part_base + 1 + k*part_step.
struct JointPutContext {
  S3BucketCfg bucket_cfg;
  std::string key;
  std::string local_path;
  uint64_t end_offset = 0;  // exclusive
  std::string upload_id;
  uint32_t part_size = 0;   // never 0
  uint32_t part_base = 0;
  uint16_t part_step = 0;
  uint64_t start_offset = 0;
  std::list<JointPutCompletedPart> completed_parts;
};

// Whether a bucket is reachable.
struct TestBucketResult {
  std::string text;  // always empty
  std::string message;
  bool success = false;
};

}  // namespace tiering
