// The file-creating request (MkFileMsg, 2005; reply MkFileRespMsg, 2006). On the master of a
// mirrored parent the entry id is made before the framework runs and the file is created under
// the parent's directory lock, the name lock and the new file's lock, then the request is
// forwarded with the chosen id, stripe pattern, creation time and parent times, so that the
// secondary builds the same file. An unmirrored parent takes no lock and the metadata store
// makes the id. A request object belongs to the worker that runs it.
#pragma once

#include <memory>
#include <string>
#include <tuple>

#include "common/net/message/MkFileMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "mds/net/MirroredMessage.h"
#include "mds/net/outcomes/MirroredMsgOutcomes.h"
#include "mds/storage/DiskFileInode.h"
#include "mds/storage/MetaStore.h"

class MkFileMsgEx : public MirroredMessage<MkFileMsg, std::tuple<DirIDLock, ParentNameLock, FileIDLock>> {
 public:
  using Outcome = ErrorAndEntryInfoOutcome<MkFileMsg::kMsgType>;

  MkFileMsgEx();
  bool Process(NetMessage::RespCtx& ctx) override;

 protected:
  std::tuple<DirIDLock, ParentNameLock, FileIDLock> Lock(EntryLockStore& store) override;
  std::unique_ptr<MirroredMsgOutcome> ExecuteLocal(NetMessage::RespCtx& ctx, bool is_secondary) override;
  bool ExecuteSlave(NetMessage::RespCtx& ctx) override;
  OrvuErr ProcessSlaveResponse(NetMessage& reply) override;
  bool IsMirrored() override { return pei.IsMirrored(); }

 private:
  OrvuErr executeMaster();
  // The secondary's creation with the forwarded choices.
  OrvuErr ExecuteSlave();

  CreateFileInfo info_;
  std::string entry_id_;
  EntryInfo out_entry_;
  DiskFileInode out_inode_;
};
