// The client's list of the names of an entry's user extended attributes (ListXAttrMsg, 2101;
// reply ListXAttrRespMsg, 2102), without the local prefix. A plain read: answered in any local
// state, no entry lock, no forwarding. A list longer than MdsXattr::kMaxGetValueLen in all is
// refused with its length, so the client learns how large it is. A request object belongs to the
// worker that runs it.
#pragma once

#include "common/net/message/XAttrMsgs.h"

class ListXAttrMsgEx : public ListXAttrMsg {
 public:
  ListXAttrMsgEx() = default;
  ListXAttrMsgEx(const ListXAttrMsgEx&) = delete;
  ListXAttrMsgEx& operator=(const ListXAttrMsgEx&) = delete;

  bool Process(NetMessage::RespCtx& ctx) override;
};
