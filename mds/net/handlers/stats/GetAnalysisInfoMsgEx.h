// Handler of the file-event analysis request: one row per directory that the change log counts
// for, in the order of its map, then the root row "/". Changes nothing. Without a change log the
// answer is the root row with zero counters.
#pragma once

#include "common/net/message/AnalysisMsgs.h"

class GetAnalysisInfoMsgEx : public GetAnalysisInfoMsg {
 public:
  bool Process(RespCtx& ctx) override;
};
