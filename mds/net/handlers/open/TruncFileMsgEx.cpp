/*
 * Truncates a file as open, cut and close on the primary, and as a plain metadata update on the
 * secondary. ExecuteLocal chooses between the two, and the message object itself carries the data
 * across: ExecutePrimary leaves the targets' answers in chunk_attribs and the times in
 * file_timestamps, ExecuteSlave sends the object on, and ExecuteSecondary reads both fields. The
 * timestamps and flags therefore have to be in place before ExecuteSlave runs.
 */
#include "mds/net/handlers/open/TruncFileMsgEx.h"

#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>

#include "common/net/message/OpCodes.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/sock/Socket.h"
#include "common/toolkit/AuditLog.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/PeerLogLimiter.h"
#include "mds/chunks/MsgHelperTrunc.h"
#include "mds/net/handlers/create/CreateApp.h"
#include "mds/net/handlers/open/OpenTk.h"
#include "mds/stats/ChangeLog.h"
#include "mds/stats/MetaNodeOpStats.h"
#include "mds/stats/StatsApp.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/StoreApp.h"

namespace {

using TruncOutcome = ErrCodeOutcome<TruncFileRespMsg, TruncFileMsg::kMsgType>;

// The server's own open for the truncation: a writer with share access 1.
constexpr uint32_t kTruncAccess = 4;
constexpr uint32_t kTruncShare = 1;

}  // namespace

bool TruncFileMsgEx::Process(NetMessage::RespCtx& ctx) {
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Received TruncFileMsg ei={} use_projquota={} from={}", ei.str(),
           IsFeatureFlagSet(kFlagExtraValue), ctx.peer_name());
  // The result of the truncation travels in the reply; the return value here is true whatever the
  // outcome.
  MirroredMessage::Process(ctx);
  return true;
}

// The lock is keyed by the entry id alone, so requests that reach one file under different names
// or paths meet at the same lock.
FileIDLock TruncFileMsgEx::Lock(EntryLockStore& store) { return FileIDLock(&store, ei.entry_id); }

void TruncFileMsgEx::Audit(NetMessage::RespCtx& ctx, OrvuErr result) {
  // A request without a file event gets no audit line. ExecutePrimary comes here only after it has
  // tried the truncation, so a refused size, a failed open or a blocked link leaves no line
  // either.
  if (!IsFeatureFlagSet(kFlagFileEvent)) return;
  open_tk::WriteAudit(fe, fmt::format("result={}, trunc_size={}, file={}, path={}, eid={}, peid={}, from={}",
                                      result == OrvuErr::OK ? "SUCC" : "FAIL", size, EscapeAuditText(ei.file_name),
                                      EscapeAuditText(fe.path), EscapeAuditText(ei.entry_id),
                                      EscapeAuditText(ei.parent_entry_id), ctx.peer_name()));
}

std::unique_ptr<MirroredMsgOutcome> TruncFileMsgEx::ExecuteLocal(NetMessage::RespCtx& ctx, bool is_secondary) {
  return std::make_unique<TruncOutcome>(is_secondary ? ExecuteSecondary(ctx) : ExecutePrimary(ctx));
}

OrvuErr TruncFileMsgEx::ExecutePrimary(NetMessage::RespCtx& ctx) {
  StatsApp* stats = StatsApp::OfCurrentThread();
  // Counting comes before the size check, so requests refused below are counted too. The counters
  // are optional: without a StatsApp or node_op_stats the step is skipped.
  if (MetaNodeOpStats* ops = stats ? stats->node_op_stats() : nullptr) {
    ops->updateNodeOp(dynamic_cast<Socket*>(ctx.sock()), MetaOpCounter_Trunc, user_id());
  }
  // The size is signed. 0 is a valid request that empties the file, while -1 is refused here,
  // before the open, so there is nothing to undo.
  if (size < 0) {
    ORVU_LOG_FAILED_REQ(ctx, OrvuErr::InvalidArgument, LogTopic::kIoWarn, kLogWarn,
                        "IOWARN \"TruncFile err={} msg=[{}] from={}\"",
                        OrvuErrToStr(OrvuErr::InvalidArgument), EscapeAuditText(ToStr()),
                        open_tk::SockText(ctx));
    return OrvuErr::InvalidArgument;
  }
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaStore* store = app ? app->store_meta_store() : nullptr;
  if (store == nullptr) return OrvuErr::InternalError;

  // The secondary applies the targets' answer, never a list the client put in.
  chunk_attribs.clear();

  // The open is made with user_id 0; the requester's own id is handed to truncFile further down.
  // OpenFile also fills octx.file and octx.s3_info, which the rest of the method works from.
  OpenContext octx;
  octx.entry = &ei;
  octx.access_flags = kTruncAccess;
  octx.share_access = kTruncShare;
  octx.user_id = 0;
  octx.request_flag = false;
  octx.caller_flag = true;
  octx.on_secondary = false;
  octx.dentry_only = true;
  octx.s3_capable = IsFeatureFlagSet(kFlagS3Aware);
  octx.search_disposal = false;
  OrvuErr err = store->OpenFile(octx);
  if (err != OrvuErr::OK) {
    ORVU_LOG_FAILED_REQ(ctx, err, LogTopic::kIoWarn, kLogWarn,
                        "IOWARN \"TruncFile open file err={} msg=[{}] from={}\"", OrvuErrToStr(err),
                        EscapeAuditText(ToStr()), open_tk::SockText(ctx));
    return err;
  }
  // A writer's open is counted from here on, so each way out of this method has to call close_open
  // once. The blocked-link return and the normal end both do.
  std::shared_ptr<FileInode> file = octx.file;

  // The open counted a writer's share access on the inode; the close leaves share access alone,
  // so it goes back here, or every truncation would leave a share count that refuses later opens.
  auto close_open = [&]() {
    {
      // The braces around this lock release it before CloseFile is called.
      std::unique_lock lock(file->inode_lock());
      file->UpdateAccess(kTruncAccess, kTruncShare, false);
    }
    return store->CloseFile(file, &ei, kTruncAccess, kTruncShare, true, true);
  };

  const uint32_t link = octx.s3_info.link_id;
  CreateApp* create = CreateApp::OfCurrentThread();
  // This test has to wait until after the open, because OpenFile supplies the link id. Link id 0
  // is not looked up. A blocked link is answered with PermissionDenied even if the close fails;
  // that error is only logged.
  if (link != 0 && create != nullptr && create->IsBlockedLink(link)) {
    ORVU_LOG(LogTopic::kS3, kLogInfo, "Blocked io link={} msg={}", link, OpCodes::ToStr(msg_type()));
    const OrvuErr closed = close_open();
    if (closed != OrvuErr::OK) {
      ORVU_LOG_FAILED_REQ(ctx, closed, LogTopic::kGeneral, kLogWarn,
                          "Failed to close file after TruncFileMsg. from={}, err={}, entry_info={}",
                          ctx.peer_name(), OrvuErrToStr(closed), ei.str());
    }
    return OrvuErr::PermissionDenied;
  }

  uint64_t project_id = 0;
  {
    // The id is copied under the shared lock and the lock dropped, so the inode is not held while
    // the storage targets are contacted.
    std::shared_lock lock(file->inode_lock());
    project_id = file->disk_inode().project_id;
  }
  // The mask passes on the low 32 bits of the project id: 0x100000007 goes out as 7. The targets'
  // answers arrive in chunk_attribs, ready for the forwarded copy.
  OrvuErr result = MsgHelperTrunc::truncFile(&ei, size, IsFeatureFlagSet(kFlagOwner), true, project_id & 0xFFFFFFFF,
                                             user_id(), octx.s3_info, chunk_attribs);
  // A target the map does not know is a retry for the client, as with the other chunk requests.
  if (result == OrvuErr::UnknownOsd) result = OrvuErr::RpcSendFailed;

  // A file that is neither mirrored nor watched by a file event needs nothing from this block. For
  // a mirrored one, file_timestamps has to be set here, because the secondary takes its times from
  // the forwarded message. The event is logged even when RefFile finds no file.
  if (result == OrvuErr::OK && (IsMirrored() || IsFeatureFlagSet(kFlagFileEvent))) {
    FileRefOut ref = store->RefFile(&ei, true, false, true, false, false);
    if (ref.file && IsMirrored()) SyncTimestamp(ref.file, file_timestamps, nullptr);
    if (IsFeatureFlagSet(kFlagFileEvent)) {
      if (ChangeLog* log = ChangeLog::OfCurrentApp()) log->eventLog(fe);
    }
  }

  // The error of the close does not replace result: a successful cut followed by a failed close is
  // logged and still answered with OK.
  const OrvuErr closed = close_open();
  if (closed != OrvuErr::OK) {
    ORVU_LOG_FAILED_REQ(ctx, closed, LogTopic::kIoWarn, kLogWarn,
                        "IOWARN \"TruncFile close file err={} msg=[{}] from={}\"", OrvuErrToStr(closed),
                        EscapeAuditText(ToStr()), open_tk::SockText(ctx));
  }
  Audit(ctx, result);
  // The flag goes onto this message object, which is also what ExecuteSlave sends, so the
  // secondary sees it. It is set after a failed cut as well.
  AddFeatureFlag(kFlagChunkHotSize);
  return result;
}

// Works on a plain reference from RefFile. No open is counted here, so there is no share access to
// give back on any return.
OrvuErr TruncFileMsgEx::ExecuteSecondary(NetMessage::RespCtx& ctx) {
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaStore* store = app ? app->store_meta_store() : nullptr;
  if (store == nullptr) return OrvuErr::InternalError;
  FileRefOut ref = store->RefFile(&ei, true, false, true, false, false);
  // RefFile can come back without a file and without an error; that case becomes DontExist so that
  // a missing file is not reported as a success.
  if (!ref.file) return ref.err != OrvuErr::OK ? ref.err : OrvuErr::DontExist;
  std::shared_ptr<FileInode>& file = ref.file;

  int64_t total = 0;
  for (const DynamicFileAttribs& a : chunk_attribs) {
    // Failed targets and sizes of 0 or less add nothing. Hot sizes of 4096, 512, -1 and a failed
    // 1000 give 4608.
    if (!a.failed && a.hot_size > 0) total += a.hot_size;
  }
  {
    std::unique_lock lock(file->inode_lock());
    file->disk_inode().hot_size = static_cast<uint64_t>(total);
  }
  file->SetDynAttribs(chunk_attribs, false);
  SyncTimestamp(file, file_timestamps, nullptr);
  // The hot size, the chunk attributes and the times are all set before this call, so that one
  // save writes them together. Its result is what the primary gets back.
  const OrvuErr saved = file->SaveToDisk(&ei, false);
  if (saved != OrvuErr::OK) {
    ORVU_LOG_FAILED_REQ(ctx, saved, LogTopic::kIoWarn, kLogWarn, "IOWARN \"TruncFile err={} msg={} from={}\"",
                        OrvuErrToStr(saved), EscapeAuditText(ToStr()), open_tk::SockText(ctx));
  }
  Audit(ctx, saved);
  return saved;
}

bool TruncFileMsgEx::ExecuteSlave(NetMessage::RespCtx& ctx) {
  // The flag has to be on the message before SendToSlave sends it.
  AddFeatureFlag(kFlagTimestampsNs);
  return SendToSlave(ctx, *this, TruncFileMsg::kRespMsgType, OrvuErr::OK);
}

OrvuErr TruncFileMsgEx::ProcessSlaveResponse(NetMessage& reply) {
  auto* resp = dynamic_cast<TruncFileRespMsg*>(&reply);
  // A reply of another type counts as InternalError. The value passes through int32_t, so
  // 0xFFFFFFFF would be read as -1.
  return resp != nullptr ? static_cast<OrvuErr>(static_cast<int32_t>(resp->value())) : OrvuErr::InternalError;
}
