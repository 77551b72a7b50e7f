// The link operation request to the master management node (2183) and its reply (2184). This
// server only sends the request and reads the reply; it has no handler for 2183.
//
// BucketLinkOpMsg payload, after the compat word when kCompatFlagLeadingWord is set:
//   u8 kind, u8 sub_kind, the link record (BucketLink.h),
//   kind 9 only: string sub_text2, string sub_text3 (of the link's subscribe_cfg),
//   kind 13 only: u8 all,
//   kind 15 only: u16 page, u16 page_size, and with feature flag 0x20 the string marker.
// Strings are a u32 byte count, the bytes and one NUL. The codec reads only flag 0x20; the other
// flags (0x01 forced delete, 0x04 forced update, 0x08 subscribe, 0x10 paged listing) are for the
// management node.
//
// BucketLinkOpRespMsg payload, after the compat word:
//   u32 link_id, i32 err (a Linux errno number), string msg,
//   u32 count, then per entry in ascending id order u32 link id and the link record,
//   feature flag 0x02: u32 byte length (head included), u32 count, the history records,
//   feature flag 0x10: u32 total.
// Reading empties the map first; a repeated id decodes again into the entry made for it.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "common/net/message/NetMessageFamilies.h"
#include "common/net/message/s3link/BucketLink.h"

namespace s3link {

// An operation kind with its sub-kind; kinds 7 and 8 name the sub-kind too.
struct BucketLinkOp {
  static constexpr uint8_t kNop = 0;
  static constexpr uint8_t kCreateLink = 1;
  static constexpr uint8_t kDeleteLink = 2;
  static constexpr uint8_t kStatLink = 3;
  static constexpr uint8_t kListLinks = 4;
  static constexpr uint8_t kImportLink = 5;
  static constexpr uint8_t kExportLink = 6;
  static constexpr uint8_t kUpdateLink = 7;
  static constexpr uint8_t kAdmin = 8;
  static constexpr uint8_t kSubscribeLink = 9;
  static constexpr uint8_t kUnSubscribeLink = 10;
  static constexpr uint8_t kHistory = 13;
  static constexpr uint8_t kCleanLink = 14;
  static constexpr uint8_t kListPartLinks = 15;

  // Sub-kinds of kUpdateLink: the part of the record an update carries.
  static constexpr uint8_t kUpdateHeartbeat = 1;
  static constexpr uint8_t kUpdateState = 2;
  static constexpr uint8_t kUpdateImportProgress = 3;
  static constexpr uint8_t kUpdateExportProgress = 4;
  static constexpr uint8_t kUpdateConfig = 5;
  static constexpr uint8_t kUpdateSubscribeProgress = 7;
  static constexpr uint8_t kUpdateHistory = 8;
  // Sub-kinds of kAdmin.
  static constexpr uint8_t kAdminListFiles = 1;
  static constexpr uint8_t kAdminExportFile = 2;

  uint8_t kind = kNop;
  uint8_t sub_kind = 0;

  // The name, or null for a combination that is no operation.
  const char* Name() const;
  // The name; "Err" for an invalid combination, after the soft assertion "Wrong bucket link op".
  std::string ToStr() const;
};

class BucketLinkOpMsg : public NetMessageEncDec<BucketLinkOpMsg> {
 public:
  static constexpr uint16_t kMsgType = 2183;
  static constexpr uint16_t kRespMsgType = 2184;

  static constexpr uint16_t kFlagForceDelete = 0x01;
  static constexpr uint16_t kFlagForceUpdate = 0x04;
  static constexpr uint16_t kFlagSubscribe = 0x08;
  static constexpr uint16_t kFlagPaged = 0x10;
  static constexpr uint16_t kFlagMarker = 0x20;
  static constexpr uint16_t kFeatureMask = 0x3d;

  BucketLinkOpMsg() : NetMessageEncDec(kMsgType) {}
  BucketLinkOpMsg(uint8_t k, uint8_t sub) : NetMessageEncDec(kMsgType), kind(k), sub_kind(sub) {}

  uint16_t GetFeatureMask() const override { return kFeatureMask; }
  // "(op={} link={})"
  std::string ToStr() const override;
  BucketLinkOp Op() const { return BucketLinkOp{kind, sub_kind}; }

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->kind % obj->sub_kind % obj->link;
    if (obj->kind == BucketLinkOp::kSubscribeLink) {
      ctx % encdec::Str(obj->link.subscribe_cfg.sub_text2, 1) % encdec::Str(obj->link.subscribe_cfg.sub_text3, 1);
    } else if (obj->kind == BucketLinkOp::kHistory) {
      ctx % obj->all;
    } else if (obj->kind == BucketLinkOp::kListPartLinks) {
      ctx % obj->page % obj->page_size;
      if (obj->IsFeatureFlagSet(kFlagMarker)) ctx % encdec::Str(obj->marker, 1);
    }
  }

  uint8_t kind = BucketLinkOp::kNop;
  uint8_t sub_kind = 0;
  BucketLink link;
  bool all = false;        // kind 13
  uint16_t page = 0;       // kind 15
  uint16_t page_size = 0;  // kind 15
  std::string marker;      // kind 15 with kFlagMarker
};

class BucketLinkOpRespMsg : public NetMessageEncDec<BucketLinkOpRespMsg> {
 public:
  static constexpr uint16_t kMsgType = 2184;

  static constexpr uint16_t kFlagHistory = 0x02;
  static constexpr uint16_t kFlagTotal = 0x10;
  static constexpr uint16_t kFeatureMask = 0x12;

  BucketLinkOpRespMsg() : NetMessageEncDec(kMsgType) {}

  uint16_t GetFeatureMask() const override { return kFeatureMask; }
  // "(link={} err={} msg='{}' links={})"
  std::string ToStr() const override;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->link_id % obj->err % encdec::Str(obj->msg, 1);
    EncodeLinks(obj, ctx);
    if (obj->IsFeatureFlagSet(kFlagHistory)) ctx % encdec::Collection<true>(obj->history);
    if (obj->IsFeatureFlagSet(kFlagTotal)) ctx % obj->total;
  }

  uint32_t link_id = 0;
  int32_t err = 0;  // errno number of the management node
  std::string msg;
  std::map<uint32_t, BucketLink> links;
  LinkHistoryList history;  // with kFlagHistory
  uint32_t total = 0;                // with kFlagTotal

 private:
  static void EncodeLinks(const BucketLinkOpRespMsg* obj, Encoder& enc);
  static void EncodeLinks(BucketLinkOpRespMsg* obj, Decoder& dec);
};

}  // namespace s3link
