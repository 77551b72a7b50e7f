#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/sock/SenderCheck.h"
#include "common/threading/AbstractApp.h"
#include "common/toolkit/Log.h"
#include "mds/kv/DbRepairer.h"
#include "mds/kv/KvConstants.h"
#include "mds/kv/MetaKV.h"
#include "mds/net/handlers/kv/DelMetaKVMsgEx.h"
#include "mds/net/handlers/kv/FlushMetaKVMsgEx.h"
#include "mds/net/handlers/kv/KvHandlerApp.h"
#include "mds/net/handlers/kv/KvOpMsgEx.h"
#include "mds/net/handlers/kv/RepairDatabaseMsgEx.h"

#include "common/threading/AppCast.h"

KvHandlerApp* KvHandlerApp::OfCurrentThread() { return CurrentAppAs<KvHandlerApp>(); }

namespace {

MetaKV* Database() {
  KvHandlerApp* app = KvHandlerApp::OfCurrentThread();
  return app != nullptr ? app->meta_kv() : nullptr;
}

OrvuErr DeleteSelected(MetaKV& db, const DelKVMsg& req) {
  const int cf = static_cast<int>(req.cf);
  switch (req.type) {
    case DelKVMsg::kModeKeyOrRange:
      if (req.start_key == req.end_key) return db.Delete(cf, req.start_key, false);
      return db.DeleteRange(cf, req.start_key, req.end_key);
    case DelKVMsg::kModeSuffix: return db.DeleteBySuffix(cf, req.suffix);
    case DelKVMsg::kModePrefix: return db.DeleteByPrefix(cf, req.prefix);
    // In a bytewise family the range ["", 0xFF); in the families ordered by RecycleComparator
    // every key, since no single key sorts after all of them there.
    case DelKVMsg::kModeAll: return db.DeleteAll(cf);
    default: return OrvuErr::OK;
  }
}

}  // namespace

bool DelMetaKVMsgEx::Process(RespCtx& ctx) {
  const std::string from = ctx.peer_name();
  ORVU_LOG(LogTopic::kKv, kLogDbg,
           "Received DelMetaKVMsg from={} osd={} cf={} type={} start_key={} end_key={} prefix={} suffix={}", from,
           osd, cf, type, start_key, end_key, prefix, suffix);
  OrvuErr err;
  MetaKV* db = Database();
  if (!SenderCheck::IsAdminSender(ctx.peer(), ctx.sock())) {
    SenderCheck::LogRefused("DelMetaKVMsg", ctx.peer(), ctx.sock());
    err = OrvuErr::PermissionDenied;
  } else if (cf >= static_cast<uint32_t>(kv::kMdsCfCount)) {
    ORVU_LOG(LogTopic::kKv, kLogWarn, "Invalid cf={} from={}", cf, from);
    err = OrvuErr::InvalidArgument;
  } else if (db == nullptr) {
    err = OrvuErr::InternalError;
  } else {
    ORVU_LOG(LogTopic::kKv, kLogInfo, "Deleting keys from={} cf={} type={} start_key={} end_key={} prefix={} suffix={}",
             from, cf, type, start_key, end_key, prefix, suffix);
    err = DeleteSelected(*db, *this);
  }
  ctx.SendResponse(DelKVRespMsg(static_cast<uint32_t>(err)));
  return true;
}

bool FlushMetaKVMsgEx::Process(RespCtx& ctx) {
  const std::string from = ctx.peer_name();
  ORVU_LOG(LogTopic::kKv, kLogDbg, "Received FlushMetaKVMsg cf={} from={}", cf, from);
  OrvuErr err;
  MetaKV* db = Database();
  if (!SenderCheck::IsAdminSender(ctx.peer(), ctx.sock())) {
    SenderCheck::LogRefused("FlushMetaKVMsg", ctx.peer(), ctx.sock());
    err = OrvuErr::PermissionDenied;
  } else if (db == nullptr) {
    err = OrvuErr::InternalError;
  } else if (cf >= static_cast<uint32_t>(kv::kMdsCfCount)) {
    err = db->FlushAll();
  } else {
    err = db->Flush(static_cast<int>(cf));
  }
  ctx.SendResponse(FlushKVRespMsg(static_cast<uint32_t>(err)));
  return true;
}

bool KvOpMsgEx::Process(RespCtx& ctx) {
  const std::string from = ctx.peer_name();
  ORVU_LOG(LogTopic::kKv, kLogInfo, "Received KvOpMsgEx op={} from={}", op, from);
  OrvuErr err = OrvuErr::OK;
  MetaKV* db = Database();
  if (!SenderCheck::IsAdminSender(ctx.peer(), ctx.sock())) {
    SenderCheck::LogRefused("KvOpMsg", ctx.peer(), ctx.sock());
    err = OrvuErr::PermissionDenied;
  } else if (op != kKvOpCompactAll && op != kKvOpMvUnrefPendingToDisposal) {
    err = OrvuErr::NotSupported;
  } else if (db == nullptr) {
    err = OrvuErr::InternalError;
  } else if (op == kKvOpCompactAll) {
    // Outcomes are logged by the database; the requester only learns the request ran.
    db->CompactAll();
  } else {
    (void)db->MvUnrefPendingToDisposal();
  }
  ctx.SendResponse(KvOpRespMsg(static_cast<uint32_t>(err)));
  return true;
}

bool RepairDatabaseMsgEx::Process(RespCtx& ctx) {
  ORVU_LOG(LogTopic::kDatabase, kLogInfo, "Received a RepairDatabaseMsg. from={}", ctx.peer_name());
  OrvuErr err;
  KvHandlerApp* app = KvHandlerApp::OfCurrentThread();
  DbRepairer* repairer = app != nullptr ? app->db_repairer() : nullptr;
  if (!SenderCheck::IsAdminSender(ctx.peer(), ctx.sock())) {
    SenderCheck::LogRefused("RepairDatabaseMsg", ctx.peer(), ctx.sock());
    err = OrvuErr::PermissionDenied;
  } else if (repairer == nullptr) {
    err = OrvuErr::InternalError;
  } else if (app->IsResyncJobActive()) {
    // Both park the workers on their own barrier; one at a time.
    ORVU_LOG(LogTopic::kDatabase, kLogWarn, "Refused to repair while a resync job runs. from={}", ctx.peer_name());
    err = OrvuErr::InUse;
  } else {
    err = repairer->StartRepair(need_repair);
  }
  ctx.SendResponse(RepairDatabaseRespMsg(static_cast<uint32_t>(err)));
  return true;
}
