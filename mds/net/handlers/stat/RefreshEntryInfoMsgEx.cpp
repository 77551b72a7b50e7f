/*
 * Recomputes what an inode derives from other data. ExecuteLocal sends an entry without a parent
 * id to refreshInfoRoot and any other to refreshInfoRec, then wraps the error code in the outcome.
 * The type named in the request picks only the lock, while the directory lookup picks the kind of
 * refresh. ExecuteSlave forwards this same message object, so the times that refreshInfoRec synced
 * into it go along.
 */
#include "mds/net/handlers/stat/RefreshEntryInfoMsgEx.h"

#include "common/toolkit/AuditLog.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/PeerLogLimiter.h"
#include "mds/chunks/MsgHelperStat.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/StoreApp.h"

bool RefreshEntryInfoMsgEx::Process(NetMessage::RespCtx& ctx) {
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Received a RefreshEntryInfoMsg. from={}", ctx.peer_name());
  MirroredMessage::Process(ctx);
  return true;
}

RefreshEntryInfoMsgEx::Locks RefreshEntryInfoMsgEx::Lock(EntryLockStore& store) {
  if (ei.entry_type == DirEntryType::kDirectory) return Locks{FileIDLock(), DirIDLock(&store, ei.entry_id, true)};
  return Locks{FileIDLock(&store, ei.entry_id), DirIDLock()};
}

OrvuErr RefreshEntryInfoMsgEx::refreshInfoRoot() {
  StoreApp* app = StoreApp::OfCurrentThread();
  std::shared_ptr<DirInode> root = app ? app->root_dir() : nullptr;
  if (!root) return OrvuErr::NotOwner;
  // The id compared must be of the kind the root's owner is: a group id for a mirrored root, a
  // node id otherwise. A root owned elsewhere is answered with NotOwner and not recounted.
  const uint32_t local = root->IsMirrored() ? app->own_mirror_group_id() : app->local_node_id();
  if (local != root->GetOwnerMds()) return OrvuErr::NotOwner;
  return root->RefreshDentNr();
}

OrvuErr RefreshEntryInfoMsgEx::refreshInfoRec() {
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaStore* meta = app ? app->store_meta_store() : nullptr;
  if (meta == nullptr) return OrvuErr::InternalError;
  // The lookup alone decides whether the entry is a directory, whatever type the request names.
  DirRefOut dir = meta->RefDir(ei.entry_id, ei.IsMirrored(), true, false);
  if (dir.dir) return dir.dir->RefreshDentNr();

  const OrvuErr err = MsgHelperStat::refreshDynAttribs(&ei, true, user_id(), nullptr, false);
  // Without a mirror there is no second copy whose times must agree, so the work ends here.
  if (err != OrvuErr::OK || !IsMirrored()) return err;
  FileRefOut ref = meta->RefFile(&ei, true, false, true, false, false);
  SyncTimestamp(ref.file, entry_timestamps, &ei);
  return OrvuErr::OK;
}

std::unique_ptr<MirroredMsgOutcome> RefreshEntryInfoMsgEx::ExecuteLocal(NetMessage::RespCtx& ctx, bool) {
  const OrvuErr result = ei.parent_entry_id.empty() ? refreshInfoRoot() : refreshInfoRec();
  if (result != OrvuErr::OK) {
    ORVU_LOG_FAILED_REQ(ctx, result, LogTopic::kGeneral, kLogWarn,
                        "Failed to refresh the entryinfo, peid={}, err={}",
                        EscapeAuditText(ei.parent_entry_id), OrvuErrToStr(result));
  }
  return std::make_unique<Outcome>(result);
}

bool RefreshEntryInfoMsgEx::ExecuteSlave(NetMessage::RespCtx& ctx) {
  // Set before sending, since the flag goes out with the message.
  AddFeatureFlag(kFlagTimestampsNs);
  return SendToSlave(ctx, *this, RefreshEntryInfoMsg::kRespMsgType, OrvuErr::OK);
}

OrvuErr RefreshEntryInfoMsgEx::ProcessSlaveResponse(NetMessage& reply) {
  auto* resp = dynamic_cast<RefreshEntryInfoRespMsg*>(&reply);
  // The value goes through int32_t so that 0xFFFFFFFF reads as -1; a reply of another type counts
  // as InternalError.
  return resp != nullptr ? static_cast<OrvuErr>(static_cast<int32_t>(resp->value())) : OrvuErr::InternalError;
}
