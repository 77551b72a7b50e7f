/*
 * Closes a client's file handle on the primary and repeats the session and inode part on the
 * secondary. ExecuteLocal cancels append locks, then calls CloseSessionAndFile, which finds the
 * session file, closes the chunk files (primary only), takes the handle out of the session and
 * closes the inode. What the primary learns on the way, chunk attributes and times, is stored in
 * the request's own fields, and ExecuteSlave forwards that same request. The order matters: chunk
 * files close before the session file goes, so a failure there leaves the handle in place for
 * another try.
 */
#include "mds/net/handlers/open/CloseFileMsgEx.h"

#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>

#include "common/net/message/Decoder.h"
#include "common/net/message/LockDetails.h"
#include "common/net/sock/Socket.h"
#include "common/toolkit/AuditLog.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/PeerLogLimiter.h"
#include "common/toolkit/SocketTk.h"
#include "mds/chunks/MsgHelperClose.h"
#include "mds/chunks/MsgHelperLocking.h"
#include "mds/kv/KvConstants.h"
#include "mds/kv/MetaKV.h"
#include "mds/net/handlers/open/OpenTk.h"
#include "mds/session/Session.h"
#include "mds/session/SessionFile.h"
#include "mds/session/SessionStore.h"
#include "mds/stats/ChangeLog.h"
#include "mds/stats/MetaNodeOpStats.h"
#include "mds/stats/StatsApp.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/StoreApp.h"

namespace {

// Set once at static initialisation; the rename fields and their flag are filled only for a handle
// whose file moved, so a plain close answers with the result alone.
const bool kReplyInstalled = [] {
  outcome::ReplySender<CloseFileOutcome>::fn = [](const CloseFileOutcome& o, NetMessage::RespCtx& ctx) {
    CloseFileRespMsg resp(o.GetResult());
    if (o.rof().renamed) {
      resp.set_feature_flags(CloseFileRespMsg::kFlagRenamed);
      resp.renamed = true;
      resp.new_owner_id = o.rof().new_owner_id;
      resp.new_fh = o.NewFileHandle();
      resp.new_extra = o.rof().new_aux;
      resp.new_peid = o.rof().new_peid;
    }
    ctx.SendResponse(resp);
  };
  return true;
}();

// The record a rename of an open file to another server leaves: u32, u32 (not used), u32 new
// session-file id, new parent id, u32 new owner, the extra text; strings unpadded. False when the
// value does not hold all of it.
bool DecodeRofRecord(const std::string& value, RenameOpenedInfo& rof) {
  // Decodes into a copy that starts from the caller's rof: a short value leaves rof as it was, and
  // fields the record does not hold, such as support, keep the caller's setting.
  Decoder dec(value.data(), value.size());
  uint32_t unused = 0;
  RenameOpenedInfo out = rof;
  dec % unused % unused % out.new_sfid % encdec::Str(out.new_peid, 1) % out.new_owner_id %
      encdec::Str(out.new_aux, 1);
  if (!dec.Good()) return false;
  rof = std::move(out);
  return true;
}

FileS3Info ToFileS3Info(const CloseS3Info& in) {
  // Starts from the empty form so that fields the client's message has no counterpart for hold
  // defined values.
  FileS3Info out = FileS3Info::Empty();
  out.buckets = in.buckets;
  out.ons3 = in.ons3;
  out.link_id = in.link;
  out.strip = in.strip;
  out.key = in.key;
  return out;
}

}  // namespace

CloseFileMsgEx::CloseFileMsgEx() { (void)kReplyInstalled; }

bool CloseFileMsgEx::Process(NetMessage::RespCtx& ctx) {
  // Only a request that is both mirrored and forwarded skips the check that the handle belongs to
  // the sending client, as it comes from the primary and not from the client.
  if (!(IsMirrored() && IsForwarded()) && !open_tk::IsOwnClient(ctx, client_id, "CloseFileMsg")) {
    CloseFileOutcome(OrvuErr::PermissionDenied, nullptr, ei.entry_id).SendResponse(ctx);
    return true;
  }
  MirroredMessage::Process(ctx);
  return true;
}

FileIDLock CloseFileMsgEx::Lock(EntryLockStore& store) { return FileIDLock(&store, ei.entry_id); }

// Writes one audit line for a close that carries a file event, successful or not. The sender is
// the peer address if the context has one, else the text of the socket.
void CloseFileMsgEx::Audit(NetMessage::RespCtx& ctx, OrvuErr result) {
  if (!IsFeatureFlagSet(kFlagFileEvent)) return;
  std::string from;
  if (ctx.peer() != nullptr) {
    from = SocketTk::SockaddrToStr(ctx.peer());
  } else {
    from = open_tk::SockText(ctx);
  }
  open_tk::WriteAudit(fe, fmt::format("result={}, file={}, file_path={}, fh={}, peid={}, eid={}, from={}",
                                      result == OrvuErr::OK ? "SUCC" : "FAIL", EscapeAuditText(ei.file_name),
                                      EscapeAuditText(fe.path), EscapeAuditText(fh),
                                      EscapeAuditText(ei.parent_entry_id), EscapeAuditText(ei.entry_id), from));
}

std::unique_ptr<MirroredMsgOutcome> CloseFileMsgEx::ExecuteLocal(NetMessage::RespCtx& ctx, bool is_secondary) {
  ORVU_LOG(LogTopic::kSessions, kLogDbg, "Handle CloseFileMsg={} slave={} from={}", EscapeAuditText(ToStr()),
           is_secondary, ctx.peer_name());
  // Done before the session is looked at, on both sides; the result is dropped, so a failed cancel
  // does not stop the close.
  if (IsFeatureFlagSet(kFlagCancelAppendLocks)) {
    EntryLockDetails cancel;
    cancel.client_id = client_id;
    cancel.fd = 0;
    cancel.pid = 0;
    cancel.flags = kFlockCancel;
    (void)MsgHelperLocking::flockAppend(&ei, open_tk::SessionFileIdOf(fh), cancel,
                                        IsFeatureFlagSet(kFlagRecoverHandle), is_secondary);
  }

  RenameOpenedInfo rof;
  rof.support = true;
  // The secondary keeps the chunk list it was sent, counts no operation and writes no change-log
  // event; it reports its result unmapped.
  if (is_secondary) {
    const OrvuErr result = CloseSessionAndFile(ctx, false, rof);
    Audit(ctx, result);
    return std::make_unique<CloseFileOutcome>(result, &rof, ei.entry_id);
  }

  // Counted before the close runs, so closes that fail are included.
  StatsApp* stats = StatsApp::OfCurrentThread();
  if (MetaNodeOpStats* ops = stats ? stats->node_op_stats() : nullptr) {
    ops->updateNodeOp(dynamic_cast<Socket*>(ctx.sock()), MetaOpCounter_Close, user_id());
  }
  // The list the secondary applies is the storage targets' answer, never the client's.
  ClearFeatureFlag(kFlagChunkAttribs | kFlagChunkHotSize);
  chunk_attribs.clear();
  OrvuErr result = CloseSessionAndFile(ctx, true, rof);
  // Tells the secondary to apply the list. Both flags were cleared above, so with a negative
  // maxidx, or an unmirrored file, they stay off and the secondary leaves its hot size and
  // attributes alone.
  if (IsMirrored() && maxidx >= 0) AddFeatureFlag(kFlagChunkAttribs | kFlagChunkHotSize);
  // A file that others still use is no failure for the client. The mapping stands before the event
  // check, so such a close is logged as a successful one.
  if (result == OrvuErr::InUse) result = OrvuErr::OK;
  if (result == OrvuErr::OK && IsFeatureFlagSet(kFlagFileEvent)) {
    if (ChangeLog* log = ChangeLog::OfCurrentApp()) log->eventLog(fe);
  }
  Audit(ctx, result);
  auto outcome = std::make_unique<CloseFileOutcome>(result, &rof, ei.entry_id);
  // The secondary's copy of a handle the master dropped would outlive it: after a switch no close
  // could end it, and each resync's copy of it would fail where its file is gone too.
  if (result != OrvuErr::OK && handle_removed_) outcome->set_handle_gone();
  return outcome;
}

// Works in three ways depending on the handle: known to the session, known only through a stored
// rename record, or unknown, in which case the file is opened anew so that there is an inode to
// close. Once RefSession has succeeded, every return is preceded by one call of release.
OrvuErr CloseFileMsgEx::CloseSessionAndFile(NetMessage::RespCtx& ctx, bool primary, RenameOpenedInfo& rof) {
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaStore* store = app ? app->store_meta_store() : nullptr;
  MetaKV* kv = app ? app->meta_kv() : nullptr;
  SessionStore* sessions = open_tk::SessionsFor(ei);
  // A missing kv store is tolerated, as each use of it below is guarded; the other two are
  // required.
  if (store == nullptr || sessions == nullptr) return OrvuErr::InternalError;
  Session* session = sessions->RefSession(client_id, true);
  if (session == nullptr) return open_tk::NoSessionResult();
  SessionFileStore* files = session->file_store();
  const uint32_t sfid = open_tk::SessionFileIdOf(fh);
  SessionFile* sf = files->RefFile(sfid);

  // Every exit releases what it took; with removal only after the chunk files were closed.
  // False when the session file stays marked for removal: its last holder closes the open then.
  auto release = [&](bool remove, int line) {
    // Stays true when there is no session file: nobody else can then hold the handle, and the
    // caller closes the inode itself.
    bool removed = true;
    if (sf != nullptr) {
      const bool renamed = sf->rof.renamed;
      files->ReleaseFile(sf, &ei);
      // The lambda captures sf by reference, so the caller's pointer is null afterwards; whatever
      // is needed from the session file must be copied before release is called.
      sf = nullptr;
      if (remove) {
        removed = files->RemoveFile(sfid);
        if (renamed && kv != nullptr) {
          (void)kv->Delete(kv::kCfRofInfo, fmt::format("{}:{}:{}", client_id, ei.parent_entry_id, ei.entry_id),
                           false);
        }
        if (!removed) {
          ORVU_LOG(LogTopic::kSessions, kLogWarn, "Failed to rm inuse sf fh={} client={} line={}",
                   EscapeAuditText(fh), client_id, line);
        }
      }
    }
    sessions->UnrefSession(session);
    return removed;
  };

  // These stand for a handle without a session file; otherwise the modes recorded at open replace
  // them, so that CloseFile takes off what the open put on.
  uint32_t af = 4;
  uint32_t sa = 1;
  std::shared_ptr<FileInode> file;
  if (sf == nullptr) {
    std::string value;
    // Client 7 with parent P and entry E looks up "7:P:E". If the record is absent or does not
    // decode, the code falls through to opening the file again.
    const std::string key = fmt::format("{}:{}:{}", client_id, ei.parent_entry_id, ei.entry_id);
    if (kv != nullptr && kv->Get(kv::kCfRofInfo, key, &value) == OrvuErr::OK && DecodeRofRecord(value, rof)) {
      release(false, __LINE__);
      return OrvuErr::OK;
    }
    MsgHelperClose::OpenResult reopened = MsgHelperClose::OpenFile(client_id, sfid, &ei, af, sa);
    if (reopened.err != OrvuErr::OK) {
      ORVU_LOG_FAILED_REQ(ctx, reopened.err, LogTopic::kGeneral, kLogWarn,
                          "Failed to open fh={} client={} err={}", EscapeAuditText(fh), client_id,
                          OrvuErrToStr(reopened.err));
      release(false, __LINE__);
      return reopened.err;
    }
    file = std::move(reopened.file);
  } else if (sf->ei.entry_id != ei.entry_id) {
    // A handle of another file: closing it under this entry would save one inode as the other.
    ORVU_LOG_FAILED_REQ(ctx, OrvuErr::InvalidArgument, LogTopic::kIoWarn, kLogWarn,
                        "IOWARN \"CloseFile err={} msg=[{}] from={}\"",
                        OrvuErrToStr(OrvuErr::InvalidArgument), EscapeAuditText(ToStr()),
                        open_tk::SockText(ctx));
    release(false, __LINE__);
    return OrvuErr::InvalidArgument;
  } else {
    ORVU_LOG(LogTopic::kGeneral, kLogCtx, "sf={}", sf->ToStr());
    af = sf->af;
    sa = sf->sa;
    // A shared reference of our own keeps the inode alive after the session file has been
    // released.
    file = sf->fptr;
    if (sf->rof.renamed) {
      ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Close file return by rof={}", sf->rof.ToStr());
      rof = sf->rof;
      if (kv != nullptr) (void)kv->Delete(kv::kCfRofInfo, ei.entry_id, false);
      release(false, __LINE__);
      return OrvuErr::OK;
    }
  }
  if (!file) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Unexpected condition {}", "fptr is null");
    release(false, __LINE__);
    return OrvuErr::InternalError;
  }

  if (primary) {
    uint32_t layer = 0;
    {
      // The lock covers only this read and is gone before closeChunkFile, which talks to storage
      // targets and may take long.
      std::shared_lock lock(file->inode_lock());
      layer = file->disk_inode().tiering_layer;
    }
    const bool layer_on_s3 = layer == 2 || layer == 3;
    // Layers 2 and 3 count as being on S3. A client that disagrees, for example ons3 0 with layer
    // 2, is only logged; the close goes on with the client's values.
    if ((s3.ons3 != 0) != layer_on_s3) {
      ORVU_LOG(LogTopic::kGeneral, kLogErr, "TieringLayer check failed layer={} s3={} eid={}", layer, s3.ToStr(),
               ei.str());
    }
    const OrvuErr err = MsgHelperClose::closeChunkFile(client_id, ToFileS3Info(s3), fh, maxidx, file, &ei, user_id(),
                                                       &chunk_attribs);
    // InUse is let through: chunk files still in use do not keep this handle from being closed.
    if (err != OrvuErr::OK && err != OrvuErr::InUse) {
      ORVU_LOG_FAILED_REQ(ctx, err, LogTopic::kIoWarn, kLogWarn,
                          "IOWARN \"CloseFile err={} msg=[{}] from={}\"", OrvuErrToStr(err),
                          EscapeAuditText(ToStr()), open_tk::SockText(ctx));
      // The session file is not removed, so the client can send the close again and find its
      // handle.
      release(false, __LINE__);
      return err == OrvuErr::UnknownOsd ? OrvuErr::RpcSendFailed : err;
    }
  }

  // The handle's share access goes with it, as a Cleanup would take it (once, under the inode
  // lock), and before the close saves the inode with its counts.
  if (sf != nullptr) (void)WithdrawShareAccessOnce(*sf);
  // A session file another request still holds is closed by its last release; closing it here
  // as well would count one open off twice.
  const bool sf_was_held = sf != nullptr;
  // Clears sf, and is true if this request has to close the inode: the session file was removed,
  // or there was none.
  const bool closes_here = release(true, __LINE__);

  if (!primary && IsFeatureFlagSet(kFlagChunkAttribs)) {
    int64_t total = 0;
    for (const DynamicFileAttribs& a : chunk_attribs) {
      // Failed targets and values of zero or less are left out: 10, 20 and a failed 5 give 30.
      if (!a.failed && a.hot_size > 0) total += a.hot_size;
    }
    {
      std::unique_lock lock(file->inode_lock());
      file->disk_inode().hot_size = static_cast<uint64_t>(total);
    }
    file->SetDynAttribs(chunk_attribs, false);
  }
  // Comes before the early return below, so the times are exchanged even if another holder
  // finishes the close. On the primary this sets the times that are forwarded.
  SyncTimestamp(file, file_timestamps, &ei);

  if (!closes_here) return OrvuErr::OK;
  const OrvuErr closed = store->CloseFile(file, &ei, af, sa, true, false);
  // Set whatever CloseFile returned, but only if a session file was really taken out; ExecuteLocal
  // reads it when the result is an error.
  handle_removed_ = sf_was_held;
  if (closed != OrvuErr::OK) {
    ORVU_LOG_FAILED_REQ(ctx, closed, LogTopic::kIoWarn, kLogWarn,
                        "IOWARN \"CloseFile err={} msg=[{}] from={} is_master={}\"", OrvuErrToStr(closed),
                        EscapeAuditText(ToStr()), open_tk::SockText(ctx), primary);
  }
  return closed;
}

bool CloseFileMsgEx::ExecuteSlave(NetMessage::RespCtx& ctx) {
  // Marks the request as carrying the primary's times, which CloseSessionAndFile on the secondary
  // then works with.
  AddFeatureFlag(kFlagTimestampsNs);
  return SendToSlave(ctx, *this, CloseFileMsg::kRespMsgType, OrvuErr::OK);
}

OrvuErr CloseFileMsgEx::ProcessSlaveResponse(NetMessage& reply) {
  auto* resp = dynamic_cast<CloseFileRespMsg*>(&reply);
  return resp != nullptr ? resp->result : OrvuErr::InternalError;
}
