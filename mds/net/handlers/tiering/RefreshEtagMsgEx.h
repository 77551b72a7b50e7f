// The ETag refresh of a bucket-link file (RefreshEtagMsg 3048, reply 3049), mirrored, under the
// file-id lock. On the primary a refresh reads the object's ETag and size with one HEAD, has
// every storage target unlink the file's chunk files and only then saves the new ETag and size;
// whether to refresh depends on the sender: a client (as its connection declared, on an
// authenticated channel while channel authentication is on) refreshes when its ETag is the
// stored one, any other peer when it is not. Without a refresh the primary forwards what it
// holds. The secondary only stores the ETag and size that the forwarded copy carries. A request
// object belongs to the worker that runs it.
#pragma once

#include <memory>

#include "common/net/message/RefreshEtagMsg.h"
#include "mds/net/MirroredMessage.h"
#include "mds/net/outcomes/MirroredMsgOutcomes.h"

class FileInode;

class RefreshEtagMsgEx : public MirroredMessage<RefreshEtagMsg, FileIDLock> {
 public:
  bool Process(NetMessage::RespCtx& ctx) override;

  // Both leave the values to forward in etag and filesize.
  OrvuErr RefreshEtag(std::shared_ptr<FileInode> inode);
  OrvuErr GetEtagFromS3(std::shared_ptr<FileInode> inode);

 protected:
  FileIDLock Lock(EntryLockStore& store) override;
  std::unique_ptr<MirroredMsgOutcome> ExecuteLocal(NetMessage::RespCtx& ctx, bool is_secondary) override;
  bool ExecuteSlave(NetMessage::RespCtx& ctx) override;
  OrvuErr ProcessSlaveResponse(NetMessage& reply) override;
  bool IsMirrored() override { return ei.IsMirrored(); }

 private:
  static bool IsFromClient(NetMessage::RespCtx& ctx);
};
