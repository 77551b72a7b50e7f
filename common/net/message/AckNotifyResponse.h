// The answer to an AckNotifyMsg from its saved result, for the saved outcome that replays it:
// a result that asks the client to retry becomes a SpecialRespMsg, any other result the 44-byte
// AckNotifyRespMsg carrying it.
#pragma once

#include "common/net/message/NetMessage.h"
#include "common/toolkit/OrvuErr.h"

void SendAckNotifyResponse(const NetMessage::RespCtx& ctx, OrvuErr result);
