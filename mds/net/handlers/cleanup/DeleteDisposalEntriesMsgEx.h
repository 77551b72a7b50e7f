// Handler of DeleteDisposalEntriesMsg (2163) on the mirror secondary: the master's garbage
// collector tells what became of a mirrored disposal entry, and the local copy follows (deleted
// from cf_disposal or cf_err_disposal, or moved to cf_err_disposal). Not a mirrored request: no
// session, no sequence number, no entry lock. Served only on the secondary of a mirror group and
// only from its master's registered addresses (SenderCheck); others get PermissionDenied (24).
// A deletion also takes the file's S3 size off its project's usage when the master did
// (quota_done). Answers DeleteDisposalEntriesRespMsg (2164) with the database's result.
#pragma once

#include "common/net/message/DeleteDisposalEntriesMsg.h"

class DeleteDisposalEntriesMsgEx : public DeleteDisposalEntriesMsg {
 public:
  bool Process(RespCtx& ctx) override;
};
