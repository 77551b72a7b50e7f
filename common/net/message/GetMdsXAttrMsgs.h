// The raw read of one metadata record attribute below the metadata directory (2151) and its
// answer (2152). Payloads (after the u32 compat word when kCompatFlagLeadingWord is set),
// little-endian:
//   GetMdsXAttrMsg     2151: path (u32 length, bytes, NUL, zero padding to a multiple of 4)
//   GetMdsXAttrRespMsg 2152: i32 result (OrvuErr), value (u32 n, n raw bytes, nothing after)
// The path is kept whole, NUL bytes included, so the handler sees exactly what was sent.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/net/message/NetMessageFamilies.h"
#include "common/toolkit/OrvuErr.h"

class GetMdsXAttrMsg : public NetMessageEncDec<GetMdsXAttrMsg> {
 public:
  static constexpr uint16_t kMsgType = 2151;
  static constexpr uint16_t kRespMsgType = 2152;

  GetMdsXAttrMsg() : NetMessageEncDec(kMsgType) {}
  explicit GetMdsXAttrMsg(std::string p) : NetMessageEncDec(kMsgType), path(std::move(p)) {}

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % encdec::Str(obj->path, 4);
  }

  std::string path;  // relative to the metadata directory, starting with a slash
};

class GetMdsXAttrRespMsg : public NetMessageEncDec<GetMdsXAttrRespMsg> {
 public:
  static constexpr uint16_t kMsgType = 2152;
  // The largest record answered.
  static constexpr size_t kMaxValueLen = 8192;

  GetMdsXAttrRespMsg() : NetMessageEncDec(kMsgType) {}
  GetMdsXAttrRespMsg(OrvuErr res, std::vector<char> v) : NetMessageEncDec(kMsgType), result(res), value(std::move(v)) {}

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->result % encdec::Collection<false>(obj->value);
  }

  OrvuErr result = OrvuErr::OK;
  std::vector<char> value;
};
