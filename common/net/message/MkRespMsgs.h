// Replies of the creating requests that answer the new entry: MkDirRespMsg (2002),
// MkFileRespMsg (2006), MkLocalDirRespMsg (2038) and MkFileWithPatternRespMsg (2054). Payload:
// [compat word], u32 result, then the entry's EntryInfo wire form; the empty EntryInfo when the
// request failed before an entry was attempted.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "common/net/message/EntryInfo.h"
#include "common/net/message/NetMessageFamilies.h"
#include "common/toolkit/OrvuErr.h"

template <uint16_t kType>
class EntryResultRespMsg : public NetMessageEncDec<EntryResultRespMsg<kType>> {
 public:
  static constexpr uint16_t kMsgType = kType;

  EntryResultRespMsg() : NetMessageEncDec<EntryResultRespMsg<kType>>(kType) {}
  EntryResultRespMsg(OrvuErr result, EntryInfo entry)
      : NetMessageEncDec<EntryResultRespMsg<kType>>(kType), result(result), entry(std::move(entry)) {}

  // "result={} ei={}"
  std::string ToStr() const override { return "result=" + std::string(OrvuErrToStr(result)) + " ei=" + entry.str(); }

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->result % obj->entry;
  }

  OrvuErr result = OrvuErr::OK;
  EntryInfo entry;
};

using MkDirRespMsg = EntryResultRespMsg<2002>;
using MkFileRespMsg = EntryResultRespMsg<2006>;
using MkLocalDirRespMsg = EntryResultRespMsg<2038>;
using MkFileWithPatternRespMsg = EntryResultRespMsg<2054>;
