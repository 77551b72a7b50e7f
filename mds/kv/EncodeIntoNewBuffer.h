// Writes a record into a new buffer of exactly its size: one measuring pass, then the real one.
// The caller owns the returned bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "common/net/message/Encoder.h"
#include "mds/kv/CallContext.h"

namespace kv {
// The warning of a second pass that did not fit the measured size.
void LogEncodeFailure(uint32_t bufLen, const CallContext& ctx);
}  // namespace kv

// (bytes, length), or (null, -1) when the record could not be written.
template <class T, class Ctx = CallContext>
std::pair<std::unique_ptr<char[]>, int64_t> EncodeIntoNewBuffer(const T& record, const Ctx& ctx) {
  Encoder measure;
  T::Encode(&record, measure);
  uint32_t size = measure.position();
  std::unique_ptr<char[]> buf(new char[size == 0 ? 1 : size]);
  std::memset(buf.get(), 0, size == 0 ? 1 : size);
  Encoder enc(buf.get(), size);
  T::Encode(&record, enc);
  if (enc.Ok()) return {std::move(buf), static_cast<int64_t>(enc.position())};
  kv::LogEncodeFailure(size, ctx);
  return {nullptr, -1};
}
