// Handlers of the tiering-run requests. Plain requests: no entry lock, no mirroring, answered by
// any metadata server from its own state (only the engine's pass looks at mastership).
//   S3FlushTieringCfgMsgEx (1157): opens a new run record (state 2), raises the rule's run-now
//     flag and wakes the engine; 0, or 1 with the record set to 5 for an unknown rule.
//   AbortTieringMsgEx (1184): marks the current run of one tiering id, or every current run,
//     aborted when it is running or requested; 0, or 7 for a tiering id without a record.
//   Both only from a known management node (SenderCheck); others get PermissionDenied (24).
//   S3TieringStatMsgEx (1182): the current run record of a tiering id, or a placeholder in
//     state 5 when it has none; result 20 for an op other than 1.
#pragma once

#include "common/net/message/TieringRunMsgs.h"

class S3FlushTieringCfgMsgEx : public S3FlushTieringCfgMsg {
 public:
  bool Process(RespCtx& ctx) override;
};

class AbortTieringMsgEx : public AbortTieringMsg {
 public:
  bool Process(RespCtx& ctx) override;
};

class S3TieringStatMsgEx : public S3TieringStatMsg {
 public:
  bool Process(RespCtx& ctx) override;
};
