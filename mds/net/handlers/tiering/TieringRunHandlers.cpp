/*
 * Starts, aborts and reports tiering runs on the server that receives the request. The handlers
 * share the engine's recorder: a flush opens a record there, an abort changes the state of records
 * found there, and a status query reads one. A flush also needs the S3 store, where it raises the
 * flag for the engine, and it wakes the engine last. Each handler sends one reply and returns
 * true, also when it refuses or fails.
 */
#include <fmt/format.h>

#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/sock/SenderCheck.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/OrvuErr.h"
#include "mds/net/handlers/tiering/TieringRunMsgEx.h"
#include "mds/tiering/S3Store.h"
#include "mds/tiering/TieringApp.h"
#include "mds/tiering/TieringEngine.h"
#include "mds/tiering/TieringRecorder.h"

namespace {

// Returns a shared pointer, so the caller keeps the recorder alive while it works on the records;
// null when the app or its engine is absent.
std::shared_ptr<TieringRecorder> Recorder(tiering::TieringApp* app) {
  tiering::TieringEngine* engine = app != nullptr ? app->tiering_engine() : nullptr;
  return engine != nullptr ? engine->recorder() : nullptr;
}

}  // namespace

bool S3FlushTieringCfgMsgEx::Process(RespCtx& ctx) {
  ORVU_LOG(LogTopic::kS3, kLogInfo, "Received S3FlushTieringCfgMsg tiering_id={} history_id={} peer={}", tiering_id,
           history_id, ctx.peer_name());
  if (!SenderCheck::IsMgrSender(ctx.peer(), ctx.sock())) {
    SenderCheck::LogRefused("S3FlushTieringCfgMsg", ctx.peer(), ctx.sock());
    ctx.SendResponse(S3FlushTieringCfgRespMsg(static_cast<uint32_t>(OrvuErr::PermissionDenied)));
    return true;
  }
  tiering::TieringApp* app = tiering::TieringApp::OfCurrentThread();
  S3Store* store = app != nullptr ? app->tiering_s3_store() : nullptr;
  tiering::TieringEngine* engine = app != nullptr ? app->tiering_engine() : nullptr;
  // Both parts are checked before a record is opened, so a server that cannot run the rule leaves
  // no requested run behind.
  if (store == nullptr || engine == nullptr) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Skip flush tiering id={},s3_store={},engine={}", tiering_id,
             fmt::ptr(store), fmt::ptr(engine));
    ctx.SendResponse(S3FlushTieringCfgRespMsg(static_cast<uint32_t>(OrvuErr::InternalError)));
    return true;
  }
  std::shared_ptr<TieringRecorder> recorder = engine->recorder();
  // The record has to exist before the run-now flag goes up, because the engine may act on the
  // flag as soon as it is set.
  recorder->AddTieringRecord(tiering_id, history_id);
  if (store->SetExecNowByTieringID(tiering_id, history_id)) {
    // Waking follows the flag; the other way round, the engine could look, find nothing to do and
    // go back to waiting.
    engine->Wake();
    ORVU_LOG(LogTopic::kS3, kLogInfo, "Finished flush tiering id={}, history_id={}", tiering_id, history_id);
    ctx.SendResponse(S3FlushTieringCfgRespMsg(static_cast<uint32_t>(OrvuErr::OK)));
    return true;
  }
  // No rule took the flag, so no run will follow. The record opened above is closed here,
  // otherwise status queries would keep showing it as requested.
  if (auto record = recorder->GetTieringRecord(tiering_id)) record->state.exchange(TieringRecord::kStopped);
  ORVU_LOG(LogTopic::kS3, kLogWarn, "Cant find tiering id={}, history_id={}", tiering_id, history_id);
  ctx.SendResponse(S3FlushTieringCfgRespMsg(static_cast<uint32_t>(OrvuErr::InternalError)));
  return true;
}

bool AbortTieringMsgEx::Process(RespCtx& ctx) {
  ORVU_LOG(LogTopic::kS3, kLogDbg, "receive AbortTieringMsg tiering_id={} abort_all={}", tiering_id, abort_all);
  if (!SenderCheck::IsMgrSender(ctx.peer(), ctx.sock())) {
    SenderCheck::LogRefused("AbortTieringMsg", ctx.peer(), ctx.sock());
    ctx.SendResponse(AbortTieringRespMsg(static_cast<uint32_t>(OrvuErr::PermissionDenied)));
    return true;
  }
  std::shared_ptr<TieringRecorder> recorder = Recorder(tiering::TieringApp::OfCurrentThread());
  if (!recorder) {
    ctx.SendResponse(AbortTieringRespMsg(static_cast<uint32_t>(OrvuErr::InternalError)));
    return true;
  }
  OrvuErr result = OrvuErr::OK;
  std::vector<TieringRecorder::RecordPtr> records;
  if (abort_all) {
    // Aborting all runs with nothing to stop still answers OK, unlike an abort by id.
    records = recorder->GetActiveTieringRecord();
    // A run whose record a later flush request replaced is still this server's to stop.
    for (auto& record : recorder->GetReplacedRunningRecords()) records.push_back(std::move(record));
  } else {
    records = recorder->GetLiveRecords(tiering_id);
    // The management side sees this code, 7, when the id has no live record; records that exist
    // but have already ended leave the result at OK.
    if (records.empty()) result = OrvuErr::AlreadyExist;
  }
  for (const auto& record : records) {
    const uint8_t state = record->state.load();
    // Finished, stopped or already aborted runs are passed over and so keep their state and end
    // time.
    if (state != TieringRecord::kRunning && state != TieringRecord::kRequested) continue;
    // The abort is just a mark in the shared record; this handler does not wait for the run to end
    // before it replies.
    record->state.exchange(TieringRecord::kAborted);
    record->end_time.store(TieringRecord::NowNs());
    ORVU_LOG(LogTopic::kS3, kLogDbg, "tiering aborted tiering_id={}", record->tiering_id);
  }
  ctx.SendResponse(AbortTieringRespMsg(static_cast<uint32_t>(result)));
  return true;
}

bool S3TieringStatMsgEx::Process(RespCtx& ctx) {
  ORVU_LOG(LogTopic::kS3, kLogDbg, "receive S3TieringStatMsg");
  S3TieringStatRespMsg resp;
  std::shared_ptr<TieringRecorder> recorder = Recorder(tiering::TieringApp::OfCurrentThread());
  TieringRecorder::RecordPtr record = recorder ? recorder->GetTieringRecord(tiering_id) : nullptr;
  if (op == kOpCurrentRecord) {
    // The placeholder is built for this reply and not added to the recorder, so repeated queries
    // leave no trace. A missing recorder ends here too, since record is then null.
    if (!record) {
      ORVU_LOG(LogTopic::kS3, kLogDbg, "Not found tiering stat tid={}, May mds down", tiering_id);
      record = std::make_shared<TieringRecord>(tiering_id, 0, TieringRecord::NowNs());
      record->state.store(TieringRecord::kStopped);
    }
    resp.records.push_back(std::move(record));
    resp.result = static_cast<uint32_t>(OrvuErr::OK);
  } else {
    // An unknown op returns no record, even if one was found above.
    ORVU_LOG(LogTopic::kS3, kLogWarn, "unknown tiering stat operator = {}", op);
    resp.result = static_cast<uint32_t>(OrvuErr::InvalidArgument);
  }
  ctx.SendResponse(resp);
  return true;
}
