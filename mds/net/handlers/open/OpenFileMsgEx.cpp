#include "mds/net/handlers/open/OpenFileMsgEx.h"

#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>

#include "common/net/sock/Socket.h"
#include "common/toolkit/AuditLog.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/PeerLogLimiter.h"
#include "common/toolkit/StringTk.h"
#include "mds/chunks/MsgHelperTrunc.h"
#include "mds/net/handlers/create/CreateApp.h"
#include "mds/net/handlers/open/OpenTk.h"
#include "mds/session/Session.h"
#include "mds/session/SessionFile.h"
#include "mds/session/SessionStore.h"
#include "mds/stats/ChangeLog.h"
#include "mds/stats/MetaNodeOpStats.h"
#include "mds/stats/StatsApp.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/StoreApp.h"

namespace {

// The saved outcome of an open answers with the open's reply; the reply bits follow the flags the
// outcome kept of the request.
const bool kReplyInstalled = [] {
  outcome::ReplySender<OpenFileOutcome>::fn = [](const OpenFileOutcome& o, NetMessage::RespCtx& ctx) {
    OpenFileRespMsg resp;
    uint16_t bits = 0;
    if (o.open_flag) bits |= OpenFileRespMsg::kFlagProjectId;
    if (o.s3_flags[0]) bits |= OpenFileRespMsg::kFlagSeen80;
    if (o.s3_flags[1]) bits |= OpenFileRespMsg::kFlagSeen100;
    if (o.s3_flags[1] && o.s3_flags[3]) bits |= OpenFileRespMsg::kFlagS3Fmt2;
    if (o.s3_flags[2]) bits |= OpenFileRespMsg::kFlagSeen200;
    if (o.s3_flags[4]) bits |= OpenFileRespMsg::kFlagS3Fmt4;
    resp.set_feature_flags(bits);
    resp.result = o.result;
    resp.s3 = o.s3_info;
    resp.fh = o.file_handle;
    resp.path_info = o.path_info;
    if (o.pattern) resp.pattern.reset(o.pattern->clone());
    resp.project_id = o.value_a;
    resp.file_version = o.value_b;
    ctx.SendResponse(resp);
  };
  return true;
}();

}  // namespace

OpenFileMsgEx::OpenFileMsgEx() { (void)kReplyInstalled; }

bool OpenFileMsgEx::Process(NetMessage::RespCtx& ctx) {
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Received OpenFileMsg={} from={}", ToStr(), ctx.peer_name());
  // The buddy's forwarded copy is checked by the framework; everything else acts for a client.
  if (!(IsMirrored() && IsForwarded()) && !open_tk::IsOwnClient(ctx, client_id, "OpenFileMsg")) {
    Failed(OrvuErr::PermissionDenied)->SendResponse(ctx);
    return true;
  }
  MirroredMessage::Process(ctx);
  return true;
}

FileIDLock OpenFileMsgEx::Lock(EntryLockStore& store) { return FileIDLock(&store, ei.entry_id); }

std::unique_ptr<OpenFileOutcome> OpenFileMsgEx::Failed(OrvuErr result) const {
  auto o = std::make_unique<OpenFileOutcome>();
  o->result = result;
  o->open_flag = IsFeatureFlagSet(kFlagProjectIdReply);
  for (int i = 0; i < 5; ++i) o->s3_flags[i] = IsFeatureFlagSet(kS3FlagBits[i]);
  o->pattern = StripePattern::Create(StripePatternType::kRaid0, 65536, 0);
  return o;
}

std::unique_ptr<MirroredMsgOutcome> OpenFileMsgEx::FailedOpen(NetMessage::RespCtx& ctx, OrvuErr result) {
  if (IsFeatureFlagSet(kFlagFileEvent)) {
    open_tk::WriteAudit(fe, fmt::format("result=FAIL, file={}, file_path={}, peid={}, eid={}, open_flags={}, from={}",
                                        EscapeAuditText(ei.file_name), EscapeAuditText(fe.path),
                                        EscapeAuditText(ei.parent_entry_id), EscapeAuditText(ei.entry_id), flags,
                                        ctx.peer_name()));
  }
  ORVU_LOG_FAILED_REQ(ctx, result, LogTopic::kIoWarn, result == OrvuErr::ShareViolation ? kLogDbg : kLogWarn,
                      "IOWARN \"OpenFile err={} msg=[{}] from={}\"", OrvuErrToStr(result),
                      EscapeAuditText(ToStr()), open_tk::SockText(ctx));
  if (result == OrvuErr::RpcSendFailed) return OpenFileOutcome::CommFailed();
  if (result == OrvuErr::S3WorkerBusy) return OpenFileOutcome::S3Busy();
  return Failed(result);
}

void OpenFileMsgEx::TakeBack(MetaStore& store, std::shared_ptr<FileInode>& file) {
  open_tk::TakeBack(store, file, &ei, flags, share_mode);
}

std::unique_ptr<MirroredMsgOutcome> OpenFileMsgEx::ExecuteLocal(NetMessage::RespCtx& ctx, bool is_secondary) {
  if (!is_secondary) {
    StatsApp* stats = StatsApp::OfCurrentThread();
    if (MetaNodeOpStats* ops = stats ? stats->node_op_stats() : nullptr) {
      ops->updateNodeOp(dynamic_cast<Socket*>(ctx.sock()), MetaOpCounter_Open, user_id());
    }
  }
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaStore* store = app ? app->store_meta_store() : nullptr;
  SessionStore* sessions = open_tk::SessionsFor(ei);
  if (store == nullptr || sessions == nullptr) return Failed(OrvuErr::InternalError);
  // A refused open changes nothing: no truncation, no times, no audit or change-log event.
  if (!is_secondary) {
    const OrvuErr admitted = sessions->AdmitOpen(client_id);
    if (admitted != OrvuErr::OK) return Failed(admitted);
  }

  {
    FileRefOut ref = store->RefFile(&ei, false, false, false, false, false);
    if (!ref.file) return Failed(ref.err != OrvuErr::OK ? ref.err : OrvuErr::DontExist);
    uint32_t link = 0;
    {
      std::shared_lock lock(ref.file->inode_lock());
      link = ref.file->disk_inode().s3link_id;
    }
    CreateApp* create = CreateApp::OfCurrentThread();
    if (link != 0 && create != nullptr && create->IsBlockedLink(link)) {
      ORVU_LOG(LogTopic::kS3, kLogInfo, "Blocked io link={} msg={}", link, OpCodes::ToStr(msg_type()));
      return Failed(OrvuErr::PermissionDenied);
    }
  }

  OpenContext octx;
  octx.entry = &ei;
  octx.access_flags = flags;
  octx.share_access = share_mode;
  octx.user_id = user_id();
  octx.request_flag = IsFeatureFlagSet(kFlagSendOwner);
  octx.caller_flag = true;
  octx.on_secondary = is_secondary;
  octx.dentry_only = true;
  octx.s3_capable = IsFeatureFlagSet(kFlagS3Aware);
  octx.search_disposal = false;
  OrvuErr err = store->OpenFile(octx);
  if (err != OrvuErr::OK) return FailedOpen(ctx, err);
  std::shared_ptr<FileInode>& file = octx.file;

  SyncTimestamp(file, file_timestamps, &ei);
  if (!is_secondary) {
    // Only the primary's own truncation fills the list the secondary applies; a client's goes.
    ClearFeatureFlag(kFlagChunkAttribs);
    chunk_attribs.clear();
  }

  bool truncated = false;
  if (!is_secondary && (flags & kOpenFlagTrunc)) {
    err = open_tk::TruncOnOpen(*store, file, &ei, flags, share_mode, IsFeatureFlagSet(kFlagSendOwner), user_id(),
                               octx.s3_info, chunk_attribs, &truncated);
    if (err != OrvuErr::OK) return FailedOpen(ctx, err);
  }
  if (IsMirrored()) {
    if (!is_secondary && truncated) AddFeatureFlag(kFlagChunkAttribs);
    if (is_secondary && IsFeatureFlagSet(kFlagChunkAttribs)) file->SetDynAttribs(chunk_attribs, false);
  }

  if (IsFeatureFlagSet(kFlagFileEvent)) {
    open_tk::WriteAudit(fe, fmt::format("result=SUCC, file={}, file_path={}, peid={}, eid={}, open_flags={}, from={}",
                                        EscapeAuditText(ei.file_name), EscapeAuditText(fe.path),
                                        EscapeAuditText(ei.parent_entry_id), EscapeAuditText(ei.entry_id), flags,
                                        ctx.peer_name()));
  }
  if (!is_secondary && IsFeatureFlagSet(kFlagFileEvent)) {
    if (ChangeLog* log = ChangeLog::OfCurrentApp()) log->eventLog(fe);
  }

  auto sf = std::make_unique<SessionFile>(ei, octx.dir, file, flags, share_mode, IsFeatureFlagSet(kFlagRofSupport));
  err = open_tk::AddSessionFile(*sessions, *store, client_id, std::move(sf), is_secondary, sfid, file, &ei, flags,
                                share_mode);
  // A refused session or a full one: the open was taken back already.
  if (err == OrvuErr::InternalError || err == OrvuErr::QuantityExceeded) return Failed(err);
  if (err == OrvuErr::AlreadyExist) {
    ORVU_LOG(LogTopic::kSessions, kLogWarn, "Failed to add file client={} sfid={}", client_id,
             StringTk::UIntToHexStr(sfid));
  }
  if (!is_secondary) file_handle = open_tk::FileHandle(sfid, ei.entry_id);

  auto o = Failed(OrvuErr::OK);
  o->file_handle = file_handle;
  {
    std::shared_lock lock(file->inode_lock());
    const DiskFileInode& rec = file->disk_inode();
    o->pattern.reset(rec.pattern ? rec.pattern->clone() : nullptr);
    o->path_info = PathInfo{rec.orig_parent_uid, rec.orig_peid};
    o->value_b = rec.version;
    o->value_a = rec.project_id & 0xFFFFFFFF;
  }
  if (!o->pattern) o->pattern = StripePattern::Create(StripePatternType::kRaid0, 65536, 0);
  o->s3_info = octx.s3_info;
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Opened fh={} s3={}", EscapeAuditText(file_handle), o->s3_info.ToStr());
  return o;
}

bool OpenFileMsgEx::ExecuteSlave(NetMessage::RespCtx& ctx) {
  AddFeatureFlag(kFlagTimestampsNs);
  return SendToSlave(ctx, *this, OpenFileMsg::kRespMsgType, OrvuErr::OK);
}

OrvuErr OpenFileMsgEx::ProcessSlaveResponse(NetMessage& reply) {
  auto* resp = dynamic_cast<OpenFileRespMsg*>(&reply);
  return resp != nullptr ? resp->result : OrvuErr::InternalError;
}
