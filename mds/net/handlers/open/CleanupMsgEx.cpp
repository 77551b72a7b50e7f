/*
 * Gives up the share-mode reservation of an open handle, or, when the handle's file was renamed to
 * another server, drops the handle and tells the client the new location. Process checks the
 * caller and hands over to the mirrored base class, which works through the overrides below.
 * ExecuteLocal runs CleanupFile on the request's entry and packs the result with the rename record
 * into a CleanupOutcome. The function installed at start-up turns that outcome into the wire
 * reply. References are taken session first, then session file, and are given back in the reverse
 * order.
 */
#include "mds/net/handlers/open/CleanupMsgEx.h"

#include "common/toolkit/AuditLog.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/PeerLogLimiter.h"
#include "mds/kv/KvConstants.h"
#include "mds/kv/MetaKV.h"
#include "mds/net/handlers/open/OpenTk.h"
#include "mds/session/Session.h"
#include "mds/session/SessionFile.h"
#include "mds/session/SessionStore.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/StoreApp.h"

namespace {

// Runs during static initialisation and sets the sender through which a CleanupOutcome is
// answered; the bool exists only to give that assignment a place to run.
const bool kReplyInstalled = [] {
  outcome::ReplySender<CleanupOutcome>::fn = [](const CleanupOutcome& o, NetMessage::RespCtx& ctx) {
    CleanupRespMsg resp(o.GetResult());
    if (o.rof().renamed) {
      resp.set_feature_flags(CleanupRespMsg::kFlagRenamed);
      resp.renamed = true;
      resp.new_owner_id = o.rof().new_owner_id;
      resp.fh = o.NewFileHandle();
      resp.new_extra = o.rof().new_aux;
      resp.new_peid = o.rof().new_peid;
    }
    ctx.SendResponse(resp);
  };
  return true;
}();

}  // namespace

CleanupMsgEx::CleanupMsgEx() { (void)kReplyInstalled; }

bool CleanupMsgEx::Process(NetMessage::RespCtx& ctx) {
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Received CleanupMsg ei={} client={} fh={} slave={} from={}", ei.str(), client,
           EscapeAuditText(fh), IsForwarded(), ctx.peer_name());
  // The ownership check is skipped only when both conditions hold: a forwarded flag on an entry
  // that is not mirrored still has to pass it.
  if (!(IsMirrored() && IsForwarded()) && !open_tk::IsOwnClient(ctx, client, "CleanupMsg")) {
    CleanupOutcome(OrvuErr::PermissionDenied, RenameOpenedInfo{}, ei.entry_id).SendResponse(ctx);
    return true;
  }
  MirroredMessage::Process(ctx);
  return true;
}

FileIDLock CleanupMsgEx::Lock(EntryLockStore& store) { return FileIDLock(&store, ei.entry_id); }

OrvuErr CleanupMsgEx::CleanupFile(EntryInfo* entry, unsigned clientId, const std::string& handle,
                                  RenameOpenedInfo* rof) {
  SessionStore* sessions = open_tk::SessionsFor(*entry);
  if (sessions == nullptr) return OrvuErr::InternalError;
  // From here on each return has to give the session reference back.
  Session* session = sessions->RefSession(clientId, true);
  if (session == nullptr) return open_tk::NoSessionResult();
  SessionFileStore* files = session->file_store();
  const uint32_t sfid = open_tk::SessionFileIdOf(handle);
  SessionFile* sf = files->RefFile(sfid);
  if (sf == nullptr) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "No sf so skip cleanup client={} sfid={} ei={}", clientId, sfid,
             entry->str());
    sessions->UnrefSession(session);
    return OrvuErr::NoDataAvailable;
  }
  // Read before ReleaseFile, because sf must not be touched once its reference is gone; the same
  // holds for the fields copied below.
  const bool renamed = sf->rof.renamed;
  if (renamed) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Rof renamed client={} sfid={} fh={} ei={}", clientId, sfid,
             EscapeAuditText(handle), entry->str());
    rof->renamed = sf->rof.renamed;
    rof->support = sf->rof.support;
    rof->new_owner_id = sf->rof.new_owner_id;
    rof->new_sfid = sf->rof.new_sfid;
    rof->new_peid = sf->rof.new_peid;
    rof->new_aux = sf->rof.new_aux;
  } else {
    // Test-and-set of sac and the count update in one step under the inode lock, shared with
    // the purge of a vanished client's sessions.
    (void)WithdrawShareAccessOnce(*sf);
  }
  // Our own reference goes first, since RemoveFile cannot complete while a session file is still
  // held.
  files->ReleaseFile(sf, entry);
  if (renamed) {
    (void)files->RemoveFile(sfid);
    StoreApp* app = StoreApp::OfCurrentThread();
    if (MetaKV* kv = app ? app->meta_kv() : nullptr) (void)kv->Delete(kv::kCfRofInfo, entry->entry_id, false);
  }
  // Last, because the file store used above belongs to this session.
  sessions->UnrefSession(session);
  return OrvuErr::OK;
}

std::unique_ptr<MirroredMsgOutcome> CleanupMsgEx::ExecuteLocal(NetMessage::RespCtx& ctx, bool is_secondary) {
  (void)is_secondary;
  RenameOpenedInfo rof;
  rof.support = true;
  // CleanupFile writes to rof only for a renamed file, so otherwise the reply carries just the
  // result.
  const OrvuErr result = CleanupFile(&ei, client, fh, &rof);
  if (result != OrvuErr::OK) {
    ORVU_LOG_FAILED_REQ(ctx, result, LogTopic::kGeneral, kLogWarn, "Handled CleanupMsg err={} ei={} from={}",
                        OrvuErrToStr(result), ei.str(), ctx.peer_name());
  }
  return std::make_unique<CleanupOutcome>(result, std::move(rof), ei.entry_id);
}

bool CleanupMsgEx::ExecuteSlave(NetMessage::RespCtx& ctx) {
  return SendToSlave(ctx, *this, CleanupMsg::kRespMsgType, OrvuErr::OK);
}

OrvuErr CleanupMsgEx::ProcessSlaveResponse(NetMessage& reply) {
  auto* resp = dynamic_cast<CleanupRespMsg*>(&reply);
  // A reply of another type counts as a failure of the secondary.
  return resp != nullptr ? resp->result : OrvuErr::InternalError;
}
