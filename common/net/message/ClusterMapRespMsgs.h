// Replies of the management node to the cluster-map requests. Each payload is preceded by the
// u32 compat word when compat_flags has kCompatFlagLeadingWord. A "u16 list" (u8, u32 alike) is a
// collection with total length: u32 total (head included), u32 count, the values.
//
// RegisterNodeRespMsg (1040): u32 node_id (0: the reservation was refused)
// GetOsdMappingsRespMsg (1026): u16 list osd_ids (ascending), u32 list node_ids (parallel; it
//   follows the first list directly, so it may start unaligned)
// GetMirrorGroupsRespMsg (1048), GetGroupsSnapshotRespMsg (1112): u16 lists group_ids,
//   master_ids, secondary_ids (parallel: position n of each describes one group)
// GetStandbyGroupsRespMsg (1080): u16 lists group_ids, master_ids, standby_ids
// GetOsdStatesRespMsg (1050): u16 list target_ids, u8 lists reach_states, consistency_states
// GetStatesAndMirrorGroupsRespMsg (1054): the three group lists, the three state lists,
//   [0x1] u32 info_word, [0x2] string info_text padded to 4
// GetOsdConsistencyStatesRespMsg (1063): u32 list states
// GetZoneMappingsRespMsg (1076): u16 lists ids, zone_ids
// GetRealMirrorGroupsRespMsg (1084): u16 list group_ids
// GetOsdCapacityReportRespMsg (1164): four u64
// GetECGroupsRespMsg (1215): u16 list group_ids, collection with total length of ECGroup
// AddPoolRespMsg (1065): u32 value, u16 pool_id
// RemoveMirrorGroupRespMsg (1061), RemovePoolRespMsg (1072), MapZonesRespMsg (1074),
//   RemoveStandbyGroupRespMsg (1082), RemoveECGroupRespMsg (1217): u32 value
// GetPoolRespMsg (1067): the pool list of PoolRecord.h, padded form with [0x1].
//
// The list replies keep their contents behind SendRef: a handler may answer from its own
// containers, a received reply owns what it read.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "common/net/message/NetMessageFamilies.h"
#include "common/net/message/PoolRecord.h"
#include "common/net/message/ReplyRefs.h"

using U16List = std::list<uint16_t>;
using U8List = std::list<uint8_t>;
using U32List = std::list<uint32_t>;

class RegisterNodeRespMsg : public NetMessageEncDec<RegisterNodeRespMsg> {
 public:
  static constexpr uint16_t kMsgType = 1040;
  explicit RegisterNodeRespMsg(uint32_t nodeId = 0) : NetMessageEncDec(kMsgType), node_id(nodeId) {}
  bool IsRefused() const { return node_id == 0; }

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->node_id;
  }

  uint32_t node_id;
};

class GetOsdMappingsRespMsg : public NetMessageEncDec<GetOsdMappingsRespMsg> {
 public:
  static constexpr uint16_t kMsgType = 1026;
  GetOsdMappingsRespMsg() : NetMessageEncDec(kMsgType) {}

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % encdec::Collection<true>(obj->osd_ids.Sel()) % encdec::Collection<true>(obj->node_ids.Sel());
  }

  SendRef<U16List> osd_ids;
  SendRef<U32List> node_ids;  // the storage server of the osd at the same position
};

// The short answers to map changes: one u32 whose meaning the requester knows.
template <uint16_t kType>
class MapChangeRespMsg : public NetMessageEncDec<MapChangeRespMsg<kType>> {
 public:
  static constexpr uint16_t kMsgType = kType;
  explicit MapChangeRespMsg(uint32_t v = 0) : NetMessageEncDec<MapChangeRespMsg<kType>>(kType), value(v) {}

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->value;
  }

  uint32_t value;
};
using RemoveMirrorGroupRespMsg = MapChangeRespMsg<1061>;
using RemovePoolRespMsg = MapChangeRespMsg<1072>;
using MapZonesRespMsg = MapChangeRespMsg<1074>;
using RemoveStandbyGroupRespMsg = MapChangeRespMsg<1082>;
using RemoveECGroupRespMsg = MapChangeRespMsg<1217>;

class AddPoolRespMsg : public NetMessageEncDec<AddPoolRespMsg> {
 public:
  static constexpr uint16_t kMsgType = 1065;
  AddPoolRespMsg() : NetMessageEncDec(kMsgType) {}

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->value % obj->pool_id;
  }

  uint32_t value = 0;
  uint16_t pool_id = 0;
};

// Three parallel lists describing groups: id, master, and the second member.
template <uint16_t kType>
class GroupListsRespMsg : public NetMessageEncDec<GroupListsRespMsg<kType>> {
 public:
  static constexpr uint16_t kMsgType = kType;
  GroupListsRespMsg() : NetMessageEncDec<GroupListsRespMsg<kType>>(kType) {}

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % encdec::Collection<true>(obj->group_ids.Sel()) % encdec::Collection<true>(obj->master_ids.Sel()) %
        encdec::Collection<true>(obj->secondary_ids.Sel());
  }

  SendRef<U16List> group_ids;
  SendRef<U16List> master_ids;
  SendRef<U16List> secondary_ids;  // the standby member in the standby-group reply
};
using GetMirrorGroupsRespMsg = GroupListsRespMsg<1048>;
using GetStandbyGroupsRespMsg = GroupListsRespMsg<1080>;
using GetGroupsSnapshotRespMsg = GroupListsRespMsg<1112>;

class GetOsdStatesRespMsg : public NetMessageEncDec<GetOsdStatesRespMsg> {
 public:
  static constexpr uint16_t kMsgType = 1050;
  GetOsdStatesRespMsg() : NetMessageEncDec(kMsgType) {}

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % encdec::Collection<true>(obj->target_ids.Sel()) % encdec::Collection<true>(obj->reach_states.Sel()) %
        encdec::Collection<true>(obj->consistency_states.Sel());
  }

  SendRef<U16List> target_ids;
  SendRef<U8List> reach_states;        // OsdReachState per target
  SendRef<U8List> consistency_states;  // OsdConsistencyState per target
};

class GetStatesAndMirrorGroupsRespMsg : public NetMessageEncDec<GetStatesAndMirrorGroupsRespMsg> {
 public:
  static constexpr uint16_t kMsgType = 1054;
  static constexpr uint16_t kFlagInfoWord = 0x1;
  static constexpr uint16_t kFlagInfoText = 0x2;

  GetStatesAndMirrorGroupsRespMsg() : NetMessageEncDec(kMsgType) {}
  uint16_t GetFeatureMask() const override { return kFlagInfoWord | kFlagInfoText; }

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % encdec::Collection<true>(obj->group_ids.Sel()) % encdec::Collection<true>(obj->master_ids.Sel()) %
        encdec::Collection<true>(obj->secondary_ids.Sel()) % encdec::Collection<true>(obj->target_ids.Sel()) %
        encdec::Collection<true>(obj->reach_states.Sel()) % encdec::Collection<true>(obj->consistency_states.Sel());
    if (obj->IsFeatureFlagSet(kFlagInfoWord)) ctx % obj->info_word;
    if (obj->IsFeatureFlagSet(kFlagInfoText)) ctx % encdec::Str(obj->info_text, 4);
  }

  SendRef<U16List> group_ids;
  SendRef<U16List> master_ids;
  SendRef<U16List> secondary_ids;
  SendRef<U16List> target_ids;
  SendRef<U8List> reach_states;
  SendRef<U8List> consistency_states;
  uint32_t info_word = 0;
  std::string info_text;
};

class GetOsdConsistencyStatesRespMsg : public NetMessageEncDec<GetOsdConsistencyStatesRespMsg> {
 public:
  static constexpr uint16_t kMsgType = 1063;
  GetOsdConsistencyStatesRespMsg() : NetMessageEncDec(kMsgType) {}

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % encdec::Collection<true>(obj->states);
  }

  std::vector<uint32_t> states;  // OsdConsistencyState values
};

class GetZoneMappingsRespMsg : public NetMessageEncDec<GetZoneMappingsRespMsg> {
 public:
  static constexpr uint16_t kMsgType = 1076;
  GetZoneMappingsRespMsg() : NetMessageEncDec(kMsgType) {}

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % encdec::Collection<true>(obj->ids.Sel()) % encdec::Collection<true>(obj->zone_ids.Sel());
  }

  SendRef<U16List> ids;
  SendRef<U16List> zone_ids;
};

class GetRealMirrorGroupsRespMsg : public NetMessageEncDec<GetRealMirrorGroupsRespMsg> {
 public:
  static constexpr uint16_t kMsgType = 1084;
  GetRealMirrorGroupsRespMsg() : NetMessageEncDec(kMsgType) {}

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % encdec::Collection<true>(obj->group_ids.Sel());
  }

  SendRef<U16List> group_ids;
};

struct OsdCapacityReport {
  uint64_t value_1 = 0;
  uint64_t value_2 = 0;
  uint64_t value_3 = 0;
  uint64_t value_4 = 0;

  bool operator==(const OsdCapacityReport&) const = default;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->value_1 % obj->value_2 % obj->value_3 % obj->value_4;
  }
};

class GetOsdCapacityReportRespMsg : public NetMessageEncDec<GetOsdCapacityReportRespMsg> {
 public:
  static constexpr uint16_t kMsgType = 1164;
  GetOsdCapacityReportRespMsg() : NetMessageEncDec(kMsgType) {}

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->report.Sel();
  }

  SendRef<OsdCapacityReport> report;
};

class GetECGroupsRespMsg : public NetMessageEncDec<GetECGroupsRespMsg> {
 public:
  static constexpr uint16_t kMsgType = 1215;
  GetECGroupsRespMsg() : NetMessageEncDec(kMsgType) {}

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % encdec::Collection<true>(obj->group_ids.Sel()) % encdec::Collection<true>(obj->groups.Sel());
  }

  SendRef<U16List> group_ids;
  SendRef<std::list<ECGroup>> groups;  // the n-th belongs to the n-th id
};

class GetPoolRespMsg : public NetMessageEncDec<GetPoolRespMsg> {
 public:
  static constexpr uint16_t kMsgType = 1067;
  static constexpr uint16_t kFlagPaddedWithEC = 0x1;

  GetPoolRespMsg() : NetMessageEncDec(kMsgType) {}
  uint16_t GetFeatureMask() const override { return kFlagPaddedWithEC; }

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    PoolListCodec(obj->IsFeatureFlagSet(kFlagPaddedWithEC), obj->pools.Sel(), ctx);
  }

  SendRef<std::vector<PoolRecord>> pools;
};
