// Field-list helpers for the namespace request payloads, beside those of EncDec.h. Every reader
// checks a length or count against the bytes that remain before it allocates anything.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <type_traits>

#include "common/net/message/EncDec.h"
#include "common/net/message/StripePattern.h"

namespace encdec {

template <class Ctx>
inline constexpr bool kWriting = std::is_same_v<Ctx, Encoder>;

// Raw bytes whose length travels in an earlier field: the writer puts the bytes it holds (and
// the earlier field must have been their size), the reader takes exactly len bytes.
template <class V>
struct RawBytesRef {
  V& bytes;
  uint32_t len;
};
template <class V>
RawBytesRef<V> RawBytes(V& bytes, uint32_t len) {
  return {bytes, len};
}
template <class V>
Encoder& operator%(Encoder& enc, RawBytesRef<const V> r) {
  enc.PutBlock(r.bytes.data(), r.bytes.size());
  return enc;
}
template <class V>
  requires(!std::is_const_v<V>)
Decoder& operator%(Decoder& dec, RawBytesRef<V> r) {
  r.bytes.clear();
  if (!dec.Good() || dec.Remaining() < r.len) {
    dec.Skip(r.len);
    return dec;
  }
  const char* p = dec.data() + dec.position();
  r.bytes.assign(p, p + r.len);
  dec.Skip(r.len);
  return dec;
}

// A map from u32 to a map from u32 to u32: u32 count, then per entry the u32 key and the inner
// map (u32 count, then u32 key and u32 value pairs). Maps are emptied before they are read.
using NestedU32Map = std::map<uint32_t, std::map<uint32_t, uint32_t>>;

template <class M>
struct NestedMapRef {
  M& m;
};
inline NestedMapRef<const NestedU32Map> NestedMap(const NestedU32Map& m) { return {m}; }
inline NestedMapRef<NestedU32Map> NestedMap(NestedU32Map& m) { return {m}; }

inline Encoder& operator%(Encoder& enc, NestedMapRef<const NestedU32Map> r) {
  enc % static_cast<uint32_t>(r.m.size());
  for (const auto& [key, inner] : r.m) enc % key % encdec::Map(inner);
  return enc;
}
inline Decoder& operator%(Decoder& dec, NestedMapRef<NestedU32Map> r) {
  uint32_t count = 0;
  dec % count;
  if (!dec.Good()) return dec;
  r.m.clear();
  if (!CountFits(dec, count, 8)) {
    dec.Fail();
    return dec;
  }
  for (uint32_t i = 0; i < count && dec.Good(); ++i) {
    uint32_t key = 0;
    dec % key;
    std::map<uint32_t, uint32_t>& inner = r.m[key];
    dec.GetMap(inner);
  }
  return dec;
}

// One stripe pattern block. A writer without a pattern puts a block of type 0, which every reader
// refuses, so a caller's omission can never be read as some other field.
template <class P>
struct PatternRef {
  P& p;
};
inline PatternRef<const std::unique_ptr<StripePattern>> Pattern(const std::unique_ptr<StripePattern>& p) {
  return {p};
}
inline PatternRef<std::unique_ptr<StripePattern>> Pattern(std::unique_ptr<StripePattern>& p) { return {p}; }

inline Encoder& operator%(Encoder& enc, PatternRef<const std::unique_ptr<StripePattern>> r) {
  if (r.p) return ::operator%(enc, *r.p);
  enc % StripePattern::kHeaderLen % uint32_t{0} % uint32_t{0} % uint16_t{0};
  return enc;
}
inline Decoder& operator%(Decoder& dec, PatternRef<std::unique_ptr<StripePattern>> r) {
  r.p.reset(StripePattern::Decode(dec));
  return dec;
}

}  // namespace encdec
