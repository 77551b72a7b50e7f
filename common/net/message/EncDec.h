// Field codecs on top of Encoder and Decoder: fixed-width values, records, string fields and
// collections, written so that one field list serves both directions. A record type provides
//   template <class This, class Ctx> static void Encode(This obj, Ctx& ctx) { ctx % obj->a % ...; }
// instantiated with (const T*, Encoder) to write and (T*, Decoder) to read.
//
// String field: u32 length L, the L bytes, one NUL, then zero padding to the field's alignment
// counted from the field's own length word (alignment 1: none).
// Collection with total length: u32 total (head included), u32 count, elements.
// Collection without total length and map: u32 count, elements (a map's as key, value).
// String collection: u32 total (head included), u32 count, each string's bytes and one NUL.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

#include "common/net/message/Decoder.h"
#include "common/net/message/Encoder.h"

namespace encdec {

struct RawStringEnc {
  const char* str;
  uint32_t len;
  uint32_t align;
};

struct StdString {
  std::string& str;
  uint32_t align;
};

// The view points into the decoder's input and is valid only while that input lives and only
// when the decoder is good at the end.
struct RawStringDec {
  const char*& str;
  uint32_t& len;
  uint32_t align;
};

inline RawStringEnc Str(const std::string& s, uint32_t align) {
  return RawStringEnc{s.data(), static_cast<uint32_t>(s.size()), align};
}
inline StdString Str(std::string& s, uint32_t align) { return StdString{s, align}; }

inline uint32_t StringPadding(uint32_t len, uint32_t align) {
  if (align <= 1) return 0;
  uint32_t r = static_cast<uint32_t>((4ull + len + 1) % align);
  return r == 0 ? 0 : align - r;
}

Encoder& operator%(Encoder& enc, const RawStringEnc& s);
Decoder& operator%(Decoder& dec, const StdString& s);
Decoder& operator%(Decoder& dec, const RawStringDec& s);

// n zero bytes written, n bytes skipped unchecked when read.
struct Pad {
  unsigned n;
};
inline Encoder& operator%(Encoder& enc, Pad p) {
  enc.Skip(p.n);
  return enc;
}
inline Decoder& operator%(Decoder& dec, Pad p) {
  dec.Skip(p.n);
  return dec;
}

// Field-list helpers for collections: a const container writes, a mutable one reads.
template <bool kWithLength, class C>
struct CollectionRef {
  C& c;
};
template <bool kWithLength, class C>
CollectionRef<kWithLength, C> Collection(C& c) {
  return {c};
}

template <class C, class F>
struct CollectionAsRef {
  C& c;
  F format;
};
template <class C, class F>
CollectionAsRef<C, F> CollectionAs(C& c, F format) {
  return {c, format};
}

template <class M>
struct MapRef {
  M& m;
};
template <class M>
MapRef<M> Map(M& m) {
  return {m};
}

template <class T>
concept Scalar = std::is_integral_v<T> || std::is_enum_v<T>;

template <class T>
concept EncodableRecord = requires(const T* p, Encoder& e) { T::Encode(p, e); };
template <class T>
concept DecodableRecord = requires(T* p, Decoder& d) { T::Encode(p, d); };

template <class T>
struct MinWireSize {
  static constexpr uint32_t value = 1;
};
template <Scalar T>
struct MinWireSize<T> {
  static constexpr uint32_t value = std::is_same_v<T, bool> ? 1 : sizeof(T);
};
template <class K, class V>
struct MinWireSize<std::pair<K, V>> {
  static constexpr uint32_t value = MinWireSize<std::remove_const_t<K>>::value + MinWireSize<V>::value;
};

template <class C, class T>
void AddElement(C& c, T&& v) {
  if constexpr (requires { c.push_back(std::forward<T>(v)); }) {
    c.push_back(std::forward<T>(v));
  } else {
    c.insert(std::forward<T>(v));
  }
}

// A count read from the wire must be coverable by the bytes that remain (every element takes at
// least MinWireSize bytes), so a forged count can never drive the reader.
inline bool CountFits(const Decoder& dec, uint32_t count, uint32_t minElementSize) {
  return static_cast<uint64_t>(count) * minElementSize <= dec.Remaining();
}

}  // namespace encdec

template <encdec::Scalar T>
Encoder& operator%(Encoder& enc, T value) {
  enc.Put(value);
  return enc;
}
template <encdec::Scalar T>
Decoder& operator%(Decoder& dec, T& value) {
  dec.Get(value);
  return dec;
}

template <encdec::EncodableRecord T>
  requires(!encdec::Scalar<T>)
Encoder& operator%(Encoder& enc, const T& record) {
  T::Encode(&record, enc);
  return enc;
}
template <encdec::DecodableRecord T>
  requires(!encdec::Scalar<T>)
Decoder& operator%(Decoder& dec, T& record) {
  T::Encode(&record, dec);
  return dec;
}

template <class K, class V>
Encoder& operator%(Encoder& enc, const std::pair<K, V>& p) {
  return enc % p.first % p.second;
}

template <bool kWithLength, class C>
Encoder& operator%(Encoder& enc, encdec::CollectionRef<kWithLength, const C> r) {
  enc.PutCollection<kWithLength>(r.c.begin(), r.c.end());
  return enc;
}
template <bool kWithLength, class C>
  requires(!std::is_const_v<C>)
Decoder& operator%(Decoder& dec, encdec::CollectionRef<kWithLength, C> r) {
  dec.GetCollection<kWithLength>(r.c);
  return dec;
}
template <class C, class F>
Encoder& operator%(Encoder& enc, encdec::CollectionAsRef<const C, F> r) {
  enc.PutCollectionAs<true>(r.c.begin(), r.c.end(), r.format);
  return enc;
}
template <class C, class F>
  requires(!std::is_const_v<C>)
Decoder& operator%(Decoder& dec, encdec::CollectionAsRef<C, F> r) {
  dec.GetCollectionAs(r.c, r.format);
  return dec;
}
template <class M>
Encoder& operator%(Encoder& enc, encdec::MapRef<const M> r) {
  enc.PutCollection<false>(r.m.begin(), r.m.end());
  return enc;
}
template <class M>
  requires(!std::is_const_v<M>)
Decoder& operator%(Decoder& dec, encdec::MapRef<M> r) {
  dec.GetMap(r.m);
  return dec;
}

template <bool kWithLength, class It>
void Encoder::PutCollection(It begin, It end) {
  uint32_t head = position_;
  bool lengthFits = false;
  if constexpr (kWithLength) {
    Put<uint32_t>(0);
    lengthFits = buf_ != nullptr && capacity_ != 0;
  }
  Put<uint32_t>(0);
  bool countFits = buf_ != nullptr && capacity_ != 0;
  uint32_t count = 0;
  for (It it = begin; it != end; ++it) {
    *this % *it;
    ++count;
  }
  if constexpr (kWithLength) {
    if (lengthFits) PatchU32(head, position_ - head);
    if (countFits) PatchU32(head + 4, count);
  } else {
    if (countFits) PatchU32(head, count);
  }
}

template <bool kWithLength, class It, class F>
void Encoder::PutCollectionAs(It begin, It end, F format) {
  using T = std::remove_cvref_t<decltype(*begin)>;
  uint32_t head = position_;
  Put<uint32_t>(0);
  bool lengthFits = kWithLength && buf_ != nullptr && capacity_ != 0;
  if constexpr (kWithLength) Put<uint32_t>(0);
  bool countFits = buf_ != nullptr && capacity_ != 0;
  uint32_t count = 0;
  for (It it = begin; it != end; ++it) {
    T::EncodeFmt(format, &*it, *this);
    ++count;
  }
  if constexpr (kWithLength) {
    if (lengthFits) PatchU32(head, position_ - head);
    if (countFits) PatchU32(head + 4, count);
  } else {
    if (countFits) PatchU32(head, count);
  }
}

template <bool kWithLength, class C>
void Decoder::GetCollection(C& container) {
  using T = typename C::value_type;
  uint32_t head = position_;
  uint32_t total = 0;
  uint32_t count = 0;
  if constexpr (kWithLength) Get(total);
  Get(count);
  if (!Good()) return;
  container.clear();
  if (!encdec::CountFits(*this, count, encdec::MinWireSize<T>::value)) {
    Fail();
    return;
  }
  for (uint32_t i = 0; i < count; ++i) {
    T value{};
    *this % value;
    if (!Good()) return;
    encdec::AddElement(container, std::move(value));
  }
  if constexpr (kWithLength) {
    if (Good() && position_ - head != total) Fail();
  }
}

template <class C, class F>
void Decoder::GetCollectionAs(C& container, F format) {
  using T = typename C::value_type;
  uint32_t head = position_;
  uint32_t total = 0;
  uint32_t count = 0;
  Get(total);
  Get(count);
  if (!Good()) return;
  container.clear();
  if (!encdec::CountFits(*this, count, 1)) {
    Fail();
    return;
  }
  for (uint32_t i = 0; i < count; ++i) {
    T value{};
    T::EncodeFmt(format, &value, *this);
    if (!Good()) return;
    encdec::AddElement(container, std::move(value));
  }
  if (Good() && position_ - head != total) Fail();
}

template <class M>
void Decoder::GetMap(M& map) {
  using K = typename M::key_type;
  using V = typename M::mapped_type;
  uint32_t count = 0;
  Get(count);
  if (!Good()) return;
  map.clear();
  if (!encdec::CountFits(*this, count, encdec::MinWireSize<std::pair<const K, V>>::value)) {
    Fail();
    return;
  }
  for (uint32_t i = 0; i < count; ++i) {
    K key{};
    V value{};
    *this % key % value;
    if (!Good()) return;
    map.emplace(std::move(key), std::move(value));
  }
}

namespace encdec {

// String collections (list, vector, set of std::string). Elements never hold NUL bytes.
template <class C>
concept StringCollection =
    std::is_same_v<typename C::value_type, std::string> && requires(C c) { c.begin(); c.end(); c.clear(); };

template <StringCollection C>
Encoder& operator%(Encoder& enc, const C& strings) {
  uint32_t head = enc.position();
  enc.Put<uint32_t>(0);
  bool lengthFits = enc.buffer() != nullptr && enc.capacity() != 0;
  enc.Put<uint32_t>(0);
  bool countFits = enc.buffer() != nullptr && enc.capacity() != 0;
  uint32_t count = 0;
  for (const std::string& s : strings) {
    enc.PutBlock(s.data(), s.size());
    enc.Put<uint8_t>(0);
    ++count;
  }
  if (lengthFits) enc.PatchU32(head, enc.position() - head);
  if (countFits) enc.PatchU32(head + 4, count);
  return enc;
}

template <StringCollection C>
Decoder& operator%(Decoder& dec, C& strings) {
  uint32_t total = 0;
  uint32_t count = 0;
  dec.Get(total);
  dec.Get(count);
  if (!dec.Good()) return dec;
  strings.clear();
  if (total < 8) {
    dec.Fail();
    return dec;
  }
  uint32_t area = total - 8;
  if (area == 0) {
    if (count != 0) dec.Fail();
    return dec;
  }
  if (dec.Remaining() < area) {
    dec.Skip(area);
    return dec;
  }
  const char* p = dec.data() + dec.position();
  dec.Skip(area);
  if (p[area - 1] != '\0' || count == 0) {
    dec.Fail();
    return dec;
  }
  uint32_t at = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (at >= area) {
      dec.Fail();
      return dec;
    }
    const char* start = p + at;
    const char* nul = static_cast<const char*>(std::memchr(start, '\0', area - at));
    uint32_t len = static_cast<uint32_t>(nul - start);
    AddElement(strings, std::string(start, len));
    at += len + 1;
  }
  if (at != area) dec.Fail();
  return dec;
}

}  // namespace encdec

using encdec::operator%;
