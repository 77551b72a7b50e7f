#include "mds/net/handlers/resync/GetMdsResyncStatsMsgEx.h"

#include "mds/resync/MirrorResyncJob.h"
#include "mds/resync/MirrorResyncer.h"
#include "mds/resync/ResyncApp.h"

bool GetMdsResyncStatsMsgEx::Process(RespCtx& ctx) {
  MdsResyncJobStats stats;
  ResyncApp* app = ResyncApp::OfCurrentThread();
  if (MirrorResyncer* holder = app != nullptr ? app->mirror_resyncer() : nullptr) {
    // Under the holder's lock: the job cannot be reaped or shut down meanwhile.
    holder->WithJob([&stats](MirrorResyncJob* job) {
      if (job != nullptr) stats = job->job_stats();
    });
  }
  ctx.SendResponse(GetMdsResyncStatsRespMsg(stats));
  return true;
}
