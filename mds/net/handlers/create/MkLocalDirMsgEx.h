// The request with which the owner of a new directory's dentry has its inode created here
// (MkLocalDirMsg, 2037; reply MkLocalDirRespMsg, 2038). Only the metadata server that holds the
// parent it names (parent_mds: the node, a member of the group, its buddy) sends it: any other
// sender is refused with PermissionDenied. An inode of the id that is there already answers OK
// when it is the one the request makes (a repeat), changing nothing, and AlreadyExist
// otherwise. A mirrored directory (flag 0x2 of ei) is created on the master of the local mirror
// group and forwarded with its four times, so that the secondary holds the same inode. A request
// from another server is made under the new id's DirIDLock; a plain directory's is dropped
// (TryAgain) when its sender gave up waiting, as the sender then takes the inode back
// (MkDirMsgEx.h). A secondary making the inode of its master's own mkdir keeps that mkdir's
// intent until the name's forward (MkDirMsgEx.h). A request object belongs to the worker that runs it.
#pragma once

#include <memory>

#include "common/net/message/MkDirMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "mds/net/MirroredMessage.h"
#include "mds/net/outcomes/MirroredMsgOutcomes.h"

class DirInode;
class MetaStore;

class MkLocalDirMsgEx : public MirroredMessage<MkLocalDirMsg, HashDirTimedLock> {
 public:
  using Outcome = ErrorAndEntryInfoOutcome<MkLocalDirMsg::kMsgType>;

  MkLocalDirMsgEx();
  bool Process(NetMessage::RespCtx& ctx) override;

 protected:
  HashDirTimedLock TimedLock(EntryLockStore& store, uint64_t timeout_ms, bool& acquired) override;
  std::unique_ptr<MirroredMsgOutcome> ExecuteLocal(NetMessage::RespCtx& ctx, bool is_secondary) override;
  bool ExecuteSlave(NetMessage::RespCtx& ctx) override;
  OrvuErr ProcessSlaveResponse(NetMessage& reply) override;
  bool IsMirrored() override { return ei.IsMirrored(); }
  bool IsAcrossMds() override { return true; }
  uint32_t GetClientId() override { return client; }
  bool CheckConflict(MirroredMsgOutcome* saved) override;

 private:
  // Whether the inode there is the one this request makes: same parent, owner, mode, ids and
  // kind (times, counts and the pattern's targets aside).
  static bool IsSameDir(DirInode& existing, DirInode& wanted);
  // The secondary: the parent is a directory of this group, so the master makes the name too
  // and forwards it next (MkDirMsgEx.h).
  bool NameComesFromBuddy(MetaStore& store);
};
