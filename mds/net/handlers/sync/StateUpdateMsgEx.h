// Handlers of the storage-target state note and of a consistency state set for this server.
// The note (1051) only raises CoreSync's state-refresh request; the state (1055) comes from the
// mirror buddy at the end of this server's resync, or from a known management node, and names
// exactly this server. Both return true in every case.
#pragma once

#include "common/net/message/CapacityPoolMsgs.h"
#include "common/net/message/SetOsdConsistencyStatesMsg.h"
#include "common/toolkit/OrvuErr.h"

class RefreshOsdStatesMsgEx : public RefreshOsdStatesMsg {
 public:
  // Only from a known mgr; acknowledged when it carries an ack id, else unanswered.
  bool Process(RespCtx& ctx) override;
};

class SetOsdConsistencyStatesMsgEx : public SetOsdConsistencyStatesMsg {
 public:
  static constexpr uint16_t kFlagForcePublish = 0x4;

  // Always answered by SetOsdConsistencyStatesRespMsg (never an AckMsg): 1 for a foreign
  // sender, a list of other than one id and one state, or another node's id, changing nothing;
  // else 0 after the state is stored. "clean" removes the rebuilt database's backup and the
  // rebuild mark; any other state turns the op-log cache's flushing off.
  bool Process(RespCtx& ctx) override;

 private:
  void Answer(RespCtx& ctx, OrvuErr result);
};
