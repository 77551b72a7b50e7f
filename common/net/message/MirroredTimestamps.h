// The four times that the primary of a mirror group decided for an inode, sent to its secondary
// so that both keep the same times.
//
// Wire form by format (only bit 0 counts):
//   bit 0 set:   64 bytes: btime.s, btime.ns, ctime.s, ctime.ns, mtime.s, mtime.ns, atime.s, atime.ns
//   bit 0 clear: 32 bytes: btime.s, ctime.s, mtime.s, atime.s (nanoseconds left untouched on read)
// each a signed 64-bit integer. A request picks the format from one of its feature bits.
#pragma once

#include <cstdint>
#include <utility>

#include "common/net/message/EncDec.h"

using MirroredTimestampsFormat = uint32_t;
constexpr MirroredTimestampsFormat kMirroredTimestampsSeconds = 0;
constexpr MirroredTimestampsFormat kMirroredTimestampsWithNs = 1;

struct MirroredTimestamps {
  struct Time {
    int64_t sec = 0;
    int64_t nsec = 0;
    bool operator==(const Time&) const = default;
  };

  static constexpr uint32_t kWireLenWithNs = 64;
  static constexpr uint32_t kWireLenSeconds = 32;

  Time btime;
  Time ctime;
  Time mtime;
  Time atime;

  bool operator==(const MirroredTimestamps&) const = default;

  template <class This, class Ctx>
  static void EncodeFmt(MirroredTimestampsFormat format, This obj, Ctx& ctx) {
    if (format & kMirroredTimestampsWithNs) {
      ctx % obj->btime.sec % obj->btime.nsec % obj->ctime.sec % obj->ctime.nsec % obj->mtime.sec % obj->mtime.nsec %
          obj->atime.sec % obj->atime.nsec;
    } else {
      ctx % obj->btime.sec % obj->ctime.sec % obj->mtime.sec % obj->atime.sec;
    }
  }
};

namespace encdec {

// Field-list helper: the timestamps in the format that a request's feature bit selects.
template <class T>
struct TimestampsRef {
  T& ts;
  MirroredTimestampsFormat format;
};
inline TimestampsRef<const MirroredTimestamps> Timestamps(const MirroredTimestamps& ts, bool withNs) {
  return {ts, withNs ? kMirroredTimestampsWithNs : kMirroredTimestampsSeconds};
}
inline TimestampsRef<MirroredTimestamps> Timestamps(MirroredTimestamps& ts, bool withNs) {
  return {ts, withNs ? kMirroredTimestampsWithNs : kMirroredTimestampsSeconds};
}
inline Encoder& operator%(Encoder& enc, TimestampsRef<const MirroredTimestamps> r) {
  MirroredTimestamps::EncodeFmt(r.format, &r.ts, enc);
  return enc;
}
inline Encoder& operator%(Encoder& enc, TimestampsRef<MirroredTimestamps> r) {
  MirroredTimestamps::EncodeFmt(r.format, &std::as_const(r.ts), enc);
  return enc;
}
inline Decoder& operator%(Decoder& dec, TimestampsRef<MirroredTimestamps> r) {
  MirroredTimestamps::EncodeFmt(r.format, &r.ts, dec);
  return dec;
}

}  // namespace encdec
