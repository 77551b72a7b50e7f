// The byte-range lock request (FLockRangeMsg, 3027; reply FLockRangeRespMsg, 3028): takes,
// releases or cancels a POSIX range lock, or with feature bit 0x01 a Windows one, through the
// mirrored-request framework under the file's file-id lock on the primary. As the whole-file
// request: a lost handle is recovered before a lock; an unlock through a session file raises the
// file version by one, on the secondary too; granted waiters are notified on the primary only,
// with the request's lock family, also when the version cannot be saved. A client connection
// naming another client id is refused (PermissionDenied, nothing changes).
#pragma once

#include <memory>

#include "common/net/message/FLockMsgs.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "mds/net/MirroredMessage.h"
#include "mds/net/outcomes/MirroredMsgOutcomes.h"

class FLockRangeMsgEx : public MirroredMessage<FLockRangeMsg, FileIDLock> {
 public:
  using Outcome = FlockOutcome<FLockRangeRespMsg, FLockRangeMsg::kMsgType>;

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
