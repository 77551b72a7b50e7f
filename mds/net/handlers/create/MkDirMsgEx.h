// The client's directory creation (MkDirMsg, 2001; reply MkDirRespMsg, 2002) on the server that
// owns the parent. The master chooses the new inode's owner by capacity (a metadata server, or a
// mirror group for a directory under a mirrored parent), the mode and the ACLs, has the inode made
// there with MkLocalDirMsg (2037, also when the owner is this server), then creates the dentry
// here; a dentry that cannot be made takes the inode away again (RmLocalDirMsg). The forwarded
// copy only creates the same dentry on the secondary, with the master's entry and parent times.
//
// Locks (master of a mirrored parent only): the parent's DirIDLock and the (parent, name) lock,
// then, around the dentry, the new entry's FileIDLock in the unmirrored sessions' lock store. A
// request object belongs to the worker that runs it.
#pragma once

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "common/net/message/MkDirMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "mds/net/MirroredMessage.h"
#include "mds/net/outcomes/MirroredMsgOutcomes.h"

class DirInode;

class MkDirMsgEx : public MirroredMessage<MkDirMsg, std::tuple<HashDirLock, DirIDLock, ParentNameLock>> {
 public:
  using Locks = std::tuple<HashDirLock, DirIDLock, ParentNameLock>;
  using Outcome = ErrorAndEntryInfoOutcome<MkDirMsg::kMsgType>;

  static constexpr uint16_t kFlagUnmirrored = 0x1;  // under a mirrored parent: an unmirrored directory
  static constexpr uint16_t kFlagKnowsLinks = 0x40;
  static constexpr uint16_t kFlagFromParent = 0x80;  // owner and mode of the parent

  MkDirMsgEx();
  bool Process(NetMessage::RespCtx& ctx) override;

 protected:
  Locks Lock(EntryLockStore& store) override;
  std::unique_ptr<MirroredMsgOutcome> ExecuteLocal(NetMessage::RespCtx& ctx, bool is_secondary) override;
  bool ExecuteSlave(NetMessage::RespCtx& ctx) override;
  OrvuErr ProcessSlaveResponse(NetMessage& reply) override;
  bool IsMirrored() override { return pei.IsMirrored(); }

 private:
  std::unique_ptr<Outcome> mkDirMaster(NetMessage::RespCtx& ctx);
  std::unique_ptr<Outcome> mkDirSlave();
  OrvuErr mkRemoteDirInode(NetMessage::RespCtx& ctx, std::shared_ptr<DirInode>& parent, const std::string& dirName,
                           EntryInfo* newDir, const std::vector<char>& defaultAcl, const std::vector<char>& accessAcl);
  OrvuErr mkDirDentry(std::shared_ptr<DirInode>& parent, const std::string& dirName, const EntryInfo* newDir,
                      bool newDirMirrored);
  OrvuErr mkRemoteDirCompensate(NetMessage::RespCtx& ctx, EntryInfo* newDir);
  // Mode and ACLs of the new directory from the parent's default ACL; m and umask change in place.
  OrvuErr ApplyAcls(DirInode& parent, std::vector<char>* defaultAcl, std::vector<char>* accessAcl);

  std::string entry_id_;
  EntryInfo new_entry_;
};
