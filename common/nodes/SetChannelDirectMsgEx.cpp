/*
 * Sets the connection's direct flag for a nonzero value and clears it for 0; sockets other than a
 * Channel are left alone.
 */
#include "common/nodes/SetChannelDirectMsgEx.h"

#include "common/net/sock/Socket.h"

bool SetChannelDirectMsgEx::Process(RespCtx& ctx) {
  if (auto* channel = dynamic_cast<Channel*>(ctx.sock())) channel->direct_ = value() != 0;
  return true;
}
