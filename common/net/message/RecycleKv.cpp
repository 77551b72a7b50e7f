/*
 * Encodes, decodes and prints recycle records, and compares recycle-bin keys. The record carries
 * no field tags, so both Encode overloads must list the same fields in the same order.
 */
#include "common/net/message/RecycleKv.h"

#include <fmt/format.h>

#include <algorithm>

namespace recycle {

void RecycleKv::Encode(const RecycleKv* obj, Encoder& enc) {
  // Here file_size goes before mds_id, the reverse of their declaration in the struct.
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
    // Slash is handled before the numeric comparison to rank it highest: "ab" sorts before "a/b",
    // although '/' is numerically below 'b'.
    if (x == kSlash) return 1;
    if (y == kSlash) return -1;
    // Signed comparison puts bytes from 0x80 up before ASCII: 0xC3 is -61 and sorts before 'a',
    // 97.
    return static_cast<int8_t>(x) < static_cast<int8_t>(y) ? -1 : 1;
  }
  // All shared bytes match, so length decides: "a" comes before "a/b".
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace recycle
