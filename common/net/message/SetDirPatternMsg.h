// Stripe pattern changes of a directory.
//
// SetDirPatternMsg (2047, reply SetDirPatternRespMsg 2048), inside the mirrored frame
// (MirroredPayloadFrame.h): EntryInfo ei, stripe pattern block (StripePattern.h),
// [0x1] u32 uid. A decoded message owns its pattern; a sender sets its own.
//
// SetOssPatternMsg (1218, reply SetOssPatternRespMsg 1219), the root's new pattern for the master
// management node: [compat word] and the stripe pattern block alone. The sender points pattern
// at a pattern that outlives the send; a decoded message points it at the one it owns.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

#include "common/net/message/EntryInfo.h"
#include "common/net/message/MirroredPayloadFrame.h"
#include "common/net/message/NetMessageFamilies.h"
#include "common/net/message/PayloadFields.h"
#include "common/net/message/StripePattern.h"

class SetDirPatternMsg : public MirroredMessageBase<SetDirPatternMsg> {
 public:
  static constexpr uint16_t kMsgType = 2047;
  static constexpr uint16_t kRespMsgType = 2048;

  static constexpr uint16_t kFlagUid = 0x1;
  static constexpr uint16_t kFeatureMask = 0x1;

  SetDirPatternMsg() : MirroredMessageBase(kMsgType) {}

  uint16_t GetFeatureMask() const override { return kFeatureMask; }
  // "(uid={} ei={})"
  std::string ToStr() const override;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->ei % encdec::Pattern(obj->pattern);
    if (obj->IsFeatureFlagSet(kFlagUid)) ctx % obj->uid;
  }

  EntryInfo ei;
  std::unique_ptr<StripePattern> pattern;
  uint32_t uid = 0;
};

class SetOssPatternMsg : public NetMessageEncDec<SetOssPatternMsg> {
 public:
  static constexpr uint16_t kMsgType = 1218;
  static constexpr uint16_t kRespMsgType = 1219;

  SetOssPatternMsg() : NetMessageEncDec(kMsgType) {}
  explicit SetOssPatternMsg(const StripePattern* p) : NetMessageEncDec(kMsgType), pattern(p) {}

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    if constexpr (std::is_const_v<std::remove_pointer_t<This>>) {
      if (obj->pattern) {
        ctx % *obj->pattern;
      } else {
        ctx % encdec::Pattern(std::unique_ptr<StripePattern>());
      }
    } else {
      ctx % encdec::Pattern(obj->owned);
      obj->pattern = obj->owned.get();
    }
  }

  const StripePattern* pattern = nullptr;  // null is sent as a block every reader refuses
  std::unique_ptr<StripePattern> owned;    // the decoded pattern
};
