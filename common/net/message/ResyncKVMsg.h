// The request that opens a column-family resync stream from the group master to its secondary
// (2143, reply ResyncKVRespMsg 2144). One codec serves both ends. Payload, after the compat word
// when kCompatFlagLeadingWord:
//   i32 cf      the column family (kv::MdsCf)
//   u16 extra   only with feature bit kFlagExtra; read and not used
// The batch packets that follow on the connection are written by the column-family streamers.
// With feature bit kFlagMoveRecords the stream carries no column family (cf is not read) but the
// master's records of moves out of its mirrored directories, which replace the secondary's
// (mds/resync/MoveRecordsResyncer.h). A secondary older than that bit refuses the request
// before its handler runs and drops the connection: the master's stream then fails.
#pragma once

#include <cstdint>
#include <string>

#include "common/net/message/NetMessageFamilies.h"

class ResyncKVMsg : public NetMessageEncDec<ResyncKVMsg> {
 public:
  static constexpr uint16_t kMsgType = 2143;
  static constexpr uint16_t kRespMsgType = 2144;
  static constexpr uint16_t kFlagExtra = 1;
  static constexpr uint16_t kFlagMoveRecords = 2;

  explicit ResyncKVMsg(int32_t columnFamily = 0) : NetMessageEncDec(kMsgType), cf(columnFamily) {}

  uint16_t GetFeatureMask() const override { return kFlagExtra | kFlagMoveRecords; }
  // "(cf={})"
  std::string ToStr() const override;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->cf;
    if (obj->IsFeatureFlagSet(kFlagExtra)) ctx % obj->extra;
  }

  int32_t cf = 0;
  uint16_t extra = 0;
};
