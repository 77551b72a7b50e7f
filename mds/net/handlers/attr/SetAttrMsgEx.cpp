/*
 * Changes mode, owner and times of a file or directory, in the metadata and, where needed, in the
 * file's chunk files on the storage targets. Process checks the ids and fills attribs_, then the
 * mirrored-message framework drives locking, the local change and the forwarding. The local change
 * splits into a directory path and a file path; the file path picks the order of metadata and
 * chunk updates from the kind of change and the tiering layer. attribs_ and is_secondary_ carry
 * state between these steps, so both must be set before the change starts.
 */
#include "mds/net/handlers/attr/SetAttrMsgEx.h"

#include <time.h>

#include <mutex>
#include <shared_mutex>
#include <vector>

#include <fmt/format.h>

#include "common/net/message/DynamicFileAttribs.h"
#include "common/net/message/OpCodes.h"
#include "common/net/message/PathInfo.h"
#include "common/net/message/StripePattern.h"
#include "common/net/sock/Socket.h"
#include "common/threading/SynchronizedCounter.h"
#include "common/threading/Work.h"
#include "common/toolkit/AuditLog.h"
#include "common/toolkit/Log.h"
#include "mds/chunks/ChunkApp.h"
#include "mds/chunks/ChunkFanOut.h"
#include "mds/chunks/SetChunkFileAttribsWork.h"
#include "mds/net/MirroredMessageTk.h"
#include "mds/net/handlers/create/CreateApp.h"
#include "mds/net/handlers/quota/QuotaHandlerApp.h"
#include "mds/net/handlers/removal/RemovalTk.h"
#include "mds/quota/ExceededQuotaPerOsd.h"
#include "mds/quota/QuotaData.h"
#include "mds/stats/ChangeLog.h"
#include "mds/stats/MetaNodeOpStats.h"
#include "mds/stats/StatsApp.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/StoreApp.h"

namespace {

// localtime_r returns null when the year does not fit the int in struct tm, as for a value near
// the largest int64_t.
bool ConvertsToCalendar(int64_t sec) {
  const time_t t = static_cast<time_t>(sec);
  struct tm out {};
  return localtime_r(&t, &out) != nullptr;
}

// The peer text of the IOWARN and audit lines: the socket's address, else nothing.
std::string PeerText(NetMessage::RespCtx& ctx) { return removal_tk::SockText(ctx); }

// The layer is copied out under the shared inode lock, so it is a snapshot that may be outdated
// once the call returns.
uint32_t TieringLayer(FileInode& file) {
  std::shared_lock lock(file.inode_lock());
  return file.disk_inode().tiering_layer;
}

// The layer once a running tiering of the file has ended.
uint32_t SettledTieringLayer(FileInode& file) {
  file.LockTieringShared();
  const uint32_t layer = TieringLayer(file);
  file.UnlockTiering(false);
  return layer;
}

}  // namespace

bool SetAttrMsgEx::IsAttrTimeValid() const { return ConvertsToCalendar(mtime_sec) && ConvertsToCalendar(atime_sec); }

// All fields are copied, wanted or not; valid_attrs is handed along separately to say which of
// them apply.
SettableFileAttribs SetAttrMsgEx::Attribs() const {
  SettableFileAttribs a;
  a.mode = mode;
  a.uid = uid;
  a.gid = gid;
  a.mtime = {mtime_sec, mtime_nsec};
  a.atime = {atime_sec, atime_nsec};
  return a;
}

bool SetAttrMsgEx::Process(NetMessage::RespCtx& ctx) {
  if (ORVU_LOG_ENABLED(LogTopic::kGeneral, kLogDbg)) {
    ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Received SetAttrMsg ei={} from={}", EscapeAuditText(ei.str()),
             ctx.peer_name());
  }
  // The ids become parts of the paths the store opens; the root alone has no parent.
  const bool plain = removal_tk::IsPlainId(ei.entry_id) &&
                     (ei.parent_entry_id.empty() || removal_tk::IsPlainId(ei.parent_entry_id));
  // The refusal comes before any lock is taken or any inode is looked up.
  if (!plain) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Refused SetAttrMsg with a malformed entry ei={} from={}",
             EscapeAuditText(ei.str()), ctx.peer_name());
    ctx.SendResponse(SetAttrRespMsg(static_cast<uint32_t>(OrvuErr::InvalidArgument)));
    return true;
  }
  // This must precede the base class's Process, because the change itself reads attribs_ and not
  // the message fields.
  attribs_ = Attribs();
  // The framework locks only a mirrored primary; two changes of an unmirrored entry must not
  // interleave either (such an entry has no forwarded copy, so the flag does not exempt it).
  LockUnmirrored();
  return MirroredMessage::Process(ctx);
}

// A directory is locked exclusively by its directory id, anything else by its file id; the other
// member of the tuple stays empty.
SetAttrMsgEx::Locks SetAttrMsgEx::Lock(EntryLockStore& store) {
  if (ei.entry_type == DirEntryType::kDirectory) return Locks{FileIDLock(), DirIDLock(&store, ei.entry_id, true)};
  return Locks{FileIDLock(&store, ei.entry_id), DirIDLock()};
}

std::unique_ptr<MirroredMsgOutcome> SetAttrMsgEx::ExecuteLocal(NetMessage::RespCtx& ctx, bool is_secondary) {
  // ChangeDir and ChangeFile read this member to decide on the file event, so it is set before
  // either runs.
  is_secondary_ = is_secondary;
  const std::string from = PeerText(ctx);
  // The secondary of a mirrored entry copies the metadata only; the primary drove the chunks.
  const bool drives_osds = !(IsMirrored() && IsForwarded());

  if (!is_secondary) {
    StatsApp* stats = StatsApp::OfCurrentThread();
    if (MetaNodeOpStats* ops = stats ? stats->node_op_stats() : nullptr) {
      ops->updateNodeOp(dynamic_cast<Socket*>(ctx.sock()), MetaOpCounter_SetAttr, user_id());
    }
  }
  // This check only writes a log line; the result of the change does not depend on it.
  if (!IsAttrTimeValid()) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Invalid file time atime.s={} mtime.s={} ei={}", atime_sec, mtime_sec,
             EscapeAuditText(ei.str()));
  }
  const OrvuErr result =
      ei.entry_type == DirEntryType::kDirectory ? ChangeDir(from) : ChangeFile(ctx, drives_osds, from);
  return std::make_unique<Outcome>(result);
}

// Handles the root, which has no parent and is changed through its own inode, and any other
// directory, which goes through the store. A failure returns at once, without a timestamp sync or
// a file event.
OrvuErr SetAttrMsgEx::ChangeDir(const std::string& from) {
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaStore* meta = app ? app->store_meta_store() : nullptr;
  OrvuErr err;
  if (ei.parent_entry_id.empty()) {
    err = setAttrRoot();
  } else {
    err = meta ? meta->SetAttr(&ei, static_cast<int>(valid_attrs), &attribs_) : OrvuErr::InternalError;
  }
  if (err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kIoWarn, kLogWarn, "IOWARN \"SetAttr err={} msg=[{}] should_fix_time_stamp={} from={}\"",
             OrvuErrToStr(err), EscapeAuditText(ToStr()), IsMirrored() ? "true" : "false", from);
    return err;
  }
  if (IsMirrored()) {
    std::shared_ptr<DirInode> dir;
    if (ei.parent_entry_id.empty()) {
      // app is not null here, because setAttrRoot succeeds only when it found one.
      dir = app->root_dir();
    } else if (meta) {
      dir = meta->RefDir(ei.entry_id, true, true, false).dir;
    }
    if (dir) SyncTimestamp(*dir, entry_timestamps);
  }
  // The event is logged on the side that is not the secondary, so a mirrored change yields one
  // event and not two.
  if (!is_secondary_ && IsFeatureFlagSet(kFlagFileEvent)) {
    if (ChangeLog* log = ChangeLog::OfCurrentApp()) log->eventLog(fe);
  }
  return OrvuErr::OK;
}

// Checks the S3 link first, then finds the inode, applies the change in the order its kind
// requires and finishes with timestamps, event and audit line. Each early return above the change
// leaves the attributes untouched.
OrvuErr SetAttrMsgEx::ChangeFile(NetMessage::RespCtx& ctx, bool drives_osds, const std::string& from) {
  (void)ctx;
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaStore* meta = app ? app->store_meta_store() : nullptr;
  if (meta == nullptr) return OrvuErr::InternalError;

  // The inner block copies the link id and then drops both the lock and this file reference before
  // the checks below run.
  uint32_t link_id = 0;
  {
    FileRefOut ref = meta->RefFile(&ei, true, false, true, false, false);
    if (!ref.file) return ref.err != OrvuErr::OK ? ref.err : OrvuErr::DontExist;
    std::shared_lock lock(ref.file->s3_lock());
    link_id = ref.file->disk_inode().s3link_id;
  }
  // A file with a link is refused to a client that does not set the link-aware flag; a file whose
  // id is 0 passes both link checks.
  if (link_id != 0 && !IsFeatureFlagSet(kFlagLinkAware)) {
    ORVU_LOG(LogTopic::kS3, kLogInfo, "Avoid old client use link={} msg={}", link_id, OpCodes::ToStr(msg_type()));
    return OrvuErr::NotSupported;
  }
  if (link_id != 0) {
    CreateApp* links = CreateApp::OfCurrentThread();
    if (links != nullptr && links->IsBlockedLink(link_id)) {
      ORVU_LOG(LogTopic::kS3, kLogInfo, "Blocked io link={} msg={}", link_id, OpCodes::ToStr(msg_type()));
      return OrvuErr::PermissionDenied;
    }
  }
  // ChangeDir sees the same empty parent id and goes on to setAttrRoot.
  if (ei.parent_entry_id.empty()) return ChangeDir(from);

  FileRefOut ref = meta->RefFile(&ei, true, false, true, false, false);
  if (!ref.file) {
    const OrvuErr err = ref.err != OrvuErr::OK ? ref.err : OrvuErr::DontExist;
    ORVU_LOG(LogTopic::kIoWarn, kLogWarn, "IOWARN \"SetAttr find file inode err={} msg=[{}] from={}\"",
             OrvuErrToStr(err), EscapeAuditText(ToStr()), from);
    return err;
  }
  std::shared_ptr<FileInode>& file = ref.file;
  // The inode can still be referenced after its name was removed; such a file is answered as if it
  // did not exist.
  if (file->IsUnlinked()) {
    ORVU_LOG(LogTopic::kIoWarn, kLogWarn, "IOWARN \"SetAttr find file inode already unlinked msg=[{}] from={}\"",
             EscapeAuditText(ToStr()), from);
    return OrvuErr::DontExist;
  }

  const int mask = static_cast<int>(valid_attrs);
  const bool times = (valid_attrs & (kAttrMtime | kAttrAtime)) != 0;
  OrvuErr result;
  // Four cases: a time change without chunks marks the inode and changes metadata only; a time
  // change with chunks updates the chunks first; another change with kFlagPassToOsds updates the
  // metadata first; everything else, such as a plain mode change or the secondary's copy, touches
  // metadata only.
  if (times && TieringLayer(*file) == kTierLayerNoChunks) {
    {
      // The flag word is modified under the exclusive inode lock, and the block ends so that the
      // store is not called with that lock held.
      std::unique_lock lock(file->inode_lock());
      file->disk_inode().feature_flags |= DiskFileInode::kFlagTierAttr;
    }
    result = meta->SetAttr(&ei, mask, &attribs_);
  } else if (drives_osds && times) {
    // The chunk files first: a refusal there leaves the metadata as it was.
    result = setChunkFileAttribs(file, true);
    // The metadata follows only when the chunk update reported success.
    if (result == OrvuErr::OK) result = meta->SetAttr(&ei, mask, &attribs_);
  } else if (drives_osds && IsFeatureFlagSet(kFlagPassToOsds)) {
    // Quota is checked before anything is changed, so a refusal leaves metadata and chunks as they
    // were.
    result = CheckQuota(*file);
    if (result == OrvuErr::OK) result = meta->SetAttr(&ei, mask, &attribs_);
    // The metadata holds the change; a chunk file that missed it is not the client's failure.
    if (result == OrvuErr::OK) (void)setChunkFileAttribs(file, false);
  } else {
    result = meta->SetAttr(&ei, mask, &attribs_);
  }

  if (IsMirrored()) SyncTimestamp(file, entry_timestamps, &ei);
  if (result != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kIoWarn, kLogWarn, "IOWARN \"SetAttr err={} msg=[{}] from={}\"", OrvuErrToStr(result),
             EscapeAuditText(ToStr()), from);
  }
  if (result == OrvuErr::OK && !is_secondary_ && IsFeatureFlagSet(kFlagFileEvent)) {
    if (ChangeLog* log = ChangeLog::OfCurrentApp()) log->eventLog(fe);
  }
  // Success and failure of the change are both audited, with the result in the text.
  WriteAudit(result, from);
  return result;
}

// A node that does not own the root answers NotOwner. If the inode reports failure but leaves the
// code at OK, InternalError is returned, so a failed change cannot look like success.
OrvuErr SetAttrMsgEx::setAttrRoot() {
  StoreApp* app = StoreApp::OfCurrentThread();
  std::shared_ptr<DirInode> root = app ? app->OwnedRootDir() : nullptr;
  if (!root) return OrvuErr::NotOwner;
  OrvuErr err = OrvuErr::InternalError;
  if (root->SetAttr(static_cast<int>(valid_attrs), &attribs_, err)) return OrvuErr::OK;
  return err != OrvuErr::OK ? err : OrvuErr::InternalError;
}

// Looks up the uid and gid of the message in the quota store of each target and stops at the first
// one exceeded. A target without a store, or with no exceeded quota at all, does not block the
// change.
OrvuErr SetAttrMsgEx::CheckQuota(FileInode& file) {
  QuotaHandlerApp* app = QuotaHandlerApp::OfCurrentThread();
  ExceededQuotaPerOsd* stores = app ? app->exceeded_quota_per_osd() : nullptr;
  if (stores == nullptr) return OrvuErr::OK;
  const chunks::ChunkTargets targets = chunks::CopyTargets(file);
  for (uint16_t id : targets.ids) {
    std::shared_ptr<ExceededQuotaStore> store = stores->get(id);
    if (!store || !store->SomeQuotaExceeded()) continue;
    const QuotaExceededErrorType type = store->IsQuotaExceeded(uid, gid);
    if (type == QuotaExceededErrorType::kNotExceeded) continue;
    ORVU_LOG(LogTopic::kGeneral, kLogCtx, "quota_exceed={}, uid={}, gid={}",
             QuotaData::QuotaExceededErrorTypeToStr(type), uid, gid);
    return OrvuErr::QuotaExceeded;
  }
  return OrvuErr::OK;
}

OrvuErr SetAttrMsgEx::setChunkFileAttribs(std::shared_ptr<FileInode>& file, bool keepAttribs) {
  // The metadata-first case can arrive here with a file that has no chunks; there is nothing to
  // send, which counts as success.
  if (TieringLayer(*file) == kTierLayerNoChunks) return OrvuErr::OK;
  const chunks::ChunkTargets targets = chunks::CopyTargets(*file);
  // Grouped patterns take the parallel path even with one target: a single kMirror target goes
  // parallel, while a single target of an ungrouped pattern goes sequential.
  const bool grouped = targets.type == StripePatternType::kMirror || targets.type == StripePatternType::kStandby ||
                       targets.type == StripePatternType::kEC;
  const OrvuErr err = targets.size() > 1 || grouped ? setChunkFileAttribsParallel(file, keepAttribs)
                                                    : setChunkFileAttribsSequential(file, keepAttribs);
  // These two codes would read like a fault of the local disk, so they are renamed to show that
  // the failure was on the remote side.
  if (err != OrvuErr::IoError && err != OrvuErr::ReadonlyFilesystem) return err;
  ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to set chunk file attribs err={}, convert to err={}",
           OrvuErrToStr(err), OrvuErrToStr(OrvuErr::RemoteFilesystemError));
  return OrvuErr::RemoteFilesystemError;
}

// Contacts the targets one after another on the calling thread. A failure does not stop the loop:
// the remaining targets are still tried and the first error is returned. With no targets the loop
// is skipped and the result is OK.
OrvuErr SetAttrMsgEx::setChunkFileAttribsSequential(std::shared_ptr<FileInode>& file, bool keepAttribs) {
  (void)keepAttribs;
  const chunks::ChunkTargets targets = chunks::CopyTargets(*file);
  const PathInfo path = chunks::CopyPathInfo(*file);
  const std::string eid = file->eid();
  // Waiting for a running tiering to end keeps the tiered flag below from being derived from a
  // layer that is about to change.
  const uint32_t layer = SettledTieringLayer(*file);
  const bool tiered = layer == kTierLayerNoChunks || layer == kTierLayerBoth;
  std::vector<DynamicFileAttribs> slots(targets.size());

  OrvuErr result = OrvuErr::OK;
  bool last_had_attribs = false;
  for (size_t i = 0; i < targets.size(); ++i) {
    uint32_t owner = 0;
    {
      // The owner is read from the inode under its lock, not from the message, which may carry a
      // new uid.
      std::shared_lock lock(file->inode_lock());
      owner = file->disk_inode().stat.uid;
    }
    // A reply with attributes clears the mark; one without them leaves the slot out of the merge.
    slots[i].failed = true;
    // No result slot or counter is passed, since Communicate runs right here and returns its error
    // directly.
    chunks::SetChunkFileAttribsWork one(eid, valid_attrs, &attribs_, i == 0, targets.pattern, targets.ids[i], &path,
                                        &slots[i], nullptr, nullptr, IsFeatureFlagSet(kFlagPassToOsds), owner, tiered,
                                        0);
    const OrvuErr err = one.Communicate();
    if (err != OrvuErr::OK) {
      if (result == OrvuErr::OK) result = err;
      slots[i].failed = true;
      continue;
    }
    last_had_attribs = !slots[i].failed;
  }
  // Without attributes from a successful reply the inode's dynamic attributes are left alone.
  if (last_had_attribs) file->SetDynAttribs(slots, false);
  if (result != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to set chunk file attribs. inode_eid={}", eid);
  }
  return result;
}

// Sends one work item per target and waits for them all. Each item writes to its own slot and
// result, so the items share no output element.
OrvuErr SetAttrMsgEx::setChunkFileAttribsParallel(std::shared_ptr<FileInode>& file, bool keepAttribs) {
  const chunks::ChunkTargets targets = chunks::CopyTargets(*file);
  const size_t n = targets.size();
  // The frame every work points into; RunWorks returns only after all of them counted.
  const PathInfo path = chunks::CopyPathInfo(*file);
  const std::string eid = file->eid();
  const uint32_t layer = SettledTieringLayer(*file);
  const bool tiered = layer == kTierLayerNoChunks || layer == kTierLayerBoth;
  // Both vectors get their full size before any work takes a pointer into them; growing them later
  // would leave those pointers dangling.
  std::vector<DynamicFileAttribs> slots(n);
  std::vector<OrvuErr> results(n, OrvuErr::OK);
  SynchronizedCounter counter;

  std::vector<std::unique_ptr<Work>> works;
  works.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    works.push_back(std::make_unique<chunks::SetChunkFileAttribsWork>(
        eid, valid_attrs, &attribs_, i == 0, targets.pattern, targets.ids[i], &path,
        keepAttribs ? &slots[i] : nullptr, &results[i], &counter, IsFeatureFlagSet(kFlagPassToOsds), user_id(),
        tiered, 0));
  }
  chunks::RunWorks(chunks::ChunkApp::OfCurrentThread(), works, counter);

  // The results are scanned in target order, not in order of completion: OK, IoError,
  // QuotaExceeded returns IoError. One failure is enough to skip the merge of attributes below,
  // even if other targets replied.
  for (OrvuErr r : results) {
    if (r == OrvuErr::OK) continue;
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to set chunk file attribs. inode_eid={}", eid);
    return r;
  }
  if (keepAttribs) file->SetDynAttribs(slots, false);
  return OrvuErr::OK;
}

// A line is written only for requests that carry a file event. Names, ids and the peer text are
// escaped first, so a newline in a file name cannot break the line in two.
void SetAttrMsgEx::WriteAudit(OrvuErr result, const std::string& from) {
  if (!IsFeatureFlagSet(kFlagFileEvent)) return;
  const std::string text = fmt::format("result={}, file={}, file_path={}, peid={}, eid={}, from={}",
                                       result == OrvuErr::OK ? "SUCC" : "FAIL", EscapeAuditText(ei.file_name),
                                       EscapeAuditText(fe.path), EscapeAuditText(ei.parent_entry_id),
                                       EscapeAuditText(ei.entry_id), EscapeAuditText(from));
  removal_tk::WriteAudit(fe, text);
}

bool SetAttrMsgEx::ExecuteSlave(NetMessage::RespCtx& ctx) {
  // Set before sending, so that the forwarded message carries the flag.
  AddFeatureFlag(kFlagNs);
  return SendToSlave(ctx, *this, SetAttrMsg::kRespMsgType, OrvuErr::OK);
}

// A negative code survives the trip through the unsigned field by way of int32_t, and an
// unexpected reply type is treated as InternalError instead of success.
OrvuErr SetAttrMsgEx::ProcessSlaveResponse(NetMessage& reply) {
  auto* resp = dynamic_cast<SetAttrRespMsg*>(&reply);
  return resp != nullptr ? static_cast<OrvuErr>(static_cast<int32_t>(resp->value())) : OrvuErr::InternalError;
}
