// The client's removal of one user extended attribute of a file or directory (RemoveXAttrMsg,
// 2105; reply RemoveXAttrRespMsg, 2106). On the primary of a mirrored entry a directory is
// changed under its exclusive directory-id lock, anything else under its file-id lock, held until
// the outcome is saved; the primary forwards the four times the removal left, which the secondary
// copies. An attribute already gone on the secondary counts as removed there. A request object
// belongs to the worker that runs it.
#pragma once

#include <memory>
#include <tuple>

#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/XAttrMsgs.h"
#include "mds/net/MirroredMessage.h"
#include "mds/net/outcomes/MirroredMsgOutcomes.h"

class RemoveXAttrMsgEx : public MirroredMessage<RemoveXAttrMsg, std::tuple<FileIDLock, DirIDLock>> {
 public:
  using Locks = std::tuple<FileIDLock, DirIDLock>;
  using Outcome = ErrCodeOutcome<RemoveXAttrRespMsg, RemoveXAttrMsg::kMsgType>;

  RemoveXAttrMsgEx() = default;
  bool Process(NetMessage::RespCtx& ctx) override;

 protected:
  Locks Lock(EntryLockStore& store) override;
  std::unique_ptr<MirroredMsgOutcome> ExecuteLocal(NetMessage::RespCtx& ctx, bool is_secondary) override;
  bool ExecuteSlave(NetMessage::RespCtx& ctx) override;
  OrvuErr ProcessSlaveResponse(NetMessage& reply) override;
  bool IsMirrored() override { return ei.IsMirrored(); }
};
