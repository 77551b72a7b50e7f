// Identity and read-back form of one file in the S3 file log (cf_s3_file). Plain values.
//
// Stored records, all text without terminator, under the entry prefix "<tiering id>:<eid>" for a
// tiering rule and "s3lf<link id>:<eid>" otherwise, followed by ":" and one letter:
//   a atime   c ctime   m mtime (decimal seconds)   p parent entry id   s status   l size
// Entry ids contain no ":", so the records of one entry are adjacent, in the order a c l m p s.
// Tiering and link ids stay at or below 2147483647: the reader parses them as signed 32-bit.
#pragma once

#include <cstdint>
#include <string>

namespace kv {

struct S3FileId {
  S3FileId() = default;
  // Exactly one non-zero id makes a valid identity; none or both make it invalid.
  S3FileId(std::string eid, uint32_t tieringId, uint32_t linkId);

  bool valid() const { return id != 0; }
  // "tiering.{id}.{eid}", "link.{id}.{eid}" or "invalid.{id}.{eid}".
  std::string ToStr() const;

  std::string eid;
  uint32_t id = 0;
  bool is_tiering = false;
  bool is_link = false;
};

// Status values the readers give a meaning.
inline constexpr int kS3FileStatusInS3 = 2;
inline constexpr int kS3FileStatusInS3Too = 3;

struct S3FileLogEntry {
  // "(s3f={} peid={} atime={} mtime={} ctime={} st={})"; the size is not printed.
  std::string ToStr() const;

  S3FileId s3f;
  std::string peid;
  uint64_t atime = 0;
  uint64_t mtime = 0;
  uint64_t ctime = 0;
  int32_t st = 0;
  int64_t size = 0;
};

}  // namespace kv
