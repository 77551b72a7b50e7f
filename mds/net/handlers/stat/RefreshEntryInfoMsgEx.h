// The refresh of an entry's derived information (RefreshEntryInfoMsg, 2055; reply
// RefreshEntryInfoRespMsg, 2056): a directory's numbers of subdirectories and files are counted
// again from its dentries, a file's chunk attributes are fetched from its storage targets and
// merged; either inode is saved. On the primary of a mirrored entry the entry lock (exclusive
// directory-id lock for a directory-typed entry, file-id lock otherwise) is held until the
// secondary has answered; a mirrored file's times travel with the forwarded copy. A request
// object belongs to the worker that runs it.
#pragma once

#include <memory>
#include <tuple>

#include "common/net/message/SetAttrMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "mds/net/MirroredMessage.h"
#include "mds/net/outcomes/MirroredMsgOutcomes.h"

class RefreshEntryInfoMsgEx : public MirroredMessage<RefreshEntryInfoMsg, std::tuple<FileIDLock, DirIDLock>> {
 public:
  using Locks = std::tuple<FileIDLock, DirIDLock>;
  using Outcome = ErrCodeOutcome<RefreshEntryInfoRespMsg, RefreshEntryInfoMsg::kMsgType>;

  RefreshEntryInfoMsgEx() = default;
  bool Process(NetMessage::RespCtx& ctx) override;

 protected:
  Locks Lock(EntryLockStore& store) override;
  std::unique_ptr<MirroredMsgOutcome> ExecuteLocal(NetMessage::RespCtx& ctx, bool is_secondary) override;
  bool ExecuteSlave(NetMessage::RespCtx& ctx) override;
  OrvuErr ProcessSlaveResponse(NetMessage& reply) override;
  bool IsMirrored() override { return ei.IsMirrored(); }

 private:
  OrvuErr refreshInfoRoot();
  OrvuErr refreshInfoRec();
};
