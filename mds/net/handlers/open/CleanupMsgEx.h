// The release of a handle's share-mode reservation ahead of its close (CleanupMsg, 3039; reply
// CleanupRespMsg, 3040). The handle stays open; its share access stops counting against other
// opens, at most once per handle (the session file's sac). A handle whose file was renamed to
// another metadata server while open leaves the session instead, and the reply says where the
// file now is. Mirrored as any file change; the secondary repeats it on its copy of the
// client's session. A request object belongs to the worker that runs it.
#pragma once

#include <memory>
#include <string>

#include "common/net/message/FileHandleMsgs.h"
#include "mds/net/MirroredMessage.h"
#include "mds/net/outcomes/MirroredMsgOutcomes.h"

class CleanupMsgEx : public MirroredMessage<CleanupMsg, FileIDLock> {
 public:
  CleanupMsgEx();
  bool Process(NetMessage::RespCtx& ctx) override;

  // The cleanup itself; rof receives where a renamed file went.
  OrvuErr CleanupFile(EntryInfo* entry, unsigned clientId, const std::string& handle, RenameOpenedInfo* rof);

 protected:
  FileIDLock Lock(EntryLockStore& store) override;
  std::unique_ptr<MirroredMsgOutcome> ExecuteLocal(NetMessage::RespCtx& ctx, bool is_secondary) override;
  bool ExecuteSlave(NetMessage::RespCtx& ctx) override;
  OrvuErr ProcessSlaveResponse(NetMessage& reply) override;
  bool IsMirrored() override { return ei.IsMirrored(); }
};
