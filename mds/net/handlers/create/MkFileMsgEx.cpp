/*
 * Creates one file in a parent directory and, when that parent is mirrored, has the secondary make
 * the same file. Process copies the request into info_ and settles the creation time and the
 * mirrored id before it enters the base class, because Lock and ExecuteLocal read them from there.
 * ExecuteLocal runs on both sides: it applies the bucket-link rules, then takes executeMaster or
 * the argument-free ExecuteSlave. The result stays in out_entry_ and out_inode_, from which the
 * other ExecuteSlave writes the id and the pattern back into this same request and sends it on.
 */
#include "mds/net/handlers/create/MkFileMsgEx.h"

#include <time.h>

#include <mutex>
#include <shared_mutex>

#include "common/net/message/MsgSink.h"
#include "common/net/sock/Socket.h"
#include "common/threading/AbstractApp.h"
#include "common/threading/AppCast.h"
#include "common/threading/Thread.h"
#include "common/toolkit/AuditLog.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/StorageTk.h"
#include "mds/kv/MetaKV.h"
#include "mds/net/handlers/create/CreateApp.h"
#include "mds/net/handlers/create/FileOps.h"
#include "mds/stats/ChangeLog.h"
#include "mds/stats/MetaNodeOpStats.h"
#include "mds/stats/StatsApp.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/StoreApp.h"

CreateApp* CreateApp::OfCurrentThread() { return CurrentAppAs<CreateApp>(); }

namespace {

// The saved outcome of a file creation answers with the creation's reply.
const bool kReplyInstalled = [] {
  // Set while static objects are initialised, so the sender is in place before a handler of this
  // type answers from a saved outcome.
  outcome::ReplySender<MkFileMsgEx::Outcome>::fn = [](const MkFileMsgEx::Outcome& o, NetMessage::RespCtx& ctx) {
    ctx.SendResponse(MkFileRespMsg(o.GetResult(), o.entry()));
  };
  return true;
}();

// A request may have no socket; the log lines then show an empty sender instead of dereferencing
// null.
std::string SockText(NetMessage::RespCtx& ctx) { return ctx.sock() ? ctx.sock()->ToStr() : std::string(); }

}  // namespace

MkFileMsgEx::MkFileMsgEx() { (void)kReplyInstalled; }

bool MkFileMsgEx::Process(NetMessage::RespCtx& ctx) {
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Received MkFileMsg={} from={}", ToStr(), ctx.peer_name());
  // The time goes into the message's own fields, so it travels with the forward. A forwarded copy
  // must not read the clock here, or the two sides would store different creation times.
  if (!IsForwarded()) {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    create_sec = static_cast<uint64_t>(now.tv_sec);
    create_nsec = static_cast<uint64_t>(now.tv_nsec);
  }
  info_.name = name;
  info_.uid = uid;
  info_.gid = gid;
  info_.mode = static_cast<int32_t>(mode);
  info_.umask = mask;
  info_.create_time = StatTime{static_cast<int64_t>(create_sec), static_cast<int64_t>(create_nsec)};
  info_.link_key = link_key;
  info_.link_id = link_id;
  info_.link_file_size = link_fsize;
  info_.etag = etag;
  info_.link_preload = IsFeatureFlagSet(kFlagCreateOption1);
  info_.link_mixed = IsFeatureFlagSet(kFlagCreateOption2) ? 1 : 0;
  info_.path = IsFeatureFlagSet(kFlagFileEvent) ? fe.path : std::string();
  info_.s3_size = static_cast<int64_t>(link_fsize);

  // For an unmirrored parent entry_id_ stays empty, and Lock takes that as the sign that there is
  // no file id to lock yet.
  if (pei.IsMirrored()) {
    if (IsForwarded()) {
      // The id names files and lock keys on disk: only the form this system makes is taken.
      if (!FileOps::IsValidEntryId(new_eid)) {
        ORVU_LOG(LogTopic::kIoWarn, kLogWarn, "IOWARN \"MkFile err={} msg=[{}] from={}\"",
                 OrvuErrToStr(OrvuErr::InvalidArgument), ToStr(), SockText(ctx));
        ctx.SendResponse(MkFileRespMsg(OrvuErr::InvalidArgument, EntryInfo()));
        return true;
      }
      entry_id_ = new_eid;
    } else {
      StoreApp* app = StoreApp::OfCurrentThread();
      entry_id_ = StorageTk::GenerateEntryID(app ? app->local_node_id() : 0);
    }
    info_.eid = entry_id_;
  }
  // The framework locks only a mirrored primary; a name made in an unmirrored directory needs the
  // same order against a rename or unlink of that name, which would otherwise replace it unseen.
  if (!ctx.in_process()) LockUnmirrored();
  MirroredMessage::Process(ctx);
  return true;
}

std::tuple<DirIDLock, ParentNameLock, FileIDLock> MkFileMsgEx::Lock(EntryLockStore& store) {
  // Directory first, then name, then file: MkFileWithPatternMsgEx::Lock uses the same order, and
  // two handlers that took these locks in opposite orders could wait for each other forever.
  DirIDLock dir(&store, pei.entry_id, true);
  ParentNameLock name_lock(&store, pei.entry_id, name);
  // An unmirrored create gets its id from the store: nobody else can know it yet.
  FileIDLock file = entry_id_.empty() ? FileIDLock() : FileIDLock(&store, entry_id_);
  return {std::move(dir), std::move(name_lock), std::move(file)};
}

std::unique_ptr<MirroredMsgOutcome> MkFileMsgEx::ExecuteLocal(NetMessage::RespCtx& ctx, bool is_secondary) {
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaStore* store = app ? app->store_meta_store() : nullptr;
  // Counted on the primary only, so a mirrored create is one client operation in the statistics
  // and not two.
  if (!is_secondary) {
    StatsApp* stats = StatsApp::OfCurrentThread();
    if (MetaNodeOpStats* ops = stats ? stats->node_op_stats() : nullptr) {
      ops->updateNodeOp(dynamic_cast<Socket*>(ctx.sock()), MetaOpCounter_CreateFile, user_id());
    }
  }
  if (store == nullptr) return std::make_unique<Outcome>(OrvuErr::InternalError, EntryInfo());

  // The link id is copied out under the directory's shared lock, and both the lock and the
  // reference are dropped at the end of the block; the create below takes its own reference.
  uint32_t dir_link = 0;
  {
    DirRefOut ref = store->RefDir(pei.entry_id, pei.IsMirrored(), true, false);
    if (!ref.dir) return std::make_unique<Outcome>(ref.err, EntryInfo());
    std::shared_lock lock(ref.dir->lock());
    dir_link = ref.dir->disk_inode().s3link_id;
  }

  // Bucket-link admission. Skipping the blocked-link check is the master's decision; only its
  // forwarded copy (from the buddy, checked by the framework) may carry it.
  const bool knows_links = IsFeatureFlagSet(kFlagLink);
  const bool skip_blocked = IsFeatureFlagSet(kFlagSkipBlockedLinkCheck) && IsForwarded() && pei.IsMirrored();
  // Three cases: with dir_link 0 neither test applies; with dir_link 7 and kFlagLink set, the
  // create goes on unless link 7 is blocked; with dir_link 7 and no kFlagLink it ends in
  // NotSupported, and the skip flag does not change that.
  if (knows_links && dir_link != 0 && !skip_blocked) {
    CreateApp* create = CreateApp::OfCurrentThread();
    if (create != nullptr && create->IsBlockedLink(dir_link)) {
      ORVU_LOG(LogTopic::kS3, kLogInfo, "Blocked io link={} msg={}", dir_link, ToStr());
      return std::make_unique<Outcome>(OrvuErr::PermissionDenied, EntryInfo());
    }
  }
  if (!knows_links && dir_link != 0) {
    ORVU_LOG(LogTopic::kS3, kLogInfo, "Avoid mk link file for old client link={} msg={}", dir_link,
             OpCodes::ToStr(msg_type()));
    return std::make_unique<Outcome>(OrvuErr::NotSupported, EntryInfo());
  }

  // The two ExecuteSlave overloads do opposite jobs: this one, without arguments, creates the file
  // on the secondary, while the one taking ctx runs on the primary and sends the request there.
  const OrvuErr result = is_secondary ? ExecuteSlave() : executeMaster();
  if (result != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kIoWarn, kLogWarn, "IOWARN \"MkFile err={} msg=[{}] from={}\"", OrvuErrToStr(result), ToStr(),
             SockText(ctx));
  } else {
    // The quota is touched only after a successful create, and its result is dropped: a count that
    // fails neither undoes the file nor changes the answer. Project 0 is not counted.
    DirRefOut ref = store->RefDir(pei.entry_id, pei.IsMirrored(), true, false);
    uint64_t project = 0;
    if (ref.dir) {
      std::shared_lock lock(ref.dir->lock());
      project = ref.dir->disk_inode().project_id;
    }
    MetaKV* kv = app->meta_kv();
    if (project != 0 && kv != nullptr) {
      (void)kv->AddProjectQuotaUsed(project, 'f', CallContext{"ExecuteLocal.1", out_entry_.entry_id});
    }
  }

  // Written for a create that failed as well as for one that succeeded; the refusals that return
  // earlier do not reach this point.
  if (IsFeatureFlagSet(kFlagFileEvent) && Logger::logger_) {
    const std::string text = fmt::format("result={}, file={}, file_path={}, peid={}, from={}",
                                         result == OrvuErr::OK ? "SUCC" : "FAIL", name, fe.path, pei.entry_id,
                                         ctx.peer_name());
    AuditEvent event;
    event.type = static_cast<uint16_t>(fe.EventType());
    // The flag tells a reader of the event that the caller fields were filled in; without it they
    // keep their defaults.
    if (fe.HasCallerFields()) {
      event.flags = AuditEvent::kFlagHasCaller;
      event.uid = fe.uid;
      event.gid = fe.gid;
      event.comm = fe.comm;
      event.pid = static_cast<int32_t>(fe.pid);
    }
    Logger::logger_->WriteAuditLine(event, text.c_str());
  }
  return std::make_unique<Outcome>(result, out_entry_);
}

OrvuErr MkFileMsgEx::executeMaster() {
  StoreApp* app = StoreApp::OfCurrentThread();
  DirRefOut ref = app->store_meta_store()->RefDir(pei.entry_id, pei.IsMirrored(), true, false);
  if (!ref.dir) return ref.err;
  info_.path = IsFeatureFlagSet(kFlagFileEvent) ? fe.path : std::string();
  const bool hints = IsFeatureFlagSet(kFlagStripeHints);
  // Target count, chunk size and pool id are passed on only when their feature flag is set, and as
  // 0 otherwise. The null pattern leaves the choice of stripe pattern to CreateFile.
  OrvuErr err = FileOps::CreateFile(ref.dir, &info_, &preferred_targets, hints ? target_count : 0,
                                    hints ? chunk_size : 0, nullptr, &out_entry_, &out_inode_,
                                    IsFeatureFlagSet(kFlagPoolId) ? pool_id : 0);
  // Read after the create, so that they are the times the new entry left on the directory; the
  // secondary applies them through info_.dir_times.
  if (err == OrvuErr::OK && pei.IsMirrored()) parent_timestamps = FileOps::ReadTimestamps(*ref.dir);
  if (err == OrvuErr::OK && IsFeatureFlagSet(kFlagFileEvent)) {
    if (ChangeLog* log = ChangeLog::OfCurrentApp()) log->eventLog(fe);
  }
  return err;
}

OrvuErr MkFileMsgEx::ExecuteSlave() {
  StoreApp* app = StoreApp::OfCurrentThread();
  DirRefOut ref = app->store_meta_store()->RefDir(pei.entry_id, pei.IsMirrored(), true, false);
  if (!ref.dir) return ref.err;
  // Without the master's pattern the secondary would choose other targets.
  if (!pattern) return OrvuErr::InvalidArgument;
  // CreateFile takes ownership of the pattern it is given, so it gets a clone and the request
  // keeps its own.
  std::unique_ptr<StripePattern> copy(pattern->clone());
  out_inode_ = DiskFileInode();
  const bool hints = IsFeatureFlagSet(kFlagStripeHints);
  // The directory is saved once, with the primary's times.
  info_.dir_times = &parent_timestamps;
  OrvuErr err = FileOps::CreateFile(ref.dir, &info_, &preferred_targets, hints ? target_count : 0,
                                    hints ? chunk_size : 0, std::move(copy), &out_entry_, &out_inode_, 0);
  // dir_times points into this request object, so it is set for this one call only.
  info_.dir_times = nullptr;
  return err;
}

bool MkFileMsgEx::ExecuteSlave(NetMessage::RespCtx& ctx) {
  new_eid = out_entry_.entry_id;
  AddFeatureFlag(kFlagTimestampsNs);
  // Replaces whatever pattern the request carried with the one the new inode really has; the
  // secondary answers InvalidArgument to a copy without a pattern.
  if (out_inode_.pattern) pattern.reset(out_inode_.pattern->clone());
  return SendToSlave(ctx, *this, MkFileMsg::kRespMsgType, OrvuErr::OK);
}

OrvuErr MkFileMsgEx::ProcessSlaveResponse(NetMessage& reply) {
  // A reply of another type counts as a failure of the secondary, not as success.
  auto* resp = dynamic_cast<MkFileRespMsg*>(&reply);
  return resp != nullptr ? resp->result : OrvuErr::InternalError;
}
