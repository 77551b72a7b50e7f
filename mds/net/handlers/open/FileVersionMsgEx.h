// A file's version counter: the raise (BumpFileVersionMsg, 3033; reply 3034), a mirrored change
// executed once per client sequence number on primary and secondary, which may also carry a
// file event for the audit log; and the read (GetFileVersionMsg, 3035; reply 3036) behind the
// read gate, answered from the local copy. Request objects belong to the worker that runs them.
#pragma once

#include <memory>

#include "common/net/message/FileHandleMsgs.h"
#include "mds/net/MirroredMessage.h"
#include "mds/net/QueryMessage.h"
#include "mds/net/outcomes/MirroredMsgOutcomes.h"

class BumpFileVersionMsgEx : public MirroredMessage<BumpFileVersionMsg, FileIDLock> {
 public:
  BumpFileVersionMsgEx() = default;
  bool Process(NetMessage::RespCtx& ctx) override;

 protected:
  FileIDLock Lock(EntryLockStore& store) override;
  std::unique_ptr<MirroredMsgOutcome> ExecuteLocal(NetMessage::RespCtx& ctx, bool is_secondary) override;
  bool ExecuteSlave(NetMessage::RespCtx& ctx) override;
  OrvuErr ProcessSlaveResponse(NetMessage& reply) override;
  bool IsMirrored() override { return ei.IsMirrored(); }
};

class GetFileVersionMsgEx : public QueryMessage<GetFileVersionMsg> {
 public:
  GetFileVersionMsgEx() = default;
  bool Process(NetMessage::RespCtx& ctx) override;
};
