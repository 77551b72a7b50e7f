// The secondary's handler of OssResyncStartedMsg (2087): the group master announces a resync.
// Only a start meant for this node (else UknownNode), on the secondary of a metadata-server
// mirror group (else PermissionDenied), from that group's master at its registered addresses
// (else PermissionDenied) is taken; one at a time (a second one meanwhile gets TryAgain). A taken
// start raises the system epoch, lets every worker pass one barrier, then throws away what the
// resync brings again: the mirrored sessions, the metadata database (moved aside as
// "meta.db.backup"; a failure answers SaveError), for a full start the mirrored trees below
// "replica" (moved into the stale directory; a failure answers SaveError) and the cached
// directory inodes. It answers OK, records the master as the one whose streams are applied and
// its job as running (until the job's end report), marks the local mirror state as not needing
// a resync and drops the operation log gathered here.
#pragma once

#include "common/net/message/OssResyncStartedMsg.h"

class OssResyncStartedMsgEx : public OssResyncStartedMsg {
 public:
  bool Process(RespCtx& ctx) override;
  // Every other worker passes one common barrier with the calling one: 0; -1 when they could not
  // be paused (no application, or it is stopping), and the start is then refused.
  int pauseWorkers();
};
