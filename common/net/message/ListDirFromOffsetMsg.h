// Listing a directory in batches from a position of its entry stream (ListDirFromOffsetMsg,
// 2029) and the batch (ListDirFromOffsetRespMsg, 2030). Neither is mirrored. [bit] is a
// feature_flags bit; strings of the entry are padded to 4, of the event not.
//
// ListDirFromOffsetMsg: [compat word], s64 off, u32 max, EntryInfo ei, u8 filter_dots,
//   [0x2] u8 type_filter, u8 invert_type_filter,
//   [0x4] s64 hot_reserved, s64 hotsize, s32 cold,
//   [0x8] s64 min_size, s64 min_age,
//   [0x10] FileEvent fe.
//   0x1 asks for the owners and entry flags, 0x4 also for the sizes and hot sizes.
//   Absent groups keep the values of a new request, which disable their filters.
//
// ListDirFromOffsetRespMsg: [compat word], s64 new_offset, offsets (s64 collection), u32 result,
//   types (u8 collection), eids (string list), names (string list),
//   [0x1] owners, entry_flags (u32 collections), [0x2] sizes, hot_sizes (s64 collections).
//   A collection is u32 total length (its 8-byte head included), u32 count, the elements; a
//   string list the same head, then each string's bytes and a NUL. A decoded reply whose lists
//   disagree in length (the sizes excepted) is refused (EncodeCheck).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/net/message/EntryInfo.h"
#include "common/net/message/FileEvent.h"
#include "common/net/message/NetMessageFamilies.h"
#include "common/net/message/ReplyRefs.h"
#include "common/toolkit/OrvuErr.h"

class ListDirFromOffsetMsg : public NetMessageEncDec<ListDirFromOffsetMsg> {
 public:
  static constexpr uint16_t kMsgType = 2029;
  static constexpr uint16_t kRespMsgType = 2030;

  static constexpr uint16_t kFlagOwnersAndFlags = 0x1;
  static constexpr uint16_t kFlagTypeFilter = 0x2;
  static constexpr uint16_t kFlagHotSize = 0x4;
  static constexpr uint16_t kFlagMigratePolicy = 0x8;
  static constexpr uint16_t kFlagFileEvent = 0x10;
  static constexpr uint16_t kFeatureMask = 0x1F;

  ListDirFromOffsetMsg() : NetMessageEncDec(kMsgType) {}

  uint16_t GetFeatureMask() const override { return kFeatureMask; }
  // "filename={} eid={} peid={} fileevent={} off={} max={} hotsize={} cold={}"
  std::string ToStr() const override;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    auto bit = [obj](uint16_t b) { return obj->IsFeatureFlagSet(b); };
    ctx % obj->off % obj->max % obj->ei % obj->filter_dots;
    if (bit(kFlagTypeFilter)) ctx % obj->type_filter % obj->invert_type_filter;
    if (bit(kFlagHotSize)) ctx % obj->hot_reserved % obj->hotsize % obj->cold;
    if (bit(kFlagMigratePolicy)) ctx % obj->min_size % obj->min_age;
    if (bit(kFlagFileEvent)) ctx % obj->fe;
  }

  int64_t off = 0;
  uint32_t max = 0;
  EntryInfo ei;
  bool filter_dots = false;
  uint8_t type_filter = 0;  // a DirEntryType; 0: no filter
  bool invert_type_filter = false;
  int64_t hot_reserved = 0;  // carried, never read
  int64_t hotsize = -1;
  int32_t cold = -1;
  int64_t min_size = 0;
  int64_t min_age = 0;
  FileEvent fe;  // for log lines only
};

class ListDirFromOffsetRespMsg : public NetMessageEncDec<ListDirFromOffsetRespMsg> {
 public:
  static constexpr uint16_t kMsgType = 2030;

  static constexpr uint16_t kFlagOwnersAndFlags = 0x1;
  static constexpr uint16_t kFlagSizes = 0x2;
  static constexpr uint16_t kFeatureMask = 0x3;

  ListDirFromOffsetRespMsg() : NetMessageEncDec(kMsgType) {}

  uint16_t GetFeatureMask() const override { return kFeatureMask; }
  // "result={} new_offset={} entries={}"
  std::string ToStr() const override;
  bool DecodePayload(const char* buf, size_t len) override;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->new_offset % encdec::Collection<true>(obj->offsets.Sel()) % obj->result %
        encdec::Collection<true>(obj->types.Sel()) % obj->eids.Sel() % obj->names.Sel();
    if (obj->IsFeatureFlagSet(kFlagOwnersAndFlags)) {
      ctx % encdec::Collection<true>(obj->owners.Sel()) % encdec::Collection<true>(obj->entry_flags.Sel());
    }
    if (obj->IsFeatureFlagSet(kFlagSizes)) {
      ctx % encdec::Collection<true>(obj->sizes.Sel()) % encdec::Collection<true>(obj->hot_sizes.Sel());
    }
  }

  // Run after the payload was read: fails dec (logging "Sanity check failed" and a backtrace)
  // when types, names, eids and offsets, and with 0x1 owners and entry_flags, differ in length.
  static void EncodeCheck(ListDirFromOffsetRespMsg* msg, Decoder& dec);

  OrvuErr result = OrvuErr::OK;
  int64_t new_offset = 0;
  // A sender points these at its own lists, which must outlive every encode of the reply.
  SendRef<std::vector<std::string>> names;
  SendRef<std::vector<uint8_t>> types;
  SendRef<std::vector<std::string>> eids;
  SendRef<std::vector<int64_t>> offsets;
  SendRef<std::vector<uint32_t>> owners;
  SendRef<std::vector<uint32_t>> entry_flags;
  SendRef<std::vector<int64_t>> sizes;
  SendRef<std::vector<int64_t>> hot_sizes;
};
