// Requests this server sends to the master management node about itself; no handler of this
// server answers them, but each reads its own payload back. A "list" is a collection with total
// length (u32 total including its 8-byte head, u32 count, the elements back to back); a reader
// fails when the declared total differs from what it consumed. Little-endian.
//
// ChangeOsdConsistencyStatesMsg (1057, acknowledgeable, no compat word; reply
//   ChangeOsdConsistencyStatesRespMsg 1058): u32 node_type, list of u16 ids, list of u8 old
//   states, list of u8 new states, ack id (u32 length, bytes, NUL, zeros to a multiple of 4
//   counted from the length word: 8 bytes when empty). Feature bit 0x1 marks a forced change.
// SetOsdInfoMsg (2099, reply SetOsdInfoRespMsg 2100): [compat word], u32 node_type, list of
//   OsdInfo. OsdInfo: u16 id, path (string padded to 4 like the ack id above), i64 total bytes,
//   i64 free bytes, i64 total inodes, i64 free inodes, u8 consistency state; records are not
//   aligned (a 5-character path gives a 47-byte record).
// RequestExceededQuotaMsg (2079, reply RequestExceededQuotaRespMsg 2080): [compat word],
//   u32 QuotaDataType, u32 QuotaLimitType, u16 pool_id, u16 0: 12 bytes. A shorter payload
//   leaves the missing fields 0 and fails.
// GetRealMirrorGroupsMsg (1083, acknowledgeable family but no ack id on the wire; reply
//   GetRealMirrorGroupsRespMsg 1084): u32 node_type, list of u16 ids, u8 flag (non-zero reads
//   true), list of u16 second ids.
//
// A message built for sending may point its lists at the sender's (SendRef); a received one
// owns what it read.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "common/net/message/NetMessageFamilies.h"
#include "common/toolkit/OrvuErr.h"

class Node;
struct RpcTimeoutCfg;
#include "common/net/message/QuotaRespMsgs.h"
#include "common/net/message/ReplyRefs.h"

class ChangeOsdConsistencyStatesMsg : public AcknowledgeableMsgEncDec<ChangeOsdConsistencyStatesMsg> {
 public:
  static constexpr uint16_t kMsgType = 1057;
  static constexpr uint16_t kRespMsgType = 1058;
  static constexpr uint16_t kFlagForce = 0x1;

  ChangeOsdConsistencyStatesMsg() : AcknowledgeableMsgEncDec(kMsgType) {}

  uint16_t GetFeatureMask() const override { return kFlagForce; }

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->node_type % encdec::Collection<true>(obj->ids.Sel()) % encdec::Collection<true>(obj->old_states.Sel()) %
        encdec::Collection<true>(obj->new_states.Sel()) % encdec::Str(obj->ack_id_, 4);
  }

  uint32_t node_type = 0;  // NodeType
  SendRef<std::list<uint16_t>> ids;
  SendRef<std::list<uint8_t>> old_states;  // OsdConsistencyState, k-th for the k-th id
  SendRef<std::list<uint8_t>> new_states;
};

struct OsdInfo {
  uint16_t id = 0;
  std::string path;
  int64_t total_bytes = 0;
  int64_t free_bytes = 0;
  int64_t total_inodes = 0;
  int64_t free_inodes = 0;
  uint8_t consistency_state = 0;

  bool operator==(const OsdInfo&) const = default;

  // Asks server for the space and inode counts of one of its targets (StatOsdPathMsg, feature
  // bit 1 with feature_flag): RpcSendFailed with the outputs untouched when the exchange fails,
  // otherwise the reply's counts (whatever its result) and its result. Defined in the cluster
  // library (common/cluster/OsdInfo.cpp), which has the request client.
  static OrvuErr StatOsdPath(Node& server, uint16_t osd_id, int64_t* free_bytes,
                             int64_t* total_bytes, int64_t* free_inodes, int64_t* total_inodes,
                             bool feature_flag, RpcTimeoutCfg timeout);

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->id % encdec::Str(obj->path, 4) % obj->total_bytes % obj->free_bytes % obj->total_inodes %
        obj->free_inodes % obj->consistency_state;
  }
};

namespace encdec {
template <>
struct MinWireSize<OsdInfo> {
  // u16, the shortest padded string (8), four i64, u8
  static constexpr uint32_t value = 2 + 8 + 32 + 1;
};
}  // namespace encdec

class SetOsdInfoMsg : public NetMessageEncDec<SetOsdInfoMsg> {
 public:
  static constexpr uint16_t kMsgType = 2099;
  static constexpr uint16_t kRespMsgType = 2100;

  SetOsdInfoMsg() : NetMessageEncDec(kMsgType) {}

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->node_type % encdec::Collection<true>(obj->infos.Sel());
  }

  uint32_t node_type = 0;  // NodeType
  SendRef<std::vector<OsdInfo>> infos;
};

class RequestExceededQuotaMsg : public NetMessageEncDec<RequestExceededQuotaMsg> {
 public:
  static constexpr uint16_t kMsgType = 2079;
  static constexpr uint16_t kRespMsgType = 2080;

  RequestExceededQuotaMsg() : NetMessageEncDec(kMsgType) {}
  RequestExceededQuotaMsg(QuotaDataType type, QuotaLimitType limit, uint16_t pool)
      : NetMessageEncDec(kMsgType), data_type(type), limit_type(limit), pool_id(pool) {}

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->data_type % obj->limit_type % obj->pool_id % obj->reserved;
  }

  QuotaDataType data_type{};
  QuotaLimitType limit_type{};
  uint16_t pool_id = 0;
  uint16_t reserved = 0;
};

class GetRealMirrorGroupsMsg : public AcknowledgeableMsgEncDec<GetRealMirrorGroupsMsg> {
 public:
  static constexpr uint16_t kMsgType = 1083;
  static constexpr uint16_t kRespMsgType = 1084;

  GetRealMirrorGroupsMsg() : AcknowledgeableMsgEncDec(kMsgType) {}

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->node_type % encdec::Collection<true>(obj->ids.Sel()) % obj->flag %
        encdec::Collection<true>(obj->second_ids.Sel());
  }

  uint32_t node_type = 0;  // NodeType
  SendRef<std::list<uint16_t>> ids;
  bool flag = false;
  SendRef<std::list<uint16_t>> second_ids;
};
