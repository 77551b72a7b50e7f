// Map changes the management node pushes, and the storage-target mapping query. Pushed updates
// are acknowledgeable: their last field is the ack id, written without padding (u32 length L,
// L bytes, NUL); an empty id asks for the typed reply, any other for an AckMsg with that id.
// None carries a compat word. Little-endian; [bit] is a feature_flags bit.
//
// RemoveNodeMsg (1013, reply RemoveNodeRespMsg 1014):
//   u16 node_type, u32 node_id, [0x1] text (u32 length, bytes, NUL; unpadded), ack id
// MapOsdsMsg (1023, reply MapOsdsRespMsg 1024):
//   u32 8 + 4n, u32 n, n * (u16 osd_id, u16 pool_id), u32 node_id, ack id
// MapOsdsRespMsg (1024; u32 compat word first under kCompatFlagLeadingWord):
//   u32 8 + 4n, u32 n, n * u32 result (one OrvuErr per pair of the request, in its order)
// UnmapOsdMsg (1027, reply UnmapOsdRespMsg 1028): u16 osd_id, ack id (directly after the u16)
// GetOsdMappingsMsg (1025, reply GetOsdMappingsRespMsg 1026): no payload
//
// A list length word that differs from its count, a missing NUL or a short payload fails the
// read.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include "common/net/message/NetMessageFamilies.h"
#include "common/net/message/ReplyRefs.h"
#include "common/net/message/SimpleMsg.h"

class RemoveNodeMsg : public AcknowledgeableMsgEncDec<RemoveNodeMsg> {
 public:
  static constexpr uint16_t kMsgType = 1013;
  static constexpr uint16_t kFlagText = 0x1;

  RemoveNodeMsg() : AcknowledgeableMsgEncDec(kMsgType) {}
  RemoveNodeMsg(uint16_t type, uint32_t id) : AcknowledgeableMsgEncDec(kMsgType), node_type(type), node_id(id) {}

  uint16_t GetFeatureMask() const override { return kFlagText; }

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->node_type % obj->node_id;
    if (obj->IsFeatureFlagSet(kFlagText)) ctx % encdec::Str(obj->text, 1);
    ctx % encdec::Str(obj->ack_id_, 1);
  }

  uint16_t node_type = 0;  // NodeType
  uint32_t node_id = 0;
  std::string text;  // read, never used by this server
};

struct OsdPoolPair {
  uint16_t osd_id = 0;
  uint16_t pool_id = 0;

  bool operator==(const OsdPoolPair&) const = default;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->osd_id % obj->pool_id;
  }
};

namespace encdec {
template <>
struct MinWireSize<OsdPoolPair> {
  static constexpr uint32_t value = 4;
};
}  // namespace encdec

class MapOsdsMsg : public AcknowledgeableMsgEncDec<MapOsdsMsg> {
 public:
  static constexpr uint16_t kMsgType = 1023;

  MapOsdsMsg() : AcknowledgeableMsgEncDec(kMsgType) {}
  MapOsdsMsg(std::vector<OsdPoolPair> list, uint32_t node)
      : AcknowledgeableMsgEncDec(kMsgType), pairs(std::move(list)), node_id(node) {}

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % encdec::Collection<true>(obj->pairs) % obj->node_id % encdec::Str(obj->ack_id_, 1);
  }

  std::vector<OsdPoolPair> pairs;
  uint32_t node_id = 0;  // the storage server that holds the targets
};

class MapOsdsRespMsg : public NetMessageEncDec<MapOsdsRespMsg> {
 public:
  static constexpr uint16_t kMsgType = 1024;

  MapOsdsRespMsg() : NetMessageEncDec(kMsgType) {}

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % encdec::Collection<true>(obj->results.Sel());
  }

  SendRef<std::vector<uint32_t>> results;  // OrvuErr values
};

class UnmapOsdMsg : public AcknowledgeableMsgEncDec<UnmapOsdMsg> {
 public:
  static constexpr uint16_t kMsgType = 1027;

  UnmapOsdMsg() : AcknowledgeableMsgEncDec(kMsgType) {}
  explicit UnmapOsdMsg(uint16_t osd) : AcknowledgeableMsgEncDec(kMsgType), osd_id(osd) {}

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->osd_id % encdec::Str(obj->ack_id_, 1);
  }

  uint16_t osd_id = 0;
};

class GetOsdMappingsMsg : public SimpleMsg {
 public:
  static constexpr uint16_t kMsgType = 1025;
  GetOsdMappingsMsg() : SimpleMsg(kMsgType) {}
};
