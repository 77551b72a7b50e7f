// The S3 state of a file (FileS3Info) together with the byte offset of the one chunk a request
// is about. A plain value.
//
// Form (the chunk operation request carries it): FileS3Info format 4 (S3BucketInfo, u32 ons3,
// u32 link, u32 strip, key and etag padded to 4, s64 s3size), then s64 s3off.
#pragma once

#include <cstdint>
#include <string>

#include "common/net/message/EncDec.h"
#include "common/net/message/FileS3Info.h"

struct ChunkS3Info {
  FileS3Info file = FileS3Info::Empty();
  int64_t s3off = 0;

  bool operator==(const ChunkS3Info&) const = default;

  // "s3i={} s3off={}" around FileS3Info's text.
  std::string ToStr() const;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    FileS3Info::EncodeFmt(4, &obj->file, ctx);
    ctx % obj->s3off;
  }
};
