// The append lock request (FLockAppendMsg, 3029; reply FLockAppendRespMsg, 3030): takes,
// releases or cancels the exclusive append lock of a file through the mirrored-request
// framework, under the file's file-id lock on the primary; the work itself is
// MsgHelperLocking::flockAppend. The append lock has no shared holders: a shared request (not an
// unlock, not a cancel) answers InvalidArgument and changes nothing. An append unlock never
// raises the file version. A client connection naming another client id is refused
// (PermissionDenied, nothing changes).
#pragma once

#include <memory>

#include "common/net/message/FLockMsgs.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "mds/net/MirroredMessage.h"
#include "mds/net/outcomes/MirroredMsgOutcomes.h"

class FLockAppendMsgEx : public MirroredMessage<FLockAppendMsg, FileIDLock> {
 public:
  using Outcome = FlockOutcome<FLockAppendRespMsg, FLockAppendMsg::kMsgType>;

  bool Process(NetMessage::RespCtx& ctx) override;

 protected:
  FileIDLock Lock(EntryLockStore& store) override { return FileIDLock(&store, entry_info.entry_id); }
  std::unique_ptr<MirroredMsgOutcome> ExecuteLocal(NetMessage::RespCtx& ctx, bool is_secondary) override;
  bool ExecuteSlave(NetMessage::RespCtx& ctx) override;
  OrvuErr ProcessSlaveResponse(NetMessage& reply) override;
  bool IsMirrored() override { return entry_info.IsMirrored(); }

 private:
  OrvuErr result_ = OrvuErr::InternalError;
};
