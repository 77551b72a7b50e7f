// The recycle bin's records in "cf_recycle": one primary record per waiting file (the encoded
// recycle::RecycleKv under "E:" + eid), two index keys whose value is the entry id (deletion
// time "T:" + bin + ":" + 20-digit time + eid, and path "P:" + bin + ":" + path + eid) and two
// 8-byte counters per bin ("C:" + bin files, "S:" + bin bytes), changed only by merges.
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

inline const std::string kPrimPrefix = "E:";
inline const std::string kTimePrefix = "T:";
inline const std::string kPathPrefix = "P:";
inline const std::string kCountPrefix = "C:";
inline const std::string kSizePrefix = "S:";

std::string GenPrimKey(const std::string& eid);
std::string GenCountKey(uint32_t recycleId);
std::string GenSizeKey(uint32_t recycleId);
// "T:" + id + ":" and "P:" + id + ":": the runs of one bin's index keys.
std::string GenTimePrefix(uint32_t recycleId);
std::string GenPathPrefix(uint32_t recycleId);
// The 8-byte little-endian two's complement form of a counter operand.
std::string GenRecycleInt64Value(int64_t value);
// Reads the first 8 bytes of a counter; false when it is shorter.
bool ParseRecycleInt64Value(std::string_view value, int64_t* out);
void GenRecycleKey(const RecycleKv& kv, std::string& primKey, std::string& timeKey, std::string& pathKey);
// On true: the encoded record and the entry id twice; on false the outputs are unchanged.
bool GenRecycleValue(const RecycleKv& kv, std::string& primValue, std::string& timeValue, std::string& pathValue);
// Whole-value decode of a stored primary record.
bool DecodeRecycleKv(std::string_view value, RecycleKv& kv);

}  // namespace recycle
