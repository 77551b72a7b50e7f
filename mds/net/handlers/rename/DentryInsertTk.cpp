#include "mds/net/handlers/rename/DentryInsertTk.h"
#include "mds/net/handlers/rename/RenameDirTk.h"

#include "common/cluster/MirrorMapper.h"
#include "common/cluster/MsgRoutes.h"
#include "common/net/message/RenameMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/nodes/MsgLib.h"
#include "common/toolkit/AuditLog.h"
#include "common/toolkit/Log.h"
#include "mds/kv/KillPoint.h"
#include "mds/net/MirrorCommEnv.h"
#include "mds/net/MirroredMessageTk.h"
#include "mds/session/SessionStore.h"
#include "mds/storage/StoreApp.h"

namespace dentry_insert {

OrvuErr Exchange(const Request& in, bool bounded, bool* answered) {
  *answered = false;
  const EntryInfo& to = *in.to_dir;
  kv::PausePoint("dentry-insert");
  // A mirrored file's name elsewhere comes from its group's master only (a far link, an open
  // file's move): one that lost the group while the request was under way would add a name its
  // successor knows nothing of. Nothing is sent, which the caller takes as a refusal.
  if (in.file->IsMirrored() && !mirror_tk::StillGroupMaster()) {
    ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Insert not sent: this node is no longer its group's master name={} to={}",
             EscapeAuditText(in.new_name), EscapeAuditText(to.entry_id));
    *answered = true;
    return OrvuErr::RpcSendFailed;
  }
  // Past the check, the insert goes whatever happens to the group meanwhile.
  kv::PausePoint("dentry-insert-sending");
  // A mirrored destination learns which of the client's sequence numbers are done.
  uint64_t done = 0;
  if (to.IsMirrored()) {
    SessionStore* sessions = mirror_tk::Env().mirror_session_store();
    done = sessions != nullptr ? sessions->GetLastUnusedSeqNo(in.client) : 0;
  }
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "To insert mds={} peid={} eid={} newname={} seq={} seqdone={}",
           to.owner_node_id, EscapeAuditText(to.entry_id), EscapeAuditText(in.file->entry_id),
           EscapeAuditText(in.new_name), in.seqno, done);

  MovingDentryInsertMsg req;
  req.header().compat_flags = kCompatFlagDefault;
  req.set_user_id(in.user_id);
  req.from_ei = *in.file;
  req.to_dir = to;
  req.new_name = in.new_name;
  req.client = in.client;
  req.serialized_dentry.assign(in.record, in.record + in.record_len);
  req.sender_string = in.path;
  req.link_id = in.link_id;
  req.AddFeatureFlag(MovingDentryInsertMsg::kFlagTimestampsNs | MovingDentryInsertMsg::kFlagSenderString |
                     MovingDentryInsertMsg::kFlagLinkId);
  if (in.no_replace) req.AddFeatureFlag(MovingDentryInsertMsg::kFlagNoReplace);
  if (in.with_seq) {
    req.AddMsgFlag(kMsgFlagSeqNo);
    req.set_seqno(in.seqno);
    req.set_seqdone(done);
  }
  StoreApp* app = StoreApp::OfCurrentThread();
  ReqRespNode target;
  target.id = to.owner_node_id;
  target.node_store = app != nullptr ? app->mds_nodes() : nullptr;
  if (to.IsMirrored() && app != nullptr) target.group_map = app->mds_mirror_map();
  ReqRespArgs args(nullptr, &req, MovingDentryInsertMsg::kRespMsgType, RpcTimeoutCfg::Min(0));
  if (bounded) rename_dir::BoundByPeerBudget(args);
  const OrvuErr sent = MsgLib::SendReqToNode(&target, &args);
  if (sent != OrvuErr::OK) return sent;
  *answered = true;
  auto* resp = dynamic_cast<SimpleIntMsg*>(args.resp_msg);
  return resp != nullptr ? static_cast<OrvuErr>(static_cast<int32_t>(resp->value())) : OrvuErr::InternalError;
}

OrvuErr Send(const Request& in) {
  bool answered = false;
  const OrvuErr result = Exchange(in, true, &answered);
  if (!answered) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to rpc with mds={}", in.to_dir->owner_node_id);
  } else if (result != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to insert dentry mds={} name={} err={}", in.to_dir->owner_node_id,
             EscapeAuditText(in.new_name), OrvuErrToStr(result));
  }
  return result;
}

}  // namespace dentry_insert
