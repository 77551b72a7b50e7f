// Handler of the capacity request of a storage path. This server has one such path, its metadata
// directory, and measures it whatever target the request names; the request is then counted as
// one "statfs" operation, whether or not the reply could be sent.
#pragma once

#include "common/net/message/MonitoringMsgs.h"

class StatsApp;

class StatOsdPathMsgEx : public StatOsdPathMsg {
 public:
  bool Process(RespCtx& ctx) override;

  // 0, or 1 when statfs fails (the outputs then keep their values).
  static int StatOsdPath(StatsApp* app, long* space_total, long* space_free, long* inodes_total, long* inodes_free);
};
