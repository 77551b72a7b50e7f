// The client's change of a directory's stripe pattern (SetDirPatternMsg, 2047; reply
// SetDirPatternRespMsg, 2048), under the directory's exclusive directory-id lock (also for an
// unmirrored directory). Only the server (or mirror group) that owns the root may change the
// root's pattern; its primary then reports the new pattern to the master management node
// (SetOssPatternMsg, 1218), best effort and while the lock is still held. A request object
// belongs to the worker that runs it.
#pragma once

#include <memory>

#include "common/net/message/SetDirPatternMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "mds/net/MirroredMessage.h"
#include "mds/net/outcomes/MirroredMsgOutcomes.h"

class SetDirPatternMsgEx : public MirroredMessage<SetDirPatternMsg, DirIDLock> {
 public:
  using Outcome = ErrCodeOutcome<SetDirPatternRespMsg, SetDirPatternMsg::kMsgType>;
  static constexpr uint32_t kMinChunkSize = 65536;

  SetDirPatternMsgEx() = default;
  bool Process(NetMessage::RespCtx& ctx) override;

  // Greater than 65535 and a power of two.
  static bool IsValidChunkSize(uint32_t chunk_size);

 protected:
  DirIDLock Lock(EntryLockStore& store) override;
  std::unique_ptr<MirroredMsgOutcome> ExecuteLocal(NetMessage::RespCtx& ctx, bool is_secondary) override;
  bool ExecuteSlave(NetMessage::RespCtx& ctx) override;
  OrvuErr ProcessSlaveResponse(NetMessage& reply) override;
  bool IsMirrored() override { return ei.IsMirrored(); }

 private:
  OrvuErr Change(bool is_secondary);
  OrvuErr CheckRootOwner();
  // Reports the root's pattern to the master management node; a failure is only logged.
  void SetOssRoot(const StripePattern* pattern);
};
