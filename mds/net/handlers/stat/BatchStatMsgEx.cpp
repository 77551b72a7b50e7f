/*
 * Stats a list of entries one by one and sends the outcomes back in a single reply. The size limit
 * is checked before the first lookup; after that each entry adds one result and one block, so
 * equal indexes belong together. An ordinary failure only marks its own entry, while a disk error
 * ends the loop and replaces the whole reply.
 */
#include "mds/net/handlers/stat/BatchStatMsgEx.h"

#include <string>

#include "common/net/sock/Socket.h"
#include "common/toolkit/AuditLog.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/PeerLogLimiter.h"
#include "mds/chunks/MsgHelperStat.h"
#include "mds/net/MirroredMessageTk.h"
#include "mds/stats/MetaNodeOpStats.h"
#include "mds/stats/StatsApp.h"

namespace {

constexpr const char* kRootId = "tesk";
constexpr const char* kTextDiskError = "Handling disk error.";

}  // namespace

bool BatchStatMsgEx::Process(NetMessage::RespCtx& ctx) {
  if (ORVU_LOG_ENABLED(LogTopic::kGeneral, kLogDbg)) {
    ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Received a batch stat msg. from={}", ctx.peer_name());
  }
  if (!QueryMessage<BatchStatMsg>::Process(ctx)) return true;

  BatchStatRespMsg reply;
  // The limit itself is still accepted: 52 + 38835 * 108 = 4194232 bytes, within the 4194304 of 4
  // MiB. One entry more would need 4194340.
  if (entries.size() > kMaxEntries) {
    // Its reply would not fit the reply buffer and would go unanswered: say so instead.
    ORVU_LOG_FAILED_REQ(ctx, OrvuErr::InvalidArgument, LogTopic::kGeneral, kLogWarn,
                        "Refused a batch stat of {} entries, at most {}. from={}", entries.size(),
                        kMaxEntries, ctx.peer_name());
    // The reply carries no result of its own: the one result, without a block, is the refusal.
    reply.results.push_back(static_cast<int32_t>(OrvuErr::ArgumentTooLarge));
    ctx.SendResponse(reply);
    return true;
  }

  StatsApp* stats_app = StatsApp::OfCurrentThread();
  MetaNodeOpStats* stats = stats_app ? stats_app->node_op_stats() : nullptr;
  reply.results.reserve(entries.size());
  reply.stats.reserve(entries.size());
  // One line for the whole batch, however many names fail: a request never writes a log line
  // per entry.
  size_t failed = 0;
  OrvuErr firstErr = OrvuErr::OK;
  std::string firstEntry;
  for (EntryInfo& entry : entries) {
    // An entry without a parent id, or with the root's id, is answered without a lookup. It counts
    // neither as failed for the log line nor as an operation in the statistics.
    if (entry.parent_entry_id.empty() || entry.entry_id == kRootId) {
      reply.results.push_back(static_cast<int32_t>(OrvuErr::InternalError));
      reply.stats.emplace_back();
      continue;
    }
    StatData stat;
    const OrvuErr result = MsgHelperStat::Stat(&entry, user_id(), stat, nullptr, nullptr, false);
    if (result != OrvuErr::OK) {
      // The increment stands first so that it runs for each failure, even with warnings switched
      // off. If the second and fifth entries fail, failed ends at 2 and the text kept is the
      // second's.
      if (failed++ == 0 && ORVU_LOG_ENABLED(LogTopic::kGeneral, kLogWarn)) {
        firstErr = result;
        firstEntry = entry.str();
      }
      if (mirror_tk::ReportReadDiskError(result, true)) {
        // This path leaves before the log call after the loop, so it writes the line itself.
        // Results gathered so far are not sent.
        LogFailures(ctx, failed, firstErr, firstEntry);
        mirror_tk::Refuse(ctx, 0, kTextDiskError);
        return true;
      }
    }
    if (stats) stats->updateNodeOp(dynamic_cast<Socket*>(ctx.sock()), MetaOpCounter_Stat, user_id());
    reply.results.push_back(static_cast<int32_t>(result));
    if (result == OrvuErr::OK) {
      reply.stats.push_back(stat);
    } else {
      // The empty block keeps the lists aligned: for good, failed, good the third block still
      // belongs to the third entry.
      reply.stats.emplace_back();
    }
  }
  LogFailures(ctx, failed, firstErr, firstEntry);
  ctx.SendResponse(reply);
  return true;
}

void BatchStatMsgEx::LogFailures(NetMessage::RespCtx& ctx, size_t failed, OrvuErr firstErr,
                                 const std::string& firstEntry) {
  if (failed == 0) return;
  ORVU_LOG_FAILED_REQ(ctx, firstErr, LogTopic::kGeneral, kLogWarn,
                      "Failed {} of {} stats of a batch. first err={}, entry_info={} from={}", failed,
                      entries.size(), OrvuErrToStr(firstErr), EscapeAuditText(firstEntry), ctx.peer_name());
}
