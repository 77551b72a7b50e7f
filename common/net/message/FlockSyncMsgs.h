// The lock-state sync requests that the primary of a metadata-server mirror group sends its
// secondary after it released locks whose grant notifications went unanswered: a change of a
// file's whole-file or append lock queues (3043) or of its byte-range lock queues (3044). Both
// are answered by FlockSyncRespMsg (3045). They are plain requests, not mirrored ones: no session,
// sequence number or entry lock.
//
// Payloads, little-endian, after the u32 compat word when the header's compat flags carry
// kCompatFlagLeadingWord; strings are a u32 length, the bytes and a NUL, unpadded:
//   FlockEntrySyncMsg:  u32 lock_type (0 append, 1 whole-file), string eid, string peid,
//                       u8 cancel_all_waiters, [when cancel_all_waiters is 0] EntryLockDetails.
//                       Feature mask 0.
//   FlockRangeSyncMsg:  string eid, string peid, u8 cancel_all_waiters, [when cancel_all_waiters
//                       is 0] RangeLockDetails, [feature bit 0x1] u8 windows. Feature mask 0x1.
// The records are written as the session store files write them (LockDetails.h).
#pragma once

#include <cstdint>
#include <string>

#include "common/net/message/LockDetails.h"
#include "common/net/message/NetMessageFamilies.h"

class FlockEntrySyncMsg : public NetMessageEncDec<FlockEntrySyncMsg> {
 public:
  static constexpr uint16_t kMsgType = 3043;
  static constexpr uint16_t kRespMsgType = 3045;
  // lock_type, as the grant notifications name the two kinds.
  static constexpr uint32_t kAppend = 0;
  static constexpr uint32_t kEntry = 1;

  FlockEntrySyncMsg() : NetMessageEncDec(kMsgType) {}

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->lock_type % encdec::Str(obj->eid, 1) % encdec::Str(obj->peid, 1) % obj->cancel_all_waiters;
    if (obj->cancel_all_waiters == 0) ctx % obj->details;
  }

  uint32_t lock_type = kEntry;
  std::string eid;
  std::string peid;
  uint8_t cancel_all_waiters = 0;
  EntryLockDetails details;
};

class FlockRangeSyncMsg : public NetMessageEncDec<FlockRangeSyncMsg> {
 public:
  static constexpr uint16_t kMsgType = 3044;
  static constexpr uint16_t kRespMsgType = 3045;
  static constexpr uint16_t kFlagHasWindows = 0x1;

  FlockRangeSyncMsg() : NetMessageEncDec(kMsgType) {}

  uint16_t GetFeatureMask() const override { return kFlagHasWindows; }

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % encdec::Str(obj->eid, 1) % encdec::Str(obj->peid, 1) % obj->cancel_all_waiters;
    if (obj->cancel_all_waiters == 0) ctx % obj->lock_details;
    if (obj->IsFeatureFlagSet(kFlagHasWindows)) ctx % obj->windows;
  }

  std::string eid;
  std::string peid;
  uint8_t cancel_all_waiters = 0;
  RangeLockDetails lock_details;
  uint8_t windows = 0;  // 0 without the feature bit
};
