/*
 * Raises and reads the version counter kept in a file's inode. The raise runs as a mirrored
 * change: ExecuteLocal increments and saves under the exclusive inode lock, then the request is
 * forwarded without its file event. The read goes through the query gate and copies the counter
 * under the shared lock, so it cannot see a raise whose save is still under way.
 */
#include "mds/net/handlers/open/FileVersionMsgEx.h"

#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>

#include "common/net/message/SimpleRespMsgs.h"
#include "common/toolkit/AuditLog.h"
#include "common/toolkit/Log.h"
#include "mds/net/handlers/open/OpenTk.h"
#include "mds/stats/ChangeLog.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/StoreApp.h"

namespace {

using BumpOutcome = ErrCodeOutcome<BumpFileVersionRespMsg, BumpFileVersionMsg::kMsgType>;

// Null on a thread without a StoreApp; both handlers answer InternalError then.
MetaStore* Store() {
  StoreApp* app = StoreApp::OfCurrentThread();
  return app ? app->store_meta_store() : nullptr;
}

}  // namespace

bool BumpFileVersionMsgEx::Process(NetMessage::RespCtx& ctx) {
  if (ORVU_LOG_ENABLED(LogTopic::kGeneral, kLogDbg)) {
    ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Received a BumpFileVersionMsg ei={} from={}", ei.str(), ctx.peer_name());
  }
  MirroredMessage::Process(ctx);
  return true;
}

FileIDLock BumpFileVersionMsgEx::Lock(EntryLockStore& store) { return FileIDLock(&store, ei.entry_id); }

std::unique_ptr<MirroredMsgOutcome> BumpFileVersionMsgEx::ExecuteLocal(NetMessage::RespCtx& ctx, bool is_secondary) {
  MetaStore* store = Store();
  if (store == nullptr) return std::make_unique<BumpOutcome>(OrvuErr::InternalError);
  FileRefOut ref = store->RefFile(&ei, true, false, true, false, false);
  // A missing file without an error code is reported as DontExist, so a failed reference cannot
  // pass for success.
  if (!ref.file) return std::make_unique<BumpOutcome>(ref.err != OrvuErr::OK ? ref.err : OrvuErr::DontExist);

  // Without the bump flag the counter stays as it is, but a file event is still written.
  if (IsFeatureFlagSet(kBumpFileVersionFlagBump)) {
    // Held across the save: at version 7 a reader waits until 8 is on disk, or sees 7 again if the
    // save failed.
    std::unique_lock lock(ref.file->inode_lock());
    DiskFileInode& rec = ref.file->disk_inode();
    ++rec.version;
    const OrvuErr saved = ref.file->SaveToDisk(&ei, true);
    if (saved != OrvuErr::OK) {
      // What the client was told failed must not show up in a later read or save.
      --rec.version;
      return std::make_unique<BumpOutcome>(saved);
    }
  }
  // The secondary never sees the event (ExecuteSlave strips it); the check stays for clarity.
  if (IsFeatureFlagSet(kBumpFileVersionFlagFileEvent)) {
    if (ChangeLog* log = ChangeLog::OfCurrentApp(); log != nullptr && !is_secondary) log->eventLog(fe);
    open_tk::WriteAudit(fe, fmt::format("result=SUCC, file={}, file_path={}, peid={}, eid={}, from={}",
                                        EscapeAuditText(ei.file_name), EscapeAuditText(fe.path),
                                        EscapeAuditText(ei.parent_entry_id), EscapeAuditText(ei.entry_id),
                                        ctx.peer_name()));
  }
  return std::make_unique<BumpOutcome>(OrvuErr::OK);
}

bool BumpFileVersionMsgEx::ExecuteSlave(NetMessage::RespCtx& ctx) {
  // ExecuteLocal has already written the event here, so the secondary gets the request without it.
  ClearFeatureFlag(kBumpFileVersionFlagFileEvent);
  return SendToSlave(ctx, *this, BumpFileVersionMsg::kRespMsgType, OrvuErr::OK);
}

OrvuErr BumpFileVersionMsgEx::ProcessSlaveResponse(NetMessage& reply) {
  auto* resp = dynamic_cast<BumpFileVersionRespMsg*>(&reply);
  return resp != nullptr ? static_cast<OrvuErr>(static_cast<int32_t>(resp->value())) : OrvuErr::InternalError;
}

bool GetFileVersionMsgEx::Process(NetMessage::RespCtx& ctx) {
  if (ORVU_LOG_ENABLED(LogTopic::kGeneral, kLogDbg)) {
    ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Received a GetFileVersionMsg ei={} from={}", ei.str(), ctx.peer_name());
  }
  // False means the gate has dealt with the request, so no second reply may be sent.
  if (!QueryMessage<GetFileVersionMsg>::Process(ctx)) return true;
  MetaStore* store = Store();
  if (store == nullptr) {
    ctx.SendResponse(GetFileVersionRespMsg(OrvuErr::InternalError, 0));
    return true;
  }
  FileRefOut ref = store->RefFile(&ei, false, false, false, true, false);
  if (!ref.file) {
    // The version is 0 on each error; only the result tells this from a counter that is really 0.
    ctx.SendResponse(GetFileVersionRespMsg(ref.err != OrvuErr::OK ? ref.err : OrvuErr::DontExist, 0));
    return true;
  }
  uint64_t version = 0;
  {
    // Ends before the reply is sent, so a slow client does not block writers of the inode.
    std::shared_lock lock(ref.file->inode_lock());
    version = ref.file->disk_inode().version;
  }
  ctx.SendResponse(GetFileVersionRespMsg(OrvuErr::OK, version));
  return true;
}
