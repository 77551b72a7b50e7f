// The S3 configuration replies of the management node. Each payload is preceded by the u32
// compat word when compat_flags has kCompatFlagLeadingWord; [n] marks a part present only with
// feature bit n; result is an OrvuErr as i32; "list" is a collection with total length.
//
// GetS3InfoRespMsg (1146), without [2]: list of u32 bucket_ids, list of S3BucketCfg,
//   list of u32 tiering_ids, list of S3TieringCfg (full form), list of S3LinkCfg.
//   With [2] (compact): list of u32 tiering_ids, list of S3TieringCfg (short form), list of u32
//   link_id_pairs (link_id and default bucket id per link); a reader keeps nothing of the pairs.
// S3BucketInfoRespMsg (1152): result, [1] list of S3BucketCfg,
//   [2] bucket_sets: u32 count, then u32 key and string collection per pair.
// S3TieringInfoRespMsg (1154): result, [2] u32 aux_word, [1] list of S3TieringCfg (full form),
//   [4] string collection names, [4] u32 count and per entry u32 entry_id, u64 entry_a, u64 entry_b.
// ListS3TieringRecoverStatRespMsg (1170): result; S3TieringResyncInfo when result is OK.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "common/net/message/NetMessageFamilies.h"
#include "common/net/message/ReplyRefs.h"
#include "common/net/message/S3Cfg.h"
#include "common/toolkit/OrvuErr.h"

class GetS3InfoRespMsg : public NetMessageEncDec<GetS3InfoRespMsg> {
 public:
  static constexpr uint16_t kMsgType = 1146;
  static constexpr uint16_t kFlagCompact = 0x2;

  GetS3InfoRespMsg() : NetMessageEncDec(kMsgType) {}
  uint16_t GetFeatureMask() const override { return kFlagCompact; }

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    if (!obj->IsFeatureFlagSet(kFlagCompact)) {
      ctx % encdec::Collection<true>(obj->bucket_ids) % encdec::Collection<true>(obj->bucket_cfgs) %
          encdec::Collection<true>(obj->tiering_ids) % encdec::Collection<true>(obj->tiering_cfgs) %
          encdec::Collection<true>(obj->link_cfgs);
      return;
    }
    ctx % encdec::Collection<true>(obj->tiering_ids) % encdec::CollectionAs(obj->tiering_cfgs, kTieringCfgShort);
    std::vector<uint32_t> pairs;
    if constexpr (std::is_same_v<Ctx, Encoder>) {
      for (const S3LinkCfg& link : obj->link_cfgs) {
        pairs.push_back(link.link_id);
        pairs.push_back(link.buckets.default_bucket_id);
      }
      ctx % encdec::Collection<true>(std::as_const(pairs));
    } else {
      ctx % encdec::Collection<true>(pairs);
    }
  }

  std::vector<uint32_t> bucket_ids;  // parallel to bucket_cfgs
  std::vector<S3BucketCfg> bucket_cfgs;
  std::vector<uint32_t> tiering_ids;  // parallel to tiering_cfgs
  std::vector<S3TieringCfg> tiering_cfgs;
  std::vector<S3LinkCfg> link_cfgs;
};

class S3BucketInfoRespMsg : public NetMessageEncDec<S3BucketInfoRespMsg> {
 public:
  static constexpr uint16_t kMsgType = 1152;
  static constexpr uint16_t kFlagCfgs = 0x1;
  static constexpr uint16_t kFlagSets = 0x2;

  using BucketSets = std::map<uint32_t, std::list<std::string>>;

  S3BucketInfoRespMsg() : NetMessageEncDec(kMsgType) {}
  uint16_t GetFeatureMask() const override { return kFlagCfgs | kFlagSets; }

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->result;
    if (obj->IsFeatureFlagSet(kFlagCfgs)) ctx % encdec::Collection<true>(obj->bucket_cfgs.Sel());
    // A pair is at least its key and an empty string collection.
    if (obj->IsFeatureFlagSet(kFlagSets)) ctx % encdec::OverwriteMap(obj->bucket_sets.Sel(), 12);
  }

  OrvuErr result = OrvuErr::OK;
  SendRef<std::list<S3BucketCfg>> bucket_cfgs;
  SendRef<BucketSets> bucket_sets;
};

struct S3TieringEntry {
  static constexpr uint32_t kWireLen = 20;
  uint32_t entry_id = 0;
  uint64_t entry_a = 0;
  uint64_t entry_b = 0;

  bool operator==(const S3TieringEntry&) const = default;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->entry_id % obj->entry_a % obj->entry_b;
  }
};
template <>
struct encdec::MinWireSize<S3TieringEntry> {
  static constexpr uint32_t value = S3TieringEntry::kWireLen;
};

class S3TieringInfoRespMsg : public NetMessageEncDec<S3TieringInfoRespMsg> {
 public:
  static constexpr uint16_t kMsgType = 1154;
  static constexpr uint16_t kFlagCfgs = 0x1;
  static constexpr uint16_t kFlagAuxWord = 0x2;
  static constexpr uint16_t kFlagEntries = 0x4;

  S3TieringInfoRespMsg() : NetMessageEncDec(kMsgType) {}
  uint16_t GetFeatureMask() const override { return kFlagCfgs | kFlagAuxWord | kFlagEntries; }

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->result;
    if (obj->IsFeatureFlagSet(kFlagAuxWord)) ctx % obj->aux_word;
    if (obj->IsFeatureFlagSet(kFlagCfgs)) ctx % encdec::Collection<true>(obj->tiering_cfgs.Sel());
    if (obj->IsFeatureFlagSet(kFlagEntries)) {
      ctx % obj->names.Sel() % encdec::Collection<false>(obj->entries.Sel());
    }
  }

  OrvuErr result = OrvuErr::OK;
  uint32_t aux_word = 0;
  SendRef<std::list<S3TieringCfg>> tiering_cfgs;
  SendRef<std::list<std::string>> names;
  SendRef<std::list<S3TieringEntry>> entries;
};

class ListS3TieringRecoverStatRespMsg : public NetMessageEncDec<ListS3TieringRecoverStatRespMsg> {
 public:
  static constexpr uint16_t kMsgType = 1170;

  ListS3TieringRecoverStatRespMsg() : NetMessageEncDec(kMsgType) {}

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->result;
    if (obj->result == OrvuErr::OK) ctx % obj->info.Sel();
  }

  OrvuErr result = OrvuErr::OK;
  SendRef<S3TieringResyncInfo> info;
};
