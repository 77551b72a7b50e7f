// Extended attribute requests, inside the mirrored frame (MirroredPayloadFrame.h); [bit] is a
// feature_flags bit, fwd a field present only in the copy forwarded to the mirror secondary. The
// primary sets 0x1 before forwarding, so the secondary receives 64-byte timestamps.
//
// SetXAttrMsg (2107, reply 2108):
//   EntryInfo ei, unpadded name, counted bytes value, u32 flags, [0x2] FileEvent fe,
//   fwd: entry timestamps (64 bytes with 0x1, else 32)
// RemoveXAttrMsg (2105, reply 2106):
//   EntryInfo ei, unpadded name, [0x2] FileEvent fe, fwd: entry timestamps
//
// The reads are plain messages ([compat word] first when kCompatFlagLeadingWord is set):
// GetXAttrMsg (2103):      EntryInfo ei, unpadded name, i32 size, [0x1] FileEvent fe
// GetXAttrRespMsg (2104):  value (u32 n, n bytes), i32 size, u32 result
// ListXAttrMsg (2101):     EntryInfo ei, i32 size, [0x1] FileEvent fe
// ListXAttrRespMsg (2102): names (u32 block length with its 8-byte head, u32 count, each name
//                          and a NUL), u32 size (the names' bytes with their NULs), u32 result
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/net/message/EntryInfo.h"
#include "common/net/message/FileEvent.h"
#include "common/net/message/MirroredPayloadFrame.h"
#include "common/net/message/MirroredTimestamps.h"
#include "common/net/message/NetMessageFamilies.h"
#include "common/toolkit/OrvuErr.h"

class SetXAttrMsg : public MirroredMessageBase<SetXAttrMsg> {
 public:
  static constexpr uint16_t kMsgType = 2107;
  static constexpr uint16_t kRespMsgType = 2108;

  static constexpr uint16_t kFlagTimestampsNs = 0x1;
  static constexpr uint16_t kFlagFileEvent = 0x2;
  static constexpr uint16_t kFeatureMask = 0x3;

  SetXAttrMsg() : MirroredMessageBase(kMsgType) {}

  uint16_t GetFeatureMask() const override { return kFeatureMask; }
  std::string ToStr() const override;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->ei % encdec::Str(obj->name, 1) % encdec::Collection<false>(obj->value) % obj->flags;
    if (obj->IsFeatureFlagSet(kFlagFileEvent)) ctx % obj->fe;
    if (obj->IsForwarded()) ctx % encdec::Timestamps(obj->entry_timestamps, obj->IsFeatureFlagSet(kFlagTimestampsNs));
  }

  EntryInfo ei;
  std::string name;
  std::vector<char> value;  // may be empty
  uint32_t flags = 0;       // of the set operation, passed to the attribute store
  FileEvent fe;
  MirroredTimestamps entry_timestamps;
};

class RemoveXAttrMsg : public MirroredMessageBase<RemoveXAttrMsg> {
 public:
  static constexpr uint16_t kMsgType = 2105;
  static constexpr uint16_t kRespMsgType = 2106;

  static constexpr uint16_t kFlagTimestampsNs = 0x1;
  static constexpr uint16_t kFlagFileEvent = 0x2;
  static constexpr uint16_t kFeatureMask = 0x3;

  RemoveXAttrMsg() : MirroredMessageBase(kMsgType) {}

  uint16_t GetFeatureMask() const override { return kFeatureMask; }
  std::string ToStr() const override;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->ei % encdec::Str(obj->name, 1);
    if (obj->IsFeatureFlagSet(kFlagFileEvent)) ctx % obj->fe;
    if (obj->IsForwarded()) ctx % encdec::Timestamps(obj->entry_timestamps, obj->IsFeatureFlagSet(kFlagTimestampsNs));
  }

  EntryInfo ei;
  std::string name;
  FileEvent fe;
  MirroredTimestamps entry_timestamps;
};

class GetXAttrMsg : public NetMessageEncDec<GetXAttrMsg> {
 public:
  static constexpr uint16_t kMsgType = 2103;
  static constexpr uint16_t kRespMsgType = 2104;

  static constexpr uint16_t kFlagFileEvent = 0x1;
  static constexpr uint16_t kFeatureMask = 0x1;

  GetXAttrMsg() : NetMessageEncDec(kMsgType) {}

  uint16_t GetFeatureMask() const override { return kFeatureMask; }
  // "ei={} fe={} name={}"; the size is not shown.
  std::string ToStr() const override;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->ei % encdec::Str(obj->name, 1) % obj->size;
    if (obj->IsFeatureFlagSet(kFlagFileEvent)) ctx % obj->fe;
  }

  EntryInfo ei;
  std::string name;
  int32_t size = 0;  // 0: the length only; else the largest value the client takes
  FileEvent fe;
};

class GetXAttrRespMsg : public NetMessageEncDec<GetXAttrRespMsg> {
 public:
  static constexpr uint16_t kMsgType = 2104;

  GetXAttrRespMsg() : NetMessageEncDec(kMsgType) {}

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % encdec::Collection<false>(obj->value) % obj->size % obj->result;
  }

  std::vector<char> value;
  int32_t size = 0;
  OrvuErr result = OrvuErr::OK;
};

class ListXAttrMsg : public NetMessageEncDec<ListXAttrMsg> {
 public:
  static constexpr uint16_t kMsgType = 2101;
  static constexpr uint16_t kRespMsgType = 2102;

  static constexpr uint16_t kFlagFileEvent = 0x1;
  static constexpr uint16_t kFeatureMask = 0x1;

  ListXAttrMsg() : NetMessageEncDec(kMsgType) {}

  uint16_t GetFeatureMask() const override { return kFeatureMask; }
  // "(ei={} fe={} size={})"
  std::string ToStr() const override;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->ei % obj->size;
    if (obj->IsFeatureFlagSet(kFlagFileEvent)) ctx % obj->fe;
  }

  EntryInfo ei;
  int32_t size = 0;  // travels and is printed; the server does not use it
  FileEvent fe;
};

class ListXAttrRespMsg : public NetMessageEncDec<ListXAttrRespMsg> {
 public:
  static constexpr uint16_t kMsgType = 2102;

  ListXAttrRespMsg() : NetMessageEncDec(kMsgType) {}

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->names % obj->size % obj->result;
  }

  std::vector<std::string> names;  // without the local prefix
  uint32_t size = 0;
  OrvuErr result = OrvuErr::OK;
};
