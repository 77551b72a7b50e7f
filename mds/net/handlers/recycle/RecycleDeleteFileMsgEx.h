// Handler of recycle::RecycleDeleteFileMsg (1204): a client deletes one file from a recycle bin
// before its retention has passed. The file is disposed of as the expiry would
// (MetaKV::DisposalRecycleFile): its inode goes, its data is handed to the garbage collection
// and its recycle records and the bin's counters go. A mirrored change: executed on the master
// under the file-id lock of the entry, forwarded to the secondary when it succeeded, and answered
// once per client sequence number. Only header user id 0 or the file's owner may delete it
// (PermissionDenied, 24, otherwise). A request object belongs to the worker that runs it.
#pragma once

#include <memory>
#include <optional>

#include "common/net/message/RecycleDeleteFileMsg.h"
#include "common/net/message/RecycleRespMsgs.h"
#include "mds/net/MirroredMessage.h"
#include "mds/net/outcomes/MirroredMsgOutcomes.h"

namespace recycle {

class RecycleDeleteFileMsgEx : public MirroredMessage<RecycleDeleteFileMsg, FileIDLock> {
 public:
  using Outcome = ErrCodeOutcome<RecycleDeleteFileRespMsg, RecycleDeleteFileMsg::kMsgType>;

  RecycleDeleteFileMsgEx() = default;
  bool Process(NetMessage::RespCtx& ctx) override;

 protected:
  FileIDLock Lock(EntryLockStore& store) override;
  std::unique_ptr<MirroredMsgOutcome> ExecuteLocal(NetMessage::RespCtx& ctx, bool is_secondary) override;
  bool ExecuteSlave(NetMessage::RespCtx& ctx) override;
  OrvuErr ProcessSlaveResponse(NetMessage& reply) override;
  bool IsMirrored() override;

 private:
  // Decided at the first ask, before the deletion removes the inode it is read from.
  std::optional<bool> mirrored_;
};

}  // namespace recycle
