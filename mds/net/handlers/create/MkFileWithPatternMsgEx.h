// The request that creates a regular file with a stripe pattern the requester gives
// (MkFileWithPatternMsg, 2053; reply MkFileWithPatternRespMsg, 2054), together with the S3
// object the file stands for. Sent by the cluster-internal file-system client of the bucket
// links, so only metadata servers and the in-process connection may send it. An empty target
// list is filled from the pool's capacity layers; every id is checked against its map. On the
// master of a mirrored parent the entry id is made before the framework runs and the file is
// made under the parent's directory lock, the name lock and the new file's lock; the secondary
// gets an MkFileMsg with the master's entry id, targets and times (seconds only). This request
// itself is never forwarded: a forwarded copy is refused. A request object belongs to the
// worker that runs it.
#pragma once

#include <memory>
#include <string>
#include <tuple>

#include "common/net/message/MirroredTimestamps.h"
#include "common/net/message/MkFileMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "mds/net/MirroredMessage.h"
#include "mds/net/outcomes/MirroredMsgOutcomes.h"
#include "mds/storage/DiskFileInode.h"
#include "mds/storage/MetaStore.h"

class MkFileWithPatternMsgEx
    : public MirroredMessage<MkFileWithPatternMsg, std::tuple<DirIDLock, ParentNameLock, FileIDLock>> {
 public:
  using Outcome = ErrorAndEntryInfoOutcome<MkFileWithPatternMsg::kMsgType>;

  MkFileWithPatternMsgEx();
  bool Process(NetMessage::RespCtx& ctx) override;

  // The parent's checks (blocked bucket link), the creation, the project quota and the parent
  // times for the secondary.
  OrvuErr MakeFile(const EntryInfo* parent, CreateFileInfo& info, EntryInfo* newEntryInfo, DiskFileInode& newInode);
  // Chooses (when the list is empty) and checks the targets and the chunk size on a clone of the
  // request's pattern, then makes the file in dir.
  OrvuErr MakeMetaFile(std::shared_ptr<DirInode>& dir, CreateFileInfo& info, EntryInfo* newEntryInfo,
                       DiskFileInode& newInode);

 protected:
  std::tuple<DirIDLock, ParentNameLock, FileIDLock> Lock(EntryLockStore& store) override;
  std::unique_ptr<MirroredMsgOutcome> ExecuteLocal(NetMessage::RespCtx& ctx, bool is_secondary) override;
  bool ExecuteSlave(NetMessage::RespCtx& ctx) override;
  OrvuErr ProcessSlaveResponse(NetMessage& reply) override;
  bool IsMirrored() override { return pei.IsMirrored(); }

 private:
  std::string entry_id_;
  MirroredTimestamps parent_times_;
  DiskFileInode out_inode_;
};
