// The recycle bin's records in "cf_recycle": one primary record per waiting file (the encoded
// recycle::RecycleKv under "E:" + eid), two index keys whose value is the entry id (deletion
// time "T:" + bin + ":" + 20-digit time + eid, and path "P:" + bin + ":" + path + eid) and two
// 8-byte counters per bin ("C:" + bin files, "S:" + bin bytes), changed only by merges. The
// record itself and the key order are in common/net/message/RecycleKv.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/net/message/RecycleKv.h"

namespace recycle {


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
