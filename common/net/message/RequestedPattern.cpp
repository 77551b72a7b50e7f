#include "common/net/message/RequestedPattern.h"

#include "common/net/message/EncDec.h"
#include "common/toolkit/Log.h"

namespace encdec {

StripePattern* DecodeRequestedPattern(Decoder& dec) {
  // The block of StripePattern::Decode: u32 length (not used to skip), u32 type, u32 chunk size,
  // u16 pool id, then the type's own content.
  uint32_t blockLen = 0;
  uint32_t rawType = 0;
  uint32_t chunkSize = 0;
  uint16_t poolId = 0;
  dec % blockLen % rawType % chunkSize % poolId;
  if (!dec.Good()) return nullptr;
  std::unique_ptr<StripePattern> pattern =
      StripePattern::Create(static_cast<StripePatternType>(rawType), chunkSize, poolId);
  if (!pattern) {
    dec.Fail();
    return nullptr;
  }
  pattern->DecodeContent(dec);
  if (!dec.Good()) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to decode pattern={}", rawType);
    dec.Fail();
    return nullptr;
  }
  return pattern.release();
}

}  // namespace encdec
