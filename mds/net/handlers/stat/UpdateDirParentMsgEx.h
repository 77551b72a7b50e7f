// The owner's side of a directory move (UpdateDirParentMsg, 2081; reply 2082): the moved
// directory's inode records its new parent entry id and parent owner, and its ctime moves to
// now. Only the metadata server that holds the directory's recorded name (or this server's
// in-process connection) may send it, never for the root; a move's source that published the
// new parent may put back the one it replaced, which a record in the database (PrevParentKey,
// written before a change by the holder) keeps until the next change or the put-back. A mirrored
// primary takes the directory's exclusive id lock; over the in-process connection none, since
// the sending rename on this server holds it. A request object belongs to the worker that runs it.
#pragma once

#include <memory>
#include <string>

#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/UpdateDirParentMsg.h"
#include "mds/net/MirroredMessage.h"
#include "mds/net/outcomes/MirroredMsgOutcomes.h"

class UpdateDirParentMsgEx : public MirroredMessage<UpdateDirParentMsg, DirIDLock> {
 public:
  using Outcome = ErrCodeOutcome<UpdateDirParentRespMsg, UpdateDirParentMsg::kMsgType>;

  UpdateDirParentMsgEx() = default;
  bool Process(NetMessage::RespCtx& ctx) override;

  // Key in the default column family of the parent directory id had before its last change
  // here; value "<holder>:<parent id>".
  static std::string PrevParentKey(const std::string& id, bool mirrored);

 protected:
  DirIDLock Lock(EntryLockStore& store) override;
  std::unique_ptr<MirroredMsgOutcome> ExecuteLocal(NetMessage::RespCtx& ctx, bool is_secondary) override;
  bool ExecuteSlave(NetMessage::RespCtx& ctx) override;
  OrvuErr ProcessSlaveResponse(NetMessage& reply) override;
  bool IsMirrored() override { return ei.IsMirrored(); }

 private:
  enum class Grant { kRefused, kByHolder, kPutBack };
  OrvuErr Update();
  // The sender holds the directory's recorded name (or the request names the parent already
  // recorded), or the request puts back the parent that the last change replaced and comes
  // from its holder; never for the root.
  Grant MaySetParent(NetMessage::RespCtx& ctx);

  bool in_process_ = false;
  // Decided by the primary from the sender; a secondary takes it from the forwarded copy.
  bool put_back_ = false;
};
