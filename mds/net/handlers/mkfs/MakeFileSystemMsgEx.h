// Handler of MakeFileSystemMsg, the set-up request to the server that owns the root directory:
// it sets the root's case-folding and, for meta_type 2 on the primary of a mirror group, makes
// the root a buddy-mirrored directory of that group. Mirroring moves the root's inode file and
// dentries directory into the mirrored trees, marks the root mirrored, makes the group its owner,
// records the group as root in the metadata servers' registry and tells the master management
// node (SetRootNodeIDMsg); any failed step puts everything back. Works on the root object the
// application keeps from start-up (StoreApp::root_dir). Only administrative senders
// (SenderCheck) may change anything; others get PermissionDenied (24).
#pragma once

#include <cstdint>

#include "common/net/message/MakeFileSystemMsgs.h"
#include "common/toolkit/OrvuErr.h"

class MakeFileSystemMsgEx : public MakeFileSystemMsg {
 public:
  bool Process(RespCtx& ctx) override;

  // Mirrors the root directory; 0 also when it already is. One run at a time in the process,
  // the exchange with the management node included.
  OrvuErr SetMirroring();
  // Moves the item from the plain to the mirrored tree, or back with revert; 0 or InternalError.
  OrvuErr MoveRootInode(bool revert);
  OrvuErr MoveRootDir(bool revert);
  // Sends SetRootNodeIDMsg (mirrored) to the master management node; its result, or
  // RpcSendFailed when none is known or it cannot be reached.
  OrvuErr informMgmt(uint16_t rootNodeId);

 private:
  OrvuErr SetMirroringLocked();
};
