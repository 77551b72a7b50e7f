// The destination's side of an open-file move or of a hard link into another server's directory
// (MovingDentryInsertMsg, 2061; reply 2062): creates a renamed-open dentry under the new name in
// the destination directory, replacing a file of that name unless the sender asks to keep it
// (a hard link: AlreadyExist). The file's inode stays with its keeper, the dentry's owner.
//
// Only metadata servers (or this server's in-process connection) may send it. A mirrored
// primary takes timed locks on the directory, the new name and the inserted and replaced files,
// so that two crossing moves cannot wait on each other until the request times out; over the
// in-process connection none, since the sending request on this server holds them.
//
// A request object belongs to the worker that runs it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <tuple>

#include "common/net/message/RenameMsg.h"
#include "mds/net/MirroredMessage.h"
#include "mds/net/handlers/create/LinkFarTk.h"
#include "mds/net/outcomes/MirroredMsgOutcomes.h"

class Dentry;

class MovingDentryInsertMsgEx
    : public MirroredMessage<MovingDentryInsertMsg,
                             std::tuple<FileIDTimedLock, FileIDTimedLock, DirIDTimedLock, ParentNameTimedLock>> {
 public:
  using Locks = std::tuple<FileIDTimedLock, FileIDTimedLock, DirIDTimedLock, ParentNameTimedLock>;

  MovingDentryInsertMsgEx();
  ~MovingDentryInsertMsgEx() override;
  bool Process(NetMessage::RespCtx& ctx) override;

 protected:
  Locks TimedLock(EntryLockStore& store, uint64_t timeout_ms, bool& acquired) override;
  std::unique_ptr<MirroredMsgOutcome> ExecuteLocal(NetMessage::RespCtx& ctx, bool is_secondary) override;
  bool ExecuteSlave(NetMessage::RespCtx& ctx) override;
  OrvuErr ProcessSlaveResponse(NetMessage& reply) override;
  bool IsMirrored() override { return to_dir.IsMirrored(); }
  bool IsAcrossMds() override { return true; }
  uint32_t GetClientId() override { return client; }

 private:
  bool DecodeDentry();
  OrvuErr Insert(NetMessage::RespCtx& ctx, bool is_secondary);
  OrvuErr IoWarn(NetMessage::RespCtx& ctx, OrvuErr err);

  std::unique_ptr<Dentry> dentry_;
  EntryInfo inserted_;
  bool in_process_ = false;
  // From the sender check until the forward ended: other servers' questions about the name wait.
  std::optional<mirror_tk::InsertUnderWay> under_way_;
  // A mirrored name of a far rof inode this insert replaced: its keeper is asked after the forward.
  link_far::GroupFallOver group_fall_;
};
