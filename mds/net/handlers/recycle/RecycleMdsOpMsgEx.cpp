/*
 * Checks the sender, then hands the request by its op to one of three handlers, which reach the
 * bins through the worker's RecycleApp. A listing is bounded twice: BoundedNum caps how many
 * entries the database is asked for, and FitPage then trims the result by its encoded size. A
 * false return means that no reply was sent.
 */
#include "mds/net/handlers/recycle/RecycleMdsOpMsgEx.h"

#include <iterator>
#include <map>
#include <memory>

#include "common/net/message/NetMessageHeader.h"
#include "common/net/sock/SenderCheck.h"
#include "common/threading/MultiWorkQueue.h"
#include "common/toolkit/Log.h"
#include "mds/cleanup/recycle/MdsRecycleStore.h"
#include "mds/cleanup/recycle/RecycleApp.h"
#include "mds/cleanup/recycle/RecycleDisposalWork.h"
#include "mds/kv/MetaKV.h"

namespace recycle {

namespace {

constexpr unsigned kAnyUser = 0xFFFFFFFF;

// Payload bytes a page may take in a reply of `bufLen` bytes; negative budgets read as 0.
uint64_t PageBudget(uint32_t bufLen) {
  const uint64_t fixed = uint64_t{kMsgHeaderLen} + RecycleMdsOpRespMsg::kListFixedLen;
  // The comparison comes first because the values are unsigned: a buffer smaller than the fixed
  // part would otherwise wrap round to a huge budget.
  return bufLen > fixed ? bufLen - fixed : 0;
}

MetaKV* Database() {
  RecycleApp* app = RecycleApp::OfCurrentThread();
  return app != nullptr ? app->meta_kv() : nullptr;
}

}  // namespace

void RecycleMdsOpMsgEx::FitPage(RecycleKvMap& page, bool descending, uint32_t bufLen) {
  const uint64_t budget = PageBudget(bufLen);
  uint64_t used = 0;
  if (!descending) {
    auto it = page.begin();
    for (; it != page.end(); ++it) {
      used += PageEntryWireLen(it->first, it->second);
      if (used > budget) break;
    }
    page.erase(it, page.end());
    return;
  }
  // A descending listing starts at the greatest key, so the walk runs from the end of the map.
  // With a budget of 100 and entries a, b and c of 40 bytes each, the third one brings the sum to
  // 120: ascending keeps a and b, descending keeps b and c.
  auto it = page.end();
  while (it != page.begin()) {
    auto prev = std::prev(it);
    used += PageEntryWireLen(prev->first, prev->second);
    if (used > budget) break;
    it = prev;
  }
  page.erase(page.begin(), it);
}

uint32_t RecycleMdsOpMsgEx::BoundedNum(uint32_t num, uint32_t bufLen) {
  // The extra one keeps the limit at 1 or more when the budget is 0. A budget of 1000 with a
  // shortest entry of 100 bytes would give 11.
  const uint64_t most = PageBudget(bufLen) / kMinPageEntryLen + 1;
  return num > most ? static_cast<uint32_t>(most) : num;
}

bool RecycleMdsOpMsgEx::Process(RespCtx& ctx) {
  if (ORVU_LOG_ENABLED(LogTopic::kRecycle, kLogDbg)) {
    ORVU_LOG(LogTopic::kRecycle, kLogDbg, "Recive a RecycleMdsOpMsg op={}", op);
  }
  if (!SenderCheck::IsAdminSender(ctx.peer(), ctx.sock())) {
    SenderCheck::LogRefused("RecycleMdsOpMsg", ctx.peer(), ctx.sock());
    ctx.SendResponse(RecycleMdsOpRespMsg(op, OrvuErr::PermissionDenied));
    return true;
  }
  switch (op) {
    case kRecycleOpDeleteRegular: return DeleteRegular(ctx);
    case kRecycleOpListFiles: return ListFiles(ctx);
    case kRecycleOpGetStat: return GetStat(ctx);
    default:
      ORVU_LOG(LogTopic::kRecycle, kLogWarn, "recive an unsupport op = {}", op);
      return false;
  }
}

bool RecycleMdsOpMsgEx::DeleteRegular(RespCtx& ctx) {
  RecycleApp* app = RecycleApp::OfCurrentThread();
  MultiWorkQueue* queue = app != nullptr ? app->recycle_queue() : nullptr;
  if (queue != nullptr) {
    // The queue owns the work from here; its worker destroys it after the pass.
    queue->AddDirectWork(std::make_unique<RecycleDisposalWork>(recycle_id).release(), kAnyUser);
  } else {
    ORVU_LOG(LogTopic::kRecycle, kLogWarn, "No recycle queue, disposal not started recycle id={}", recycle_id);
  }
  ctx.SendResponse(RecycleMdsOpRespMsg(kRecycleOpDeleteRegular, OrvuErr::OK));
  return true;
}

bool RecycleMdsOpMsgEx::ListFiles(RespCtx& ctx) {
  RecycleMdsOpRespMsg resp(kRecycleOpListFiles, OrvuErr::InternalError);
  MetaKV* db = Database();
  const uint32_t limit = BoundedNum(num, ctx.buf_len());
  bool descending = false;
  // The first filled criterion wins: a path prefix hides the time and the directory, and a time of
  // 0 or more hides the directory. With none of them the reply keeps InternalError and an empty
  // page. The prefix scan does not take last, so its page counts as ascending.
  if (db == nullptr) {
    resp.err = OrvuErr::InternalError;
  } else if (!path_prefix.empty()) {
    resp.err = db->ScanRecycleKeyPath(recycle, limit, resp.map, path_prefix, prev);
  } else if (recycle.expire_time >= 0) {
    resp.err = db->ScanRecycleKeyTime(recycle, last, limit, prev, resp.map);
    descending = last;
  } else if (!recycle.path.empty()) {
    resp.err = db->SearchRecycleDir(recycle, last, limit, prev, resp.map);
    descending = last;
  }
  FitPage(resp.map, descending, ctx.buf_len());
  ctx.SendResponse(resp);
  return true;
}

bool RecycleMdsOpMsgEx::GetStat(RespCtx& ctx) {
  RecycleMdsOpRespMsg resp(kRecycleOpGetStat, OrvuErr::OK);
  RecycleApp* app = RecycleApp::OfCurrentThread();
  MdsRecycleStore* store = app != nullptr ? app->recycle_store() : nullptr;
  MetaKV* db = app != nullptr ? app->meta_kv() : nullptr;
  if (store != nullptr) store->GetRecycleCfgAsMap(resp.cfg_map);
  // Without configured bins the empty map is still answered with OK, even when there is no
  // database; past this line the loop can use db unchecked.
  if (!resp.cfg_map.empty() && db == nullptr) return false;
  for (auto& [key, cfg] : resp.cfg_map) {
    int64_t space = 0;
    int64_t files = 0;
    if (!db->GetRecycleStat(cfg.id, space, files)) return false;
    cfg.space_used = space;
    cfg.inode_used = files;
    ORVU_LOG(LogTopic::kRecycle, kLogCtx, "GetRecycleStat id={} space_used={} inode_used={}", cfg.id, space, files);
  }
  ctx.SendResponse(resp);
  return true;
}

}  // namespace recycle
