// The bucket-link id of one dentry (SetDentryMsg, 2049; reply SetDentryRespMsg, 2050) on the
// owner of its directory: the dentry is read from disk, given the new id and written back; the
// directory, its counts and times stay as they are. The store keeps no dentry objects between
// requests, so a failed write leaves nothing behind that disagrees with the disk. Only metadata
// servers (or this server's in-process connection, which the bucket-link operations use) may
// send it, and only for a directory's name (a link ties a directory). A mirrored primary locks
// the directory. A request object belongs to the worker that runs it.
#pragma once

#include <functional>
#include <memory>

#include "common/net/message/SetDentryMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "mds/net/MirroredMessage.h"
#include "mds/net/outcomes/MirroredMsgOutcomes.h"

class SetDentryMsgEx : public MirroredMessage<SetDentryMsg, DirIDLock> {
 public:
  using Outcome = ErrCodeOutcome<SetDentryRespMsg, SetDentryMsg::kMsgType>;

  SetDentryMsgEx() = default;
  bool Process(NetMessage::RespCtx& ctx) override;

#ifdef ORVU_TEST_HOOKS
  // Answers in place of the dentry's write when it gives other than OK.
  static inline std::function<OrvuErr()> save_hook;
#endif

 protected:
  DirIDLock Lock(EntryLockStore& store) override;
  std::unique_ptr<MirroredMsgOutcome> ExecuteLocal(NetMessage::RespCtx& ctx, bool is_secondary) override;
  bool ExecuteSlave(NetMessage::RespCtx& ctx) override;
  OrvuErr ProcessSlaveResponse(NetMessage& reply) override;
  bool IsMirrored() override { return parent.IsMirrored(); }

 private:
  OrvuErr SetLinkId(NetMessage::RespCtx& ctx);
};
