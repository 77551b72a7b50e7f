/*
 * Gives one dentry a new link id and writes it back on the server that owns the directory. Process
 * turns away senders that are not metadata servers and malformed ids or names before the
 * mirrored-message base takes over. From there Lock names the parent directory, ExecuteLocal does
 * the work through SetLinkId, and ExecuteSlave with ProcessSlaveResponse repeats the request on
 * the secondary and reads its answer.
 */
#include "mds/net/handlers/create/SetDentryMsgEx.h"

#include <shared_mutex>

#include "common/net/sock/SenderCheck.h"
#include "common/toolkit/AuditLog.h"
#include "common/toolkit/Log.h"
#include "mds/net/MirroredMessageTk.h"
#include "mds/net/handlers/removal/RemovalTk.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/StoreApp.h"

bool SetDentryMsgEx::Process(NetMessage::RespCtx& ctx) {
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Received SetDentryMsg={} from={}", EscapeAuditText(ToStr()),
           ctx.peer_name());
  if (!mirror_tk::IsFromMetaServer(ctx)) {
    SenderCheck::LogRefused("SetDentryMsg", ctx.peer(), ctx.sock());
    ctx.SendResponse(SetDentryRespMsg(static_cast<uint32_t>(OrvuErr::PermissionDenied)));
    return true;
  }
  // The id names the directory's files and the name one of them.
  if (!removal_tk::IsPlainId(parent.entry_id) || removal_tk::CheckName(name) != OrvuErr::OK) {
    ctx.SendResponse(SetDentryRespMsg(static_cast<uint32_t>(OrvuErr::InvalidArgument)));
    return true;
  }
  // The result is dropped because every path here answers true; a refusal has already sent its own
  // response above.
  MirroredMessage::Process(ctx);
  return true;
}

DirIDLock SetDentryMsgEx::Lock(EntryLockStore& store) { return DirIDLock(&store, parent.entry_id, true); }

std::unique_ptr<MirroredMsgOutcome> SetDentryMsgEx::ExecuteLocal(NetMessage::RespCtx& ctx, bool) {
  return std::make_unique<Outcome>(SetLinkId(ctx));
}

OrvuErr SetDentryMsgEx::SetLinkId(NetMessage::RespCtx& ctx) {
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaStore* store = app ? app->store_meta_store() : nullptr;
  if (store == nullptr) return OrvuErr::InternalError;
  DirRefOut dir = store->RefDir(parent.entry_id, parent.IsMirrored(), true, false);
  if (!dir.dir) return dir.err;
  auto [err, dentry] = dir.dir->GetDentry(name);
  // A lookup can come back OK without a dentry. That case becomes DontExist, so the caller is not
  // told OK for a name that was not there.
  if (err != OrvuErr::OK || !dentry) {
    if (err == OrvuErr::OK) err = OrvuErr::DontExist;
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to load dir msg={} err={}", EscapeAuditText(ToStr()),
             OrvuErrToStr(err));
    return err;
  }
  // A link ties a directory: no file's name carries one, and a file's link id decides where its
  // data goes.
  if (dentry->type() != DirEntryType::kDirectory) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Refused a link id for a name that is no directory msg={} from={}",
             EscapeAuditText(ToStr()), ctx.peer_name());
    return OrvuErr::InvalidArgument;
  }
  // The object is this request's own copy of the record: a failed write changes nothing else.
  dentry->set_link_id(linkid);
#ifdef ORVU_TEST_HOOKS
  if (save_hook) {
    const OrvuErr injected = save_hook();
    if (injected != OrvuErr::OK) return injected;
  }
#endif
  // The path is copied under the directory's shared lock, which is released before Save, so the
  // disk write does not hold it.
  std::string path;
  {
    std::shared_lock lock(dir.dir->lock());
    path = dir.dir->dentry_cache().dentries_path();
  }
  return dentry->Save(path, false);
}

bool SetDentryMsgEx::ExecuteSlave(NetMessage::RespCtx& ctx) {
  return SendToSlave(ctx, *this, SetDentryMsg::kRespMsgType, OrvuErr::OK);
}

OrvuErr SetDentryMsgEx::ProcessSlaveResponse(NetMessage& reply) {
  auto* resp = dynamic_cast<SetDentryRespMsg*>(&reply);
  // The code travels as an unsigned number and is turned back into a signed one before the cast,
  // so 0xFFFFFFFF reads as -1. A reply of another type counts as InternalError.
  return resp != nullptr ? static_cast<OrvuErr>(static_cast<int32_t>(resp->value())) : OrvuErr::InternalError;
}
