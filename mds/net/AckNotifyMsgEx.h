// The secondary's handler of the acknowledge notification: an ordinary mirrored request that
// locks nothing and changes nothing. Its pass through the gate drops the saved outcomes its
// seqdone covers (it registers no slot of its own) and answers AckNotifyRespMsg with 0. A
// notification that reaches the master unforwarded is passed on to its secondary first.
#pragma once

#include <memory>
#include <tuple>

#include "mds/net/AckNotifyMsg.h"
#include "mds/net/MirroredMessage.h"
#include "mds/net/outcomes/MirroredMsgOutcomes.h"

class AckNotifyMsgEx : public MirroredMessage<AckNotifyMsg, std::tuple<>> {
 public:
  using Outcome = ErrCodeOutcome<AckNotifyRespMsg, AckNotifyMsg::kMsgType>;

  AckNotifyMsgEx() = default;

 protected:
  std::unique_ptr<MirroredMsgOutcome> ExecuteLocal(NetMessage::RespCtx& ctx, bool is_secondary) override {
    (void)ctx;
    (void)is_secondary;
    return std::make_unique<Outcome>(OrvuErr::OK);
  }
  bool ExecuteSlave(NetMessage::RespCtx& ctx) override {
    return SendToSlave(ctx, *this, AckNotifyMsg::kRespMsgType, OrvuErr::OK);
  }
  OrvuErr ProcessSlaveResponse(NetMessage& reply) override {
    auto* resp = dynamic_cast<AckNotifyRespMsg*>(&reply);
    return resp != nullptr ? static_cast<OrvuErr>(resp->value()) : OrvuErr::InternalError;
  }
  bool IsMirrored() override { return true; }
  uint32_t GetClientId() override { return client_id(); }
};
