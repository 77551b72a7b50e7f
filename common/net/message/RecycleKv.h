// recycle::RecycleKv, the record of one file waiting in a recycle bin, and RecycleCompare, the
// order of recycle-bin keys. The same encoded record is the value of the database's primary
// recycle record, an entry of the recycle-bin list reply and the recycle packets of a resync.
//
// Encoded record, little-endian, strings as u32 length, the bytes and one NUL, no padding:
//   i32 code_ver, string eid, string pid, u32 recycle_id, u64 del_time, string full_path,
//   u8 in_use, u64 file_size, u32 mds_id, u32 default bucket, u32 backup bucket, u8 status
// 53 bytes plus the three strings. Readers never fail by themselves: the caller checks the
// decoder once at the end; any nonzero in_use byte reads true; bytes after status are ignored.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "common/net/message/EncDec.h"
#include "common/net/message/S3BucketInfo.h"

namespace recycle {

struct RecycleKv {
  static constexpr uint32_t kFixedLen = 53;

  RecycleKv() { bucket.state = S3BucketInfo::kUp; }

  int32_t code_ver = 0;
  std::string eid;
  std::string pid;  // the directory the file was removed from
  uint32_t recycle_id = 0;
  uint64_t del_time = 0;  // ms since the epoch, wall clock
  std::string full_path;  // without a trailing "/"
  bool in_use = false;    // still open when it was unlinked
  uint32_t mds_id = 0;
  uint64_t file_size = 0;  // as counted in the bin's size counter
  S3BucketInfo bucket;     // only the two ids are stored
  uint8_t status = 0;      // carried, never set here

  bool operator==(const RecycleKv&) const = default;

  static void Encode(const RecycleKv* obj, Encoder& enc);
  // Fills the fields read; the bucket's state and consistency stay as they were.
  static void Encode(RecycleKv* obj, Decoder& dec);

  // "(code_ver={}, eid={}, pid={}, recycle_id={},del_time={}, full_path={}, in_use={},file_size={}
  //  mds_id={} bucket={}-{}, status={})"
  std::string ToStr() const;
};

// Order of "cf_recycle" keys (that of RecycleComparator): bytes as signed 8-bit values, "/"
// above every other byte, a prefix before its extensions.
int CompareKeys(std::string_view a, std::string_view b);
struct RecycleCompare {
  bool operator()(const std::string& a, const std::string& b) const { return CompareKeys(a, b) < 0; }
};
using RecycleKvMap = std::map<std::string, RecycleKv, RecycleCompare>;

}  // namespace recycle
