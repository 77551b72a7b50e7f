// The owner's side of a directory removal (RmLocalDirMsg, 2039; reply RmLocalDirRespMsg, 2040):
// removes the empty, idle directory inode from the metadata store and then its project-quota and
// S3 records. Only the metadata server that holds the directory's name (the inode's parent_mds,
// its mirror group or buddy) or this server's in-process connection may send it, and never for
// the root. The
// request holds a timed exclusive DirIDLock on the directory, also for an unmirrored one; none
// over the in-process connection, whose sender holds the directory's lock. A request object
// belongs to the worker that runs it.
#pragma once

#include <cstdint>
#include <memory>
#include <tuple>

#include "common/net/message/RmLocalDirMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "mds/net/MirroredMessage.h"
#include "mds/net/outcomes/MirroredMsgOutcomes.h"

class RmLocalDirMsgEx : public MirroredMessage<RmLocalDirMsg, std::tuple<HashDirTimedLock, DirIDTimedLock>> {
 public:
  using Locks = std::tuple<HashDirTimedLock, DirIDTimedLock>;
  using Outcome = ErrCodeOutcome<RmLocalDirRespMsg, RmLocalDirMsg::kMsgType>;

  RmLocalDirMsgEx() = default;
  bool Process(NetMessage::RespCtx& ctx) override;

 protected:
  Locks TimedLock(EntryLockStore& store, uint64_t timeout_ms, bool& acquired) override;
  std::unique_ptr<MirroredMsgOutcome> ExecuteLocal(NetMessage::RespCtx& ctx, bool is_secondary) override;
  bool ExecuteSlave(NetMessage::RespCtx& ctx) override;
  OrvuErr ProcessSlaveResponse(NetMessage& reply) override;
  bool IsMirrored() override { return ei.IsMirrored(); }
  bool IsAcrossMds() override { return true; }
  uint32_t GetClientId() override { return client; }

 private:
  OrvuErr rmDir(NetMessage::RespCtx& ctx);
  // Whether the sender holds the directory's name as the inode records it. Without a readable
  // inode: true while its dentries folder holds no names, else only for the in-process
  // connection.
  bool IsFromNameHolder(NetMessage::RespCtx& ctx);

  bool in_process_ = false;
};
