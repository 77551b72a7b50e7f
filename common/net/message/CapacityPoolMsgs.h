// Capacity layers between the management node and this server, and the pushed requests that
// carry only an ack id (u32 length, bytes, NUL, no padding; none has a compat word).
//
// GetNodeCapacityPoolsMsg (1021, reply GetNodeCapacityPoolsRespMsg 1022): a SimpleIntMsg whose
//   value is the CapacityPoolQueryType.
// GetNodeCapacityPoolsRespMsg (1022): [compat word], u32 n entries, ascending by key; each entry
//   u16 key, u32 L (8 + the sizes of its lists), u32 m lists, and per list u32 8 + 2k, u32 k,
//   k * u16 member ids. One entry of four empty lists takes 46 bytes. A key read twice keeps one
//   entry whose lists the later occurrence replaces; a length word that differs from what was
//   read, or a short payload, fails the read.
// RefreshCapacityPoolsMsg (1035), PublishCapacitiesMsg (1059), RefreshOsdStatesMsg (1051): the
//   ack id alone.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <vector>

#include "common/net/message/NetMessageFamilies.h"
#include "common/net/message/SimpleMsg.h"

enum class CapacityPoolQueryType : int32_t {
  kMetaNodes = 0,
  kOsds = 1,
  kMetaMirrorGroups = 2,
  kOsdMirrorGroups = 3,
  kOsdStandbyGroups = 4,
  kOsdEcGroups = 5,
};

// Pool id (0 for the metadata-server kinds) to one list of member ids per capacity layer
// (Normal, Low, Emergency, Abnormal).
using CapacityLayerMap = std::map<uint16_t, std::vector<std::list<uint16_t>>>;

class GetNodeCapacityPoolsMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kMsgType = 1021;
  static constexpr uint16_t kRespMsgType = 1022;
  explicit GetNodeCapacityPoolsMsg(CapacityPoolQueryType type = CapacityPoolQueryType::kMetaNodes)
      : SimpleIntMsg(kMsgType, static_cast<uint32_t>(type)) {}
  int32_t query_type() const { return static_cast<int32_t>(value()); }
};

class GetNodeCapacityPoolsRespMsg : public NetMessage {
 public:
  static constexpr uint16_t kMsgType = 1022;

  GetNodeCapacityPoolsRespMsg() : NetMessage(kMsgType) {}
  // The sender keeps *layers alive while the reply is encoded.
  explicit GetNodeCapacityPoolsRespMsg(const CapacityLayerMap* layers) : NetMessage(kMsgType), layers_(layers) {}

  void EncodePayload(Encoder& enc) const override;
  bool DecodePayload(const char* buf, size_t len) override;

  // What was sent or received.
  const CapacityLayerMap& layers() const { return *layers_; }
  CapacityLayerMap& own_layers() { return own_; }

 private:
  CapacityLayerMap own_;
  const CapacityLayerMap* layers_ = &own_;
};

class RefreshCapacityPoolsMsg : public AcknowledgeableMsgEncDec<RefreshCapacityPoolsMsg> {
 public:
  static constexpr uint16_t kMsgType = 1035;
  RefreshCapacityPoolsMsg() : AcknowledgeableMsgEncDec(kMsgType) {}
  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % encdec::Str(obj->ack_id_, 1);
  }
};

class PublishCapacitiesMsg : public AcknowledgeableMsgEncDec<PublishCapacitiesMsg> {
 public:
  static constexpr uint16_t kMsgType = 1059;
  PublishCapacitiesMsg() : AcknowledgeableMsgEncDec(kMsgType) {}
  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % encdec::Str(obj->ack_id_, 1);
  }
};

class RefreshOsdStatesMsg : public AcknowledgeableMsgEncDec<RefreshOsdStatesMsg> {
 public:
  static constexpr uint16_t kMsgType = 1051;
  RefreshOsdStatesMsg() : AcknowledgeableMsgEncDec(kMsgType) {}
  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % encdec::Str(obj->ack_id_, 1);
  }
};
