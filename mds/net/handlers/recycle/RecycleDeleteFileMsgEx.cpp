#include "mds/net/handlers/recycle/RecycleDeleteFileMsgEx.h"

#include <sys/stat.h>

#include "common/net/message/RecycleKv.h"
#include "common/toolkit/AuditLog.h"
#include "common/toolkit/Log.h"
#include "mds/kv/MetaKV.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/PersistFS.h"
#include "mds/storage/StoreApp.h"

namespace recycle {

bool RecycleDeleteFileMsgEx::Process(NetMessage::RespCtx& ctx) {
  ORVU_LOG(LogTopic::kRecycle, kLogDbg, "Received RecycleDeleteFileMsg eid={} from={}", EscapeAuditText(eid),
           ctx.peer_name());
  MirroredMessage::Process(ctx);
  return true;
}

FileIDLock RecycleDeleteFileMsgEx::Lock(EntryLockStore& store) { return FileIDLock(&store, eid); }

bool RecycleDeleteFileMsgEx::IsMirrored() {
  if (mirrored_) return *mirrored_;
  StoreApp* app = StoreApp::OfCurrentThread();
  std::shared_ptr<DirInode> root = app ? app->root_dir() : nullptr;
  mirrored_ = root && root->IsMirrored();
  // A mirrored directory below a root that is not mirrored: its binned files' inodes are in the
  // pair's tree, and the secondary's copy of the file must go as well.
  if (!*mirrored_ && app != nullptr && app->own_mirror_group_id() != 0 && PersistFS::CheckId(eid) == OrvuErr::OK) {
    struct stat st {};
    mirrored_ = ::lstat(PersistFS::CalcInodePath(eid, true).c_str(), &st) == 0;
  }
  return *mirrored_;
}

std::unique_ptr<MirroredMsgOutcome> RecycleDeleteFileMsgEx::ExecuteLocal(NetMessage::RespCtx& ctx, bool is_secondary) {
  (void)ctx;
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaKV* db = app ? app->meta_kv() : nullptr;
  if (db == nullptr) return std::make_unique<Outcome>(OrvuErr::InternalError);
  RecycleKv kv;
  kv.eid = eid;
  // The header's user: the secondary sees the same one, forwarded with the request.
  return std::make_unique<Outcome>(db->DisposalRecycleFile(kv, recycle_id, is_secondary, user_id()));
}

bool RecycleDeleteFileMsgEx::ExecuteSlave(NetMessage::RespCtx& ctx) {
  return SendToSlave(ctx, *this, RecycleDeleteFileMsg::kRespMsgType, OrvuErr::OK);
}

OrvuErr RecycleDeleteFileMsgEx::ProcessSlaveResponse(NetMessage& reply) {
  auto* resp = dynamic_cast<RecycleDeleteFileRespMsg*>(&reply);
  return resp != nullptr ? resp->result : OrvuErr::InternalError;
}

}  // namespace recycle
