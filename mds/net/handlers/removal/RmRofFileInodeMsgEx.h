// The keeper's side of the removal of one link of a renamed-open-file inode (RmRofFileInodeMsg,
// 2063; reply RmRofFileInodeRespMsg, 2064): lowers the link count and at the last link moves the
// inode into the recycle bin, keeps it pending while it is open, or removes it with a disposal
// record. Only metadata servers (or this server's in-process connection) may send it, and of a
// far name this keeper recorded only the server that holds it. The request holds a timed id
// lock on the inode (none over the in-process connection, whose sender holds the file's lock). Its saved outcomes live in a session of their own (bit 32 of the key).
// The count falls once per far name (link_far::FallForFarName, LinkFarTk.h).
// A request object belongs to the worker that runs it.
#pragma once

#include <cstdint>
#include <memory>

#include "common/net/message/RmRofFileInodeMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "mds/net/MirroredMessage.h"
#include "mds/net/outcomes/MirroredMsgOutcomes.h"

class RmRofFileInodeMsgEx : public MirroredMessage<RmRofFileInodeMsg, FileIDTimedLock> {
 public:
  using Outcome = ErrCodeOutcome<RmRofFileInodeRespMsg, RmRofFileInodeMsg::kMsgType>;

  RmRofFileInodeMsgEx() = default;
  bool Process(NetMessage::RespCtx& ctx) override;

 protected:
  FileIDTimedLock TimedLock(EntryLockStore& store, uint64_t timeout_ms, bool& acquired) override;
  std::unique_ptr<MirroredMsgOutcome> ExecuteLocal(NetMessage::RespCtx& ctx, bool is_secondary) override;
  bool ExecuteSlave(NetMessage::RespCtx& ctx) override;
  OrvuErr ProcessSlaveResponse(NetMessage& reply) override;
  bool IsMirrored() override { return ei.IsMirrored(); }
  bool IsAcrossMds() override { return true; }
  uint32_t GetClientId() override { return client; }

 private:
  OrvuErr RmRofInode(bool is_secondary);
  // Whether the sender of ctx holds the far name, where the ledger or an open link intent here
  // names its server (see MirroredMessageTk.h for who may change what).
  bool MayDropLink(NetMessage::RespCtx& ctx);

  bool in_process_ = false;
  // The removal's fall token: the op time its sender set (0: none, the keeper assigns the time).
  uint64_t fall_token_ = 0;
};
