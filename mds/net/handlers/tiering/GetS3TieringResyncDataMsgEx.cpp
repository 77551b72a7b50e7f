#include "mds/net/handlers/tiering/GetS3TieringResyncDataMsgEx.h"

#include "common/toolkit/Log.h"
#include "mds/tiering/S3Store.h"
#include "mds/tiering/TieringApp.h"

bool GetS3TieringResyncDataMsgEx::Process(RespCtx& ctx) {
  ORVU_LOG(LogTopic::kS3, kLogDbg, "Received a GetS3TieringResyncDataMsg. from={}", ctx.peer_name());
  std::list<S3TieringResyncInfo> infos;
  RequestS3TieringResyncData(&infos);
  if (ORVU_LOG_ENABLED(LogTopic::kS3, kLogDbg)) {
    for (const S3TieringResyncInfo& info : infos) {
      ORVU_LOG(LogTopic::kS3, kLogDbg,
               "Dump s3 tiering resync data. tieringid={}, start_time={}, end_time={}, is_full={}, status={}, "
               "epoch={}, total={}, error={}, success={}",
               info.tieringid, static_cast<int64_t>(info.start_time), static_cast<int64_t>(info.end_time),
               info.is_full, TieringResyncStatusToStr(info.status), info.epoch, info.total, info.error, info.success);
    }
  }
  ctx.SendResponse(GetS3TieringResyncDataRespMsg(0, std::move(infos)));
  return true;
}

bool GetS3TieringResyncDataMsgEx::RequestS3TieringResyncData(std::list<S3TieringResyncInfo>* out) {
  tiering::TieringApp* app = tiering::TieringApp::OfCurrentThread();
  S3Store* store = app != nullptr ? app->tiering_s3_store() : nullptr;
  for (uint32_t id : tiering_ids) {
    S3TieringResyncInfo info;
    if (store != nullptr && store->GetTieringResyncInfo(id, info)) {
      out->push_back(info);
    } else {
      ORVU_LOG(LogTopic::kS3, kLogDbg, "No find tieringid={} resync info.", id);
    }
  }
  return true;
}
