// The stat of one entry (StatMsg, 2015; reply StatRespMsg, 2016). A read: no entry lock, no
// forwarding, no saved outcome; the read gate refuses it while the local state is not clean.
// The root is answered from the directory the application keeps; any other entry through
// MsgHelperStat, which refreshes a file's attributes from its targets when they may be stale.
// A request object belongs to the worker that runs it.
#pragma once

#include "common/net/message/StatData.h"
#include "common/net/message/StatMsg.h"
#include "common/toolkit/OrvuErr.h"
#include "mds/net/QueryMessage.h"

class StatMsgEx : public QueryMessage<StatMsg> {
 public:
  StatMsgEx() = default;
  bool Process(NetMessage::RespCtx& ctx) override;

  // The root directory's attributes; NotOwner when this node (or, for a mirrored root, its
  // mirror group) does not own it, or no root is loaded.
  OrvuErr statRoot(StatData& out);
};
