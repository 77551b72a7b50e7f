/*
 * Formats the S3 placement as text; s3size shows -1 until a size is set or decoded.
 */
#include "common/net/message/FileS3Info.h"

#include <fmt/format.h>

std::string FileS3Info::ToStr() const {
  return fmt::format("(buckets={} ons3={} link={} key={} strip={} etag={} s3size={})", buckets.ToStr(), ons3, link_id,
                     key, strip, etag, s3size);
}
