/*
 * Measures the metadata directory's file system and sends the result code with four figures.
 * Process hands zeroed variables to StatOsdPath, replies with whatever they hold afterwards, and
 * then updates the operation counter.
 */
#include "mds/net/handlers/stats/StatOsdPathMsgEx.h"

#include <cerrno>
#include <cstring>

#include "common/config/SettingDefaults.h"
#include "common/net/sock/Socket.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/StorageTk.h"
#include "mds/stats/MetaNodeOpStats.h"
#include "mds/stats/StatsApp.h"

int StatOsdPathMsgEx::StatOsdPath(StatsApp* app, long* space_total, long* space_free, long* inodes_total,
                                  long* inodes_free) {
  std::string path = app != nullptr ? app->meta_path() : std::string(setting_defaults::kMdsDataDir);
  int64_t total = 0, free = 0, itotal = 0, ifree = 0;
  // Cleared first, so that a failure that sets no errno is not logged with the code of an earlier
  // call.
  errno = 0;
  if (!StorageTk::StatOsdPath(path, &total, &free, &itotal, &ifree)) {
    // Saved at once, because the logging calls before its use may change errno.
    int err = errno;
    if (ORVU_LOG_ENABLED(LogTopic::kGeneral, kLogErr)) {
      ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to statfs() path={} err={}", path, std::strerror(err));
    }
    return 1;
  }
  StorageTk::StatOsdPathOverride(path, &free, &ifree);
  *space_total = total;
  *space_free = free;
  *inodes_total = itotal;
  *inodes_free = ifree;
  return 0;
}

bool StatOsdPathMsgEx::Process(RespCtx& ctx) {
  if (ORVU_LOG_ENABLED(LogTopic::kGeneral, kLogCtx)) {
    ORVU_LOG(LogTopic::kGeneral, kLogCtx, "Received StatOsdPathMsg from={}", ctx.peer_name());
  }
  StatsApp* app = StatsApp::OfCurrentThread();
  long total = 0, free = 0, itotal = 0, ifree = 0;
  // On failure the reply carries result 1 and four zeros, as the outputs were not written.
  int result = StatOsdPath(app, &total, &free, &itotal, &ifree);
  StatOsdPathRespMsg reply(result, total, free, itotal, ifree);
  ctx.SendResponse(reply);
  if (MetaNodeOpStats* stats = app != nullptr ? app->node_op_stats() : nullptr) {
    stats->updateNodeOp(dynamic_cast<Socket*>(ctx.sock()), MetaOpCounter_StatFs, user_id());
  }
  return true;
}
