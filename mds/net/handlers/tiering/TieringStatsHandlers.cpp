/*
 * Reports tiering statistics from two sources: total sizes per tiering id from the key-value
 * store, and file statistics from the engine. For the sizes, Process calls RequestS3TieringStats,
 * which reads the raw keys and values and folds them into one entry per id; a failed read gives an
 * empty list and an error result. The file statistics are sent when both the local and the S3 list
 * have content. Both handlers build their lists on the stack and send the reply before these go
 * away.
 */
#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "common/toolkit/Log.h"
#include "common/toolkit/OrvuErr.h"
#include "common/toolkit/StringTk.h"
#include "mds/kv/MetaKV.h"
#include "mds/net/handlers/tiering/TieringStatsMsgEx.h"
#include "mds/tiering/TieringApp.h"
#include "mds/tiering/TieringEngine.h"

namespace {

// Tells the requester that the read itself failed, as opposed to an empty list with the reply's
// default result, which means nothing was found.
constexpr uint32_t kReadFailed = 1;

}  // namespace

// The id is the part before the first colon: "12:o" gives "12". A key without a colon yields one
// piece and so an empty string.
std::string GetS3TieringStatsMsgEx::ExtractTieringIdFromKey(std::string key) {
  std::list<std::string> pieces;
  StringTk::explodeEx(key, ':', true, &pieces);
  return pieces.size() >= 2 ? pieces.front() : std::string();
}

bool GetS3TieringStatsMsgEx::RequestS3TieringStats(std::list<S3TieringStats>* out) {
  tiering::TieringApp* app = tiering::TieringApp::OfCurrentThread();
  MetaKV* kv = app != nullptr ? app->meta_kv() : nullptr;
  if (kv == nullptr) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to get s3 tiering statistics for a given tiering id list, err={}",
             OrvuErrToStr(OrvuErr::InternalError));
    return false;
  }
  // Each tiering id is read once, however often it is listed, so its sizes are not multiplied.
  std::list<uint32_t> ids;
  std::set<uint32_t> seen;
  for (uint32_t id : tiering_ids) {
    // insert reports true for the first sighting, so 7, 9, 7 becomes 7, 9 in the order of the
    // request.
    if (seen.insert(id).second) ids.push_back(id);
  }
  std::vector<std::string> keys;
  std::vector<std::string> values;
  const OrvuErr err = kv->GetPartialS3TieringStats(&ids, keys, values);
  if (err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to get s3 tiering statistics for a given tiering id list, err={}",
             OrvuErrToStr(err));
    return false;
  }
  std::map<uint32_t, S3TieringStats> byId;
  // Guards the indexing below in case the two lists differ in length.
  const size_t n = std::min(keys.size(), values.size());
  for (size_t i = 0; i < n; ++i) {
    const std::string& key = keys[i];
    const std::string& value = values[i];
    const uint32_t id = StringTk::StrToUInt(ExtractTieringIdFromKey(key));
    // A value under 8 bytes cannot hold the number and is skipped; of a longer one the first 8
    // bytes count.
    if (value.size() < sizeof(int64_t)) continue;
    uint64_t raw = 0;
    // The lowest byte comes first, so bytes 0, 1 and six zeros give 256 on any host. The cast to
    // unsigned char keeps bytes above 127 from being sign-extended over the higher ones.
    for (size_t b = 0; b < sizeof(raw); ++b) raw |= uint64_t(static_cast<unsigned char>(value[b])) << (8 * b);
    int64_t size = static_cast<int64_t>(raw);
    if (size < 0) {
      ORVU_LOG(LogTopic::kS3, kLogDbg, "Found negative size tering={} size={}", id, size);
      // A negative size counts as 0, so it does not reduce the sum, and the id still appears in
      // the reply.
      size = 0;
    }
    S3TieringStats& entry = byId[id];
    entry.tiering_id = id;
    // The key's ending picks the sum: "12:o" adds to orig and "12:c" to compressed of the same
    // entry 12. A key with another ending adds to neither.
    if (key.size() >= 2 && key.compare(key.size() - 2, 2, ":o") == 0) {
      entry.orig += size;
    } else if (key.size() >= 2 && key.compare(key.size() - 2, 2, ":c") == 0) {
      entry.compressed += size;
    }
  }
  // Entries come out by ascending id, not in request order, and an id for which no usable value
  // was read has none.
  for (const auto& [id, entry] : byId) out->push_back(entry);
  return true;
}

bool GetS3TieringStatsMsgEx::Process(RespCtx& ctx) {
  ORVU_LOG(LogTopic::kS3, kLogDbg, "Received a get S3 tiering stat msg. from={}", ctx.peer_name());
  std::list<S3TieringStats> stats;
  GetS3TieringStatsRespMsg resp;
  if (!RequestS3TieringStats(&stats)) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to request s3 tiering statistics");
    stats.clear();
    resp.result = kReadFailed;
  }
  for (const S3TieringStats& s : stats) {
    ORVU_LOG(LogTopic::kS3, kLogDbg, "Dump s3 tiering statistics. tieringid={}, orig={}, compressed={}", s.tiering_id,
             s.orig, s.compressed);
  }
  // The reply refers to the list by address, so stats has to live until SendResponse returns.
  resp.stats.PointTo(&stats);
  ctx.SendResponse(resp);
  return true;
}

bool ListTieringFileStatisticMsgEx::Process(RespCtx& ctx) {
  ORVU_LOG(LogTopic::kGeneral, kLogCtx, "Received a list tiering file stat msg. tiering id={}", tiering_id);
  tiering::TieringApp* app = tiering::TieringApp::OfCurrentThread();
  tiering::TieringEngine* engine = app != nullptr ? app->tiering_engine() : nullptr;
  std::list<TieringFileStatisticCfg> local;
  std::list<TieringFileStatisticCfg> s3;
  if (engine != nullptr) {
    // Id 0 asks for the statistics of all tiering ids. Without an engine both lists stay empty and
    // the reply is kNoStats.
    if (tiering_id != 0) {
      engine->GetTieringFileStats(tiering_id, false, local);
      engine->GetTieringFileStats(tiering_id, true, s3);
    } else {
      engine->ListAllTieringFileStats(false, local);
      engine->ListAllTieringFileStats(true, s3);
    }
  }
  if (local.empty()) {
    if (tiering_id != 0) {
      ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Failed to get tiering local file statistic. tiering id={}", tiering_id);
    } else {
      ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Failed to get tiering local file statistic.");
    }
  }
  if (s3.empty()) {
    if (tiering_id != 0) {
      ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Failed to get tiering s3 file statistic. tiering id={}", tiering_id);
    } else {
      ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Failed to get tiering s3 file statistic.");
    }
  }
  ListTieringFileStatisticRespMsg resp;
  // Both lists are needed: with three local entries and no S3 entry the reply is kNoStats, with
  // neither list nor flag set. The flags tell the receiver which lists follow, so they are set
  // together with them.
  if (!local.empty() && !s3.empty()) {
    resp.result = static_cast<uint32_t>(OrvuErr::OK);
    resp.set_feature_flags(ListTieringFileStatisticRespMsg::kFlagLocalStats |
                           ListTieringFileStatisticRespMsg::kFlagS3Stats);
    resp.local_stats.PointTo(&local);
    resp.s3_stats.PointTo(&s3);
  } else {
    resp.result = ListTieringFileStatisticRespMsg::kNoStats;
  }
  ctx.SendResponse(resp);
  return true;
}
