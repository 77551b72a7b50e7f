// Handlers of the lock-state sync requests on the mirror secondary: FlockEntrySyncMsgEx (3043)
// applies a whole-file or append lock change, FlockRangeSyncMsgEx (3044) a byte-range one, to
// the file inode found by its parent and entry ids; both answer FlockSyncRespMsg (3045): 0 when
// the change was handled, 1 (InternalError) when the file cannot be referenced, 24
// (PermissionDenied) when the sender is not the current mirror buddy at its registered
// addresses (checked after the file reference, with one WARN line; nothing changes), 20
// (InvalidArgument) for a lock_type other than append (0) or whole-file (1). Waiters granted
// here are never notified: only the primary tells clients.
#pragma once

#include "common/net/message/FlockSyncMsgs.h"

class FlockEntrySyncMsgEx : public FlockEntrySyncMsg {
 public:
  bool Process(RespCtx& ctx) override;
};

class FlockRangeSyncMsgEx : public FlockRangeSyncMsg {
 public:
  bool Process(RespCtx& ctx) override;
};
