// The mirror secondary's copy of the master's redo-log records (SyncRedoLogMsg, 1180; reply
// SyncRedoLogRespMsg, 1181): op 1 stores the record, op 2 deletes it, for an rmdir record first
// removing the dentry it describes unless kSyncRedoLogKeepDentry is set (a stored record, and
// the dentry removal, only of an rmdir of a mirrored parent whose key and value agree); with
// kSyncRedoLogMoveRecord the op applies to a move record instead (DirMoveIntent.h). Only the current mirror
// buddy may send it; a master, or a server whose root is not mirrored, answers OK and changes
// nothing. Not a mirrored request: no session, sequence number or entry lock.
#pragma once

#include "common/net/message/SyncRedoLogMsg.h"
#include "common/toolkit/OrvuErr.h"

class StoreApp;

class SyncRedoLogMsgEx : public SyncRedoLogMsg {
 public:
  SyncRedoLogMsgEx() = default;
  bool Process(NetMessage::RespCtx& ctx) override;

 private:
  // Keeps, drops or ends the move record the message carries; the reply's result.
  OrvuErr KeepMoveRecord(StoreApp* app);
  // A copy of the master's intent of a far step (link_far::KeepCopy).
  OrvuErr KeepFarIntent(StoreApp* app);
  // Removes the dentry the record in val describes while it still names the record's directory;
  // OK also when there is nothing to remove.
  OrvuErr RedoLogDelForRmDir();
};
