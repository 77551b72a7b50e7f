// The shape every handler of a pushed map update shares: who may push, and how the update is
// answered. Pushes count only from a known management node (SenderCheck::IsMgrSender); others
// are dropped with one WARN line and no answer. An update with an ack id is answered by an
// AckMsg with that id (up to its first NUL), one without by the handler's typed reply; both go
// back on the channel the update came on.
#pragma once

#include "common/net/message/NetMessage.h"
#include "common/net/message/NetMessageFamilies.h"

namespace pushed {

// False (after the WARN line) when the sender is not a known management node.
bool FromMgr(const NetMessage& msg, NetMessage::RespCtx& ctx);

// Sends the AckMsg when msg carries an ack id, else typed (which may be null: nothing is sent).
void Answer(const AcknowledgeableMsg& msg, NetMessage::RespCtx& ctx, const NetMessage* typed);

}  // namespace pushed
