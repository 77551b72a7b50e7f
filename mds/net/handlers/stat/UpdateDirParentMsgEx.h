// The owner's side of a directory move (UpdateDirParentMsg, 2081; reply 2082): the moved
// directory's inode records its new parent entry id and parent owner, and its ctime moves to
// now. Only the metadata server that holds the directory's old or new name (or this server's
// in-process connection) may send it, and never for the root. A mirrored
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
  // The sender holds the directory's recorded or its requested name (or the request names the
  // parent already recorded); never for the root.
  bool MaySetParent(NetMessage::RespCtx& ctx);

  bool in_process_ = false;
};
