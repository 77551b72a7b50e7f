// Removal of one dentry by name (RmDirEntryMsg, 2057; reply RmDirEntryRespMsg, 2058): only the
// name's files go (with an inlined file inode), nothing else of the entry; the directory's
// counts and times follow. A name beside others of the same inlined file goes alone, and the
// file's link count follows the names left. Only metadata servers (or this server's in-process
// connection) may send it, and of a file's name only the server that put it here: the keeper of
// a renamed-open or far-linked inode, the source of a moved file while its arrival note stands.
// A mirrored primary locks the directory, the name and, for a file, the file's id; over the
// in-process connection nothing, since the sender on this server holds the directory's
// locks. A disk error marks the node failed also for an unmirrored directory. A request object
// belongs to the worker that runs it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <tuple>

#include "common/net/message/RmDirEntryMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "mds/net/MirroredMessage.h"
#include "mds/net/outcomes/MirroredMsgOutcomes.h"

class Dentry;

class RmDirEntryMsgEx : public MirroredMessage<RmDirEntryMsg, std::tuple<DirIDLock, ParentNameLock, FileIDLock>> {
 public:
  using Locks = std::tuple<DirIDLock, ParentNameLock, FileIDLock>;
  using Outcome = ErrCodeOutcome<RmDirEntryRespMsg, RmDirEntryMsg::kMsgType>;

  RmDirEntryMsgEx() = default;
  bool Process(NetMessage::RespCtx& ctx) override;

#ifdef ORVU_TEST_HOOKS
  // Answers in place of the removal when it gives other than OK.
  static inline std::function<OrvuErr()> removal_hook;
#endif

 protected:
  Locks Lock(EntryLockStore& store) override;
  std::unique_ptr<MirroredMsgOutcome> ExecuteLocal(NetMessage::RespCtx& ctx, bool is_secondary) override;
  bool ExecuteSlave(NetMessage::RespCtx& ctx) override;
  OrvuErr ProcessSlaveResponse(NetMessage& reply) override;
  bool IsMirrored() override { return parent_info.IsMirrored(); }

 private:
  OrvuErr rmDirEntry(NetMessage::RespCtx& ctx, bool is_secondary, EntryInfo* parentInfo, std::string& name);
  // Whether the sender of ctx may take away the name `name` of directory dir_id, which holds
  // dentry (the list of who may change what lives in MirroredMessageTk.h).
  static bool MayRemove(NetMessage::RespCtx& ctx, const Dentry& dentry, const std::string& dir_id,
                        const std::string& name);

  bool in_process_ = false;
  bool refused_ = false;  // the sender may not remove the name
};
