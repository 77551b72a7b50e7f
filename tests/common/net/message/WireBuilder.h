// Builds expected wire bytes by hand, field by field, for golden fixtures of payload layouts.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "common/net/message/Decoder.h"
#include "common/net/message/Encoder.h"

class WireBuilder {
 public:
  WireBuilder& u8(uint8_t v) { return Le(v, 1); }
  WireBuilder& u16(uint16_t v) { return Le(v, 2); }
  WireBuilder& u32(uint32_t v) { return Le(v, 4); }
  WireBuilder& u64(uint64_t v) { return Le(v, 8); }
  WireBuilder& i64(int64_t v) { return Le(static_cast<uint64_t>(v), 8); }
  // String field: length, bytes, NUL, zero padding to the alignment counted from the length word.
  WireBuilder& str(const std::string& s, unsigned align) {
    u32(static_cast<uint32_t>(s.size()));
    bytes_ += s;
    bytes_ += '\0';
    size_t field = 4 + s.size() + 1;
    while (align > 1 && field % align != 0) {
      bytes_ += '\0';
      ++field;
    }
    return *this;
  }
  WireBuilder& str4(const std::string& s) { return str(s, 4); }
  WireBuilder& str1(const std::string& s) { return str(s, 1); }
  WireBuilder& raw(const std::string& s) {
    bytes_ += s;
    return *this;
  }
  WireBuilder& zeros(size_t n) {
    bytes_.append(n, '\0');
    return *this;
  }
  // Length-checked list of u16: total length (head included), count, elements.
  WireBuilder& u16list(std::initializer_list<uint16_t> ids) {
    u32(static_cast<uint32_t>(8 + 2 * ids.size()));
    u32(static_cast<uint32_t>(ids.size()));
    for (uint16_t id : ids) u16(id);
    return *this;
  }
  // EntryInfo: type, flags, peid, eid, name (padded to 4), owner, u16 padding.
  WireBuilder& entry(uint32_t type, uint32_t flags, const std::string& peid, const std::string& eid,
                     const std::string& name, uint32_t owner) {
    return u32(type).u32(flags).str4(peid).str4(eid).str4(name).u32(owner).u16(0);
  }
  // MirroredTimestamps: with ns all eight values, else the four seconds.
  WireBuilder& times(int64_t base, bool ns) {
    for (int i = 0; i < 4; ++i) {
      i64(base + 10 * i);
      if (ns) i64(base + 10 * i + 1);
    }
    return *this;
  }

  const std::string& bytes() const { return bytes_; }
  size_t size() const { return bytes_.size(); }

 private:
  WireBuilder& Le(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) bytes_ += static_cast<char>((v >> (8 * i)) & 0xFF);
    return *this;
  }
  std::string bytes_;
};

// Measures, writes into a buffer of exactly that size and checks that both passes agree.
template <class Writer>
std::string EncodeExact(Writer&& write) {
  Encoder measure;
  write(measure);
  std::string buf(measure.position(), '\0');
  Encoder enc(buf.data(), static_cast<uint32_t>(buf.size()));
  write(enc);
  if (!enc.Ok() || enc.position() != buf.size()) return "<encode failed>";
  return buf;
}
