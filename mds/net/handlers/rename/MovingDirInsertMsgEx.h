// The destination's side of a directory move (MovingDirInsertMsg, 2043; reply 2044): creates the
// moved directory's dentry under its new name in the destination directory. Only metadata servers
// (or this server's in-process connection) may send it. A mirrored primary takes timed locks on
// the destination directory and the new name; over the in-process connection none, since the
// sending rename on this server holds them. An insert from another server names its source and
// comes from that source's holder (MirroredMessageTk.h); it notes the source under the new name
// before the name is stored (MoveArrival.h), so that the name's rmdir or rename waits for the
// move's end and only that source takes the name back. A request object belongs to the worker
// that runs it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <tuple>

#include "common/net/message/MovingDirInsertMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "mds/net/MirroredMessage.h"
#include "mds/net/outcomes/MirroredMsgOutcomes.h"

class MovingDirInsertMsgEx
    : public MirroredMessage<MovingDirInsertMsg, std::tuple<DirIDTimedLock, ParentNameTimedLock>> {
 public:
  using Locks = std::tuple<DirIDTimedLock, ParentNameTimedLock>;
  using Outcome = ErrCodeOutcome<MovingDirInsertRespMsg, MovingDirInsertMsg::kMsgType>;

  MovingDirInsertMsgEx() = default;
  bool Process(NetMessage::RespCtx& ctx) override;
  // A saved OK is replayed only while the new name still holds the moved directory: an insert
  // withdrawn since (the move undone at a master switch) runs again for the move's retry.
  bool CheckConflict(MirroredMsgOutcome* saved) override;

 protected:
  Locks TimedLock(EntryLockStore& store, uint64_t timeout_ms, bool& acquired) override;
  std::unique_ptr<MirroredMsgOutcome> ExecuteLocal(NetMessage::RespCtx& ctx, bool is_secondary) override;
  bool ExecuteSlave(NetMessage::RespCtx& ctx) override;
  OrvuErr ProcessSlaveResponse(NetMessage& reply) override;
  bool IsMirrored() override { return ei.IsMirrored(); }
  bool IsAcrossMds() override { return true; }
  uint32_t GetClientId() override { return client; }

 private:
  OrvuErr Insert(NetMessage::RespCtx& ctx);

  bool in_process_ = false;
  // From the sender check until the forward ended: other servers' questions about the name wait.
  std::optional<mirror_tk::InsertUnderWay> under_way_;
};
