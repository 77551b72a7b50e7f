// The client's change of one user extended attribute of a file or directory (SetXAttrMsg, 2107;
// reply SetXAttrRespMsg, 2108). A directory is changed under its exclusive directory-id lock,
// anything else under its file-id lock, held until the outcome is saved (also for an unmirrored
// entry). The attribute goes under the local user prefix (xattr::kUserXattrPrefix) on the file
// that holds the entry (MdsXattr). The primary of a mirrored entry forwards the four times it
// left, which the secondary copies. A request object belongs to the worker that runs it.
#pragma once

#include <memory>
#include <tuple>

#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/XAttrMsgs.h"
#include "mds/net/MirroredMessage.h"
#include "mds/net/outcomes/MirroredMsgOutcomes.h"

class SetXAttrMsgEx : public MirroredMessage<SetXAttrMsg, std::tuple<FileIDLock, DirIDLock>> {
 public:
  using Locks = std::tuple<FileIDLock, DirIDLock>;
  using Outcome = ErrCodeOutcome<SetXAttrRespMsg, SetXAttrMsg::kMsgType>;

  SetXAttrMsgEx() = default;
  bool Process(NetMessage::RespCtx& ctx) override;

 protected:
  Locks Lock(EntryLockStore& store) override;
  std::unique_ptr<MirroredMsgOutcome> ExecuteLocal(NetMessage::RespCtx& ctx, bool is_secondary) override;
  bool ExecuteSlave(NetMessage::RespCtx& ctx) override;
  OrvuErr ProcessSlaveResponse(NetMessage& reply) override;
  bool IsMirrored() override { return ei.IsMirrored(); }

 private:
  // The entry's bucket-link id; the reference's error when the entry cannot be referenced.
  OrvuErr ReadLinkId(uint32_t* link_id);
};
