// The open of a file (OpenFileMsg, 3001; reply OpenFileRespMsg, 3002). The primary checks and
// counts the open on the file inode, cuts the chunk files to length 0 when asked, keeps the
// handle as a session file of the client and answers the handle, the stripe pattern, the chunk
// path data, the S3 state and the file version; for a mirrored file it then forwards the request
// with the session-file id, the handle and the times it chose, and the secondary repeats the open
// under that id. The outcome is kept in the client's session for a retried sequence number. A
// request object belongs to the worker that runs it.
#pragma once

#include <memory>

#include "common/net/message/OpenCloseMsgs.h"
#include "mds/net/MirroredMessage.h"
#include "mds/net/outcomes/MirroredMsgOutcomes.h"

class FileInode;
class MetaStore;

class OpenFileMsgEx : public MirroredMessage<OpenFileMsg, FileIDLock> {
 public:
  OpenFileMsgEx();
  bool Process(NetMessage::RespCtx& ctx) override;

  // The request bits whose flags the outcome keeps, in the outcome's order.
  static constexpr uint16_t kS3FlagBits[5] = {0x80, 0x100, 0x200, 0x400, 0x1000};
  static constexpr uint16_t kFlagSendOwner = 0x1;
  static constexpr uint16_t kFlagProjectIdReply = 0x40;
  static constexpr uint16_t kFlagRofSupport = 0x800;
  static constexpr uint16_t kFlagS3Aware = 0x1000;
  static constexpr uint32_t kOpenFlagTrunc = 0x10;

 protected:
  FileIDLock Lock(EntryLockStore& store) override;
  std::unique_ptr<MirroredMsgOutcome> ExecuteLocal(NetMessage::RespCtx& ctx, bool is_secondary) override;
  bool ExecuteSlave(NetMessage::RespCtx& ctx) override;
  OrvuErr ProcessSlaveResponse(NetMessage& reply) override;
  bool IsMirrored() override { return ei.IsMirrored(); }

 private:
  // A failed outcome that keeps the request's reply layout.
  std::unique_ptr<OpenFileOutcome> Failed(OrvuErr result) const;
  // The failure after the open was tried: audit line, IOWARN line, outcome.
  std::unique_ptr<MirroredMsgOutcome> FailedOpen(NetMessage::RespCtx& ctx, OrvuErr result);
  // Takes a counted open back whole: its share access and its count.
  void TakeBack(MetaStore& store, std::shared_ptr<FileInode>& file);
};
