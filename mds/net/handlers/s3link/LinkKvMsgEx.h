// LinkKvMsgEx (1226): another metadata server pages through this server's link-export records
// (op 1, answered by whichever server receives it, never forwarded) or drops every record under
// a prefix (op 2, a mirrored change repeated on the secondary). Only registered metadata
// servers are served, and only for a prefix that starts with a link id and ":". A listing cut
// short because this server is no longer master of a mirrored root, is stopping or is not up and
// clean answers TryAgain, so the sender never takes a partial page for the end of the records.
// A request object belongs to the worker that runs it.
#pragma once

#include <memory>
#include <string>

#include "common/net/message/s3link/LinkKvMsg.h"
#include "mds/net/MirroredMessage.h"
#include "mds/net/outcomes/MirroredMsgOutcomes.h"

class LinkKvMsgEx : public MirroredMessage<LinkKvMsg, DirIDLock> {
 public:
  LinkKvMsgEx();
  bool Process(RespCtx& ctx) override;

  std::unique_ptr<LinkKvMsgOutcome> ListLinkBatch(RespCtx& ctx);
  std::unique_ptr<LinkKvMsgOutcome> DeleteLinkRange(RespCtx& ctx);

  // Whether prefix begins with a link id in decimal followed by ":".
  static bool IsLinkPrefix(const std::string& prefix);

 protected:
  std::unique_ptr<MirroredMsgOutcome> ExecuteLocal(RespCtx& ctx, bool is_secondary) override;
  bool ExecuteSlave(RespCtx& ctx) override;
  OrvuErr ProcessSlaveResponse(NetMessage& reply) override;
  bool IsMirrored() override { return op == kDeleteLinkRange; }
};
