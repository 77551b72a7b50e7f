// The owner's side of a directory move (UpdateDirParentMsg, 2081; reply 2082): the moved
// directory's inode records its new parent entry id and parent owner, and its ctime moves to
// now. Only metadata servers (or this server's in-process connection) may send it. A mirrored
// primary takes the directory's exclusive id lock; over the in-process connection none, since
// the sending rename on this server holds it. A request object belongs to the worker that runs it.
#pragma once

#include <memory>

#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/UpdateDirParentMsg.h"
#include "mds/net/MirroredMessage.h"
#include "mds/net/outcomes/MirroredMsgOutcomes.h"

class UpdateDirParentMsgEx : public MirroredMessage<UpdateDirParentMsg, DirIDLock> {
 public:
  using Outcome = ErrCodeOutcome<UpdateDirParentRespMsg, UpdateDirParentMsg::kMsgType>;

  UpdateDirParentMsgEx() = default;
  bool Process(NetMessage::RespCtx& ctx) override;

 protected:
  DirIDLock Lock(EntryLockStore& store) override;
  std::unique_ptr<MirroredMsgOutcome> ExecuteLocal(NetMessage::RespCtx& ctx, bool is_secondary) override;
  bool ExecuteSlave(NetMessage::RespCtx& ctx) override;
  OrvuErr ProcessSlaveResponse(NetMessage& reply) override;
  bool IsMirrored() override { return ei.IsMirrored(); }

 private:
  OrvuErr Update();

  bool in_process_ = false;
};
