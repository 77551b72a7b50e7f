/*
 * Answers a stat in three steps: the read gate, the lookup, and a choice between a full reply and
 * a refusal. The root comes from statRoot; another metadata server's question about a name first
 * waits for inserts of that name and then, like all else, goes to MsgHelperStat. The order after
 * the lookup matters: logging sees the original error, which may be rewritten before the reply is
 * built and the kind of answer is chosen.
 */
#include "mds/net/handlers/stat/StatMsgEx.h"

#include <memory>
#include <shared_mutex>
#include <string>

#include "common/net/message/SpecialRespMsg.h"
#include "common/net/sock/Socket.h"
#include "common/toolkit/AuditLog.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/PeerLogLimiter.h"
#include "mds/chunks/MsgHelperStat.h"
#include "mds/net/MirroredMessageTk.h"
#include "mds/stats/MetaNodeOpStats.h"
#include "mds/stats/StatsApp.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/StoreApp.h"

namespace {

constexpr const char* kRootId = "tesk";
constexpr const char* kTextDiskError = "Handling disk error";
constexpr const char* kTextRetry = "Stat need retry";

std::string SockText(NetMessage::RespCtx& ctx) { return ctx.sock() ? ctx.sock()->ToStr() : std::string(); }

}  // namespace

OrvuErr StatMsgEx::statRoot(StatData& out) {
  StoreApp* app = StoreApp::OfCurrentThread();
  std::shared_ptr<DirInode> root = app ? app->OwnedRootDir() : nullptr;
  if (!root) return OrvuErr::NotOwner;
  root->Stat(out, nullptr, nullptr);
  return OrvuErr::OK;
}

bool StatMsgEx::Process(NetMessage::RespCtx& ctx) {
  if (ORVU_LOG_ENABLED(LogTopic::kGeneral, kLogDbg)) {
    ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Received a StatMsg from={} ei={}", ctx.peer_name(), ei.str());
  }
  if (!QueryMessage<StatMsg>::Process(ctx)) return true;

  StatData stat;
  unsigned int parent_mds = 0;
  std::string parent_eid;
  OrvuErr result;
  // Tested first, so a stat of the root never waits for inserts and leaves parent_mds at 0.
  if (ei.parent_entry_id.empty() || ei.entry_id == kRootId) {
    result = statRoot(stat);
  } else if (mirror_tk::IsFromMetaServer(ctx) && !mirror_tk::AwaitInserts(ei.parent_entry_id, ei.file_name)) {
    // Another server asks whether a name holds what it moved here: an insert of that name
    // under way is waited for (its answer decides the move), and one that takes too long
    // leaves the answer unknown.
    result = OrvuErr::TryAgain;
  } else {
    result = MsgHelperStat::Stat(&ei, user_id(), stat, &parent_mds, &parent_eid, false);
  }

  if (result == OrvuErr::DontExist) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Stat err={} msg=[{}] from={}", OrvuErrToStr(result),
             EscapeAuditText(ToStr()), SockText(ctx));
  } else if (result != OrvuErr::OK) {
    ORVU_LOG_FAILED_REQ(ctx, result, LogTopic::kGeneral, kLogWarn, "Stat err={} msg=[{}] from={}",
                        OrvuErrToStr(result), EscapeAuditText(ToStr()), SockText(ctx));
  }
  // UnknownOsd is logged under its own name but then takes the RpcSendFailed branch below, so the
  // sender gets the retry text instead of a stat reply.
  if (result == OrvuErr::UnknownOsd) result = OrvuErr::RpcSendFailed;

  StatRespMsg reply(result, stat);
  if (IsFeatureFlagSet(kFlagTimeNs)) reply.AddFeatureFlag(StatRespMsg::kFlagTimeNs);
  // A parent_mds of 0 means the lookup gave no parent; the flag is then left out even if asked
  // for, as it announces the two fields.
  if (IsFeatureFlagSet(kFlagParentInfo) && parent_mds != 0) {
    reply.parent_entry_id = parent_eid;
    reply.parent_owner_node_id = parent_mds;
    reply.AddFeatureFlag(StatRespMsg::kFlagParentInfo);
  }

  // Exactly one answer goes out; the disk error test comes first, and in both refusals the reply
  // built above is dropped.
  if (mirror_tk::ReportReadDiskError(result, true)) {
    mirror_tk::Refuse(ctx, 0, kTextDiskError);
  } else if (result == OrvuErr::RpcSendFailed) {
    mirror_tk::Refuse(ctx, 1, kTextRetry);
  } else {
    ctx.SendResponse(reply);
  }

  // Refused and failed stats reach the counter too; those stopped at the read gate do not.
  StatsApp* stats_app = StatsApp::OfCurrentThread();
  if (MetaNodeOpStats* stats = stats_app ? stats_app->node_op_stats() : nullptr) {
    stats->updateNodeOp(dynamic_cast<Socket*>(ctx.sock()), MetaOpCounter_Stat, user_id());
  }
  return true;
}
