#include "mds/kv/RecycleKv.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/toolkit/Log.h"
#include "common/toolkit/StringTk.h"
#include "mds/kv/EncodeIntoNewBuffer.h"

namespace recycle {

void RecycleKv::Encode(const RecycleKv* obj, Encoder& enc) {
  enc % obj->code_ver % encdec::Str(obj->eid, 1) % encdec::Str(obj->pid, 1) % obj->recycle_id % obj->del_time %
      encdec::Str(obj->full_path, 1) % obj->in_use % obj->file_size % obj->mds_id % obj->bucket.default_bucket_id %
      obj->bucket.backup_bucket_id % obj->status;
}

void RecycleKv::Encode(RecycleKv* obj, Decoder& dec) {
  dec % obj->code_ver % encdec::Str(obj->eid, 1) % encdec::Str(obj->pid, 1) % obj->recycle_id % obj->del_time %
      encdec::Str(obj->full_path, 1) % obj->in_use % obj->file_size % obj->mds_id % obj->bucket.default_bucket_id %
      obj->bucket.backup_bucket_id % obj->status;
}

std::string RecycleKv::ToStr() const {
  return fmt::format(
      "(code_ver={}, eid={}, pid={}, recycle_id={},del_time={}, full_path={}, in_use={},file_size={} mds_id={} "
      "bucket={}-{}, status={})",
      code_ver, eid, pid, recycle_id, del_time, full_path, in_use ? "true" : "false", file_size, mds_id,
      bucket.default_bucket_id, bucket.backup_bucket_id, static_cast<unsigned>(status));
}

int CompareKeys(std::string_view a, std::string_view b) {
  constexpr unsigned char kSlash = '/';
  size_t common = std::min(a.size(), b.size());
  for (size_t i = 0; i < common; i++) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    if (x == kSlash) return 1;
    if (y == kSlash) return -1;
    return static_cast<int8_t>(x) < static_cast<int8_t>(y) ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

std::string GenPrimKey(const std::string& eid) { return kPrimPrefix + eid; }
std::string GenCountKey(uint32_t recycleId) { return kCountPrefix + StringTk::UIntToStr(recycleId); }
std::string GenSizeKey(uint32_t recycleId) { return kSizePrefix + StringTk::UIntToStr(recycleId); }
std::string GenTimePrefix(uint32_t recycleId) { return kTimePrefix + StringTk::UIntToStr(recycleId) + ":"; }
std::string GenPathPrefix(uint32_t recycleId) { return kPathPrefix + StringTk::UIntToStr(recycleId) + ":"; }

std::string GenRecycleInt64Value(int64_t value) {
  uint64_t v = static_cast<uint64_t>(value);
  std::string out(8, '\0');
  for (size_t i = 0; i < 8; i++) out[i] = static_cast<char>(v >> (8 * i));
  return out;
}

bool ParseRecycleInt64Value(std::string_view value, int64_t* out) {
  if (value.size() < 8) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < 8; i++) v |= static_cast<uint64_t>(static_cast<unsigned char>(value[i])) << (8 * i);
  *out = static_cast<int64_t>(v);
  return true;
}

void GenRecycleKey(const RecycleKv& kv, std::string& primKey, std::string& timeKey, std::string& pathKey) {
  primKey = GenPrimKey(kv.eid);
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
