#include "common/net/message/AckNotifyResponse.h"

#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/SpecialRespMsg.h"

void SendAckNotifyResponse(const NetMessage::RespCtx& ctx, OrvuErr result) {
  switch (result) {
    case OrvuErr::RpcSendFailed:
      ctx.SendResponse(SpecialRespMsg(1, "Rpc with osds need retry"));
      return;
    case OrvuErr::S3WorkerBusy:
      ctx.SendResponse(SpecialRespMsg(4, "Busy reload or tiering"));
      return;
    default:
      ctx.SendResponse(AckNotifyRespMsg(static_cast<uint32_t>(result)));
      return;
  }
}
