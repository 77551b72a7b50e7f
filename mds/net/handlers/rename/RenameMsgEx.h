// The client's rename (RenameMsg, 2023; reply RenameRespMsg, 2024), run on the server that owns
// the source directory. The ids and names are checked before anything else; then the rename's
// entry locks (RenameLockTk.h) are taken, on the primary of a mirrored source directory by the
// framework and for an unmirrored one by Process, and held until after the answer. ExecuteLocal
// checks the bucket link and the owner and chooses the road: within one directory here; a
// directory moved to another directory by inserting its dentry at the destination's owner
// (2043), removing the source dentry and telling the moved directory's owner its new parent
// (2081); a file moved to another directory by inserting it whole, its record and attributes,
// at the destination's owner (2041) and then removing it here without its data; a file that
// cannot move whole (open, held, hard-linked, or already a renamed-open entry), for a client that
// accepts it (0x200), by moving its dentry alone (2061) and keeping the inode here in the
// renamed-open area.
//
// The primary decides the operation time, the recycle bin of a replaced entry and both sets of
// times and forwards them (feature bits 0x482); it ignores whatever a client sent under the bits
// that only a forwarded copy may carry. A request object belongs to the worker that runs it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/net/message/RenameMsg.h"
#include "common/nodes/AbstractNodeMap.h"
#include "mds/net/LockSets.h"
#include "mds/net/MirroredMessage.h"
#include "mds/net/outcomes/MirroredMsgOutcomes.h"

class DirInode;

class RenameMsgEx : public MirroredMessage<RenameMsg, RenameLocks> {
 public:
  static constexpr uint16_t kFlagLinkAware = 0x20;
  static constexpr uint16_t kFlagOpenFileRoad = 0x100;
  static constexpr uint16_t kFlagAcceptsOpenFileRoad = 0x200;
  // What only the primary may set: cleared from a client's request before it runs.
  static constexpr uint16_t kPrimaryOnlyFlags =
      kFlagTimestampsNs | kFlagInode | kFlagSessionMap | kFlagRecycleId | kFlagOpenFileRoad | kFlagOpTimestamps;
  // Reply feature bit: the renamed file's inode stayed behind as a renamed-open file.
  static constexpr uint16_t kReplyFlagRofFile = 0x1;

  RenameMsgEx() = default;
  bool Process(NetMessage::RespCtx& ctx) override;

#ifdef ORVU_TEST_HOOKS
  // Replaces the source dentry's removal of a directory move when it answers other than OK.
  static inline std::function<OrvuErr()> dir_unlink_hook;
  // Replaces the source unlink of a file move when it answers other than OK.
  static inline std::function<OrvuErr()> file_unlink_hook;
  // Stands in for the source-name removal of an open-file move when it answers other than OK
  // (file_unlink_hook), and for its transfer into the rof area (rof_transfer_hook).
  static inline std::function<OrvuErr()> rof_transfer_hook;
  // Replaces the timer queue on which failed parent updates are retried.
  static inline std::function<bool(uint64_t, std::function<void()>)> retry_scheduler_hook;
#endif

 protected:
  RenameLocks Lock(EntryLockStore& store) override;
  std::unique_ptr<MirroredMsgOutcome> ExecuteLocal(NetMessage::RespCtx& ctx, bool is_secondary) override;
  bool ExecuteSlave(NetMessage::RespCtx& ctx) override;
  OrvuErr ProcessSlaveResponse(NetMessage& reply) override;
  bool IsMirrored() override { return from.IsMirrored(); }

 private:
  OrvuErr movingPerform(NetMessage::RespCtx& ctx, std::shared_ptr<DirInode>& fromDir, EntryInfo* fromDirEntry,
                        const std::string& oldName, DirEntryType entryType, EntryInfo* toDirEntry,
                        const std::string& newName, bool isSecondary);
  // Within one directory; RofFile when the renamed entry is a renamed-open entry.
  OrvuErr RenameInSameDir(std::shared_ptr<DirInode>& dir, const std::string& oldName, const std::string& newName,
                          unsigned clientId);
  // The roads that cross directories.
  OrvuErr renameDir(NetMessage::RespCtx& ctx, std::shared_ptr<DirInode>& fromDir, EntryInfo* fromDirEntry,
                    const std::string& oldName, EntryInfo* toDirEntry, const std::string& newName);
  // The moved directory's dentry record under newName in to, at to's owner (2043).
  OrvuErr remoteDirInsert(NetMessage::RespCtx& ctx, EntryInfo* to, const std::string& newName,
                          const std::vector<char>& record);
  // Withdraws an insert whose source dentry could not be removed (2057); only logged.
  void withdrawDirInsert(EntryInfo* to, const std::string& newName);
  // Tells the moved directory's owner its new parent (2081); a failure is retried later.
  OrvuErr updateRenamedDirInode(EntryInfo* dirInfo, EntryInfo* to);
  OrvuErr RenameFile(std::shared_ptr<DirInode>& fromDir, EntryInfo* fromDirEntry, const std::string& oldName,
                     DirEntryType entryType, EntryInfo* toDirEntry, const std::string& newName);
  // Sends the moved file's record and attribute names (streamed behind it) to to's owner (2041).
  OrvuErr remoteFileInsertAndUnlink(EntryInfo* fileInfo, EntryInfo* to, const std::string& newName,
                                    const std::vector<char>& record, std::vector<std::string> xattrNames,
                                    bool destHasFeature14, const std::string& path);
  // Moves only the dentry (2061, or locally into a directory of this mirror group) and keeps the
  // inode here in the renamed-open area.
  OrvuErr RenameOpenFile(std::shared_ptr<DirInode>& fromDir, EntryInfo* fromDirEntry, const std::string& oldName,
                         DirEntryType entryType, EntryInfo* toDirEntry, const std::string& newName);
  OrvuErr CreateDentry(EntryInfo* fileInfo, uint32_t fromLinkId, EntryInfo* to, const std::vector<char>& record,
                       const std::string& newName, bool toIsLocal);
  OrvuErr RemoteDentryInsert(EntryInfo* fileInfo, uint32_t fromLinkId, EntryInfo* to, const std::string& newName,
                             const std::vector<char>& record, const std::string& path);
  // Withdraws a moved dentry whose source name could not be given up; only logged.
  void withdrawDentryInsert(EntryInfo* to, const std::string& newName, bool toIsLocal);
  // The node that takes an insert into to (its owner, or the group's master) and, with readDone,
  // the last unused sequence number of the client's session; null (logged) when none is known.
  NodeRef InsertTarget(EntryInfo* to, bool readDone, uint64_t* done);

  // The primary's bucket-link admission; OK when the request may go on.
  OrvuErr CheckLink(uint32_t link_id);
  void WriteAudit(NetMessage::RespCtx& ctx, OrvuErr result);
  // The ids and names of a request that can never be renamed here (checked before any lock).
  OrvuErr CheckRequest() const;

  bool is_secondary_ = false;
  bool lock_gave_up_ = false;
  uint32_t peer_id_ = 0;
};
