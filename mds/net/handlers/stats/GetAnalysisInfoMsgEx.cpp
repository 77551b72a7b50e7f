/*
 * Turns the change log's per-directory counters into reply rows, with each path taken from the map
 * key, and falls back to a root row built from constants when there is no change log.
 */
#include "mds/net/handlers/stats/GetAnalysisInfoMsgEx.h"

#include <mutex>

#include "common/toolkit/Log.h"
#include "common/toolkit/Logger.h"
#include "mds/stats/ChangeLog.h"

namespace {

// The row is sent after the map lock is released, so it takes the fields over instead of referring
// to info.
AnalysisData RowOf(const AnalysisInfo& info, const std::string& path) {
  AnalysisData row;
  row.cnt = info.cnt;
  row.time = info.time;
  row.nid = info.nid;
  row.counts = info.counts;
  row.path = path;
  return row;
}

}  // namespace

bool GetAnalysisInfoMsgEx::Process(RespCtx& ctx) {
  if (ORVU_LOG_ENABLED(LogTopic::kGeneral, kLogDbg)) {
    ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Received a get analysis msg. from={}", ctx.peer_name());
  }
  std::list<AnalysisData> rows;
  if (ChangeLog* log = ChangeLog::OfCurrentApp()) {
    // One consistent snapshot; encoding and sending happen after the lock is released.
    std::lock_guard<std::mutex> lock(log->map_mutex());
    for (const auto& [path, info] : log->getFileEventData()) rows.push_back(RowOf(*info, path));
    // The root's counters are kept apart from the map but read under the same lock, so they belong
    // to the same snapshot.
    rows.push_back(RowOf(*log->getRootFileEventData(), "/"));
  } else {
    AnalysisInfo root;
    root.cnt = ChangeLog::kRootCnt;
    root.time = ChangeLog::kRootTime;
    root.nid = ChangeLog::kRootNid;
    rows.push_back(RowOf(root, "/"));
  }
  GetAnalysisInfoRespMsg reply(std::move(rows));
  ctx.SendResponse(reply);
  return true;
}
