// The attributes of one chunk file as a storage target reports them. Replies carry single
// records, mirrored requests carry one per target of the file's stripe pattern.
//
// Wire form by format (bits of an int):
//   u64 ver, i64 size, u64 blocks, i64 mtime_s, [1] i64 mtime_ns, i64 atime_s, [1] i64 atime_ns,
//   [2] i64 hot_size
// 40 bytes with format 0, 56 with 1, 48 with 2, 64 with 3. A reader leaves the fields that the
// format omits as they were.
#pragma once

#include <cstdint>

#include "common/net/message/EncDec.h"

constexpr int kDynAttrFmtNsec = 1;
constexpr int kDynAttrFmtHotSize = 2;

struct DynamicFileAttribs {
  uint64_t ver = 0;
  int64_t size = 0;
  uint64_t blocks = 0;
  int64_t mtime_s = 0;
  int64_t mtime_ns = 0;
  int64_t atime_s = 0;
  int64_t atime_ns = 0;
  int64_t hot_size = 0;  // 0 when the target did not report it
  // Set per target by the local callers; never on the wire.
  bool failed = false;
  bool local_flag = false;

  static constexpr uint32_t WireLen(int format) {
    return 40 + ((format & kDynAttrFmtNsec) ? 16 : 0) + ((format & kDynAttrFmtHotSize) ? 8 : 0);
  }

  bool operator==(const DynamicFileAttribs&) const = default;

  template <class This, class Ctx>
  static void EncodeFmt(int format, This obj, Ctx& ctx) {
    ctx % obj->ver % obj->size % obj->blocks % obj->mtime_s;
    if (format & kDynAttrFmtNsec) ctx % obj->mtime_ns;
    ctx % obj->atime_s;
    if (format & kDynAttrFmtNsec) ctx % obj->atime_ns;
    if (format & kDynAttrFmtHotSize) ctx % obj->hot_size;
  }
};

namespace encdec {

// Field-list helper: one record in the format a message derives from its header.
template <class T>
struct DynAttrsRef {
  T& attrs;
  int format;
};
inline DynAttrsRef<const DynamicFileAttribs> DynAttrs(const DynamicFileAttribs& a, int format) { return {a, format}; }
inline DynAttrsRef<DynamicFileAttribs> DynAttrs(DynamicFileAttribs& a, int format) { return {a, format}; }

inline Encoder& operator%(Encoder& enc, DynAttrsRef<const DynamicFileAttribs> r) {
  DynamicFileAttribs::EncodeFmt(r.format, &r.attrs, enc);
  return enc;
}
inline Decoder& operator%(Decoder& dec, DynAttrsRef<DynamicFileAttribs> r) {
  DynamicFileAttribs::EncodeFmt(r.format, &r.attrs, dec);
  return dec;
}

}  // namespace encdec
