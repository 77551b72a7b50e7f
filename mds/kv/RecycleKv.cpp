/*
 * Turns one recycle record into its primary, time and path pairs, and reads primary values and
 * counters back. GenRecycleKey and GenRecycleValue fill their outputs in the same order, so each
 * key pairs with the value in its position. An index pair yields just the entry id; GenPrimKey
 * turns that into the key of the full record.
 */
#include "mds/kv/RecycleKv.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/toolkit/Log.h"
#include "common/toolkit/StringTk.h"
#include "mds/kv/EncodeIntoNewBuffer.h"

namespace recycle {

std::string GenPrimKey(const std::string& eid) { return kPrimPrefix + eid; }
std::string GenCountKey(uint32_t recycleId) { return kCountPrefix + StringTk::UIntToStr(recycleId); }
std::string GenSizeKey(uint32_t recycleId) { return kSizePrefix + StringTk::UIntToStr(recycleId); }
// The closing ":" ends the bin number, so the run "T:1:" of bin 1 does not take in "T:12:" of bin
// 12.
std::string GenTimePrefix(uint32_t recycleId) { return kTimePrefix + StringTk::UIntToStr(recycleId) + ":"; }
std::string GenPathPrefix(uint32_t recycleId) { return kPathPrefix + StringTk::UIntToStr(recycleId) + ":"; }

std::string GenRecycleInt64Value(int64_t value) {
  uint64_t v = static_cast<uint64_t>(value);
  std::string out(8, '\0');
  // Low byte first: -2 becomes FE followed by seven FF bytes.
  for (size_t i = 0; i < 8; i++) out[i] = static_cast<char>(v >> (8 * i));
  return out;
}

bool ParseRecycleInt64Value(std::string_view value, int64_t* out) {
  if (value.size() < 8) return false;
  uint64_t v = 0;
  // Without the unsigned char cast, a byte such as FE could sign-extend and set all the higher
  // bits.
  for (size_t i = 0; i < 8; i++) v |= static_cast<uint64_t>(static_cast<unsigned char>(value[i])) << (8 * i);
  *out = static_cast<int64_t>(v);
  return true;
}

void GenRecycleKey(const RecycleKv& kv, std::string& primKey, std::string& timeKey, std::string& pathKey) {
  primKey = GenPrimKey(kv.eid);
  // The eid at the end keeps files deleted at the same time under separate keys.
  timeKey = GenTimePrefix(kv.recycle_id) + StringTk::UInt64ToSortStr(kv.del_time) + kv.eid;
  pathKey = GenPathPrefix(kv.recycle_id) + kv.full_path + kv.eid;
}

bool GenRecycleValue(const RecycleKv& kv, std::string& primValue, std::string& timeValue, std::string& pathValue) {
  auto encoded = EncodeIntoNewBuffer(kv, CallContext{"RecycleValue", fmt::format("GenRecycleValue.{}", __LINE__)});
  if (!encoded.first) {
    ORVU_LOG(LogTopic::kKv, kLogWarn, "Failed to encode key={}", kv.ToStr());
    return false;
  }
  primValue.assign(encoded.first.get(), static_cast<size_t>(encoded.second));
  timeValue = kv.eid;
  pathValue = kv.eid;
  return true;
}

bool DecodeRecycleKv(std::string_view value, RecycleKv& kv) {
  Decoder dec(value.data(), value.size());
  RecycleKv::Encode(&kv, dec);
  return dec.Good();
}

}  // namespace recycle
