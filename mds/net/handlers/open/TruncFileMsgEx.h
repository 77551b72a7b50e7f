// The truncation of a file (TruncFileMsg, 2019; reply TruncFileRespMsg, 2020). The primary opens
// the file for itself as a writer, cuts the chunk files on every storage target in parallel,
// saves the inode with what the targets report, closes its open and answers; for a mirrored
// file it forwards the request with the targets' attributes and the file's times, and the
// secondary applies them to its copy without contacting a storage server. No session file is
// made. A request object belongs to the worker that runs it.
#pragma once

#include <memory>

#include "common/net/message/OpenCloseMsgs.h"
#include "mds/net/MirroredMessage.h"
#include "mds/net/outcomes/MirroredMsgOutcomes.h"

class TruncFileMsgEx : public MirroredMessage<TruncFileMsg, FileIDLock> {
 public:
  static constexpr uint16_t kFlagOwner = 0x1;    // handed on to the chunk truncation
  static constexpr uint16_t kFlagS3Aware = 0x40;  // the client understands files with S3 data

  TruncFileMsgEx() = default;
  bool Process(NetMessage::RespCtx& ctx) override;

 protected:
  FileIDLock Lock(EntryLockStore& store) override;
  std::unique_ptr<MirroredMsgOutcome> ExecuteLocal(NetMessage::RespCtx& ctx, bool is_secondary) override;
  bool ExecuteSlave(NetMessage::RespCtx& ctx) override;
  OrvuErr ProcessSlaveResponse(NetMessage& reply) override;
  bool IsMirrored() override { return ei.IsMirrored(); }

 private:
  OrvuErr ExecutePrimary(NetMessage::RespCtx& ctx);
  OrvuErr ExecuteSecondary(NetMessage::RespCtx& ctx);
  void Audit(NetMessage::RespCtx& ctx, OrvuErr result);
};
