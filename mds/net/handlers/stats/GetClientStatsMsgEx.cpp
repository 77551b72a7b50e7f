/*
 * Sends one page of operation counters, starting at the key the request names. Two limits go into
 * a page: the configured payload limit and the space the reply buffer has left after the header.
 * Without a stats source the reply goes out with empty lists.
 */
#include "mds/net/handlers/stats/GetClientStatsMsgEx.h"

#include "common/config/MetaConfig.h"
#include "common/net/message/NetMessageHeader.h"
#include "common/threading/AbstractApp.h"
#include "common/toolkit/Log.h"
#include "mds/stats/MetaNodeOpStats.h"
#include "mds/stats/StatsApp.h"

namespace {

constexpr unsigned long kDefaultPayloadLimit = 1048576;

// No app, or a config that is not a MetaConfig, gives the default instead of failing the request.
unsigned long CurrentPayloadLimit() {
  AbstractApp* app = Thread::CurrentApp();
  auto* cfg = app != nullptr ? dynamic_cast<MetaConfig*>(app->common_config()) : nullptr;
  return cfg != nullptr ? cfg->clientstats_payload_limit.Val() : kDefaultPayloadLimit;
}

}  // namespace

bool GetClientStatsMsgEx::Process(RespCtx& ctx) {
  if (ORVU_LOG_ENABLED(LogTopic::kStates, kLogCtx)) {
    ORVU_LOG(LogTopic::kStates, kLogCtx, "Received GetClientStatsMsg from={}", ctx.peer_name());
  }
  const unsigned long limit = CurrentPayloadLimit();

  std::vector<uint64_t> values;
  std::vector<std::string> names, cidrs, ids;
  StatsApp* app = StatsApp::OfCurrentThread();
  if (MetaNodeOpStats* stats = app != nullptr ? app->node_op_stats() : nullptr) {
    // Rows that would not fit the reply buffer wait for the next page instead of losing the reply.
    unsigned long budget = ctx.buf_len() > kMsgHeaderLen ? ctx.buf_len() - kMsgHeaderLen : 1;
    // The length test for budget comes before the unsigned subtraction, which would wrap to a huge
    // value for a buffer shorter than the header; such a buffer gets a budget of 1.
    stats->MapToUInt64Vec(start_key(), limit, IsFeatureFlagSet(kClientStatsPerUser), &values, &names, &cidrs, &ids,
                          budget);
  }
  // Only the bits 2 and 4 of the request's flags are echoed: flags 7 give 6 and flags 1 give 0,
  // before kNames is added.
  uint16_t flags = static_cast<uint16_t>(GetClientStatsRespMsg::kNames | (feature_flags() & 6));
  GetClientStatsRespMsg reply(flags, std::move(values), std::move(names), std::move(cidrs), std::move(ids));
  ctx.SendResponse(reply);
  return true;
}
