// Configuration get and download (Config 1088, answered by ConfigResp 1089) and the configuration
// refresh datagram (RefreshConfig 1090, answered by an AckMsg only).
//
// ConfigMsg payload (optional compat word first), little-endian:
//   u32 op (0 = get), string key, string value (u32 length, bytes, NUL, zeros up to a multiple
//   of 4), u32 node_type, u32 node_id
// ConfigRespMsg payload (optional compat word first):
//   u32 result
//   [flag 1] item_info:  u32 count, per entry u32 id, unpadded string text
//   [flag 2] key_values: u32 count, per entry unpadded string key, unpadded string value
//   (unpadded string: u32 length, bytes, NUL). Maps are written in key order; a key that occurs
//   twice keeps the later text.
// RefreshConfigMsg payload: the ack id as an unpadded string (5 + L bytes); bytes after its NUL
//   are ignored.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "common/net/message/NetMessageFamilies.h"
#include "common/toolkit/NodeType.h"
#include "common/toolkit/OrvuErr.h"

namespace configmsg {

// Writes or reads one of the two maps of ConfigRespMsg.
struct ItemInfoEnc {
  const std::map<uint32_t, std::string>& m;
};
struct ItemInfoDec {
  std::map<uint32_t, std::string>& m;
};
struct KeyValuesEnc {
  const std::map<std::string, std::string>& m;
};
struct KeyValuesDec {
  std::map<std::string, std::string>& m;
};
inline ItemInfoEnc Items(const std::map<uint32_t, std::string>& m) { return {m}; }
inline ItemInfoDec Items(std::map<uint32_t, std::string>& m) { return {m}; }
inline KeyValuesEnc Pairs(const std::map<std::string, std::string>& m) { return {m}; }
inline KeyValuesDec Pairs(std::map<std::string, std::string>& m) { return {m}; }

Encoder& operator%(Encoder& enc, const ItemInfoEnc& items);
Decoder& operator%(Decoder& dec, const ItemInfoDec& items);
Encoder& operator%(Encoder& enc, const KeyValuesEnc& pairs);
Decoder& operator%(Decoder& dec, const KeyValuesDec& pairs);

}  // namespace configmsg

class ConfigMsg : public NetMessageEncDec<ConfigMsg> {
 public:
  static constexpr uint16_t kMsgType = 1088;
  static constexpr uint16_t kFeatureMask = 3;
  static constexpr uint32_t kOpGet = 0;

  ConfigMsg() : NetMessageEncDec(kMsgType) {}

  uint16_t GetFeatureMask() const override { return kFeatureMask; }

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->op % encdec::Str(obj->key, 4) % encdec::Str(obj->value, 4) % obj->node_type % obj->node_id;
  }

  uint32_t op = kOpGet;
  std::string key;
  std::string value;
  NodeType node_type = NodeType::kInvalid;
  uint32_t node_id = 0;
};

class ConfigRespMsg : public NetMessageEncDec<ConfigRespMsg> {
 public:
  static constexpr uint16_t kMsgType = 1089;
  static constexpr uint16_t kFeatureMask = 3;
  static constexpr uint16_t kFlagItemInfo = 1;
  static constexpr uint16_t kFlagKeyValues = 2;

  // Ids of item_info entries.
  static constexpr uint32_t kConfigInfoValue = 2;
  static constexpr uint32_t kConfigInfoState = 4;
  static constexpr uint32_t kConfigInfoRuntime = 5;

  ConfigRespMsg() : NetMessageEncDec(kMsgType) {}

  uint16_t GetFeatureMask() const override { return kFeatureMask; }

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->result;
    if (obj->IsFeatureFlagSet(kFlagItemInfo)) ctx % configmsg::Items(obj->item_info);
    if (obj->IsFeatureFlagSet(kFlagKeyValues)) ctx % configmsg::Pairs(obj->key_values);
  }

  OrvuErr result = OrvuErr::OK;
  std::map<uint32_t, std::string> item_info;
  std::map<std::string, std::string> key_values;
};

class RefreshConfigMsg : public AcknowledgeableMsgEncDec<RefreshConfigMsg> {
 public:
  static constexpr uint16_t kMsgType = 1090;

  RefreshConfigMsg() : AcknowledgeableMsgEncDec(kMsgType) {}

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % encdec::Str(obj->ack_id_, 1);
  }
};
