#include "common/net/message/CapacityPoolMsgs.h"

#include "common/net/message/EncDec.h"

namespace {

// u32 length and u32 count head every list and every layer vector.
constexpr uint32_t kHeadLen = 8;

}  // namespace

void GetNodeCapacityPoolsRespMsg::EncodePayload(Encoder& enc) const {
  if (compat_flags() & kCompatFlagLeadingWord) enc % compat_word();
  enc % static_cast<uint32_t>(layers_->size());
  for (const auto& [key, lists] : *layers_) {
    enc % key;
    const uint32_t vec_at = enc.position();
    enc % uint32_t{0} % uint32_t{0};
    for (const std::list<uint16_t>& ids : lists) {
      const uint32_t list_at = enc.position();
      enc % uint32_t{0} % uint32_t{0};
      for (uint16_t id : ids) enc % id;
      enc.PatchU32(list_at, enc.position() - list_at);
      enc.PatchU32(list_at + 4, static_cast<uint32_t>(ids.size()));
    }
    enc.PatchU32(vec_at, enc.position() - vec_at);
    enc.PatchU32(vec_at + 4, static_cast<uint32_t>(lists.size()));
  }
}

bool GetNodeCapacityPoolsRespMsg::DecodePayload(const char* buf, size_t len) {
  Decoder dec(buf, len);
  if (compat_flags() & kCompatFlagLeadingWord) {
    uint32_t word = 0;
    dec % word;
    set_compat_word(word);
  }
  own_.clear();
  layers_ = &own_;
  uint32_t entries = 0;
  dec % entries;
  // Every entry takes at least its key and its vector head.
  if (!encdec::CountFits(dec, entries, 2 + kHeadLen)) dec.Fail();
  for (uint32_t e = 0; e < entries && dec.Good(); ++e) {
    uint16_t key = 0;
    uint32_t vec_len = 0;
    uint32_t count = 0;
    dec % key;
    const uint32_t vec_at = dec.position();
    dec % vec_len % count;
    if (!dec.Good() || !encdec::CountFits(dec, count, kHeadLen)) {
      dec.Fail();
      break;
    }
    std::vector<std::list<uint16_t>>& lists = own_[key];
    lists.clear();
    lists.reserve(count);
    for (uint32_t l = 0; l < count && dec.Good(); ++l) {
      const uint32_t list_at = dec.position();
      uint32_t list_len = 0;
      uint32_t ids = 0;
      dec % list_len % ids;
      if (!dec.Good() || !encdec::CountFits(dec, ids, 2)) {
        dec.Fail();
        break;
      }
      std::list<uint16_t>& out = lists.emplace_back();
      for (uint32_t i = 0; i < ids; ++i) {
        uint16_t id = 0;
        dec % id;
        out.push_back(id);
      }
      if (!dec.Good() || dec.position() - list_at != list_len) dec.Fail();
    }
    if (dec.Good() && dec.position() - vec_at != vec_len) dec.Fail();
  }
  return dec.Good();
}
