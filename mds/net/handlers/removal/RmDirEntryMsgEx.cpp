#include "mds/net/handlers/removal/RmDirEntryMsgEx.h"

#include "common/net/sock/SenderCheck.h"
#include "common/net/sock/Socket.h"
#include "common/toolkit/AuditLog.h"
#include "common/toolkit/Log.h"
#include "mds/kv/MetaKV.h"
#include "mds/kv/StoreIntent.h"
#include "mds/net/MirroredMessageTk.h"
#include "mds/net/handlers/removal/RemovalTk.h"
#include "mds/stats/MetaNodeOpStats.h"
#include "mds/stats/StatsApp.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/PersistFS.h"
#include "mds/storage/StoreApp.h"

namespace {

// Both the name link and the entry-id file (with an inlined inode) of a file's dentry.
constexpr uint32_t kUnlinkBoth = MetaStore::kUnlinkName | Dentry::kUnlinkEidFile;

}  // namespace

bool RmDirEntryMsgEx::Process(NetMessage::RespCtx& ctx) {
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Received a RmDirEntryMsg. pei={} from={}", EscapeAuditText(parent_info.str()),
           ctx.peer_name());
  if (!mirror_tk::IsFromMetaServer(ctx)) {
    SenderCheck::LogRefused("RmDirEntryMsg", ctx.peer(), ctx.sock());
    ctx.SendResponse(RmDirEntryRespMsg(static_cast<uint32_t>(OrvuErr::PermissionDenied)));
    return true;
  }
  // The id names the directory's files and the name one of them.
  if (!removal_tk::IsPlainId(parent_info.entry_id) || removal_tk::CheckName(entry_name) != OrvuErr::OK) {
    ctx.SendResponse(RmDirEntryRespMsg(static_cast<uint32_t>(OrvuErr::InvalidArgument)));
    return true;
  }
  in_process_ = ctx.in_process();
  MirroredMessage::Process(ctx);
  return true;
}

RmDirEntryMsgEx::Locks RmDirEntryMsgEx::Lock(EntryLockStore& store) {
  if (in_process_) return Locks();
  Locks set{DirIDLock(&store, parent_info.entry_id, true), ParentNameLock(&store, parent_info.entry_id, entry_name),
            FileIDLock()};
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaStore* meta = app ? app->store_meta_store() : nullptr;
  if (meta == nullptr) return set;
  DirRefOut dir = meta->RefDir(parent_info.entry_id, true, true, false);
  if (!dir.dir) return set;
  auto [err, dentry] = dir.dir->GetDentry(entry_name);
  if (err == OrvuErr::OK && dentry && dentry->type() != DirEntryType::kDirectory &&
      dentry->type() != DirEntryType::kInvalid) {
    std::get<2>(set) = FileIDLock(&store, dentry->eid());
  }
  return set;
}

std::unique_ptr<MirroredMsgOutcome> RmDirEntryMsgEx::ExecuteLocal(NetMessage::RespCtx& ctx, bool is_secondary) {
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Received a RmDirEntryMsg. from={}", ctx.peer_name());
  const OrvuErr result = rmDirEntry(&parent_info, entry_name);
  if (result != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to rm dir entry. err={}, entry_name={}, parent_info={}",
             OrvuErrToStr(result), EscapeAuditText(entry_name), EscapeAuditText(parent_info.str()));
  }
  // The framework reports a failed disk for a mirrored directory; an unmirrored one has broken
  // the same disk.
  if (!IsMirrored()) mirror_tk::ReportReadDiskError(result, false);
  if (!is_secondary) {
    StatsApp* stats = StatsApp::OfCurrentThread();
    if (MetaNodeOpStats* ops = stats ? stats->node_op_stats() : nullptr) {
      ops->updateNodeOp(dynamic_cast<Socket*>(ctx.sock()), MetaOpCounter_RmLink, user_id());
    }
  }
  return std::make_unique<Outcome>(result);
}

OrvuErr RmDirEntryMsgEx::rmDirEntry(EntryInfo* parentInfo, std::string& name) {
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaStore* meta = app ? app->store_meta_store() : nullptr;
  if (meta == nullptr) return OrvuErr::InternalError;
#ifdef ORVU_TEST_HOOKS
  if (removal_hook) {
    const OrvuErr injected = removal_hook();
    if (injected != OrvuErr::OK) return injected;
  }
#endif
  DirRefOut dir = meta->RefDir(parentInfo->entry_id, parentInfo->IsMirrored(), true, false);
  if (!dir.dir) return dir.err;
  auto [err, dentry] = dir.dir->GetDentry(name);
  if (err != OrvuErr::OK || !dentry) {
    return err == OrvuErr::IoError || err == OrvuErr::ReadonlyFilesystem ? err : OrvuErr::DontExist;
  }
  // The sender takes back only its own entry.
  if (IsFeatureFlagSet(RmDirEntryMsg::kFlagExpectId) && dentry->eid() != expect_id) return OrvuErr::DontExist;
  const DirEntryType type = dentry->type();
  const auto raw = static_cast<uint32_t>(type);
  const bool file = raw >= 2 && raw <= 7;
  if (type != DirEntryType::kDirectory && !file) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Unknown entry type={} name={}", raw, EscapeAuditText(name));
    return OrvuErr::InternalError;
  }
  // A renamed-open dentry is its name file alone (its inode stays with its keeper): removing an
  // entry-id file it never had would fail after the name went.
  const bool twin = file && !dentry->rof();
  // The name and the directory's count are two writes: the intent lets start-up finish the
  // removal and count the names again (MetaStore::FinishPeerRemove).
  StoreApp* sapp = StoreApp::OfCurrentThread();
  MetaKV* kv = sapp != nullptr && PersistFS::CheckId(dentry->eid()) == OrvuErr::OK ? sapp->meta_kv() : nullptr;
  kv::StoreIntent intent;
  intent.op = kv::StoreIntent::Op::kPeerRemove;
  intent.flags = twin ? kv::StoreIntent::kWithTwin : 0;
  intent.peid = parentInfo->entry_id;
  intent.name = name;
  intent.eid = dentry->eid();
  intent.mirrored = parentInfo->IsMirrored();
  if (kv != nullptr) {
    const OrvuErr put = kv::PutStoreIntent(*kv, intent, false);
    if (put != OrvuErr::OK) return put;
  }
  const OrvuErr removed = type == DirEntryType::kDirectory
                              ? dir.dir->UnlinkSubDir(name, "").first
                              : dir.dir->UnlinkSubFile(dentry, twin ? kUnlinkBoth : MetaStore::kUnlinkName, "");
  // A failure part-way leaves the intent to start-up.
  if (kv != nullptr && (removed == OrvuErr::OK || removed == OrvuErr::DontExist)) {
    (void)kv::DeleteStoreIntent(*kv, intent);
  }
  return removed;
}

bool RmDirEntryMsgEx::ExecuteSlave(NetMessage::RespCtx& ctx) {
  return SendToSlave(ctx, *this, RmDirEntryMsg::kRespMsgType, OrvuErr::OK);
}

OrvuErr RmDirEntryMsgEx::ProcessSlaveResponse(NetMessage& reply) {
  auto* resp = dynamic_cast<RmDirEntryRespMsg*>(&reply);
  return resp != nullptr ? static_cast<OrvuErr>(static_cast<int32_t>(resp->value())) : OrvuErr::InternalError;
}
