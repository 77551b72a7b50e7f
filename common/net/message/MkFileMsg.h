// File creation requests. Payloads inside the mirrored frame (MirroredPayloadFrame.h); [bit] is
// a feature_flags bit, fwd a field present only in the copy forwarded to the mirror secondary.
// Strings are padded to 4 unless marked unpadded.
//
// MkFileMsg (2005, reply 2006):
//   u32 uid, u32 gid, [0x10] u64 extra_value, u32 mode, u32 mask,
//   [0x1] u32 target_count + u32 chunk_size, [0x2] u16 pool_id, EntryInfo pei, string name,
//   fwd: string new_eid, stripe pattern block, parent timestamps (64 bytes with 0x8, else 32),
//        u64 create_sec, [0x8] u64 create_nsec,
//   length-checked list of u16 preferred_targets, [0x4] FileEvent fe,
//   [0x20 and not 0x80] string link_key + u32 link_id + u64 link_fsize,
//   [0x20, not 0x80, and 0x200] unpadded etag
// MkFileWithPatternMsg (2053, reply 2054):
//   u32 uid, u32 gid, u32 mode, u32 mask, EntryInfo pei, string name, stripe pattern block,
//   string link_key, u32 link_id, u64 link_fsize, [0x1] unpadded etag, [0x10] FileEvent fe,
//   [0x20] unpadded extra_string
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "common/net/message/EntryInfo.h"
#include "common/net/message/FileEvent.h"
#include "common/net/message/MirroredPayloadFrame.h"
#include "common/net/message/MirroredTimestamps.h"
#include "common/net/message/PayloadFields.h"
#include "common/net/message/RequestedPattern.h"
#include "common/net/message/StripePattern.h"

class MkFileMsg : public MirroredMessageBase<MkFileMsg> {
 public:
  static constexpr uint16_t kMsgType = 2005;
  static constexpr uint16_t kRespMsgType = 2006;

  static constexpr uint16_t kFlagStripeHints = 0x1;   // target count and chunk size
  static constexpr uint16_t kFlagPoolId = 0x2;
  static constexpr uint16_t kFlagFileEvent = 0x4;
  static constexpr uint16_t kFlagTimestampsNs = 0x8;  // set by the primary before forwarding
  static constexpr uint16_t kFlagExtraValue = 0x10;
  static constexpr uint16_t kFlagLink = 0x20;
  static constexpr uint16_t kFlagSkipBlockedLinkCheck = 0x40;
  static constexpr uint16_t kFlagNoLinkFields = 0x80;
  static constexpr uint16_t kFlagCreateOption1 = 0x100;
  static constexpr uint16_t kFlagEtag = 0x200;
  static constexpr uint16_t kFlagCreateOption2 = 0x400;
  static constexpr uint16_t kFeatureMask = 0x7FF;

  MkFileMsg() : MirroredMessageBase(kMsgType) {}

  uint16_t GetFeatureMask() const override { return kFeatureMask; }
  std::string ToStr() const override;

  bool HasLinkFields() const { return IsFeatureFlagSet(kFlagLink) && !IsFeatureFlagSet(kFlagNoLinkFields); }

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    auto bit = [obj](uint16_t b) { return obj->IsFeatureFlagSet(b); };
    ctx % obj->uid % obj->gid;
    if (bit(kFlagExtraValue)) ctx % obj->extra_value;
    ctx % obj->mode % obj->mask;
    if (bit(kFlagStripeHints)) ctx % obj->target_count % obj->chunk_size;
    if (bit(kFlagPoolId)) ctx % obj->pool_id;
    ctx % obj->pei % encdec::Str(obj->name, 4);
    if (obj->IsForwarded()) {
      ctx % encdec::Str(obj->new_eid, 4) % encdec::Pattern(obj->pattern) %
          encdec::Timestamps(obj->parent_timestamps, bit(kFlagTimestampsNs)) % obj->create_sec;
      if (bit(kFlagTimestampsNs)) ctx % obj->create_nsec;
    }
    ctx % encdec::Collection<true>(obj->preferred_targets);
    if (bit(kFlagFileEvent)) ctx % obj->fe;
    if (obj->HasLinkFields()) {
      ctx % encdec::Str(obj->link_key, 4) % obj->link_id % obj->link_fsize;
      if (bit(kFlagEtag)) ctx % encdec::Str(obj->etag, 1);
    }
  }

  uint32_t uid = 0;
  uint32_t gid = 0;
  uint64_t extra_value = 0;  // carried, not interpreted
  uint32_t mode = 0;
  uint32_t mask = 0;  // the caller's umask
  uint32_t target_count = 0;  // 0: the directory pattern's
  uint32_t chunk_size = 0;    // 0: the directory pattern's
  uint16_t pool_id = 0;       // 0: the directory pattern's
  EntryInfo pei;
  std::string name;
  std::string new_eid;
  std::unique_ptr<StripePattern> pattern;
  MirroredTimestamps parent_timestamps;
  uint64_t create_sec = 0;
  uint64_t create_nsec = 0;
  std::list<uint16_t> preferred_targets;
  FileEvent fe;
  std::string link_key;
  uint32_t link_id = 0;
  uint64_t link_fsize = 0;
  std::string etag;
};

class MkFileWithPatternMsg : public MirroredMessageBase<MkFileWithPatternMsg> {
 public:
  static constexpr uint16_t kMsgType = 2053;
  static constexpr uint16_t kRespMsgType = 2054;

  static constexpr uint16_t kFlagEtag = 0x1;
  static constexpr uint16_t kFlagCreateOption1 = 0x2;  // as MkFileMsg::kFlagCreateOption1
  static constexpr uint16_t kFlagCreateOption2 = 0x4;  // as MkFileMsg::kFlagCreateOption2
  static constexpr uint16_t kFlagModeFromParent = 0x8;  // mode, uid and gid of the parent, mask 0
  static constexpr uint16_t kFlagFileEvent = 0x10;
  static constexpr uint16_t kFlagExtraString = 0x20;
  static constexpr uint16_t kFeatureMask = 0x3F;

  MkFileWithPatternMsg() : MirroredMessageBase(kMsgType) {}

  uint16_t GetFeatureMask() const override { return kFeatureMask; }
  std::string ToStr() const override;

  // The MkFileMsg the primary sends its secondary in place of this request: the caller's fields
  // with the entry id and pattern the primary chose, the event, link and ETag bits, the skip of
  // the blocked-link check, and the two creation options carried over. It has no nanosecond bit,
  // so its timestamps travel in seconds; the caller sets them, the creation time and the frame.
  std::unique_ptr<MkFileMsg> BuildMkFileMsg(std::string newEid, const StripePattern& chosen) const;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    auto bit = [obj](uint16_t b) { return obj->IsFeatureFlagSet(b); };
    ctx % obj->uid % obj->gid % obj->mode % obj->mask % obj->pei % encdec::Str(obj->name, 4) %
        encdec::RequestedPattern(obj->pattern) % encdec::Str(obj->link_key, 4) % obj->link_id % obj->link_fsize;
    if (bit(kFlagEtag)) ctx % encdec::Str(obj->etag, 1);
    if (bit(kFlagFileEvent)) ctx % obj->fe;
    if (bit(kFlagExtraString)) ctx % encdec::Str(obj->extra_string, 1);
  }

  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t mode = 0;
  uint32_t mask = 0;
  EntryInfo pei;
  std::string name;
  std::unique_ptr<StripePattern> pattern;
  std::string link_key;
  uint32_t link_id = 0;
  uint64_t link_fsize = 0;
  std::string etag;
  FileEvent fe;
  std::string extra_string;  // carried, not interpreted
};
