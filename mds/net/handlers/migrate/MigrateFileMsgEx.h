// The request that moves a file's chunk files to other targets (MigrateFileMsg, 2181; reply
// MigrateFileRespMsg, 2182). On the master of the file's mirror group (or a server without
// mirroring) the storage servers copy the chunk files of every moved position, the stripe
// pattern is rewritten and saved, and the old chunk files are removed; the secondary only
// rewrites its copy of the pattern. No entry lock is taken: the migration refuses a file that
// somebody else references, and a rename of the busy file interrupts it through the inode's
// migration marks. Only metadata servers (and the server's own in-process connection) may send
// it. A request object belongs to the "migrate" worker that runs it.
#pragma once

#include <memory>

#include "common/net/message/OpenCloseMsgs.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "mds/net/MirroredMessage.h"
#include "mds/net/outcomes/MirroredMsgOutcomes.h"

class FileInode;
class StripePattern;

class MigrateFileMsgEx : public MirroredMessage<MigrateFileMsg, DirIDLock> {
 public:
  using Outcome = ErrCodeOutcome<MigrateFileRespMsg, MigrateFileMsg::kMsgType>;

  MigrateFileMsgEx() = default;
  bool Process(NetMessage::RespCtx& ctx) override;

 protected:
  std::unique_ptr<MirroredMsgOutcome> ExecuteLocal(NetMessage::RespCtx& ctx, bool is_secondary) override;
  bool ExecuteSlave(NetMessage::RespCtx& ctx) override;
  OrvuErr ProcessSlaveResponse(NetMessage& reply) override;
  bool IsMirrored() override { return ei.IsMirrored(); }

 private:
  OrvuErr migrateFileMaster();
  OrvuErr migrateFileSlave();
  // Puts the destination list into the file's pattern (kind, chunk size and every other
  // parameter kept) and saves; on the master only while the migration's own reference is the
  // only one.
  OrvuErr CheckAndUpdateGroup(const std::shared_ptr<StripePattern>& pattern, std::shared_ptr<FileInode>& inode,
                              bool isSecondary);
};
