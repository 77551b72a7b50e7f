#include "mds/net/handlers/session/FlockSyncMsgEx.h"

#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/sock/SenderCheck.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/OrvuErr.h"
#include "mds/net/MirroredMessageTk.h"
#include "mds/net/handlers/removal/RemovalTk.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/StoreApp.h"

namespace {

bool Answer(NetMessage::RespCtx& ctx, OrvuErr result) {
  ctx.SendResponse(FlockSyncRespMsg(static_cast<uint32_t>(result)));
  return true;
}

// The secondary's inode of the file. The reference is not counted as a use: the store has no
// release of counted uses, and a lock change must not make the file look in use for good.
FileRefOut RefMirroredFile(const std::string& peid, const std::string& eid) {
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaStore* store = app != nullptr ? app->store_meta_store() : nullptr;
  if (store == nullptr) {
    FileRefOut none;
    none.err = OrvuErr::InternalError;
    return none;
  }
  return store->RefFile(peid, eid, true, false);
}

// Only the current mirror buddy may change this server's copy of the lock queues, and only of a
// file its ids can name; checked before the ids reach the store.
OrvuErr CheckSync(NetMessage::RespCtx& ctx, const char* what, const std::string& peid, const std::string& eid) {
  if (!mirror_tk::IsFromMirrorBuddy(ctx)) {
    SenderCheck::LogRefused(what, ctx.peer(), ctx.sock());
    return OrvuErr::PermissionDenied;
  }
  if (!removal_tk::IsPlainId(peid) || !removal_tk::IsPlainId(eid)) return OrvuErr::InvalidArgument;
  return OrvuErr::OK;
}

}  // namespace

bool FlockEntrySyncMsgEx::Process(RespCtx& ctx) {
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Received FlockEntrySyncMsg cancel_all_waiters={} peid={} eid={} details={}",
           cancel_all_waiters != 0, peid, eid, details.ToStr());
  const OrvuErr checked = CheckSync(ctx, "FlockEntrySync", peid, eid);
  if (checked != OrvuErr::OK) return Answer(ctx, checked);
  FileRefOut ref = RefMirroredFile(peid, eid);
  if (!ref.file) return Answer(ctx, OrvuErr::InternalError);
  if (lock_type != kAppend && lock_type != kEntry) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Invalid lock_type={} peid={} eid={} details={}", lock_type, peid, eid,
             details.ToStr());
    return Answer(ctx, OrvuErr::InvalidArgument);
  }
  if (cancel_all_waiters != 0) {
    if (lock_type == kAppend) {
      ref.file->flockAppendCancelAllWaiters();
    } else {
      ref.file->flockEntryCancelAllWaiters();
    }
  } else if (lock_type == kAppend) {
    (void)ref.file->flockAppend(details);
  } else {
    (void)ref.file->flockEntry(details);
  }
  return Answer(ctx, OrvuErr::OK);
}

bool FlockRangeSyncMsgEx::Process(RespCtx& ctx) {
  ORVU_LOG(LogTopic::kGeneral, kLogDbg,
           "Received FlockRangeSyncMsg cancel_all_waiters={} peid={} eid={} lock_details={}", cancel_all_waiters != 0,
           peid, eid, lock_details.ToStr());
  const OrvuErr checked = CheckSync(ctx, "FlockRangeSync", peid, eid);
  if (checked != OrvuErr::OK) return Answer(ctx, checked);
  FileRefOut ref = RefMirroredFile(peid, eid);
  if (!ref.file) return Answer(ctx, OrvuErr::InternalError);
  if (cancel_all_waiters != 0) {
    // Both families, whatever the Windows flag says.
    ref.file->flockRangeCancelAllWaiters();
    ref.file->winFlockRangeCancelAllWaiters();
  } else if (windows == 1) {
    (void)ref.file->winFlockRange(lock_details);
  } else {
    (void)ref.file->flockRange(lock_details);
  }
  return Answer(ctx, OrvuErr::OK);
}
