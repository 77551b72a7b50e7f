/*
 * Brings the stored ETag and size of an S3-linked file up to date on a mirrored pair. The
 * request's own etag and filesize fields carry the data: they arrive with the sender's values,
 * ExecuteLocal or the HEAD request overwrites them on the primary, and ExecuteSlave then forwards
 * the same object. ExecuteLocal therefore has to finish on the primary before the message is sent
 * on. The inode's link id, ETag and key are read under its S3 link lock, its size under the inode
 * lock.
 */
#include "mds/net/handlers/tiering/RefreshEtagMsgEx.h"

#include <mutex>
#include <shared_mutex>

#include "common/net/message/FileS3Info.h"
#include "common/net/sock/MsgServerApp.h"
#include "common/net/sock/Socket.h"
#include "common/threading/Thread.h"
#include "common/toolkit/AuditLog.h"
#include "common/toolkit/Log.h"
#include "mds/chunks/MsgHelperUnlink.h"
#include "mds/net/MirroredMessageTk.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/StoreApp.h"
#include "mds/sync/SyncApp.h"
#include "mds/tiering/S3Store.h"
#include "mds/tiering/TieringApp.h"
#include "mds/tiering/s3io/EtagFromS3.h"

namespace {

S3Store* Store() {
  tiering::TieringApp* app = tiering::TieringApp::OfCurrentThread();
  return app != nullptr ? app->tiering_s3_store() : nullptr;
}

}  // namespace

bool RefreshEtagMsgEx::Process(NetMessage::RespCtx& ctx) {
  ORVU_LOG(LogTopic::kMigrate, kLogDbg, "Received a RefreshEtagMsg={} slave={} from={}", EscapeAuditText(ToStr()),
           IsForwarded(), ctx.peer_name());
  // Takes the file-id lock for an unmirrored file, so that two refreshes of it cannot interleave
  // between the ETag comparison and the save.
  LockUnmirrored();
  return MirroredMessage::Process(ctx);
}

FileIDLock RefreshEtagMsgEx::Lock(EntryLockStore& store) { return FileIDLock(&store, ei.entry_id); }

// A socket of another type, or none, counts as a non-client, which selects the opposite refresh
// condition in ExecuteLocal.
bool RefreshEtagMsgEx::IsFromClient(NetMessage::RespCtx& ctx) {
  auto* sock = dynamic_cast<Socket*>(ctx.sock());
  if (sock == nullptr || sock->peer_node_type_ != NodeType::kClient) return false;
  // The declared type counts only on a channel that proved itself while authentication is on.
  MsgServerApp* settings = MsgServerApp::Of(Thread::CurrentApp());
  return settings == nullptr || settings->conn_auth_hash() == 0 || sock->authenticated_;
}

std::unique_ptr<MirroredMsgOutcome> RefreshEtagMsgEx::ExecuteLocal(NetMessage::RespCtx& ctx, bool is_secondary) {
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaStore* meta = app != nullptr ? app->store_meta_store() : nullptr;
  FileRefOut ref = meta != nullptr ? meta->RefFile(&ei, true, false, true, false, false) : FileRefOut{};
  if (!ref.file) {
    const OrvuErr err = ref.err != OrvuErr::OK ? ref.err : OrvuErr::DontExist;
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to ref file={} err={}", EscapeAuditText(ei.str()), OrvuErrToStr(err));
    return std::make_unique<RefreshEtageOutcome>(err);
  }
  std::shared_ptr<FileInode> file = ref.file;
  uint32_t link_id = 0;
  std::string stored_etag;
  {
    // Both values are copied under one hold of the lock, so the link id and the ETag belong
    // together; the lock is gone before the slower work starts.
    std::shared_lock lock(file->s3_lock());
    link_id = file->disk_inode().s3link_id;
    stored_etag = file->disk_inode().etag;
  }
  S3Store* store = Store();
  S3LinkCfg cfg;
  if (store == nullptr || !store->GetS3LinkCfg(link_id, cfg)) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to ref file={} link={}", EscapeAuditText(ei.str()), link_id);
    return std::make_unique<RefreshEtageOutcome>(OrvuErr::NotSupported);
  }
  // This check also runs on the secondary, which needs the link's configuration in its own S3
  // store to accept the forwarded values.
  if (!cfg.etag_refresh) return std::make_unique<RefreshEtageOutcome>(OrvuErr::NotSupported);

  OrvuErr err;
  if (is_secondary) {
    err = file->UpdateEtagAndSize(filesize, etag, &ei);
  } else {
    const bool same = etag == stored_etag;
    // With "a" stored, a client that sends "a" starts a refresh and one that sends "b" just gets
    // "a" back; for any other peer it is the other way round.
    const bool refresh = IsFromClient(ctx) ? same : !same;
    if (!refresh) {
      // Overwrites the sender's values with the stored ones, since this object is what the
      // secondary receives and saves.
      etag = stored_etag;
      {
        std::shared_lock lock(file->inode_lock());
        filesize = file->disk_inode().stat.size;
      }
      return std::make_unique<RefreshEtageOutcome>(OrvuErr::OK);
    }
    err = RefreshEtag(file);
  }
  if (err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kMigrate, kLogWarn, "Failed to Reflush file msg={}", EscapeAuditText(ToStr()));
  }
  // On success etag and filesize hold what was just saved; on failure they go out beside the error
  // code.
  return std::make_unique<RefreshEtageOutcome>(err, filesize, etag);
}

OrvuErr RefreshEtagMsgEx::RefreshEtag(std::shared_ptr<FileInode> inode) {
  OrvuErr err = GetEtagFromS3(inode);
  if (err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to get s3 info msg={} err={}", EscapeAuditText(ToStr()),
             OrvuErrToStr(err));
    return err;
  }
  bool s3_seek;
  {
    std::shared_lock lock(inode->inode_lock());
    s3_seek = inode->disk_inode().IsSupportS3Seek();
  }
  // Unlinking comes before the save on purpose: if it fails, the old ETag stays stored and a
  // client that still holds it can ask for the refresh again.
  err = MsgHelperUnlink::unlinkChunkFilesInternal(inode, 0xFFFFFFFF, s3_seek, true, filesize);
  if (err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to unlink msg={} err={}", EscapeAuditText(ToStr()), OrvuErrToStr(err));
    return err;
  }
  return inode->UpdateEtagAndSize(filesize, etag, &ei);
}

OrvuErr RefreshEtagMsgEx::GetEtagFromS3(std::shared_ptr<FileInode> inode) {
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaStore* meta = app != nullptr ? app->store_meta_store() : nullptr;
  FileS3Info info;
  const OrvuErr loaded = meta != nullptr ? meta->LoadBucketlinkInfoFromInode(inode, info) : OrvuErr::InternalError;
  // A bucket id of 0 means there is no object to ask for, so it ends like a failed load; the reply
  // says NotSupported in both cases and the log line keeps the load error.
  if (loaded != OrvuErr::OK || info.buckets.default_bucket_id == 0) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to load bucket msg={} err={}", EscapeAuditText(ToStr()),
             OrvuErrToStr(loaded));
    return OrvuErr::NotSupported;
  }
  S3Store* store = Store();
  SyncApp* sync = SyncApp::OfCurrentThread();
  AwsS3ClientPool* pool = sync != nullptr ? sync->s3_client_pool() : nullptr;
  if (store == nullptr || pool == nullptr) return OrvuErr::NotSupported;
  std::string key;
  {
    std::shared_lock lock(inode->s3_lock());
    // The key is copied so that the S3 link lock is not held during the network request.
    key = inode->disk_inode().s3_key;
  }
  return tiering::GetEtagFromS3(*store, pool, info.buckets.default_bucket_id, key, EscapeAuditText(ToStr()), &filesize, &etag);
}

bool RefreshEtagMsgEx::ExecuteSlave(NetMessage::RespCtx& ctx) {
  return SendToSlave(ctx, *this, RefreshEtagMsg::kRespMsgType, OrvuErr::OK);
}

OrvuErr RefreshEtagMsgEx::ProcessSlaveResponse(NetMessage& reply) {
  // A reply of an unexpected type becomes InternalError rather than passing for success.
  auto* resp = dynamic_cast<RefreshEtagRespMsg*>(&reply);
  return resp != nullptr ? resp->result : OrvuErr::InternalError;
}
