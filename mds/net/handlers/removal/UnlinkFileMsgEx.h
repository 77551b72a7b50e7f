// The client's removal of one file name (UnlinkFileMsg, 2007; reply UnlinkFileRespMsg, 2008).
// The request holds the parent's directory lock, the name lock and the file's id lock (chosen
// from the dentry found before execution) from before the change to after the saved outcome; a
// request that arrives over the server's own in-process connection takes none, its sender holds
// them. The metadata store decides the inode's fate; a name whose inode is a renamed-open-file
// inode drops that inode's link first (here or on its keeper, request 2063) and then the name.
// On the primary of a mirrored directory the recycle bin, deletion time, file descriptor and
// timestamps go to the secondary with the forwarded request. A request object belongs to the
// worker that runs it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <tuple>

#include "common/net/message/UnlinkFileMsg.h"
#include "mds/net/MirroredMessage.h"
#include "mds/net/handlers/removal/RemovalTk.h"
#include "mds/net/outcomes/MirroredMsgOutcomes.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/MetaStore.h"

class UnlinkFileMsgEx : public MirroredMessage<UnlinkFileMsg, std::tuple<DirIDLock, ParentNameLock, FileIDLock>> {
 public:
  using Locks = std::tuple<DirIDLock, ParentNameLock, FileIDLock>;
  using Outcome = ErrCodeOutcome<UnlinkFileRespMsg, UnlinkFileMsg::kMsgType>;
  static constexpr size_t kMaxNameLen = removal_tk::kMaxNameLen;

  UnlinkFileMsgEx() = default;
  bool Process(NetMessage::RespCtx& ctx) override;

 protected:
  Locks Lock(EntryLockStore& store) override;
  std::unique_ptr<MirroredMsgOutcome> ExecuteLocal(NetMessage::RespCtx& ctx, bool is_secondary) override;
  bool ExecuteSlave(NetMessage::RespCtx& ctx) override;
  OrvuErr ProcessSlaveResponse(NetMessage& reply) override;
  bool IsMirrored() override { return pei.IsMirrored(); }

 private:
  // The removal of the name once the moves that concern it are settled. before_lock: the record
  // Lock() read, or null to read it here; AttrOutdated (nothing done) when it proved stale.
  OrvuErr UnlinkName(NetMessage::RespCtx& ctx, std::shared_ptr<DirInode>& dir, const NameRecord* before_lock,
                     bool is_secondary);
  // The renamed-open-file road: the inode's link first, then the name.
  OrvuErr UnlinkRofFile(MetaStore::UnlinkContext& uctx, uint64_t seqno, bool with_seqno);
  // A name of a rof inode this server holds: the name goes before the count falls, under an intent.
  OrvuErr UnlinkLocalRofName(MetaStore::UnlinkContext& uctx, EntryInfo& desc);
  // The bucket-link admission of the primary; OK when the request may go on.
  OrvuErr CheckLink(uint32_t link_id);
  void WriteAudit(NetMessage::RespCtx& ctx, OrvuErr result);

  bool in_process_ = false;
  bool is_secondary_ = false;
  uint32_t peer_id_ = 0;
  // The keeper answered the fall of a mirrored far name: its copy at the secondary goes after
  // the forward.
  bool drop_fall_copy_ = false;
  // The inlined name's record as Lock() read it, before the file's lock. Its entry id, type and
  // place cannot change under the directory and name locks. What can (the inode, or the file
  // leaving its directory) changes only through the file's object in the directory's inode
  // cache: the cache takes this record as the file's while no such object was there since the
  // read, and reads the file's record again otherwise; the execution checks against that.
  std::optional<NameRecord> name_read_;
};
