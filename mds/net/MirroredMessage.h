// The framework of every metadata-changing request: MirroredMessage<M, LockTuple> sits between
// the request's message class M (a MirroredMessageBase<M>) and its handler <Name>MsgEx.
//
// Process is the gate of the buddy-mirror scheme: no role switch under way; for a mirrored
// request received from a requester (the primary), this node is its group's master, its local
// state is clean and its needs-resync report acknowledged; the requester's session found in the
// mirrored session store; a client sequence number executed at most once through the session's
// outcome slots (a running duplicate refused at once, a completed one answered from its saved
// outcome); entry locks taken on the primary only (timed for requests from another metadata
// server); then ExecuteLocal and FinishOp. FinishOp reports a failed local disk, brings the
// secondary in step (the request forwarded, or an acknowledge notification), answers, keeps or
// drops the outcome and releases the locks, in that order: the requester is answered only once
// the secondary holds the change, a resync is under way, the pair is marked as needing one, or
// the requester is told "RPC error".
//
// A request that ran on the master alone (a read, a change that failed) leaves the secondary
// nothing to hold: it notifies the secondary only when its seqdone released a saved outcome the
// secondary may hold as well, since dropping those is all a notification does there. Reads and
// failed changes thus cost the secondary nothing; after a switch their retry simply runs again,
// as it would after a notification (a notification never saves an outcome). A replayed outcome
// always notifies first, which also re-checks that the secondary is in step before the saved
// answer goes out.
//
// A forwarded request (the secondary's side) counts as forwarded only on a connection from the
// current mirror buddy; any other one is logged and its connection closed. A request from a
// metadata server whose class cannot name the client it acts for has no session, and so no
// sequence-number handling.
//
// A request object belongs to the worker that runs it. Locks are held from Process into the end
// of FinishOp; whatever is still held is released when the object is destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/cluster/MsgRoutes.h"
#include "common/net/message/MirroredPayloadFrame.h"
#include "common/net/message/MirroredTimestamps.h"
#include "common/net/message/OpCodes.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/SpecialRespMsg.h"
#include "common/net/message/StatData.h"
#include "common/threading/Worker.h"
#include "common/toolkit/AuditLog.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/RequestOrigin.h"
#include "common/toolkit/ScopeGuard.h"
#include "mds/kv/KillPoint.h"
#include "mds/net/AckNotifyMsg.h"
#include "mds/net/LockSets.h"
#include "mds/net/MirrorCommEnv.h"
#include "mds/net/MirroredMessageTk.h"
#include "mds/session/MirroredMsgOutcome.h"
#include "mds/session/Session.h"
#include "mds/session/SessionStore.h"

class EntryInfo;

template <class M, class LockTuple>
class MirroredMessage : public M {
 public:
  // Test builds: the master dies here (ORVU_KILL_POINT) after a successful local change and
  // before its forward to the secondary.
  static constexpr const char* kKillBeforeForward = "mirror-before-forward";
  // Forwarded, not yet answered: the group keeps a change its requester never heard of.
  static constexpr const char* kKillAfterForward = "mirror-after-forward";

  // Returns a session reference to the mirrored session store it came from.
  class SessionDeleter {
   public:
    SessionDeleter() = default;
    explicit SessionDeleter(SessionStore* store) : store_(store) {}
    void operator()(Session* session) const { mirror_tk::UnrefSession(store_, session); }

   private:
    SessionStore* store_ = nullptr;
  };
  using SessionPtr = std::unique_ptr<Session, SessionDeleter>;

  MirroredMessage(const MirroredMessage&) = delete;
  MirroredMessage& operator=(const MirroredMessage&) = delete;
  ~MirroredMessage() override {
    outcome_slot_.reset();
    ReleaseLockSet(locks_);
  }

  // Answers only through ctx; false (the connection is closed) only for a forwarded request
  // from a connection that is not the mirror buddy's.
  bool Process(NetMessage::RespCtx& ctx) override;

 protected:
  MirroredMessage() = default;

  virtual LockTuple Lock(EntryLockStore& store) {
    (void)store;
    return LockTuple();
  }
  // Sets acquired true when every lock was taken (or there was none); leaves it alone by default.
  virtual LockTuple TimedLock(EntryLockStore& store, uint64_t timeout_ms, bool& acquired) {
    (void)store;
    (void)timeout_ms;
    (void)acquired;
    return LockTuple();
  }
  // The request's own work on this node; null: the request ends without a reply from here.
  virtual std::unique_ptr<MirroredMsgOutcome> ExecuteLocal(NetMessage::RespCtx& ctx, bool is_secondary) = 0;
  // Forwards the request (SendToSlave with itself); true when the secondary is in step.
  virtual bool ExecuteSlave(NetMessage::RespCtx& ctx) = 0;
  // The secondary's result, read from its typed reply.
  virtual OrvuErr ProcessSlaveResponse(NetMessage& reply) = 0;
  virtual bool IsMirrored() = 0;
  virtual bool IsAcrossMds() { return false; }
  virtual uint32_t GetClientId() { return 0; }
  // True: a saved outcome must not be replayed; the request runs again under its number.
  virtual bool CheckConflict(MirroredMsgOutcome* saved) {
    (void)saved;
    return false;
  }
  // The master's change succeeded here but its forward left the pair out of step (the mark
  // failed too), so the requester is refused: true when the change was taken back here, and the
  // outcome is then not kept (a retry runs again). By default nothing is undone.
  virtual bool UndoUnforwarded(NetMessage::RespCtx& ctx) {
    (void)ctx;
    return false;
  }
  // May add to the exchange before it is sent; notify is true for an acknowledge notification.
  virtual void PrepareSlaveRequestArgs(ReqRespArgs& args, bool notify) {
    (void)args;
    (void)notify;
  }

  // outcome is empty exactly when resend_saved_ is set; session is empty without a session.
  void FinishOp(NetMessage::RespCtx& ctx, std::unique_ptr<MirroredMsgOutcome> outcome, const SessionPtr& session);

  // Sends msg (this request, or a notification) to the secondary with this request's sequence
  // numbers, user and origin; true when the secondary is in step, sending was skipped during a
  // resync, or the pair was marked as needing a resync; false when that mark failed.
  template <class T>
  bool SendToSlave(NetMessage::RespCtx& ctx, MirroredMessageBase<T>& msg, unsigned resp_type, OrvuErr expected);
  bool NotifySlave(NetMessage::RespCtx& ctx);

  // Keeps an inode's four times alike on both sides of a mirrored request: the primary copies
  // them into ts, which its forwarded payload carries; the secondary applies ts (saving a file
  // inode only with an entry). An unmirrored request does nothing. A failure on the secondary is
  // logged and ignored: the change itself succeeded there. The inode types are parameters so
  // that this header needs no inode headers; File is a FileInode, Dir a DirInode.
  template <class File>
  void SyncTimestamp(std::shared_ptr<File>& file, MirroredTimestamps& ts, EntryInfo* entry);
  template <class Dir>
  void SyncTimestamp(Dir& dir, MirroredTimestamps& ts);
  // The same for the one entry ei names, a directory or a file, loaded through meta (a
  // MetaStore; none: nothing to do).
  template <class Meta>
  void SyncEntryTimestamps(Meta* meta, EntryInfo& ei, MirroredTimestamps& ts);

  // The framework locks only a mirrored primary; a handler whose unmirrored entries need the
  // same exclusion against concurrent changes takes its lock set here, before Process.
  void LockUnmirrored() {
    if (IsMirrored()) return;
    if (SessionStore* sessions = mirror_tk::Env().mirror_session_store()) locks_ = Lock(*sessions->GetEntryLockStore());
  }
  // The same under the lock timeout; false (the lock-timeout refusal sent) when it ran out.
  bool TimedLockUnmirrored(NetMessage::RespCtx& ctx) {
    if (IsMirrored()) return true;
    SessionStore* sessions = mirror_tk::Env().mirror_session_store();
    if (!sessions) return true;
    bool acquired = false;
    locks_ = TimedLock(*sessions->GetEntryLockStore(), mirror_tk::LockTimeoutMs(), acquired);
    if (acquired) return true;
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Get lock timeout msg={}", TypeName());
    ReleaseLockSet(locks_);
    mirror_tk::Refuse(ctx, 1, SpecialRespMsg::kTextLockTimeout);
    return false;
  }
  // The node that sent the request: only a mirrored request's forwarded copy comes from the
  // buddy (the framework checks it) and names its origin; otherwise the connection's peer.
  uint32_t SenderId(NetMessage::RespCtx& ctx) {
    if (this->IsForwarded() && IsMirrored()) return this->origin_node_id();
    NodeType type = NodeType::kInvalid;
    uint32_t id = 0;
    mirror_tk::ConnPeer(ctx, &type, &id);
    return id;
  }

  // For UndoUnforwarded: this node lost its group while the request ran (its buddy refused the
  // forward as master, its own view says so by now, or the mgr refused its report on the buddy
  // and it counts itself dirty: a view that lags behind the mgr still names it master). Its
  // change then lives on this member only, which the pair resyncs from its successor, and a step
  // it made at another server belongs to nobody.
  bool LostGroup() const {
    return forward_met_master_ || !mirror_tk::StillGroupMaster() || mirror_tk::Env().local_consistency_state() != 0;
  }
  // The forward went unanswered and this member has lost its group: the buddy may have carried
  // it out before it took over.
  bool UnansweredAfterLoss() const { return forward_unanswered_ && LostGroup(); }
  // The forward did not reach a secondary that follows this member (refused as master, or
  // unanswered once the group was lost): the change made here is up to the successor.
  bool ForwardLost() const { return forward_met_master_ || UnansweredAfterLoss(); }

  LockTuple locks_{};
  std::shared_ptr<MirroredMsgOutcomeUniquePtr> outcome_slot_;
  bool forward_met_master_ = false;
  // The forward went out and no answer came (a time-out, a dropped connection): the buddy may
  // have carried it out, and, master since, keep it.
  bool forward_unanswered_ = false;
  // Set by UndoUnforwarded from what the group's new master holds: it keeps the change (its
  // buddy carried the forward out before it took over), which is then answered as made; or
  // whether it does is not known, and the request gets no answer (its connection closes, as
  // when a server goes away) rather than a refusal that would say nothing was made.
  bool successor_kept_ = false;
  bool outcome_unknown_ = false;
  bool resend_saved_ = false;
  // As master: this request's seqdone released a saved outcome that the secondary may hold too.
  bool acked_on_buddy_ = false;

 private:
  // The origin of the request: carried when forwarded, else the connection's peer.
  void Origin(NetMessage::RespCtx& ctx, NodeType* type, uint32_t* id) {
    if (this->IsForwarded()) {
      *type = this->origin_node_type();
      *id = this->origin_node_id();
    } else {
      mirror_tk::ConnPeer(ctx, type, id);
    }
  }
  std::string TypeName() const { return OpCodes::ToStr(this->msg_type()); }

  template <class Stat>
  static void CopyTimes(const Stat& stat, MirroredTimestamps& ts) {
    ts.btime = {stat.btime.sec, stat.btime.nsec};
    ts.ctime = {stat.ctime.sec, stat.ctime.nsec};
    ts.mtime = {stat.mtime.sec, stat.mtime.nsec};
    ts.atime = {stat.atime.sec, stat.atime.nsec};
  }
};

template <class M, class LockTuple>
template <class File>
void MirroredMessage<M, LockTuple>::SyncTimestamp(std::shared_ptr<File>& file, MirroredTimestamps& ts,
                                                  EntryInfo* entry) {
  if (!IsMirrored() || !file) return;
  if (!this->IsForwarded()) {
    // An outdated size does not make the times wrong.
    CopyTimes(file->GetStat(false).second, ts);
    return;
  }
  const OrvuErr err = file->SetMirroredTimestamps(ts, entry);
  if (err != OrvuErr::OK && err != OrvuErr::AttrOutdated) {
    ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Failed to update timestamps f={} err={}", EscapeAuditText(file->eid()),
             OrvuErrToStr(err));
  }
}

template <class M, class LockTuple>
template <class Dir>
void MirroredMessage<M, LockTuple>::SyncTimestamp(Dir& dir, MirroredTimestamps& ts) {
  if (!IsMirrored()) return;
  if (!this->IsForwarded()) {
    StatData stat;
    dir.Stat(stat, nullptr, nullptr);
    CopyTimes(stat, ts);
    return;
  }
  const OrvuErr err = dir.SetTimestamps(ts);
  if (err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Failed to update dir timestamps err={}", OrvuErrToStr(err));
  }
}

template <class M, class LockTuple>
template <class Meta>
void MirroredMessage<M, LockTuple>::SyncEntryTimestamps(Meta* meta, EntryInfo& ei, MirroredTimestamps& ts) {
  if (meta == nullptr) return;
  if (ei.entry_type == DirEntryType::kDirectory) {
    auto ref = meta->RefDir(ei.entry_id, ei.IsMirrored(), true, false);
    if (ref.dir) SyncTimestamp(*ref.dir, ts);
    return;
  }
  auto ref = meta->RefFile(&ei, true, false, true, false, false);
  SyncTimestamp(ref.file, ts, &ei);
}

template <class M, class LockTuple>
bool MirroredMessage<M, LockTuple>::Process(NetMessage::RespCtx& ctx) {
  const bool mirrored = IsMirrored();
  const bool across = IsAcrossMds();
  const uint8_t flags = this->msg_flags();
  const bool forwarded = (flags & kMsgFlagForwarded) != 0;
  bool is_new = true;
  MirrorCommEnv& env = mirror_tk::Env();

  if (env.switch_in_progress()) {
    ORVU_LOG(LogTopic::kMirroring, kLogInfo, "Local node switching in progress from={}", ctx.peer_name());
    mirror_tk::Refuse(ctx, 0, SpecialRespMsg::kTextSwitching);
    return true;
  }
  // The forwarded flag makes this node execute without checks or locks, under a session the
  // request names itself: only the buddy may send it.
  if (mirrored && forwarded && !mirror_tk::IsFromMirrorBuddy(ctx)) {
    ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Refused forwarded msg={} from sender={} that is not the mirror buddy",
             TypeName(), ctx.peer_name());
    return false;
  }
  std::optional<mirror_tk::ForwardUnderWay> under_way;
  if (mirrored && forwarded) {
    // Refused at once by a master; otherwise counted, and the role read again once counted
    // (ForwardUnderWay), so that a forward that reached a master never holds its requests back.
    if (mirror_tk::RefuseForwardAsMaster(ctx, this->msg_type())) return true;
    under_way.emplace();
    if (mirror_tk::RefuseForwardAsMaster(ctx, this->msg_type())) return true;
  }
  const bool primary = mirrored && !forwarded;
  if (primary && !mirror_tk::CheckPrimaryRole(ctx, this->msg_type())) return true;
  if (primary) mirror_tk::AwaitStartingSecondary();

  outcome_slot_.reset();
  SessionStore* store = env.mirror_session_store();
  SessionPtr session(nullptr, SessionDeleter(store));
  bool registered = false;  // the slot in outcome_slot_ was registered by this request
  if (mirrored) {
    if (store == nullptr) {
      ORVU_LOG(LogTopic::kMirroring, kLogErr, "No mirrored session store msg={}", TypeName());
      mirror_tk::Refuse(ctx, 0, SpecialRespMsg::kTextInconsistent);
      return true;
    }
    NodeType origin_type = NodeType::kInvalid;
    uint32_t origin_id = 0;
    Origin(ctx, &origin_type, &origin_id);
    session.reset(mirror_tk::RefOriginSession(store, origin_type, origin_id, this->msg_type(),
                                              this->IsSupportsOriginalClientID(), GetClientId()));
    if (!session && RequestOrigin::refused()) {
      // The peer's address holds every session it may: refused before anything changes.
      mirror_tk::Refuse(ctx, static_cast<uint32_t>(OrvuErr::QuantityExceeded), "Too many sessions from one address");
      return true;
    }

    if (session && (flags & kMsgFlagSeqNo)) {
      if (this->seqno() == 0) {
        SpecialRespMsg base(2, SpecialRespMsg::kTextNewSeqnoBase);
        base.AddMsgFlag(kMsgFlagSeqNo);
        base.set_seqno(session->GetSeqNoBase());
        ctx.SendResponse(base);
        return true;
      }
      const bool bypass = this->msg_type() == AckNotifyMsg::kMsgType;
      bool* buddy_held = primary ? &acked_on_buddy_ : nullptr;
      // Only a client's seqdone promises that the numbers below it are not sent again; the
      // secondary keeps the mark (for the base it may give as master) and runs what it is sent.
      // Every other sender's numbers are capped on the primary all the same: a peer that called
      // itself a storage server (or nothing) kept saved outcomes without bound.
      const Session::DoneMark mark = origin_type != NodeType::kClient
                                         ? (primary ? Session::DoneMark::kCap : Session::DoneMark::kNone)
                                     : primary ? Session::DoneMark::kRefuse
                                               : Session::DoneMark::kRaise;
      Session::SlotRefusal refused = Session::SlotRefusal::kNone;
      auto acquired = (flags & kMsgFlagSelective)
                          ? session->AcquireManagedMirroredMsgOutcomeSelective(this->seqdone(), this->seqno(), bypass,
                                                                               buddy_held, mark, &refused)
                          : session->AcquireManagedMirroredMsgOutcome(this->seqdone(), this->seqno(), bypass,
                                                                      buddy_held, mark, &refused);
      if (refused == Session::SlotRefusal::kReleased) {
        // Its client has its answer and reported it done.
        ORVU_LOG(LogTopic::kMirroring, kLogWarn,
                 "Request for a seqno already done sessionid={} sessionkey={} seqno={} seqdone={} req_msgtype={}",
                 session->id(), session->key(), this->seqno(), this->seqdone(), TypeName());
        mirror_tk::Refuse(ctx, 1, "Seqno already done");
        return true;
      }
      if (refused == Session::SlotRefusal::kTooMany) {
        ORVU_LOG(LogTopic::kMirroring, kLogWarn,
                 "Too many seqnos not reported done sessionid={} sessionkey={} seqno={} seqdone={} req_msgtype={}",
                 session->id(), session->key(), this->seqno(), this->seqdone(), TypeName());
        mirror_tk::Refuse(ctx, static_cast<uint32_t>(OrvuErr::QuantityExceeded), "Too many seqnos in flight");
        return true;
      }
      is_new = acquired.second;
      // A notification keeps no slot: the holder the session gives it is not the session's.
      if (!bypass) {
        outcome_slot_ = std::move(acquired.first);
        registered = is_new;
      }
    }

    if (!is_new) {
      std::unique_ptr<MirroredMsgOutcome>* saved = outcome_slot_->GetOutcome();
      if (!*saved) {
        ORVU_LOG(LogTopic::kMirroring, kLogInfo,
                 "Request for same seqno is currently in progress sessionid={} sessionkey={} seqno={} seqdone={} "
                 "req_msgtype={}",
                 session->id(), session->key(), this->seqno(), this->seqdone(), TypeName());
        mirror_tk::Refuse(ctx, 0, "Seqno has inflight io");
        return true;
      }
      const uint32_t saved_type = (*saved)->MsgType();
      const OrvuErr saved_err = (*saved)->GetResult();
      if (saved_type != this->msg_type()) {
        ORVU_LOG(LogTopic::kMirroring, kLogErr,
                 "BUG! Request for same seqno with diffent request type sessionid={} sessionkey={} seqno={} "
                 "seqdone={} req_msgtype={} saved_msgtype={} err={}",
                 session->id(), session->key(), this->seqno(), this->seqdone(), TypeName(),
                 OpCodes::ToStr(static_cast<int>(saved_type)), OrvuErrToStr(saved_err));
        mirror_tk::Refuse(ctx, 1, "Mismatched request type");
        return true;
      }
      if (CheckConflict(saved->get())) {
        outcome_slot_ = session->ClearManagedMirroredMsgOutcome(this->seqno());
        registered = true;
      } else {
        ORVU_LOG(LogTopic::kMirroring, kLogInfo,
                 "Will send result saved in session session_id={} sessionkey={} seqno={} seqdone={} req_msgtype={} "
                 "saved_msgtype={} err={}",
                 session->id(), session->key(), this->seqno(), this->seqdone(), TypeName(),
                 OpCodes::ToStr(static_cast<int>(saved_type)), OrvuErrToStr(saved_err));
        resend_saved_ = true;
      }
    }
  }

  if (primary) {
    EntryLockStore& locks = *store->GetEntryLockStore();
    if (across) {
      bool acquired = false;
      locks_ = TimedLock(locks, mirror_tk::LockTimeoutMs(), acquired);
      if (!acquired) {
        ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Get lock timeout msg={}", TypeName());
        ReleaseLockSet(locks_);
        // A saved outcome stays for the next retry; only a slot of this run goes.
        if (registered && session) session->DropOutcome(this->seqno());
        outcome_slot_.reset();
        mirror_tk::Refuse(ctx, 1, SpecialRespMsg::kTextLockTimeout);
        return true;
      }
    } else {
      locks_ = Lock(locks);
    }
  }

  if (resend_saved_) {
    FinishOp(ctx, nullptr, session);
    return true;
  }
  std::unique_ptr<MirroredMsgOutcome> outcome = ExecuteLocal(ctx, mirrored && forwarded);
  if (outcome) FinishOp(ctx, std::move(outcome), session);
  return !outcome_unknown_;
}

template <class M, class LockTuple>
void MirroredMessage<M, LockTuple>::FinishOp(NetMessage::RespCtx& ctx, std::unique_ptr<MirroredMsgOutcome> outcome,
                                             const SessionPtr& session) {
  const bool mirrored = IsMirrored();
  const bool forwarded = this->IsForwarded();
  const bool master = mirrored && !forwarded;

  // Runs also when an exception leaves: the outcome kept or dropped, then the locks released.
  ScopeGuard guard([&] {
    if (!resend_saved_ && outcome_slot_) {
      if (outcome && outcome->NeedToCache()) {
        outcome_slot_->SetOutcome(std::move(outcome));
      } else {
        if (session) session->DropOutcome(this->seqno());
        outcome_slot_.reset();
      }
    }
    ReleaseLockSet(locks_);
  });

  if (outcome) {
    const OrvuErr result = outcome->GetResult();
    const bool remote_err = result == OrvuErr::RemoteFilesystemError;
    const bool disk_err = result == OrvuErr::IoError || result == OrvuErr::ReadonlyFilesystem;
    if (mirrored) mirror_tk::ReportDiskFailureIfAny(result, forwarded);

    bool in_step = true;
    bool undone = false;
    if (master) {
      if (resend_saved_) {
        ORVU_LOG(LogTopic::kGeneral, kLogErr, "Assert failed: an executed request marked as resend msg={}", TypeName());
      }
      if (outcome->NeedExecuteSlave()) {
        // The gap a returning ex-master's full resync closes: changed here, not yet forwarded.
        if (result == OrvuErr::OK) kv::KillPoint(kKillBeforeForward);
        in_step = ExecuteSlave(ctx);
        if (in_step && result == OrvuErr::OK) kv::KillPoint(kKillAfterForward);
        if (!in_step && result == OrvuErr::OK) {
          // Out of step while this member still takes itself for the master: the mark failed at
          // once when another report was under way, whose verdict says whether the group is still
          // this member's (the mgr's refusal turns it dirty). Taken, it marked this pair too: the
          // change stays with the group, whose secondary is resynced from here.
          if (!LostGroup()) in_step = mirror_tk::AwaitMarkVerdict() && !LostGroup();
          if (!in_step) undone = UndoUnforwarded(ctx);
        }
      } else {
        // Marked before the answer: the requester's next request may acknowledge this number
        // before the guard below has saved the outcome.
        if (outcome_slot_) outcome_slot_->buddy_may_hold = false;
        if (this->IsMsgFlagSet(kMsgFlagSeqNo) && acked_on_buddy_) in_step = NotifySlave(ctx);
      }
    }
    if (remote_err) {
      mirror_tk::Refuse(ctx, 5, "Remote fs error");
    } else if (disk_err) {
      mirror_tk::Refuse(ctx, 0, "Disk error");
    } else if (!in_step && outcome_unknown_) {
      ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Left msg={} unanswered: whether the group keeps it is not known",
               TypeName());
    } else if (!in_step && !successor_kept_) {
      mirror_tk::Refuse(ctx, 0, "RPC error");
    } else {
      outcome->SendResponse(ctx);
    }
    if (undone) outcome.reset();
    return;
  }

  MirroredMsgOutcome* saved = outcome_slot_ ? outcome_slot_->GetOutcome()->get() : nullptr;
  if (!resend_saved_ || saved == nullptr) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Assert failed: no outcome to answer msg={} resend={}", TypeName(),
             resend_saved_);
    return;
  }
  if (master && !NotifySlave(ctx)) {
    mirror_tk::Refuse(ctx, 0, "RPC error");
    return;
  }
  saved->SendResponse(ctx);
}

template <class M, class LockTuple>
template <class T>
bool MirroredMessage<M, LockTuple>::SendToSlave(NetMessage::RespCtx& ctx, MirroredMessageBase<T>& msg,
                                                unsigned resp_type, OrvuErr expected) {
  uint16_t group = 0;
  bool skipped_result = false;
  if (!mirror_tk::BeforeSendToSlave(this->msg_type(), &group, &skipped_result)) return skipped_result;

  MirrorCommEnv& env = mirror_tk::Env();
  ReqRespArgs args(nullptr, &msg, resp_type, RpcTimeoutCfg::Min(0));
  // A hung secondary holds this request (and its entry locks) no longer than the setting.
  args.budget_ms = mirror_tk::MirrorRpcTimeoutMs();
  // The buddy answers a forward with its reply alone: one receive that waits takes it.
  args.flags |= ReqRespArgs::kFlagLoneReply;
  ReqRespNode target;
  target.id = group;
  target.node_store = env.mds_nodes();
  target.state_store = env.mds_states();
  target.group_map = env.mds_mirror_map();
  target.to_secondary = true;
  PrepareSlaveRequestArgs(args, resp_type == AckNotifyMsg::kRespMsgType);

  msg.set_seqno(this->seqno());
  msg.set_seqdone(this->seqdone());
  msg.set_user_id(this->user_id());
  NodeType origin_type = NodeType::kInvalid;
  uint32_t origin_id = 0;
  Origin(ctx, &origin_type, &origin_id);
  msg.SetOrigin(origin_type, origin_id);
  msg.AddMsgFlag(static_cast<uint8_t>(kMsgFlagForwarded | (this->msg_flags() & (kMsgFlagSelective | kMsgFlagSeqNo))));

  // This worker waits for the buddy's reply from here on: the peers of the other connections it
  // holds are better served by a colleague meanwhile.
  Worker::LendHeldConnections();
  const OrvuErr err = MsgLib::SendReqToNode(&target, &args);
  msg.ClearMsgFlag(kMsgFlagForwarded);
  if (args.control_text == mirror_tk::kTextForwardedToMaster) forward_met_master_ = true;
  if (err != OrvuErr::OK || args.resp_msg == nullptr) {
    if (!forward_met_master_) forward_unanswered_ = true;
    return mirror_tk::SlaveSendFailed(this->msg_type(), err != OrvuErr::OK ? err : OrvuErr::RpcSendFailed);
  }
  mirror_tk::NoteSecondaryAnswered();
  // A notification's reply is judged by its result alone, whatever request sent it.
  OrvuErr received = OrvuErr::InternalError;
  if (resp_type == AckNotifyMsg::kRespMsgType) {
    if (auto* ack = dynamic_cast<AckNotifyRespMsg*>(args.resp_msg)) received = static_cast<OrvuErr>(ack->value());
  } else {
    received = ProcessSlaveResponse(*args.resp_msg);
  }
  if (received == expected) return true;
  return mirror_tk::SlaveResultDiffers(this->msg_type(), expected, received, ctx.peer_name(), this->ToStr());
}

template <class M, class LockTuple>
bool MirroredMessage<M, LockTuple>::NotifySlave(NetMessage::RespCtx& ctx) {
  AckNotifyMsg notify;
  notify.header().compat_flags = kCompatFlagDefault;
  notify.set_user_id(0xFFFFFFFF);
  NodeType origin_type = NodeType::kInvalid;
  uint32_t origin_id = 0;
  Origin(ctx, &origin_type, &origin_id);
  if (origin_type == NodeType::kMds) notify.set_client_id(GetClientId());
  return SendToSlave(ctx, notify, AckNotifyMsg::kRespMsgType, OrvuErr::OK);
}
