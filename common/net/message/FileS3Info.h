// Where a file's data lives on S3: its buckets, whether and how it is on S3, the bucket-link id,
// the object key, the stripe value, the object's ETag and size. A plain value.
//
// Forms (EncodeFmt; strings padded to 4 counted from their length word):
//   format 0: u32 default bucket id, u32 backup bucket id, u32 ons3, u32 link, u32 strip, key
//   format 1: S3BucketInfo (10 bytes), u32 ons3, u32 link, u32 strip, key
//   format 2: format 1, then etag
//   format 4: format 2, then s64 S3 size
// A format value with bit 2 set is format 4, else with bit 1 format 2, else with bit 0 format 1,
// else format 0.
//   short form (EncodeShort, for carriers that send only the placement): S3BucketInfo, u32 ons3;
//   the reader leaves every other field as it was
#pragma once

#include <cstdint>
#include <string>

#include "common/net/message/EncDec.h"
#include "common/net/message/S3BucketInfo.h"

struct FileS3Info {
  S3BucketInfo buckets;
  uint32_t ons3 = 0;
  uint32_t link_id = 0;
  std::string key;
  uint32_t strip = 0;
  std::string etag;
  int64_t s3size = -1;

  bool operator==(const FileS3Info&) const = default;

  // What an open starts from before the file's own values are filled in: no buckets, bucket
  // state up, consistency clean, not on S3, no link, no size in S3.
  static FileS3Info Empty() {
    FileS3Info info;
    info.buckets.state = S3BucketInfo::kUp;
    info.buckets.consistency = S3BucketInfo::kClean;
    return info;
  }

  // "(buckets={} ons3={} link={} key={} strip={} etag={} s3size={})"
  std::string ToStr() const;

  template <class This, class Ctx>
  static void EncodeFmt(uint32_t format, This obj, Ctx& ctx) {
    if ((format & 0x7) == 0) {
      ctx % obj->buckets.default_bucket_id % obj->buckets.backup_bucket_id;
    } else {
      ctx % obj->buckets;
    }
    ctx % obj->ons3 % obj->link_id % obj->strip % encdec::Str(obj->key, 4);
    if (format & 0x6) ctx % encdec::Str(obj->etag, 4);
    if (format & 0x4) ctx % obj->s3size;
  }

  template <class This, class Ctx>
  static void EncodeShort(This obj, Ctx& ctx) {
    ctx % obj->buckets % obj->ons3;
  }
};
