// The stat request of one entry (StatMsg, 2015) and its reply (StatRespMsg, 2016). Neither is
// mirrored. [bit] is a feature_flags bit; strings of the entry are padded to 4, of the event not.
//
// StatMsg: [compat word], EntryInfo ei, [0x4] FileEvent fe.
//   0x1 asks for a directory's parent in the reply, 0x2 for the times with nanoseconds.
// StatRespMsg: [compat word], u32 result, then the client StatData block
//   (u32 flags, u32 mode, u64 blocks (written from StatData::BlockCount, skipped when read),
//   btime, atime, mtime, ctime: [0x2] each s64 seconds and s64 nanoseconds, else the seconds only,
//   s64 size, u32 nlink, u32 stat_aux, u32 uid, u32 gid),
//   [0x1] string parent entry id (padded to 4), u32 parent owner node id.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "common/net/message/EntryInfo.h"
#include "common/net/message/FileEvent.h"
#include "common/net/message/NetMessageFamilies.h"
#include "common/net/message/StatData.h"
#include "common/toolkit/OrvuErr.h"

class StatMsg : public NetMessageEncDec<StatMsg> {
 public:
  static constexpr uint16_t kMsgType = 2015;
  static constexpr uint16_t kRespMsgType = 2016;

  static constexpr uint16_t kFlagParentInfo = 0x1;
  static constexpr uint16_t kFlagTimeNs = 0x2;
  static constexpr uint16_t kFlagFileEvent = 0x4;
  static constexpr uint16_t kFeatureMask = 0x7;

  StatMsg() : NetMessageEncDec(kMsgType) {}
  explicit StatMsg(EntryInfo entry) : NetMessageEncDec(kMsgType), ei(std::move(entry)) {}

  uint16_t GetFeatureMask() const override { return kFeatureMask; }
  // "ei={} fe={}"
  std::string ToStr() const override;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->ei;
    if (obj->IsFeatureFlagSet(kFlagFileEvent)) ctx % obj->fe;
  }

  EntryInfo ei;
  FileEvent fe;  // for log lines only
};

class StatRespMsg : public NetMessageEncDec<StatRespMsg> {
 public:
  static constexpr uint16_t kMsgType = 2016;

  static constexpr uint16_t kFlagParentInfo = 0x1;
  static constexpr uint16_t kFlagTimeNs = 0x2;
  static constexpr uint16_t kFeatureMask = 0x3;

  StatRespMsg() : NetMessageEncDec(kMsgType) {}
  StatRespMsg(OrvuErr result, const StatData& stat) : NetMessageEncDec(kMsgType), result(result), stat(stat) {}

  uint16_t GetFeatureMask() const override { return kFeatureMask; }
  // "result={} size={} mode={:o} parent={}"
  std::string ToStr() const override;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    const StatDataFormat fmt = obj->IsFeatureFlagSet(kFlagTimeNs) ? kStatFmtClientNanos : kStatFmtClient;
    ctx % obj->result % encdec::Stat(obj->stat, fmt);
    if (obj->IsFeatureFlagSet(kFlagParentInfo)) {
      ctx % encdec::Str(obj->parent_entry_id, 4) % obj->parent_owner_node_id;
    }
  }

  OrvuErr result = OrvuErr::OK;
  StatData stat;
  std::string parent_entry_id;
  uint32_t parent_owner_node_id = 0;
};
