// Directory creation requests. Payloads inside the mirrored frame (MirroredPayloadFrame.h); [bit]
// is a feature_flags bit, fwd a field present only in the copy forwarded to the mirror secondary.
// Strings are padded to 4.
//
// MkDirMsg (2001, reply 2002):
//   u32 u, u32 g, [0x10] u64 extra_value, [0x20] u8 casefold, u32 m, u32 umask, EntryInfo pei,
//   fwd: EntryInfo new_dir, parent timestamps (64 bytes with 0x8, else 32),
//   string name, length-checked list of u16 preferred_nodes, [0x4] FileEvent fe,
//   [0x100] u32 link_id
// MkLocalDirMsg (2037, reply 2038), sent to the node that is to own the new directory inode:
//   u32 u, u32 g, u32 m, [0x4] u8 seek, [0x8] u8 casefold, EntryInfo ei, stripe pattern block,
//   u32 parent_mds, u32 client, [0x2] u64 proj, u32 tiering, counted bytes default_acl,
//   counted bytes access_acl, fwd: directory timestamps (64 bytes with 0x1, else 32),
//   [0x10] u32 link
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "common/net/message/EntryInfo.h"
#include "common/net/message/FileEvent.h"
#include "common/net/message/MirroredPayloadFrame.h"
#include "common/net/message/MirroredTimestamps.h"
#include "common/net/message/PayloadFields.h"
#include "common/net/message/StripePattern.h"

class MkDirMsg : public MirroredMessageBase<MkDirMsg> {
 public:
  static constexpr uint16_t kMsgType = 2001;
  static constexpr uint16_t kRespMsgType = 2002;

  static constexpr uint16_t kFlagFileEvent = 0x4;
  static constexpr uint16_t kFlagTimestampsNs = 0x8;  // set by the primary before forwarding
  static constexpr uint16_t kFlagExtraValue = 0x10;
  static constexpr uint16_t kFlagCasefold = 0x20;     // absent: the parent's setting
  static constexpr uint16_t kFlagLinkId = 0x100;
  static constexpr uint16_t kFeatureMask = 0x1FD;

  MkDirMsg() : MirroredMessageBase(kMsgType) {}

  uint16_t GetFeatureMask() const override { return kFeatureMask; }
  std::string ToStr() const override;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    auto bit = [obj](uint16_t b) { return obj->IsFeatureFlagSet(b); };
    ctx % obj->u % obj->g;
    if (bit(kFlagExtraValue)) ctx % obj->extra_value;
    if (bit(kFlagCasefold)) ctx % obj->casefold;
    ctx % obj->m % obj->umask % obj->pei;
    if (obj->IsForwarded()) ctx % obj->new_dir % encdec::Timestamps(obj->parent_timestamps, bit(kFlagTimestampsNs));
    ctx % encdec::Str(obj->name, 4) % encdec::Collection<true>(obj->preferred_nodes);
    if (bit(kFlagFileEvent)) ctx % obj->fe;
    if (bit(kFlagLinkId)) ctx % obj->link_id;
  }

  uint32_t u = 0;
  uint32_t g = 0;
  uint64_t extra_value = 0;  // carried, not interpreted
  bool casefold = false;
  uint32_t m = 0;
  uint32_t umask = 0;
  EntryInfo pei;
  EntryInfo new_dir;
  MirroredTimestamps parent_timestamps;
  std::string name;
  std::list<uint16_t> preferred_nodes;
  FileEvent fe;
  uint32_t link_id = 0;
};

class MkLocalDirMsg : public MirroredMessageBase<MkLocalDirMsg> {
 public:
  static constexpr uint16_t kMsgType = 2037;
  static constexpr uint16_t kRespMsgType = 2038;

  static constexpr uint16_t kFlagTimestampsNs = 0x1;  // added by the owner's primary
  static constexpr uint16_t kFlagProject = 0x2;
  static constexpr uint16_t kFlagSeek = 0x4;          // absent: seek true
  static constexpr uint16_t kFlagCasefold = 0x8;      // absent: casefold false
  static constexpr uint16_t kFlagLink = 0x10;
  static constexpr uint16_t kFeatureMask = 0x1F;
  // What the node running the MkDirMsg sets.
  static constexpr uint16_t kSenderFlags = kFlagProject | kFlagSeek | kFlagCasefold | kFlagLink;

  MkLocalDirMsg() : MirroredMessageBase(kMsgType) {}

  uint16_t GetFeatureMask() const override { return kFeatureMask; }
  bool IsSupportsOriginalClientID() const override { return true; }
  std::string ToStr() const override;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    auto bit = [obj](uint16_t b) { return obj->IsFeatureFlagSet(b); };
    ctx % obj->u % obj->g % obj->m;
    if (bit(kFlagSeek)) ctx % obj->seek;
    if (bit(kFlagCasefold)) ctx % obj->casefold;
    ctx % obj->ei % encdec::Pattern(obj->pattern) % obj->parent_mds % obj->client;
    if (bit(kFlagProject)) ctx % obj->proj;
    ctx % obj->tiering % encdec::Collection<false>(obj->default_acl) % encdec::Collection<false>(obj->access_acl);
    if (obj->IsForwarded()) ctx % encdec::Timestamps(obj->dir_timestamps, bit(kFlagTimestampsNs));
    if (bit(kFlagLink)) ctx % obj->link;
  }

  uint32_t u = 0;
  uint32_t g = 0;
  uint32_t m = 0;
  bool seek = true;
  bool casefold = false;
  EntryInfo ei;
  std::unique_ptr<StripePattern> pattern;
  uint32_t parent_mds = 0;
  uint32_t client = 0;  // the client of the MkDirMsg; the receiver keys its session with it
  uint64_t proj = 0;
  uint32_t tiering = 0;
  std::vector<char> default_acl;  // empty: none
  std::vector<char> access_acl;   // empty: none
  MirroredTimestamps dir_timestamps;
  uint32_t link = 0;
};
