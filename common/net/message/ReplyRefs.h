// Helpers of the reply payloads that carry containers.
//
// SendRef<C>: a reply's container. A sender may point the reply at a container of its own, which
// must then outlive every encode of the reply; a received reply reads into the container it owns.
// In a field list, Sel() on a const reply gives what to write, on a mutable one where to read.
//
// Keyed maps (u32 count, then key and value pairs, no total length): a key that repeats reads its
// value over the entry of the earlier pair, so the map holds one entry per distinct key.
#pragma once

#include <cstdint>

#include "common/net/message/EncDec.h"

template <class C>
class SendRef {
 public:
  const C& Sel() const { return src_ != nullptr ? *src_ : own_; }
  C& Sel() {
    src_ = nullptr;
    return own_;
  }
  void PointTo(const C* src) { src_ = src; }
  // What the reply holds or points at.
  const C& get() const { return Sel(); }

 private:
  C own_;
  const C* src_ = nullptr;
};

namespace encdec {

// Reads into map[key] a value started from a default-constructed one; readValue(dec, value)
// reads one value's fields. minPairLen is the least number of bytes one pair takes on the wire.
template <class M, class ReadValue>
void ReadMapOverwrite(Decoder& dec, M& map, uint32_t minPairLen, ReadValue readValue) {
  uint32_t count = 0;
  dec % count;
  if (!dec.Good()) return;
  map.clear();
  if (!CountFits(dec, count, minPairLen)) {
    dec.Fail();
    return;
  }
  for (uint32_t i = 0; i < count; ++i) {
    typename M::key_type key{};
    dec % key;
    if (!dec.Good()) return;
    readValue(dec, map.try_emplace(key).first->second);
    if (!dec.Good()) return;
  }
}

template <class M>
struct OverwriteMapRef {
  M& m;
  uint32_t min_pair_len;
};
// Values are records with operator% (Encode field lists).
template <class M>
OverwriteMapRef<M> OverwriteMap(M& m, uint32_t minPairLen) {
  return {m, minPairLen};
}
template <class M>
Encoder& operator%(Encoder& enc, OverwriteMapRef<const M> r) {
  enc.PutCollection<false>(r.m.begin(), r.m.end());
  return enc;
}
template <class M>
  requires(!std::is_const_v<M>)
Decoder& operator%(Decoder& dec, OverwriteMapRef<M> r) {
  ReadMapOverwrite(dec, r.m, r.min_pair_len, [](Decoder& d, typename M::mapped_type& v) { d % v; });
  return dec;
}

}  // namespace encdec
