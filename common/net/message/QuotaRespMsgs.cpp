/*
 * Orders client-access rules and carries the nested client-access map over the wire. The ordering
 * decides both which rules a set merges into one element and the sequence in which they are
 * encoded. The decoder reads fields in the encoder's order and tests each count against the least
 * size of an entry before looping on it. A failed read leaves the entries decoded so far in the
 * map, so callers must check the decoder first.
 */
#include "common/net/message/QuotaRespMsgs.h"

#include <cstring>

bool ClientAccess::operator<(const ClientAccess& other) const {
  // Mixed kinds order by kind, so that a set holding several kinds stays a strict weak order.
  if (kind != other.kind) return kind < other.kind;
  switch (kind) {
    case 0:
    case 1:
    case 2:
      // Kind 0 compares key_a alone, so two such rules that differ just in extra count as one set
      // element.
      if (key_a != other.key_a) return key_a < other.key_a;
      if (kind == 1) {
        if (key_b != other.key_b) return key_b < other.key_b;
        return key_c < other.key_c;
      }
      if (kind == 2) return key_d < other.key_d;
      return false;
    case 3:
      return text < other.text;
    case 4:
      // Compares bytes in memory order, not word values: on a little-endian host a first word of
      // 256 (00 01 00 00) sorts before 1 (01 00 00 00).
      return std::memcmp(address.data(), other.address.data(), sizeof(address)) < 0;
    case 5:
      if (address == other.address) return key_d < other.key_d;
      return std::memcmp(address.data(), other.address.data(), sizeof(address)) < 0;
    default:
      return false;
  }
}

Encoder& operator%(Encoder& enc, const ClientAccessMap& map) {
  enc % static_cast<uint32_t>(map.size());
  for (const auto& [key, inner] : map) {
    enc % encdec::Str(key, 1) % static_cast<uint32_t>(inner.size());
    for (const auto& [innerKey, rules] : inner) enc % innerKey % encdec::Collection<true>(rules);
  }
  return enc;
}

Decoder& operator%(Decoder& dec, ClientAccessMap& map) {
  uint32_t count = 0;
  dec % count;
  if (!dec.Good()) return dec;
  // An outer entry is at least an empty key and an inner count.
  if (!encdec::CountFits(dec, count, 5 + 4)) {
    dec.Fail();
    return dec;
  }
  for (uint32_t i = 0; i < count; ++i) {
    std::string key;
    dec % encdec::Str(key, 1);
    if (!dec.Good()) return dec;
    auto& inner = map[key];
    // A key that repeats in the message replaces its earlier inner map instead of merging with it.
    inner.clear();
    uint32_t innerCount = 0;
    dec % innerCount;
    if (!dec.Good()) return dec;
    if (!encdec::CountFits(dec, innerCount, 4 + 8)) {
      dec.Fail();
      return dec;
    }
    for (uint32_t j = 0; j < innerCount; ++j) {
      int32_t innerKey = 0;
      dec % innerKey;
      if (!dec.Good()) return dec;
      dec % encdec::Collection<true>(inner[innerKey]);
      if (!dec.Good()) return dec;
    }
  }
  return dec;
}
