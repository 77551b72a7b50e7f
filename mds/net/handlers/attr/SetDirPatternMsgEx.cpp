/*
 * Checks and applies a new stripe pattern in one method, Change, which ExecuteLocal runs on the
 * primary and the secondary alike. Process takes the lock of an unmirrored directory before it
 * hands over to the framework, which drives the other overrides. The refusals in Change come
 * before SetStripePattern, so a refused request leaves the directory as it was. The report of a
 * new root pattern comes last and cannot alter the result.
 */
#include "mds/net/handlers/attr/SetDirPatternMsgEx.h"

#include <mutex>
#include <shared_mutex>

#include "common/net/message/OpCodes.h"
#include "common/nodes/MsgLib.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodesApp.h"
#include "common/toolkit/AuditLog.h"
#include "common/toolkit/Log.h"
#include "mds/net/handlers/create/CreateApp.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/StoreApp.h"

namespace {

constexpr char kRootId[] = "tesk";

}  // namespace

bool SetDirPatternMsgEx::IsValidChunkSize(uint32_t chunk_size) {
  // A power of two shares no bit with the number below it: 65536 & 65535 is 0 and passes, while
  // 98304 & 98303 is 65536 and is refused. The minimum also keeps out 0, which the bit test alone
  // would let through.
  return chunk_size >= kMinChunkSize && (chunk_size & (chunk_size - 1)) == 0;
}

bool SetDirPatternMsgEx::Process(NetMessage::RespCtx& ctx) {
  if (ORVU_LOG_ENABLED(LogTopic::kGeneral, kLogDbg)) {
    ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Received a SetDirPatternMsg. from={}", ctx.peer_name());
  }
  // The framework locks only a mirrored primary; two changes of an unmirrored directory must
  // not interleave either.
  LockUnmirrored();
  return MirroredMessage::Process(ctx);
}

DirIDLock SetDirPatternMsgEx::Lock(EntryLockStore& store) { return DirIDLock(&store, ei.entry_id, true); }

std::unique_ptr<MirroredMsgOutcome> SetDirPatternMsgEx::ExecuteLocal(NetMessage::RespCtx& ctx, bool is_secondary) {
  (void)ctx;
  // A refusal becomes an outcome like a success does, so the client gets the error code as its
  // answer.
  const OrvuErr result = Change(is_secondary);
  if (result != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to set dir pattern ei={} err={}", EscapeAuditText(ei.str()),
             OrvuErrToStr(result));
  }
  return std::make_unique<Outcome>(result);
}

OrvuErr SetDirPatternMsgEx::Change(bool is_secondary) {
  // Without the uid feature the header's user stands for it, so that no client can change a
  // pattern as any user by leaving the feature out.
  const uint32_t requester = IsFeatureFlagSet(kFlagUid) ? uid : user_id();
  // Only user 0 gets further; anyone else is turned away before the pattern or the directory is
  // looked at.
  if (requester != 0) return OrvuErr::PermissionDenied;
  if (!pattern) return OrvuErr::InternalError;
  if (!IsValidChunkSize(pattern->chunk_size())) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Received an invalid pattern. chunk_size={}", pattern->chunk_size());
    return OrvuErr::InternalError;
  }
  const bool is_root = ei.entry_id == kRootId;
  if (is_root) {
    // Runs on the secondary too, where the owner must equal the id LocalOwnerId gives for a
    // mirrored entry.
    if (OrvuErr err = CheckRootOwner(); err != OrvuErr::OK) return err;
  }

  StoreApp* app = StoreApp::OfCurrentThread();
  MetaStore* meta = app ? app->store_meta_store() : nullptr;
  if (meta == nullptr) return OrvuErr::InternalError;
  DirRefOut ref = meta->RefDir(ei.entry_id, ei.IsMirrored(), true, false);
  if (!ref.dir) return OrvuErr::NotDir;

  uint32_t link_id = 0;
  {
    // The block ends the shared lock before SetStripePattern is called; only the copied id is used
    // afterwards.
    std::shared_lock lock(ref.dir->lock());
    link_id = ref.dir->disk_inode().s3link_id;
  }
  if (link_id != 0) {
    CreateApp* links = CreateApp::OfCurrentThread();
    if (links != nullptr && links->IsBlockedLink(link_id)) {
      ORVU_LOG(LogTopic::kS3, kLogInfo, "Blocked io link={} msg={}", link_id, OpCodes::ToStr(msg_type()));
      return OrvuErr::PermissionDenied;
    }
  }

  if (OrvuErr err = ref.dir->SetStripePattern(*pattern, 0); err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to set stripe pattern. dir_eid={}", EscapeAuditText(ei.entry_id));
    return err;
  }
  // Reported only after the local change succeeded, and by the primary alone, so that a change of
  // a mirrored root is announced once.
  if (!is_secondary && is_root) SetOssRoot(pattern.get());
  return OrvuErr::OK;
}

OrvuErr SetDirPatternMsgEx::CheckRootOwner() {
  StoreApp* app = StoreApp::OfCurrentThread();
  std::shared_ptr<DirInode> root = app ? app->root_dir() : nullptr;
  const uint32_t local = app ? app->LocalOwnerId(ei.IsMirrored()) : 0;
  // A local id of 0 is refused by itself, so that it cannot match an owner field that is also 0.
  if (root && local != 0 && root->GetOwnerMds() == local) return OrvuErr::OK;
  ORVU_LOG(LogTopic::kGeneral, kLogWarn, "This node does not own the root directory");
  return OrvuErr::NotOwner;
}

void SetDirPatternMsgEx::SetOssRoot(const StripePattern* root_pattern) {
  NodesApp* app = NodesApp::OfCurrentThread();
  std::shared_ptr<Node> mgr = app != nullptr ? app->RefMasterMgr() : nullptr;
  if (!mgr) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to reference master mgr");
    return;
  }
  SetOssPatternMsg req(root_pattern);
  req.header().compat_flags = kCompatFlagDefault;
  req.set_user_id(0xFFFFFFFF);
  MsgLib::RpcCtx rpc = MsgLib::SendReq(*mgr, &req, SetOssPatternMsg::kRespMsgType, RpcTimeoutCfg::Min(0));
  // Null stands for a failed call as well as for a reply of another type, so the one test below
  // covers both.
  auto* resp = rpc.err == OrvuErr::OK ? dynamic_cast<SetOssPatternRespMsg*>(rpc.resp_msg) : nullptr;
  if (resp == nullptr) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to comm with mgr node");
    return;
  }
  if (resp->value() != 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to set root pattern err={}",
             OrvuErrToStr(static_cast<OrvuErr>(static_cast<int32_t>(resp->value()))));
  }
}

bool SetDirPatternMsgEx::ExecuteSlave(NetMessage::RespCtx& ctx) {
  return SendToSlave(ctx, *this, SetDirPatternMsg::kRespMsgType, OrvuErr::OK);
}

OrvuErr SetDirPatternMsgEx::ProcessSlaveResponse(NetMessage& reply) {
  auto* resp = dynamic_cast<SetDirPatternRespMsg*>(&reply);
  // The code travels as an unsigned number; the step through int32_t gives a negative code its
  // sign back (0xFFFFFFFF becomes -1). A reply of another type counts as InternalError.
  return resp != nullptr ? static_cast<OrvuErr>(static_cast<int32_t>(resp->value())) : OrvuErr::InternalError;
}
