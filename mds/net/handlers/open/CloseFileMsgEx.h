// The close of a file handle (CloseFileMsg, 3003; reply CloseFileRespMsg, 3004), served by the
// close queue. The primary cancels the handle's append locks on request, closes the handle's
// chunk files on the storage targets and merges what they report into the inode, removes the
// session file and drops the open; for a mirrored file it forwards the request with the chunk
// attributes and the times it left, and the secondary repeats the session and inode part. A
// handle whose file was renamed to another metadata server while open is answered with where
// the file went. The outcome is kept in the client's session for a retried sequence number. A
// request object belongs to the worker that runs it.
#pragma once

#include <memory>

#include "common/net/message/OpenCloseMsgs.h"
#include "mds/net/MirroredMessage.h"
#include "mds/net/outcomes/MirroredMsgOutcomes.h"

class CloseFileMsgEx : public MirroredMessage<CloseFileMsg, FileIDLock> {
 public:
  CloseFileMsgEx();
  bool Process(NetMessage::RespCtx& ctx) override;

  static constexpr uint16_t kFlagRecoverHandle = 0x100;

 protected:
  FileIDLock Lock(EntryLockStore& store) override;
  std::unique_ptr<MirroredMsgOutcome> ExecuteLocal(NetMessage::RespCtx& ctx, bool is_secondary) override;
  bool ExecuteSlave(NetMessage::RespCtx& ctx) override;
  OrvuErr ProcessSlaveResponse(NetMessage& reply) override;
  bool IsMirrored() override { return ei.IsMirrored(); }

 private:
  // The session and inode part of the close, on either side; rof receives where a renamed file
  // went.
  OrvuErr CloseSessionAndFile(NetMessage::RespCtx& ctx, bool primary, RenameOpenedInfo& rof);
  void Audit(NetMessage::RespCtx& ctx, OrvuErr result);

  // Set by CloseSessionAndFile: the handle left this server's sessions though the close of its
  // file failed after.
  bool handle_removed_ = false;
};
