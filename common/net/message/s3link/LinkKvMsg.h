// The link-export records (cf_link_export) that one metadata server keeps, read and dropped by
// another: LinkKvMsg (1226) lists one page of record values under a key prefix, continuing after
// `key`, or deletes every record under the prefix; LinkKvRespMsg (1227) answers.
//
// LinkKvMsg, inside the mirrored frame (MirroredPayloadFrame.h):
//   u32 op; op 1 only: u32 size (read as signed), string key; op 1 or 2: string prefix.
// LinkKvRespMsg, after the compat word when kCompatFlagLeadingWord is set:
//   u32 op; op 1 only: string collection values, string last_key; u32 result.
// Strings are a u32 byte count, the bytes and one NUL, unpadded. A field the op does not carry
// keeps its default (size 1000, empty strings). Neither message declares feature bits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/net/message/MirroredPayloadFrame.h"
#include "common/net/message/NetMessageFamilies.h"
#include "common/toolkit/OrvuErr.h"

enum LinkKvOp : uint32_t {
  kListLinkBatch = 1,
  kDeleteLinkRange = 2,
};

class LinkKvMsg : public MirroredMessageBase<LinkKvMsg> {
 public:
  static constexpr uint16_t kMsgType = 1226;
  static constexpr uint16_t kRespMsgType = 1227;
  static constexpr int32_t kDefaultSize = 1000;

  LinkKvMsg() : MirroredMessageBase(kMsgType) {}
  LinkKvMsg(uint32_t op_, int32_t size_, std::string key_, std::string prefix_)
      : MirroredMessageBase(kMsgType), op(op_), size(size_), key(std::move(key_)), prefix(std::move(prefix_)) {}

  // "(op={} size={} key={} prefix={})"
  std::string ToStr() const override;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->op;
    if (obj->op == kListLinkBatch) ctx % obj->size % encdec::Str(obj->key, 1);
    if (obj->op == kListLinkBatch || obj->op == kDeleteLinkRange) ctx % encdec::Str(obj->prefix, 1);
  }

  uint32_t op = 0;
  int32_t size = kDefaultSize;
  std::string key;
  std::string prefix;
};

class LinkKvRespMsg : public NetMessageEncDec<LinkKvRespMsg> {
 public:
  static constexpr uint16_t kMsgType = 1227;

  LinkKvRespMsg() : NetMessageEncDec(kMsgType) {}
  LinkKvRespMsg(uint32_t op_, OrvuErr result_, std::vector<std::string> values_ = {}, std::string last_key_ = {})
      : NetMessageEncDec(kMsgType),
        op(op_),
        result(static_cast<uint32_t>(result_)),
        values(std::move(values_)),
        last_key(std::move(last_key_)) {}

  // "(op={} result={} size={})"
  std::string ToStr() const override;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->op;
    if (obj->op == kListLinkBatch) ctx % obj->values % encdec::Str(obj->last_key, 1);
    ctx % obj->result;
  }

  uint32_t op = 0;
  uint32_t result = 0;
  std::vector<std::string> values;
  std::string last_key;
};
