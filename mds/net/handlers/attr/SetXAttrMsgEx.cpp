/*
 * Sets one extended attribute through MdsXattr after a row of checks that each end the request
 * with their own error. Process refuses bad names before any lock is taken; ExecuteLocal then runs
 * under the entry's lock, on the primary and on the secondary of a mirrored entry. The two nodes
 * share entry_timestamps: ExecuteLocal handles it after a successful change, and ExecuteSlave
 * forwards it with the request.
 */
#include "mds/net/handlers/attr/SetXAttrMsgEx.h"

#include <mutex>
#include <shared_mutex>

#include "common/config/MetaConfig.h"
#include "common/net/message/OpCodes.h"
#include "common/net/sock/Socket.h"
#include "common/threading/Thread.h"
#include "common/threading/AbstractApp.h"
#include "common/toolkit/AuditLog.h"
#include "common/toolkit/Log.h"
#include "mds/net/handlers/attr/XAttrSettings.h"
#include "mds/net/handlers/create/CreateApp.h"
#include "mds/stats/MetaNodeOpStats.h"
#include "mds/stats/StatsApp.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/MdsXattr.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/StoreApp.h"

bool SetXAttrMsgEx::Process(NetMessage::RespCtx& ctx) {
  // A name cut at its NUL byte would set another attribute than the one the client named.
  if (name.empty() || name.find('\0') != std::string::npos) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Refused SetXattrMsg with an invalid attribute name ei={} from={}",
             EscapeAuditText(ei.str()), ctx.peer_name());
    // Answered directly, ahead of the framework: no lock is held yet, and the request is not
    // forwarded to a secondary.
    ctx.SendResponse(SetXAttrRespMsg(static_cast<uint32_t>(OrvuErr::InvalidArgument)));
    return true;
  }
  // The framework locks only a mirrored primary; two changes of an unmirrored entry must not
  // interleave either.
  LockUnmirrored();
  return MirroredMessage::Process(ctx);
}

SetXAttrMsgEx::Locks SetXAttrMsgEx::Lock(EntryLockStore& store) {
  // One of the two locks is real and the other stays default-constructed, so the return type is
  // the same for both kinds of entry.
  if (ei.entry_type == DirEntryType::kDirectory) return Locks{FileIDLock(), DirIDLock(&store, ei.entry_id, true)};
  return Locks{FileIDLock(&store, ei.entry_id), DirIDLock()};
}

OrvuErr SetXAttrMsgEx::ReadLinkId(uint32_t* link_id) {
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaStore* meta = app ? app->store_meta_store() : nullptr;
  if (meta == nullptr) return OrvuErr::InternalError;
  if (ei.entry_type == DirEntryType::kDirectory) {
    DirRefOut ref = meta->RefDir(ei.entry_id, ei.IsMirrored(), true, false);
    // A missing inode with an OK code is turned into DontExist; otherwise the caller would take
    // the failure for a success and go on with link id 0.
    if (!ref.dir) return ref.err != OrvuErr::OK ? ref.err : OrvuErr::DontExist;
    // Declared after ref, so it is released first, while the reference still keeps the inode.
    std::shared_lock lock(ref.dir->lock());
    *link_id = ref.dir->disk_inode().s3link_id;
    return OrvuErr::OK;
  }
  FileRefOut ref = meta->RefFile(&ei, false, false, false, false, false);
  if (!ref.file) return ref.err != OrvuErr::OK ? ref.err : OrvuErr::DontExist;
  // A file's link id is read under its s3_lock, not under the lock() used for a directory above.
  std::shared_lock lock(ref.file->s3_lock());
  *link_id = ref.file->disk_inode().s3link_id;
  return OrvuErr::OK;
}

std::unique_ptr<MirroredMsgOutcome> SetXAttrMsgEx::ExecuteLocal(NetMessage::RespCtx& ctx, bool is_secondary) {
  if (ORVU_LOG_ENABLED(LogTopic::kGeneral, kLogDbg)) {
    ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Received SetXattrMsg peid={} eid={} file_name={} from={}",
             EscapeAuditText(ei.parent_entry_id), EscapeAuditText(ei.entry_id), EscapeAuditText(ei.file_name),
             ctx.peer_name());
  }
  uint32_t link_id = 0;
  // Also settles whether the entry can be referenced at all, so a missing one ends here, before it
  // is counted or changed.
  if (OrvuErr err = ReadLinkId(&link_id); err != OrvuErr::OK) return std::make_unique<Outcome>(err);
  if (link_id != 0) {
    CreateApp* links = CreateApp::OfCurrentThread();
    if (links != nullptr && links->IsBlockedLink(link_id)) {
      ORVU_LOG(LogTopic::kS3, kLogInfo, "Blocked io link={} msg={}", link_id, OpCodes::ToStr(msg_type()));
      return std::make_unique<Outcome>(OrvuErr::PermissionDenied);
    }
  }
  // Counted on the primary only, so that a change of a mirrored entry is one operation in the
  // statistics, not two. The count comes before the configuration check and includes requests
  // refused there.
  if (!is_secondary) {
    StatsApp* stats = StatsApp::OfCurrentThread();
    if (MetaNodeOpStats* ops = stats ? stats->node_op_stats() : nullptr) {
      ops->updateNodeOp(dynamic_cast<Socket*>(ctx.sock()), MetaOpCounter_SetXAttr, user_id());
    }
  }
  if (!xattr_settings::ClientXattrEnabled()) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn,
             "Received a set xattr msg, but client-side extended attributes are disabled in config");
    return std::make_unique<Outcome>(OrvuErr::NotSupported);
  }
  const OrvuErr result = MdsXattr::SetXattr(&ei, name, value, static_cast<int>(flags));
  // Must follow SetXattr, since the times to carry over are those the change left. After a failure
  // there are none, and an unmirrored entry has no secondary to match.
  if (result == OrvuErr::OK && IsMirrored()) {
    StoreApp* app = StoreApp::OfCurrentThread();
    SyncEntryTimestamps(app ? app->store_meta_store() : nullptr, ei, entry_timestamps);
  }
  if (result != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Received a set xattr msg. from={}, err={}, entry_info={}",
             ctx.peer_name(), OrvuErrToStr(result), EscapeAuditText(ei.str()));
  }
  return std::make_unique<Outcome>(result);
}

bool SetXAttrMsgEx::ExecuteSlave(NetMessage::RespCtx& ctx) {
  // Marks the forwarded request as carrying the times, so it has to be set before the request is
  // sent.
  AddFeatureFlag(kFlagTimestampsNs);
  return SendToSlave(ctx, *this, SetXAttrMsg::kRespMsgType, OrvuErr::OK);
}

OrvuErr SetXAttrMsgEx::ProcessSlaveResponse(NetMessage& reply) {
  auto* resp = dynamic_cast<SetXAttrRespMsg*>(&reply);
  // The secondary's code is passed on as it came; a reply of another type counts as InternalError.
  return resp != nullptr ? static_cast<OrvuErr>(static_cast<int32_t>(resp->value())) : OrvuErr::InternalError;
}
