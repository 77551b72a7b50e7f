/*
 * Converts entry-info replies and batch stat messages to and from their payload bytes, and prints
 * the entry-info request. Each writer and its reader must keep the same field order, since nothing
 * on the wire names a field. In the replies, message flags select optional parts, so they must be
 * set before either direction runs.
 */
#include "common/net/message/EntryReadMsgs.h"

#include <fmt/format.h>

#include "common/net/message/Decoder.h"
#include "common/net/message/EncDec.h"
#include "common/net/message/Encoder.h"

namespace {

// Fewest wire bytes of one EntryInfo: two u32, three empty padded strings, u32 owner, u16.
constexpr uint32_t kMinEntryInfoSize = 8 + 3 * 8 + 4 + 2;

template <class This, class Ctx>
void EntryInfoRespFields(This obj, Ctx& ctx) {
  using M = GetEntryInfoRespMsg;
  // Not const, because the reading direction needs an lvalue to store into; the value read is
  // ignored.
  uint16_t zero = 0;
  ctx % obj->path_info % zero % obj->has_layer;
  // When reading, has_layer was decoded just above, so this test already sees the sender's choice;
  // without it layer keeps its previous value.
  if (obj->has_layer) ctx % obj->layer;
  ctx % obj->tiering_id % obj->s3_seek;
  if (obj->IsFeatureFlagSet(M::kGetEntryInfoRespFlagProjectId)) ctx % obj->project_id;
  if (obj->IsFeatureFlagSet(M::kGetEntryInfoRespFlagCaseFold)) ctx % obj->casefold;
  if (obj->IsFeatureFlagSet(M::kGetEntryInfoRespFlagS3Info)) {
    ctx % obj->size % obj->s3link_id % encdec::Str(obj->s3_key, 1);
    if (obj->IsFeatureFlagSet(M::kGetEntryInfoRespFlagEtag)) ctx % encdec::Str(obj->etag, 1) % obj->hot_size;
  }
  // With both 0x8 and 0x10 set, size travels twice, and a reader keeps this later copy.
  if (obj->IsFeatureFlagSet(M::kGetEntryInfoRespFlagFileSize)) ctx % obj->size;
  if (obj->IsFeatureFlagSet(M::kGetEntryInfoRespFlagNlink)) ctx % obj->nlink;
  if (obj->IsFeatureFlagSet(M::kGetEntryInfoRespFlagS3Size)) ctx % obj->s3_size;
}

}  // namespace

std::string GetEntryInfoMsg::ToStr() const { return fmt::format("(ei={} fe={})", ei.str(), fe.ToStr()); }

void GetEntryInfoRespMsg::EncodePayload(Encoder& enc) const {
  if (compat_flags() & kCompatFlagLeadingWord) enc % compat_word();
  enc % result;
  if (pattern) {
    enc % *pattern;
  } else {
    // The block has to be present even without a pattern, because the reader rejects a payload
    // whose pattern does not decode.
    enc % Raid0Pattern(1, 1, 4);
  }
  EntryInfoRespFields(this, enc);
}

bool GetEntryInfoRespMsg::DecodePayload(const char* buf, size_t len) {
  Decoder dec(buf, len);
  if (compat_flags() & kCompatFlagLeadingWord) {
    uint32_t word = 0;
    dec % word;
    set_compat_word(word);
  }
  dec % result;
  if (!dec.Good()) return false;
  // On null the start of PathInfo is unknown, so decoding stops here.
  pattern.reset(StripePattern::Decode(dec));
  if (!pattern) return false;
  EntryInfoRespFields(this, dec);
  return dec.Good();
}

void BatchStatMsg::EncodePayload(Encoder& enc) const {
  const uint32_t head = enc.position();
  enc.Put<uint32_t>(0);
  enc.Put<uint32_t>(static_cast<uint32_t>(entries.size()));
  for (const EntryInfo& e : entries) enc % e;
  // The total counts its own 8-byte head: no entries give 8, one empty entry 8 + 38 = 46.
  enc.PatchU32(head, enc.position() - head);
}

bool BatchStatMsg::DecodePayload(const char* buf, size_t len) {
  Decoder dec(buf, len);
  const uint32_t head = dec.position();
  uint32_t total = 0;
  uint32_t count = 0;
  dec % total % count;
  // Checked before reserve, so the count cannot force a huge allocation: 3 entries need at least
  // 114 bytes remaining.
  if (!dec.Good() || !encdec::CountFits(dec, count, kMinEntryInfoSize)) return false;
  entries.clear();
  entries.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    EntryInfo e;
    dec % e;
    if (!dec.Good()) return false;
    entries.push_back(std::move(e));
  }
  // An empty list is taken whatever its length word says.
  return count == 0 || dec.position() - head == total;
}

void BatchStatRespMsg::EncodePayload(Encoder& enc) const {
  if (compat_flags() & kCompatFlagLeadingWord) enc % compat_word();
  enc % encdec::Collection<true>(results);
  enc.Put<uint32_t>(static_cast<uint32_t>(stats.size()));
  for (const StatData& s : stats) enc % encdec::Stat(s, kStatFmtClientNanos);
}

bool BatchStatRespMsg::DecodePayload(const char* buf, size_t len) {
  Decoder dec(buf, len);
  if (compat_flags() & kCompatFlagLeadingWord) {
    uint32_t word = 0;
    dec % word;
    set_compat_word(word);
  }
  dec % encdec::Collection<true>(results);
  uint32_t count = 0;
  dec % count;
  // This second count has its own bound: 10 stats need 1040 remaining bytes.
  if (!dec.Good() || !encdec::CountFits(dec, count, kStatBlockSize)) return false;
  stats.clear();
  stats.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    StatData s;
    dec % encdec::Stat(s, kStatFmtClientNanos);
    if (!dec.Good()) return false;
    stats.push_back(s);
  }
  return dec.Good();
}
