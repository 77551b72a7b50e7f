/*
 * Writes and reads a file's stripe layout as a block led by its length, and compares or updates
 * layouts in memory. Writing puts a common header, then the content of the concrete class. Reading
 * takes the header first, because its type decides which class Create builds, and that object then
 * reads its own content. Decode keeps the stored type, while DecodeFmt may replace it according to
 * the format bits. A failed read marks the decoder as failed and yields null.
 */
#include "common/net/message/StripePattern.h"

#include "common/net/message/EncDec.h"
#include "common/toolkit/Log.h"

bool StripePattern::UpdateStripeOsds(StripePattern* other) {
  if (other == nullptr) return false;
  const std::vector<uint16_t>& ids = other->ImmutableStripeOsds();
  // The target count is fixed here: a list of another length is refused before anything is
  // changed.
  if (ids.size() != stripe_osd_ids_.size()) return false;
  for (size_t i = 0; i < ids.size(); ++i) stripe_osd_ids_[i] = ids[i];
  return true;
}

void StripePattern::EncodeContent(Encoder& enc) const {
  enc % default_nr_osds_;
  enc.PutCollection<true>(stripe_osd_ids_.begin(), stripe_osd_ids_.end());
}

void StripePattern::DecodeContent(Decoder& dec) {
  dec % default_nr_osds_;
  dec.GetCollection<true>(stripe_osd_ids_);
}

bool StripePattern::IsStripeEntryEquals(const StripePattern& other) const {
  // The header fields must match before the virtual comparison of the concrete class is asked.
  if (type_ != other.type_ || chunk_size_ != other.chunk_size_ || pool_id_ != other.pool_id_) return false;
  return IsEntryEquals(other);
}

std::string StripePattern::TypeToStr(StripePatternType type) {
  switch (type) {
    case StripePatternType::kRaid0: return "Raid0";
    case StripePatternType::kMirror: return "Mirror";
    case StripePatternType::kStandby: return "Standby";
    case StripePatternType::kEC: return "EC";
  }
  return "Unknown:" + std::to_string(static_cast<int32_t>(type));
}

std::unique_ptr<StripePattern> StripePattern::Create(StripePatternType type, uint32_t chunkSize, uint16_t poolId,
                                                     uint32_t defaultNrOsds) {
  switch (type) {
    case StripePatternType::kRaid0: return std::make_unique<Raid0Pattern>(chunkSize, poolId, defaultNrOsds);
    case StripePatternType::kMirror: return std::make_unique<MirrorPattern>(chunkSize, poolId, defaultNrOsds);
    case StripePatternType::kStandby: return std::make_unique<StandbyPattern>(chunkSize, poolId, defaultNrOsds);
    case StripePatternType::kEC: return std::make_unique<ECPattern>(chunkSize, poolId, defaultNrOsds);
  }
  return nullptr;
}

// The caller owns the returned pattern. badType stays 0 unless the header was accepted and the
// content then failed to read, which is the case the callers log.
StripePattern* StripePattern::DecodeBlock(Decoder& dec, bool mapType, StripePatternFormat format,
                                          uint32_t* badType) {
  *badType = 0;
  uint32_t blockLen = 0;
  uint32_t rawType = 0;
  uint32_t chunkSize = 0;
  uint16_t poolId = 0;
  // The stored length is not used to skip: the reader continues right after what it understood.
  dec % blockLen % rawType % chunkSize % poolId;
  // A zero chunk size is refused even though the bytes were readable; Fail() lets the caller see
  // it through the decoder too.
  if (!dec.Good() || chunkSize == 0) {
    dec.Fail();
    return nullptr;
  }
  if (mapType) {
    // An EC block carries four more words than a Standby one: read as Standby it would leave
    // them unread and shift every later field of the record.
    if (format & kStripePatternFormatStandby) {
      // Every type except EC becomes Standby here, so a Raid0 or Mirror block is also built as a
      // StandbyPattern.
      if (rawType != static_cast<uint32_t>(StripePatternType::kEC)) rawType = static_cast<uint32_t>(StripePatternType::kStandby);
    } else if (rawType == static_cast<uint32_t>(StripePatternType::kStandby)) {
      // Without the format bit a stored Standby is built as a Mirror; the other types stay as
      // stored.
      rawType = static_cast<uint32_t>(StripePatternType::kMirror);
    }
  }
  // The mapping must come before this, since the class chosen here decides how many bytes
  // DecodeContent takes.
  std::unique_ptr<StripePattern> pattern = Create(static_cast<StripePatternType>(rawType), chunkSize, poolId);
  if (!pattern) {
    dec.Fail();
    return nullptr;
  }
  pattern->DecodeContent(dec);
  if (!dec.Good()) {
    dec.Fail();
    *badType = rawType;
    return nullptr;
  }
  return pattern.release();
}

StripePattern* StripePattern::Decode(Decoder& dec) {
  uint32_t badType = 0;
  StripePattern* pattern = DecodeBlock(dec, false, 0, &badType);
  if (badType != 0) ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to decode pattern={}", badType);
  return pattern;
}

// Unlike Decode, turns type mapping on, so the result's class can differ from the stored type.
StripePattern* StripePattern::DecodeFmt(StripePatternFormat format, Decoder& dec) {
  uint32_t badType = 0;
  StripePattern* pattern = DecodeBlock(dec, true, format, &badType);
  if (badType != 0) ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to decode pattern={}", badType);
  return pattern;
}

Encoder& operator%(Encoder& enc, const StripePattern& pattern) {
  uint32_t start = enc.position();
  enc.Put<uint32_t>(0);
  // With no buffer or no capacity there is nothing to patch, and the zero placeholder only takes
  // up its place in the count.
  bool lengthFits = enc.buffer() != nullptr && enc.capacity() != 0;
  enc % static_cast<uint32_t>(pattern.type()) % pattern.chunk_size() % pattern.pool_id();
  pattern.EncodeContent(enc);
  // The start was taken before the placeholder, so the length includes its own 4 bytes: the header
  // adds 4 + 4 + 4 + 2 = 14, and the content comes on top.
  if (lengthFits) enc.PatchU32(start, enc.position() - start);
  return enc;
}

// The cast gives null for a pattern of another class, which makes the two unequal instead of
// comparing only the shared fields.
bool Raid0Pattern::IsEntryEquals(const StripePattern& other) const {
  return dynamic_cast<const Raid0Pattern*>(&other) != nullptr && BaseEntryEquals(other);
}

bool MirrorPattern::IsEntryEquals(const StripePattern& other) const {
  return dynamic_cast<const MirrorPattern*>(&other) != nullptr && BaseEntryEquals(other);
}

bool StandbyPattern::IsEntryEquals(const StripePattern& other) const {
  return dynamic_cast<const StandbyPattern*>(&other) != nullptr && BaseEntryEquals(other);
}

bool ECPattern::IsEntryEquals(const StripePattern& other) const {
  return dynamic_cast<const ECPattern*>(&other) != nullptr && BaseEntryEquals(other);
}

void ECPattern::EncodeContent(Encoder& enc) const {
  StripePattern::EncodeContent(enc);
  enc % data_blocks % aux_param % block_size % start_osd_index;
}

// Must read the same fields in the same order as EncodeContent, base part first, or whatever
// follows the block is shifted.
void ECPattern::DecodeContent(Decoder& dec) {
  StripePattern::DecodeContent(dec);
  dec % data_blocks % aux_param % block_size % start_osd_index;
}
