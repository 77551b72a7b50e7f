/*
 * Sizes, encodes and decodes pages of recycle records, and prints the administration request and
 * its reply. A page is a count followed by key and record pairs; PageEntryWireLen gives the bytes
 * one pair adds.
 */
#include "common/net/message/RecycleMdsOpMsgs.h"

#include <fmt/format.h>

namespace recycle {

uint32_t PageEntryWireLen(const std::string& key, const RecycleKv& kv) {
  // Summing in 64 bits lets an oversized total clamp to UINT32_MAX rather than wrap to a small
  // number. With 16 bytes of text in all, the result is 58 + 16 = 74.
  uint64_t len = uint64_t{kMinPageEntryLen} + key.size() + kv.eid.size() + kv.pid.size() + kv.full_path.size();
  return len > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(len);
}

namespace detail {

Encoder& operator%(Encoder& enc, ConstPageRef r) {
  enc % static_cast<uint32_t>(r.m.size());
  for (const auto& [key, kv] : r.m) {
    enc % encdec::Str(key, 1);
    RecycleKv::Encode(&kv, enc);
  }
  return enc;
}

Decoder& operator%(Decoder& dec, PageRef r) {
  uint32_t count = 0;
  dec % count;
  if (!dec.Good()) return dec;
  r.m.clear();
  if (!encdec::CountFits(dec, count, kMinPageEntryLen)) {
    dec.Fail();
    return dec;
  }
  for (uint32_t i = 0; i < count && dec.Good(); ++i) {
    std::string key;
    RecycleKv kv;
    dec % encdec::Str(key, 1);
    RecycleKv::Encode(&kv, dec);
    // Stores completely read entries only; a repeated key keeps the last record.
    if (dec.Good()) r.m.insert_or_assign(std::move(key), std::move(kv));
  }
  return dec;
}

}  // namespace detail

std::string RecycleMdsOpMsg::ToStr() const {
  return fmt::format("(op={}, recycle_id='{}', recycle='{}', prev={}, num={}, last={})", op, recycle_id,
                     recycle.ToStr(), prev, num, last);
}

std::string RecycleMdsOpRespMsg::ToStr() const {
  return fmt::format("(op={}, err={}, map={})", op, OrvuErrToStr(err), map.size());
}

}  // namespace recycle
