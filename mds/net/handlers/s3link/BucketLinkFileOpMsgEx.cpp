/*
 * Answers whether a linked file is unused, or drops its local chunks once the bucket copy is
 * confirmed. Both operations resolve the name in the parent directory, then take the file-id lock
 * and look at the inode's open counts. The unused check can need two requests: when another server
 * owns the inode, the first reply carries the entry and the sender repeats the question there. The
 * drop compares the object's ETag with the recorded one before it unlinks anything.
 */
#include "mds/net/handlers/s3link/BucketLinkFileOpMsgEx.h"

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "common/net/message/FileS3Info.h"
#include "common/net/sock/SenderCheck.h"
#include "common/toolkit/AuditLog.h"
#include "common/toolkit/Log.h"
#include "mds/chunks/MsgHelperUnlink.h"
#include "mds/net/MirrorCommEnv.h"
#include "mds/net/MirroredMessageTk.h"
#include "mds/net/handlers/removal/RemovalTk.h"
#include "mds/session/EntryLockStore.h"
#include "mds/session/SessionStore.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/StoreApp.h"
#include "mds/sync/SyncApp.h"
#include "mds/tiering/S3Store.h"
#include "mds/tiering/TieringApp.h"
#include "mds/tiering/s3io/EtagFromS3.h"

namespace s3link {

namespace {

constexpr uint32_t kDirectUserId = 0xFFFFFFFF;

// Null when there is no mirrored session store; callers then go on with an empty lock.
EntryLockStore* Locks() {
  SessionStore* sessions = mirror_tk::Env().mirror_session_store();
  return sessions != nullptr ? sessions->GetEntryLockStore() : nullptr;
}

// The file-id lock when the server has a lock store; none otherwise (a test application).
FileIDLock LockFile(EntryLockStore* locks, const std::string& eid) {
  return locks != nullptr ? FileIDLock(locks, eid) : FileIDLock();
}

// Both counts come from one copy of the state. Either a reader or a writer makes the file open.
bool IsOpen(FileInode& file) {
  const FileInode::State state = file.state();
  return state.nr_reads != 0 || state.nr_writes != 0;
}

}  // namespace

bool BucketLinkFileOpMsgEx::Process(RespCtx& ctx) {
  ORVU_LOG(LogTopic::kS3, kLogDbg, "Received BucketLinkFileOpMsg op={} {} from={}", op, EscapeAuditText(ToStr()),
           ctx.peer_name());
  BucketLinkFileOpRespMsg reply;
  // Only the file-system client of another metadata server (or this one) acts on linked files.
  if (!mirror_tk::IsFromMetaServer(ctx)) {
    SenderCheck::LogRefused("BucketLinkFileOpMsg", ctx.peer(), ctx.sock());
    reply.result = OrvuErr::PermissionDenied;
    ctx.SendResponse(reply);
    return true;
  }
  // The ids become part of the paths the store opens.
  const bool by_entry = op == kOpCheckFileUnused && use_file_ei && IsFeatureFlagSet(kFlagFileEntry);
  // With an entry, its own id and its parent's id are checked; otherwise the parent directory's id
  // is, and only for the two known ops.
  if (by_entry ? !removal_tk::IsPlainId(file.entry_id) || !removal_tk::IsPlainId(file.parent_entry_id)
               : (op == kOpDropFileData || op == kOpCheckFileUnused) && !removal_tk::IsPlainId(parent.entry_id)) {
    reply.result = OrvuErr::InvalidArgument;
    ctx.SendResponse(reply);
    return true;
  }
  if (op == kOpDropFileData) {
    reply.result = DropFileData();
  } else if (op == kOpCheckFileUnused) {
    reply.result = CheckFileUnused(reply);
  } else {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Unknown bucket-link file op={} from={}", op, ctx.peer_name());
  }
  ctx.SendResponse(reply);
  return true;
}

// Fills *found only when it returns OK.
OrvuErr BucketLinkFileOpMsgEx::FindByName(MetaStore& meta, EntryInfo* found) {
  StoreApp* app = StoreApp::OfCurrentThread();
  const bool mirrored = app != nullptr && app->IsRootMirrored();
  DirRefOut dir = meta.RefDir(parent.entry_id, mirrored, false, false);
  // A missing directory without an error code becomes DontExist, so a caller cannot take OK for a
  // found entry.
  if (!dir.dir) return dir.err != OrvuErr::OK ? dir.err : OrvuErr::DontExist;
  auto [err, entry] = dir.dir->GetEntryInfo(name);
  if (err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to fetch ei f={} err={}", EscapeAuditText(name), OrvuErrToStr(err));
    return err;
  }
  if (entry.parent_entry_id != parent.entry_id) ORVU_LOG(LogTopic::kGeneral, kLogErr, "Unexpected condition {}", "");
  *found = std::move(entry);
  return OrvuErr::OK;
}

// The lock covers both the lookup and the open test and ends with the return, so the answer
// describes that moment only; the file may be opened afterwards.
OrvuErr BucketLinkFileOpMsgEx::CheckEntry(MetaStore& meta, EntryLockStore* locks, EntryInfo& entry) {
  FileIDLock lock = LockFile(locks, entry.entry_id);
  FileRefOut ref = meta.RefFile(&entry, false, false, false, false, false);
  if (!ref.file) {
    ORVU_LOG(LogTopic::kS3, kLogErr, "File does not exist ei={}", EscapeAuditText(entry.str()));
    return OrvuErr::DontExist;
  }
  if (IsOpen(*ref.file)) {
    ORVU_LOG(LogTopic::kS3, kLogErr, "File is in use ei={}", EscapeAuditText(entry.str()));
    return OrvuErr::InUse;
  }
  return OrvuErr::OK;
}

// Returns RofFile as a redirection rather than a failure, with the entry to ask about in the
// reply.
OrvuErr BucketLinkFileOpMsgEx::CheckFileUnused(BucketLinkFileOpRespMsg& reply) {
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaStore* meta = app != nullptr ? app->store_meta_store() : nullptr;
  if (meta == nullptr) return OrvuErr::InternalError;
  // The repeat to the inode's owner names the file itself.
  if (use_file_ei && IsFeatureFlagSet(kFlagFileEntry)) return CheckEntry(*meta, Locks(), file);

  // The first request knows only the parent and the name, so the entry has to be looked up here.
  EntryInfo found;
  const OrvuErr err = FindByName(*meta, &found);
  if (err != OrvuErr::OK) return err;
  // Example: an entry owned by 7 is checked here when this server's group id is 7; when the id is
  // 5, the entry goes back to the sender.
  if (found.owner_node_id == app->own_mirror_group_id()) return CheckEntry(*meta, Locks(), found);
  // Another server keeps the inode: the sender asks it again with this entry.
  reply.file = found;
  // The flag tells the sender that the reply carries a file entry.
  reply.AddFeatureFlag(BucketLinkFileOpRespMsg::kFlagFileEntry);
  return OrvuErr::RofFile;
}

// Each test must pass before the unlink at the end, and a failure returns with the chunks
// untouched.
OrvuErr BucketLinkFileOpMsgEx::DropFileData() {
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaStore* meta = app != nullptr ? app->store_meta_store() : nullptr;
  if (meta == nullptr) return OrvuErr::InternalError;
  EntryInfo found;
  OrvuErr err = FindByName(*meta, &found);
  if (err != OrvuErr::OK) return err;

  // Held until the return, across the request to the bucket and the unlink, so the open test and
  // the removal fall under one lock. Being declared before the file reference, it is released
  // after it.
  FileIDLock lock = LockFile(Locks(), found.entry_id);
  FileRefOut ref = meta->RefFile(&found, false, false, false, false, false);
  if (!ref.file) return ref.err != OrvuErr::OK ? ref.err : OrvuErr::DontExist;
  std::shared_ptr<FileInode> inode = ref.file;
  uint32_t layer = 0;
  {
    // The guard's own scope keeps the inode lock from being held during the slower steps below.
    std::shared_lock guard(inode->inode_lock());
    layer = inode->disk_inode().tiering_layer;
  }
  // Layer 1 is refused here, layer 2 goes on.
  if (layer < 2) {
    ORVU_LOG(LogTopic::kS3, kLogInfo, "Failed as file not in mixed mode ei={} layer={}", EscapeAuditText(found.str()),
             layer);
    return OrvuErr::NotSupported;
  }
  if (IsOpen(*inode)) {
    ORVU_LOG(LogTopic::kS3, kLogInfo, "Failed as file is in use ei={}", EscapeAuditText(found.str()));
    return OrvuErr::InUse;
  }

  // The chunks go only while the object holds what the file last wrote.
  FileS3Info info;
  // The error is not tested at once: it is judged together with the bucket id, store and client
  // pool, and a lack of any of them answers NotSupported. The log line keeps the original error.
  err = meta->LoadBucketlinkInfoFromInode(inode, info);
  tiering::TieringApp* tiering = tiering::TieringApp::OfCurrentThread();
  S3Store* store = tiering != nullptr ? tiering->tiering_s3_store() : nullptr;
  SyncApp* sync = SyncApp::OfCurrentThread();
  AwsS3ClientPool* pool = sync != nullptr ? sync->s3_client_pool() : nullptr;
  if (err != OrvuErr::OK || info.buckets.default_bucket_id == 0 || store == nullptr || pool == nullptr) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to load bucket ei={} err={}", EscapeAuditText(found.str()),
             OrvuErrToStr(err));
    return OrvuErr::NotSupported;
  }
  std::string key, recorded;
  {
    // Key and ETag are copied under one hold of the lock so that they belong together, and the
    // lock is free again before the network request.
    std::shared_lock guard(inode->s3_lock());
    key = inode->disk_inode().s3_key;
    recorded = inode->disk_inode().etag;
  }
  int64_t size = 0;
  std::string etag;
  err = tiering::GetEtagFromS3(*store, pool, info.buckets.default_bucket_id, key, EscapeAuditText(found.str()), &size,
                               &etag);
  // Without an answer about the object there is no proof of a second copy, so the chunks stay.
  if (err != OrvuErr::OK) return err;
  // Example: recorded "a1" and remote "b2" mean the object was replaced, and the local chunks may
  // be the only copy of what the file last wrote.
  if (etag != recorded) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Keep data of file ei={}, remote s3 file changed, old_s3_etag={} new_s3_etag={}",
             EscapeAuditText(found.str()), EscapeAuditText(recorded), EscapeAuditText(etag));
    return OrvuErr::RemoteChanged;
  }
  // The result of the unlink is the result of the whole operation.
  return MsgHelperUnlink::unlinkChunkFilesInternal(inode, kDirectUserId, true, false, -1);
}

}  // namespace s3link
