// The whole-file lock request (FLockEntryMsg, 3025; reply FLockEntryRespMsg, 3026): takes,
// releases or cancels a shared or exclusive flock on a file the client holds open, through the
// mirrored-request framework under the file's file-id lock on the primary. A request that has to
// wait is answered WouldBlock and queued; its grant comes later as a LockGrantedMsg. The handle
// names the session file; a lost handle is recovered before a lock. An unlock through a session
// file raises the file version by one, on the secondary too. Granted waiters are notified on the
// primary only, also when the version cannot be saved (then the save's error is the answer).
// A client connection naming another client id is refused (PermissionDenied, nothing changes).
#pragma once

#include <memory>

#include "common/net/message/FLockMsgs.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "mds/net/MirroredMessage.h"
#include "mds/net/outcomes/MirroredMsgOutcomes.h"

class FLockEntryMsgEx : public MirroredMessage<FLockEntryMsg, FileIDLock> {
 public:
  using Outcome = FlockOutcome<FLockEntryRespMsg, FLockEntryMsg::kMsgType>;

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
