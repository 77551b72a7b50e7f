// The administration query for the works that have run for at least a given time, and its
// answer: the work-time table of the server's worker threads.
//
// Payloads (after the u32 compat word when kCompatFlagLeadingWord is set), little-endian:
//   QueryWorkTimeMsg     1222: u32 min_used_ms
//   QueryWorkTimeRespMsg 1223: columns, a string vector (u32 byte length of the block including
//     its 8-byte head, u32 string count, each string's bytes and one NUL, no padding); then the
//     row list: u32 byte length of the whole list including its 8-byte head, u32 row count, and
//     each row as a string vector laid out like columns.
// A reply whose list length disagrees with the rows that follow fails to decode.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <type_traits>
#include <vector>

#include "common/net/message/NetMessageFamilies.h"
#include "common/net/message/SimpleMsg.h"

class QueryWorkTimeMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kMsgType = 1222;
  explicit QueryWorkTimeMsg(uint32_t minUsedMs = 0) : SimpleIntMsg(kMsgType, minUsedMs) {}
  uint32_t min_used_ms() const { return value(); }
};

namespace worktime {
using Row = std::vector<std::string>;
using Rows = std::list<Row>;
// The row list as a field of the codec below.
template <class R>
struct RowListRef {
  R& rows;
};
Encoder& operator%(Encoder& enc, RowListRef<const Rows> ref);
Decoder& operator%(Decoder& dec, RowListRef<Rows> ref);
}  // namespace worktime

class QueryWorkTimeRespMsg : public NetMessageEncDec<QueryWorkTimeRespMsg> {
 public:
  static constexpr uint16_t kMsgType = 1223;
  QueryWorkTimeRespMsg() : NetMessageEncDec(kMsgType) {}

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    using R = std::conditional_t<std::is_const_v<std::remove_pointer_t<This>>, const worktime::Rows, worktime::Rows>;
    ctx % obj->columns % worktime::RowListRef<R>{obj->rows};
  }

  std::vector<std::string> columns;
  worktime::Rows rows;
};
