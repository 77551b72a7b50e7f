// The client's hard link (HardlinkMsg, 2071; reply HardlinkRespMsg, 2072) on the server that holds
// the file and its current name. An inlined file linked in its own directory gets a second name
// on disk; otherwise its inode moves into the rof area (when not there yet) and the new name is a
// dentry record that refers to it, inserted here when the new parent is a directory of this
// server (a mirrored one of its group, or an unmirrored one of this node for an unmirrored file),
// else sent to the new parent's owner (MovingDentryInsertMsg, 2061, which must keep an existing
// name: bit 0x01). The link count goes up by one, at most 65000. Here an intent guards the steps
// (Link states the order); start-up finishes what a kill left. The road to another server is
// owned by this server's intent, with the count raised before the far insert, and is taken back
// when it cannot finish: LinkFarTk.h states the protocol and its crash points.
//
// Mirrored when to_dir is. Locks (master's road only): to_dir's DirIDLock, the two name locks in
// key order (one for an equal pair), the file's FileIDLock. A request object belongs to the
// worker that runs it.
#pragma once

#include <memory>
#include <string>
#include <tuple>

#include "common/net/message/HardlinkMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "mds/kv/StoreIntent.h"
#include "mds/net/MirroredMessage.h"
#include "mds/net/outcomes/MirroredMsgOutcomes.h"

class DirInode;
class FileInode;

class HardlinkMsgEx
    : public MirroredMessage<HardlinkMsg, std::tuple<DirIDLock, ParentNameLock, ParentNameLock, FileIDLock>> {
 public:
  using Locks = std::tuple<DirIDLock, ParentNameLock, ParentNameLock, FileIDLock>;
  using Outcome = ErrCodeOutcome<HardlinkRespMsg, HardlinkMsg::kMsgType>;
  static constexpr uint32_t kMaxLinks = 65000;

  HardlinkMsgEx() = default;
  bool Process(NetMessage::RespCtx& ctx) override;

 protected:
  Locks Lock(EntryLockStore& store) override;
  std::unique_ptr<MirroredMsgOutcome> ExecuteLocal(NetMessage::RespCtx& ctx, bool is_secondary) override;
  bool ExecuteSlave(NetMessage::RespCtx& ctx) override;
  OrvuErr ProcessSlaveResponse(NetMessage& reply) override;
  // A far link whose forward left the pair out of step is taken back whole (the far name, then
  // the count) before the request is refused: a member that lost its group meanwhile would
  // otherwise leave a name beyond the count its successor keeps, whose data the file's last
  // counted unlink there would take.
  bool UndoUnforwarded(NetMessage::RespCtx& ctx) override;
  // A mirrored file's far link changes its inode (rof area, count) on both members too.
  bool IsMirrored() override { return to_dir.IsMirrored() || from.IsMirrored(); }

 private:
  OrvuErr Link(NetMessage::RespCtx& ctx, bool is_secondary);
  // The far road (LinkFarTk.h): intent, rof area (from_dir given: the file is not there yet),
  // count, far insert; the count is raised when it returns OK.
  OrvuErr LinkFar(NetMessage::RespCtx& ctx, EntryInfo& file_ei, std::shared_ptr<DirInode>& from_dir,
                  std::shared_ptr<FileInode>& inode, uint32_t links, uint32_t link_id);
  OrvuErr CreateDentry(NetMessage::RespCtx& ctx, EntryInfo* file, unsigned linkId, EntryInfo* toDir,
                       std::string newName, std::shared_ptr<FileInode>& inode, bool isLocal, bool isSecondary);
  OrvuErr RemoteDentryInsert(NetMessage::RespCtx& ctx, EntryInfo* file, unsigned linkId, EntryInfo* toDir,
                             std::string newName, char* record, unsigned long length, const std::string& path);
  // Whether to_dir is a directory of this server's mirror group (0 for a server in none).
  bool IsLocalToDir();
  std::string EventPath() const { return IsFeatureFlagSet(kFlagFileEvent) ? fe.path : std::string(); }

  // The far link this request made (its intent, the file and its inode), for UndoUnforwarded.
  bool far_made_ = false;
  kv::StoreIntent far_intent_;
  EntryInfo far_file_;
  std::shared_ptr<FileInode> far_inode_;
};
