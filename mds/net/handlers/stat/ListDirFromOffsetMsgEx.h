// One batch of a directory listing from a position of its entry stream (ListDirFromOffsetMsg,
// 2029; reply ListDirFromOffsetRespMsg, 2030). A read: no entry lock, no forwarding, no saved
// outcome; the read gate refuses it while the local state is not clean. The server keeps no
// cursor: the client sends back the new_offset of the last batch. DirInode::List holds the
// directory's reader lock for the batch. A request object belongs to the worker that runs it.
#pragma once

#include "common/net/message/ListDirFromOffsetMsg.h"
#include "mds/net/QueryMessage.h"

class ListDirFromOffsetMsgEx : public QueryMessage<ListDirFromOffsetMsg> {
 public:
  ListDirFromOffsetMsgEx() = default;
  bool Process(NetMessage::RespCtx& ctx) override;
};
