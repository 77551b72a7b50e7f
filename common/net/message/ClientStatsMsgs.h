// The client-statistics request and its reply: one page of the metadata-operation counters, per
// client or per user.
//
// GetClientStatsMsg (1031), feature bits (mask 7): 1 per user (clear: per client), 2 the request
// carries aux_text and the reply the network list, 4 the reply carries the id list. Payload:
//   [u32 compat word when kCompatFlagLeadingWord] string start_key (u32 length, bytes, NUL, zero
//   padding to 4 counted from the length word); string aux_text in the same form, with bit 2 only.
// GetClientStatsRespMsg (1032), feature bits (mask 7) 1 names, 2 networks, 4 ids. Payload:
//   [u32 compat word] values: u32 total length (its 8 head bytes included), u32 count, count u64;
//   then by the reply's bits the string lists entry_names (1), entry_cidrs (2), entry_ids (4),
//   each u32 total length, u32 count and every text followed by one NUL.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/net/message/NetMessageFamilies.h"

class GetClientStatsMsg : public NetMessageEncDec<GetClientStatsMsg> {
 public:
  static constexpr uint16_t kMsgType = 1031;
  static constexpr uint16_t kClientStatsPerUser = 1;
  static constexpr uint16_t kClientStatsCidrList = 2;
  static constexpr uint16_t kClientStatsIdList = 4;

  GetClientStatsMsg() : NetMessageEncDec(kMsgType) {}
  GetClientStatsMsg(std::string start_key, uint16_t features, std::string aux_text = {})
      : NetMessageEncDec(kMsgType), start_key_(std::move(start_key)), aux_text_(std::move(aux_text)) {
    set_feature_flags(features);
  }

  uint16_t GetFeatureMask() const override { return 7; }

  const std::string& start_key() const { return start_key_; }
  const std::string& aux_text() const { return aux_text_; }

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % encdec::Str(obj->start_key_, 4);
    if (obj->IsFeatureFlagSet(kClientStatsCidrList)) ctx % encdec::Str(obj->aux_text_, 4);
  }

 private:
  std::string start_key_;
  std::string aux_text_;
};

class GetClientStatsRespMsg : public NetMessageEncDec<GetClientStatsRespMsg> {
 public:
  static constexpr uint16_t kMsgType = 1032;
  static constexpr uint16_t kNames = 1;
  static constexpr uint16_t kCidrs = 2;
  static constexpr uint16_t kIds = 4;

  GetClientStatsRespMsg() : NetMessageEncDec(kMsgType) {}
  GetClientStatsRespMsg(uint16_t features, std::vector<uint64_t> values, std::vector<std::string> names,
                        std::vector<std::string> cidrs, std::vector<std::string> ids)
      : NetMessageEncDec(kMsgType),
        values_(std::move(values)),
        entry_names_(std::move(names)),
        entry_cidrs_(std::move(cidrs)),
        entry_ids_(std::move(ids)) {
    set_feature_flags(features);
  }

  uint16_t GetFeatureMask() const override { return 7; }

  const std::vector<uint64_t>& values() const { return values_; }
  const std::vector<std::string>& entry_names() const { return entry_names_; }
  const std::vector<std::string>& entry_cidrs() const { return entry_cidrs_; }
  const std::vector<std::string>& entry_ids() const { return entry_ids_; }

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % encdec::Collection<true>(obj->values_);
    if (obj->IsFeatureFlagSet(kNames)) ctx % obj->entry_names_;
    if (obj->IsFeatureFlagSet(kCidrs)) ctx % obj->entry_cidrs_;
    if (obj->IsFeatureFlagSet(kIds)) ctx % obj->entry_ids_;
  }

 private:
  std::vector<uint64_t> values_;
  std::vector<std::string> entry_names_;
  std::vector<std::string> entry_cidrs_;
  std::vector<std::string> entry_ids_;
};
