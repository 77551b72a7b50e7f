// Handler of the agent's monitoring-data request: node name and NICs, root ownership, waiting
// works of the normal queues, client sessions, capacity of the metadata directory and the load
// samples of the normal work queues since a time stamp, summed over the networks asked for.
// Reads several modules one after the other (no snapshot) and changes nothing.
#pragma once

#include "common/net/message/MonitoringMsgs.h"

class StatsApp;

class RequestMdsDataMsgEx : public RequestMdsDataMsg {
 public:
  bool Process(RespCtx& ctx) override;

  // Capacity of the file system holding the metadata directory, overrides applied: 0, or 1
  // when statfs fails (the outputs then keep their values).
  static int StatOsdPath(StatsApp* app, long* space_total, long* space_free, long* inodes_total, long* inodes_free);
};
