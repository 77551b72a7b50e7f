#include "common/net/message/ConfigMsgs.h"

namespace configmsg {
namespace {

// u32 id + u32 length + NUL; two unpadded strings.
constexpr uint32_t kMinItemEntry = 9;
constexpr uint32_t kMinPairEntry = 10;

}  // namespace

Encoder& operator%(Encoder& enc, const ItemInfoEnc& items) {
  enc % static_cast<uint32_t>(items.m.size());
  for (const auto& [id, text] : items.m) enc % id % encdec::Str(text, 1);
  return enc;
}

Decoder& operator%(Decoder& dec, const ItemInfoDec& items) {
  uint32_t count = 0;
  dec % count;
  items.m.clear();
  if (!dec.Good()) return dec;
  if (!encdec::CountFits(dec, count, kMinItemEntry)) {
    dec.Fail();
    return dec;
  }
  for (uint32_t i = 0; i < count && dec.Good(); i++) {
    uint32_t id = 0;
    std::string text;
    dec % id % encdec::Str(text, 1);
    if (dec.Good()) items.m[id] = std::move(text);
  }
  return dec;
}

Encoder& operator%(Encoder& enc, const KeyValuesEnc& pairs) {
  enc % static_cast<uint32_t>(pairs.m.size());
  for (const auto& [key, value] : pairs.m) enc % encdec::Str(key, 1) % encdec::Str(value, 1);
  return enc;
}

Decoder& operator%(Decoder& dec, const KeyValuesDec& pairs) {
  uint32_t count = 0;
  dec % count;
  pairs.m.clear();
  if (!dec.Good()) return dec;
  if (!encdec::CountFits(dec, count, kMinPairEntry)) {
    dec.Fail();
    return dec;
  }
  for (uint32_t i = 0; i < count && dec.Good(); i++) {
    std::string key;
    std::string value;
    dec % encdec::Str(key, 1) % encdec::Str(value, 1);
    if (dec.Good()) pairs.m[key] = std::move(value);
  }
  return dec;
}

}  // namespace configmsg
