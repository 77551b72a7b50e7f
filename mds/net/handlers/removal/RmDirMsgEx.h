// The client's removal of an empty subdirectory (RmDirMsg, 2003; reply RmDirRespMsg, 2004) on
// the server that owns the parent. The directory inode goes first, here (MetaStore::RemoveDir)
// or on its owner (RmLocalDirMsg, 2039), then the dentry; around both, while enable_redo_log is
// on, a redo-log record in cf_redo_log ("rmdir:<peid>:<eid>", a RedoRmDirEntry) that the primary
// writes before anything is removed and deletes once the removal ended (or found the directory
// not empty). A record left by a failure is for the redo manager. Under a mirrored parent the
// record is copied to the secondary (SyncRedoLogMsg, 1180) before the removal, and the forwarded
// request deletes that copy when the secondary's removal ends; a copy left when the secondary
// becomes master is its dead predecessor's, settled at once (cleanup::RedoLogMgr).
//
// Locks: the parent's DirIDLock, the directory's when the name is found, and the (parent, name)
// lock, taken whenever the parent exists (also for an unmirrored parent); the removal reads the
// name again under them. A request object belongs to the worker that runs it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>

#include "common/net/message/UnlinkFileMsg.h"
#include "mds/net/MirroredMessage.h"
#include "mds/net/outcomes/MirroredMsgOutcomes.h"

class RmDirMsgEx : public MirroredMessage<RmDirMsg, std::tuple<HashDirLock, DirIDLock, DirIDLock, ParentNameLock>> {
 public:
  using Locks = std::tuple<HashDirLock, DirIDLock, DirIDLock, ParentNameLock>;
  using Outcome = ErrCodeOutcome<RmDirRespMsg, RmDirMsg::kMsgType>;

  RmDirMsgEx() = default;
  bool Process(NetMessage::RespCtx& ctx) override;

  // Asks the owner of dir to remove its inode (RmLocalDirMsg); the exchange's error or the
  // owner's result. client is the node on whose behalf the request goes.
  static OrvuErr rmRemoteDirInode(NetMessage::RespCtx& ctx, EntryInfo* dir, bool withProjectValue,
                                  uint64_t projectValue, uint32_t tiering, uint64_t seqno, bool withSeq);
  // Copies a redo-log record to the mirror secondary; true when the copy is there, none was
  // needed (a resync runs), or the loss was turned into a needs-resync mark.
  static bool AddToRemoteRedoLog(const std::string& key, const std::string& value);
  // The copy's removal (its name kept there), as above.
  static bool DropRemoteRedoRecord(const std::string& key, const std::string& value);

#ifdef ORVU_TEST_HOOKS
  // Called on the primary with the record's key between writing the record and the removal.
  static inline std::function<void(const std::string& key)> after_record_hook;
#endif

 protected:
  Locks Lock(EntryLockStore& store) override;
  std::unique_ptr<MirroredMsgOutcome> ExecuteLocal(NetMessage::RespCtx& ctx, bool is_secondary) override;
  bool ExecuteSlave(NetMessage::RespCtx& ctx) override;
  OrvuErr ProcessSlaveResponse(NetMessage& reply) override;
  bool IsMirrored() override { return pei.IsMirrored(); }

 private:
  std::unique_ptr<MirroredMsgOutcome> RemoveDir(NetMessage::RespCtx& ctx, bool is_secondary);
  // With removed: the project's quota records (bit 0x8) and the tiering id's S3 statistics
  // (bit 0x10) of a directory removed here.
  void RemoveRelatedData(bool removed, uint64_t projectId);
  OrvuErr AddToRedoLog(const std::string& peid, const std::string& eid, const std::string& name, bool mirrored);
  void WriteAudit(NetMessage::RespCtx& ctx, OrvuErr result);
  static bool SendRemoteRedoLog(int32_t op, const std::string& key, const std::string& value);

  uint32_t peer_id_ = 0;
  std::string redo_value_;  // the record copied to the secondary
};
