// A fixed 37-byte block that some requests carry unchanged for their peers: u8, three u32 and
// three u64, in this order. This server reads and keeps it without interpreting it.
#pragma once

#include <cstdint>

#include "common/net/message/EncDec.h"

struct CarriedBlock {
  static constexpr uint32_t kWireLen = 37;

  uint8_t b0 = 0;
  uint32_t w1 = 0;
  uint32_t w2 = 0;
  uint32_t w3 = 0;
  uint64_t q1 = 0;
  uint64_t q2 = 0;
  uint64_t q3 = 0;

  bool operator==(const CarriedBlock&) const = default;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->b0 % obj->w1 % obj->w2 % obj->w3 % obj->q1 % obj->q2 % obj->q3;
  }
};
