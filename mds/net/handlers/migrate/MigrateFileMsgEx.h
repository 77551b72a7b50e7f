// The request that moves a file's chunk files to other targets (MigrateFileMsg, 2181; reply
// MigrateFileRespMsg, 2182). On the master of the file's mirror group (or a server without
// mirroring) the storage servers copy the chunk files of every moved position, the stripe
// pattern is rewritten and saved, and the old chunk files are removed (a mirrored file's once
// its secondary took the new pattern, or was marked as lacking it); the secondary only
// rewrites its copy of the pattern. No entry lock is taken: the migration refuses a file that
// somebody else references, and a rename of the busy file interrupts it through the inode's
// migration marks. Only metadata servers (and the server's own in-process connection) may send
// it. A request object belongs to the "migrate" worker that runs it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/net/message/OpenCloseMsgs.h"
#include "common/net/message/PathInfo.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/StripePattern.h"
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
  // Removes the chunk files of the positions the migration moved away from, once.
  void UnlinkOldChunks();

  // What a successful migration on the master left to remove.
  struct OldChunks {
    std::string eid;
    PathInfo path;
    StripePatternType type = StripePatternType::kRaid0;
    std::vector<uint16_t> source;
    std::vector<uint16_t> destination;
  };
  std::optional<OldChunks> old_chunks_;
};
