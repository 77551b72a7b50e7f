// Handlers of the management node's pushed refresh requests: each only raises one of CoreSync's
// refresh flags for its next pass (it never wakes the loop nor downloads anything itself). Only
// a known management node may push them; others are dropped with a WARN line and no answer.
// The NIC-state refresh is never answered; the others are acknowledged when they carry an ack
// id. All return true.
#pragma once

#include "common/net/message/RefreshMsgs.h"

class RefreshNicsStatesMsgEx : public RefreshNicsStatesMsg {
 public:
  // mds nodes for node type 1, oss nodes for 2, the mgr NIC states for 4; others change nothing.
  bool Process(RespCtx& ctx) override;
};

class RefreshPoolMsgEx : public RefreshPoolMsg {
 public:
  bool Process(RespCtx& ctx) override;
};

class RefreshS3InfoMsgEx : public RefreshS3InfoMsg {
 public:
  bool Process(RespCtx& ctx) override;
};

class RefreshRecycleInfoMsgEx : public RefreshRecycleInfoMsg {
 public:
  bool Process(RespCtx& ctx) override;
};
