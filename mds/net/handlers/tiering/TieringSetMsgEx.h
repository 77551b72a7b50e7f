// Handlers of the mirrored tiering setters (TieringSetMsgs.h). Each runs through the mirrored
// framework and takes the same steps on the primary and on the secondary; the reply carries the
// OrvuErr.
//   SetDirTieringMsgEx (1155): binds a directory to a tiering rule or a bucket link (or clears
//     both ids) and raises its stripe chunk size to 64 MiB when it is below 5 MiB. Exclusive
//     directory-id lock.
//   SetFileHotSizeMsgEx (1190): stores the hot size; a positive one also puts the file at layer 3
//     and writes its S3 file-log entry with status 3. File-id lock.
//   SetFileS3InfoMsgEx (1186): stores layer, ETag and S3 key (empty: kept), updates the S3
//     file-log entry and, with kFlagKey, writes the export-link record. File-id lock.
// Senders: a known management node or a registered metadata server (or the own connection);
// a forwarded copy only from the mirror buddy. Others get PermissionDenied with one WARN line.
// A failed save leaves the inode as it was, in memory too. A request object belongs to the
// worker that runs it.
#pragma once

#include <memory>

#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/TieringSetMsgs.h"
#include "mds/net/MirroredMessage.h"
#include "mds/net/outcomes/MirroredMsgOutcomes.h"

class SetDirTieringMsgEx : public MirroredMessage<SetDirTieringMsg, DirIDLock> {
 public:
  using Outcome = ErrCodeOutcome<SetDirTieringRespMsg, SetDirTieringMsg::kMsgType>;
  static constexpr uint32_t kMinTieringChunkSize = 5242880;   // 5M
  static constexpr uint32_t kTieringChunkSize = 67108864;     // 64M

  bool Process(NetMessage::RespCtx& ctx) override;

 protected:
  DirIDLock Lock(EntryLockStore& store) override;
  std::unique_ptr<MirroredMsgOutcome> ExecuteLocal(NetMessage::RespCtx& ctx, bool is_secondary) override;
  bool ExecuteSlave(NetMessage::RespCtx& ctx) override;
  OrvuErr ProcessSlaveResponse(NetMessage& reply) override;
  bool IsMirrored() override { return ei.IsMirrored(); }

 private:
  bool OwnsRoot();
};

class SetFileHotSizeMsgEx : public MirroredMessage<SetFileHotSizeMsg, FileIDLock> {
 public:
  using Outcome = ErrCodeOutcome<SetFileHotSizeRespMsg, SetFileHotSizeMsg::kMsgType>;

  bool Process(NetMessage::RespCtx& ctx) override;

 protected:
  FileIDLock Lock(EntryLockStore& store) override;
  std::unique_ptr<MirroredMsgOutcome> ExecuteLocal(NetMessage::RespCtx& ctx, bool is_secondary) override;
  bool ExecuteSlave(NetMessage::RespCtx& ctx) override;
  OrvuErr ProcessSlaveResponse(NetMessage& reply) override;
  bool IsMirrored() override { return ei.IsMirrored(); }
};

class SetFileS3InfoMsgEx : public MirroredMessage<SetFileS3InfoMsg, FileIDLock> {
 public:
  using Outcome = ErrCodeOutcome<SetFileS3InfoRespMsg, SetFileS3InfoMsg::kMsgType>;
  static constexpr uint32_t kLayerOnS3 = 2;
  static constexpr uint32_t kLayerHot = 3;

  bool Process(NetMessage::RespCtx& ctx) override;

 protected:
  FileIDLock Lock(EntryLockStore& store) override;
  std::unique_ptr<MirroredMsgOutcome> ExecuteLocal(NetMessage::RespCtx& ctx, bool is_secondary) override;
  bool ExecuteSlave(NetMessage::RespCtx& ctx) override;
  OrvuErr ProcessSlaveResponse(NetMessage& reply) override;
  bool IsMirrored() override { return ei.IsMirrored(); }

 private:
  void WriteAudit(const std::string& from);
};
