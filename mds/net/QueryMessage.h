// The base of every read-only request handler: QueryMessage<M> sits between the request's
// message class M and its handler <Name>MsgEx. A read changes nothing, so it needs no session,
// sequence number or lock; it must only not read from a node whose local state is not known to
// be good (a failed disk, a pending resync), which the gate refuses.
//
// A handler overrides Process and starts it with
//   if (!QueryMessage<M>::Process(ctx)) return true;
// (the refusal has been sent and the connection stays). A refused request is not counted.
// Disk errors met by the handler's own lookup or stat go to mirror_tk::ReportReadDiskError.
#pragma once

#include "common/net/message/NetMessage.h"
#include "mds/net/MirroredMessageTk.h"

template <class M>
class QueryMessage : public M {
 public:
  QueryMessage(const QueryMessage&) = delete;
  QueryMessage& operator=(const QueryMessage&) = delete;

  // The gate: true to go on; false when the refusal "Inconsistent local state." was answered.
  // Pure so that every handler supplies its own Process.
  bool Process(NetMessage::RespCtx& ctx) override = 0;

 protected:
  QueryMessage() = default;
  using M::M;
};

template <class M>
bool QueryMessage<M>::Process(NetMessage::RespCtx& ctx) {
  return mirror_tk::PassReadGate(ctx, this->msg_type());
}
