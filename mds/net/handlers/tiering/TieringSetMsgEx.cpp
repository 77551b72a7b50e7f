/*
 * Applies tiering settings to directories and files and keeps both mirror sides and the S3 file
 * log in step. Each request passes the sender check, takes its entry lock, and then changes the
 * inode in ExecuteLocal; ExecuteSlave sends the same message to the secondary, which runs
 * ExecuteLocal again. The file handlers save the inode first and write to the key-value store
 * afterwards, taking the tiering and link ids from the inode and not from the request. Their
 * in-memory changes are put back when the save fails.
 */
#include "mds/net/handlers/tiering/TieringSetMsgEx.h"

#include <time.h>

#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "common/net/sock/SenderCheck.h"
#include "common/toolkit/AuditLog.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/StringTk.h"
#include "mds/kv/MetaKV.h"
#include "mds/kv/S3FileLog.h"
#include "mds/net/MirrorCommTk.h"
#include "mds/net/MirroredMessageTk.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/StoreApp.h"

namespace {

// The one directory for which SetDirTieringMsgEx checks ownership itself before it touches the
// inode.
constexpr char kRootId[] = "tesk";

// The sender rule of the tiering setters; on refusal the reply carries PermissionDenied.
template <class Resp, class Msg>
bool SenderAllowed(NetMessage::RespCtx& ctx, const Msg& msg, const char* what) {
  // A forwarded copy arrives from the mirror buddy and not from the original sender, so it is
  // judged by that connection alone; a management node cannot send one directly.
  const bool ok = msg.IsForwarded() ? mirror_tk::IsFromMirrorBuddy(ctx)
                                    : SenderCheck::IsMgrSender(ctx.peer(), ctx.sock()) || mirror_tk::IsFromMetaServer(ctx);
  if (ok) return true;
  SenderCheck::LogRefused(what, ctx.peer(), ctx.sock());
  ctx.SendResponse(Resp(static_cast<uint32_t>(OrvuErr::PermissionDenied)));
  return false;
}

MetaStore* Meta() {
  StoreApp* app = StoreApp::OfCurrentThread();
  return app != nullptr ? app->store_meta_store() : nullptr;
}

MetaKV* Kv() {
  StoreApp* app = StoreApp::OfCurrentThread();
  return app != nullptr ? app->meta_kv() : nullptr;
}

// The setters' replies carry a single number. Any other message type counts as InternalError, so a
// wrong reply is not taken for success.
OrvuErr Result(NetMessage& reply) {
  auto* resp = dynamic_cast<SimpleIntMsg*>(&reply);
  return resp != nullptr ? static_cast<OrvuErr>(static_cast<int32_t>(resp->value())) : OrvuErr::InternalError;
}

StatTime RealNow() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return {ts.tv_sec, ts.tv_nsec};
}

// The file's S3 file-log identity from its link id (S3 link lock) and tiering id (inode lock).
kv::S3FileId S3Id(FileInode& file, uint32_t* tiering_id, uint32_t* link_id) {
  {
    // The two locks are taken one after the other and not nested. The ids can thus come from two
    // moments unless the caller keeps other changes out, as the handlers here do with the file-id
    // lock.
    std::shared_lock lock(file.s3_lock());
    *link_id = file.disk_inode().s3link_id;
  }
  {
    std::shared_lock lock(file.inode_lock());
    *tiering_id = file.disk_inode().tiering_id;
  }
  return kv::S3FileId(file.eid(), *tiering_id, *link_id);
}

// The whole S3 file-log entry with status st; nothing while the attributes are outdated (the
// file has writers) or without a valid identity.
void AppendWholeEntry(FileInode& file, const kv::S3FileId& id, const std::string& parent_id, int st) {
  // The times and the size all come from this one snapshot, so the entry is consistent in itself.
  auto [err, stat] = file.GetStat(false);
  if (err != OrvuErr::OK) return;
  MetaKV* kv = Kv();
  if (kv == nullptr) return;
  (void)kv->TieringAppendSwitch(id, parent_id, static_cast<uint64_t>(stat.atime.sec),
                                static_cast<uint64_t>(stat.ctime.sec), static_cast<uint64_t>(stat.mtime.sec), st,
                                stat.size);
}

}  // namespace

// ---- SetDirTieringMsgEx ----

bool SetDirTieringMsgEx::Process(NetMessage::RespCtx& ctx) {
  ORVU_LOG(LogTopic::kS3, kLogInfo, "Received SetDirTieringMsg={} from={}", EscapeAuditText(ToStr()),
           ctx.peer_name());
  // True means the request has been answered, here by the refusal that SenderAllowed sent.
  if (!SenderAllowed<SetDirTieringRespMsg>(ctx, *this, "SetDirTieringMsg")) return true;
  // The framework locks only a mirrored primary; changes of an unmirrored directory must not
  // interleave either.
  LockUnmirrored();
  return MirroredMessage::Process(ctx);
}

DirIDLock SetDirTieringMsgEx::Lock(EntryLockStore& store) { return DirIDLock(&store, ei.entry_id, true); }

// The owner is a mirror group id for a mirrored root and a node id otherwise, so the own id is
// picked the same way. With owner 2, a mirrored request matches in group 2 whatever the node's own
// id is. An own id of 0 is unset and must not match an owner of 0, hence the extra test.
bool SetDirTieringMsgEx::OwnsRoot() {
  StoreApp* app = StoreApp::OfCurrentThread();
  std::shared_ptr<DirInode> root = app != nullptr ? app->root_dir() : nullptr;
  const uint32_t owner = root ? root->GetOwnerMds() : 0;
  const uint16_t me = app != nullptr ? app->own_mirror_group_id() : 0;
  const uint32_t local = ei.IsMirrored() ? me : (app != nullptr ? app->local_node_id() : 0);
  if (root && local != 0 && local == owner) return true;
  ORVU_LOG(LogTopic::kS3, kLogWarn, "Dont own root me={} root_owner={}", me, owner);
  return false;
}

std::unique_ptr<MirroredMsgOutcome> SetDirTieringMsgEx::ExecuteLocal(NetMessage::RespCtx& ctx, bool is_secondary) {
  (void)is_secondary;
  const std::string from = ctx.peer_name();
  const std::string dir = EscapeAuditText(ei.entry_id);
  // Checked before the directory is referenced, so a server that does not own the root changes
  // nothing.
  if (ei.entry_id == kRootId && !OwnsRoot()) return std::make_unique<Outcome>(OrvuErr::NotOwner);

  MetaStore* meta = Meta();
  DirRefOut ref = meta != nullptr ? meta->RefDir(ei.entry_id, ei.IsMirrored(), true, false) : DirRefOut{};
  OrvuErr err = OrvuErr::InternalError;
  bool ids_saved = false;
  if (ref.dir) {
    // Tiering id 7 with link 9 stores 7 and 0; tiering id 0 with link 9 stores 0 and 9; the clear
    // flag stores 0 and 0 whatever the request holds.
    const bool clear = IsFeatureFlagSet(kFlagClear);
    // With both ids given only the tiering id is stored.
    err = ref.dir->SetS3Info(clear ? 0 : tiering_id, clear || tiering_id != 0 ? 0 : link, clear);
    // Remembers that the ids are on disk, because err is reused for the stripe pattern below and
    // may then report a failure of that later step.
    ids_saved = err == OrvuErr::OK;
  }
  if (err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to update tiering dir={} err={} from={}", dir, OrvuErrToStr(err), from);
  } else {
    std::unique_ptr<StripePattern> pattern = ref.dir->GetStripePatternClone();
    // A chunk size of 1 MiB (1048576) is raised to 67108864, while exactly 5 MiB is kept. The
    // change is made on a clone and takes effect when SetStripePattern stores it.
    if (pattern && pattern->chunk_size() < kMinTieringChunkSize) {
      ORVU_LOG(LogTopic::kS3, kLogInfo, "Set Tiering file stripe to 64M dir={} err={} from={}", dir,
               OrvuErrToStr(err), from);
      pattern->set_chunk_size(kTieringChunkSize);
      err = ref.dir->SetStripePattern(*pattern, 0);
    }
  }
  if (err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to Set pattern dir={} err={} from={}", dir, OrvuErrToStr(err), from);
    // The new ids are saved here but the peer never hears of them: the pair must be resynced.
    if (ids_saved && ei.IsMirrored()) (void)MirrorCommTk::SetMirrorNeedsResync(false, "ignore");
  }
  return std::make_unique<Outcome>(err);
}

bool SetDirTieringMsgEx::ExecuteSlave(NetMessage::RespCtx& ctx) {
  return SendToSlave(ctx, *this, SetDirTieringMsg::kRespMsgType, OrvuErr::OK);
}

OrvuErr SetDirTieringMsgEx::ProcessSlaveResponse(NetMessage& reply) { return Result(reply); }

// ---- SetFileHotSizeMsgEx ----

bool SetFileHotSizeMsgEx::Process(NetMessage::RespCtx& ctx) {
  ORVU_LOG(LogTopic::kS3, kLogDbg, "Received SetFileHotSizeMsg={} from={}", ToStr(), ctx.peer_name());
  if (!SenderAllowed<SetFileHotSizeRespMsg>(ctx, *this, "SetFileHotSizeMsg")) return true;
  LockUnmirrored();
  return MirroredMessage::Process(ctx);
}

FileIDLock SetFileHotSizeMsgEx::Lock(EntryLockStore& store) { return FileIDLock(&store, ei.entry_id); }

std::unique_ptr<MirroredMsgOutcome> SetFileHotSizeMsgEx::ExecuteLocal(NetMessage::RespCtx& ctx, bool is_secondary) {
  (void)ctx;
  (void)is_secondary;
  MetaStore* meta = Meta();
  if (meta == nullptr) return std::make_unique<Outcome>(OrvuErr::InternalError);
  FileRefOut ref = meta->RefFile(&ei, true, false, true, false, false);
  if (!ref.file) {
    const OrvuErr err = ref.err != OrvuErr::OK ? ref.err : OrvuErr::DontExist;
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to ref file={} err={}", EscapeAuditText(ei.str()), OrvuErrToStr(err));
    return std::make_unique<Outcome>(err);
  }
  FileInode& file = *ref.file;
  OrvuErr err;
  {
    // The exclusive lock spans the change, the save and the undo, so no reader that takes this
    // lock sees a hot size that did not reach the disk.
    std::unique_lock lock(file.inode_lock());
    const uint64_t old_hot = file.disk_inode().hot_size;
    file.disk_inode().hot_size = static_cast<uint64_t>(hot_size);
    err = file.SaveToDisk(&ei, true);
    if (err != OrvuErr::OK) file.disk_inode().hot_size = old_hot;
  }
  // A hot size of zero or less is stored and nothing more: the layer and the S3 file log stay as
  // they are.
  if (err != OrvuErr::OK || hot_size <= 0) return std::make_unique<Outcome>(err);

  uint32_t old_layer;
  {
    std::shared_lock lock(file.inode_lock());
    // Kept to undo the layer in memory if SetTieringLayer fails. The lock is released again before
    // that call.
    old_layer = file.disk_inode().tiering_layer;
  }
  err = file.SetTieringLayer(&ei, 3);
  if (err != OrvuErr::OK) {
    // The file-id lock keeps every other change of the layer out meanwhile.
    std::unique_lock lock(file.inode_lock());
    file.disk_inode().tiering_layer = old_layer;
  }
  uint32_t tiering = 0, link_id = 0;
  const kv::S3FileId id = S3Id(file, &tiering, &link_id);
  // An identity that is not valid, such as one the ids do not suffice for, gets no log entry.
  if (id.valid()) AppendWholeEntry(file, id, ei.parent_entry_id, 3);
  return std::make_unique<Outcome>(err);
}

bool SetFileHotSizeMsgEx::ExecuteSlave(NetMessage::RespCtx& ctx) {
  return SendToSlave(ctx, *this, SetFileHotSizeMsg::kRespMsgType, OrvuErr::OK);
}

OrvuErr SetFileHotSizeMsgEx::ProcessSlaveResponse(NetMessage& reply) { return Result(reply); }

// ---- SetFileS3InfoMsgEx ----

bool SetFileS3InfoMsgEx::Process(NetMessage::RespCtx& ctx) {
  ORVU_LOG(LogTopic::kS3, kLogDbg, "Received SetFileS3InfoMsg={} from={}", EscapeAuditText(ToStr()),
           ctx.peer_name());
  if (!SenderAllowed<SetFileS3InfoRespMsg>(ctx, *this, "SetFileS3InfoMsg")) return true;
  LockUnmirrored();
  return MirroredMessage::Process(ctx);
}

FileIDLock SetFileS3InfoMsgEx::Lock(EntryLockStore& store) { return FileIDLock(&store, ei.entry_id); }

std::unique_ptr<MirroredMsgOutcome> SetFileS3InfoMsgEx::ExecuteLocal(NetMessage::RespCtx& ctx, bool is_secondary) {
  const std::string from = ctx.peer_name();
  MetaStore* meta = Meta();
  FileRefOut ref = meta != nullptr ? meta->RefFile(&ei, true, false, true, false, false) : FileRefOut{};
  if (!ref.file) {
    ORVU_LOG(LogTopic::kS3, kLogInfo, "File is in use ei={}", EscapeAuditText(ei.str()));
    return std::make_unique<Outcome>(OrvuErr::DontExist);
  }
  FileInode& file = *ref.file;
  DiskFileInode& rec = file.disk_inode();
  // Serves the test below for whether the file was on S3 before this request.
  uint32_t old_layer;
  {
    std::shared_lock lock(file.inode_lock());
    old_layer = rec.tiering_layer;
  }
  OrvuErr err;
  uint64_t released = 0;  // an S3 size charged to the project that the new layer zeroes
  uint64_t project = 0;
  {
    // Lock order is the inode lock first and the S3 link lock inside it, here and in the undo
    // path. Code that nests them the other way round could deadlock with this.
    std::unique_lock lock(file.inode_lock());
    const uint32_t prev_layer = rec.tiering_layer;
    const uint64_t prev_s3_size = rec.s3_size;
    const StatTime prev_atime = rec.stat.atime;
    std::string prev_etag, prev_key;
    {
      // Readers of the ETag and the key hold only the S3 link lock.
      std::unique_lock s3(file.s3_lock());
      // The old values are saved in the same hold that replaces them, so the undo restores exactly
      // what was there.
      prev_etag = rec.etag;
      prev_key = rec.s3_key;
      // An empty field means "leave as is", so a request can change the layer without knowing the
      // ETag or the key.
      if (!etag.empty()) rec.etag = etag;
      if (!s3_key.empty()) rec.s3_key = s3_key;
    }
    rec.tiering_layer = layer;
    // A file that comes onto S3 starts without an S3 size; one already there keeps it, and so does
    // one that goes elsewhere (zeroed then, a repeat of the same request, as a mirror secondary
    // gets it after a lost answer, took the size of a file still charged for it).
    const bool onto_s3 = layer == kLayerOnS3 || layer == kLayerHot;
    // Going from layer 1 to 2 resets the S3 size to 0; going from 2 to 3, or from 2 back to 1,
    // keeps it.
    if (onto_s3 && old_layer != kLayerOnS3 && old_layer != kLayerHot) rec.s3_size = 0;
    // Each request sets the access time to now, even one that repeats the current layer.
    rec.stat.atime = RealNow();
    err = file.SaveToDisk(&ei, true);
    // Puts back all the fields changed above, still under the inode lock, so memory matches the
    // record that stayed on disk.
    if (err != OrvuErr::OK) {
      rec.tiering_layer = prev_layer;
      rec.s3_size = prev_s3_size;
      rec.stat.atime = prev_atime;
      std::unique_lock s3(file.s3_lock());
      rec.etag = std::move(prev_etag);
      rec.s3_key = std::move(prev_key);
    } else if (rec.s3_size == 0 && prev_s3_size != 0 && prev_s3_size != ~uint64_t{0}) {
      // If the size was 4096 and is now 0, then 4096 is given back to the project. The all-ones
      // value is excluded above because it is no real size, and subtracting it would wreck the
      // quota.
      released = prev_s3_size;
      project = rec.project_id;
    }
  }
  // Zeroed, the size could no longer be given back by the file's removal: the charge goes now.
  if (released != 0 && project != 0) {
    // Runs after the inode lock is released, so the store access does not hold up readers of the
    // inode. A failure here does not change the reply.
    if (MetaKV* kv = Kv()) (void)kv->SubS3ProjectQuotaUsed(project, static_cast<int64_t>(released));
  }
  if (err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to set file s3info f={} from={}, err={}", EscapeAuditText(ei.entry_id),
             from, OrvuErrToStr(err));
    // The sender gets InvalidArgument for any failed save; the actual cause is in the log line
    // above.
    return std::make_unique<Outcome>(OrvuErr::InvalidArgument);
  }

  uint32_t tiering = 0, link_id = 0;
  const kv::S3FileId id = S3Id(file, &tiering, &link_id);
  if (tiering != 0 || link_id != 0) {
    // Layer 3 writes the whole entry with times and size, whereas other layers just switch the
    // status of the entry. A file with neither a tiering id nor a link id has no place in this log
    // and is skipped.
    if (layer == kLayerHot) {
      if (id.valid()) AppendWholeEntry(file, id, ei.parent_entry_id, static_cast<int>(layer));
    } else if (MetaKV* kv = Kv(); kv != nullptr && id.valid()) {
      (void)kv->TieringAppendStatusSwitch(id, static_cast<int>(layer));
    }
    ORVU_LOG(LogTopic::kS3, kLogDbg, "Update eid={} linkid={} tieirngid={} layer={} in db",
             EscapeAuditText(ei.entry_id), link_id, tiering, layer);
  }
  // Both mirror sides run this method, so the test keeps one change from being audited twice.
  if (!is_secondary) WriteAudit(from);
  if (IsFeatureFlagSet(kFlagKey)) {
    // Done on both sides, so each side's own store gets the export record.
    if (MetaKV* kv = Kv()) (void)kv->AddLinkExportFile(key, path);
    ORVU_LOG(LogTopic::kS3, kLogDbg, "AddLinkExportFile key={} value={}", EscapeAuditText(key),
             EscapeAuditText(path));
  }
  return std::make_unique<Outcome>(OrvuErr::OK);
}

void SetFileS3InfoMsgEx::WriteAudit(const std::string& from) {
  if (!Logger::logger_) return;
  constexpr const char* kSep = ",     ";
  // Fields are separated by commas, so commas in the file name and path are escaped first;
  // otherwise a name such as "a,b" would look like two fields.
  const std::string text = fmt::format(
      "result=SUCC{}file={}{}file_path={}{}peid={}{}eid={}{}s3_layer={}{}from={}", kSep,
      EscapeAuditText(StringTk::EscapeComma(ei.file_name)), kSep, EscapeAuditText(StringTk::EscapeComma(path)), kSep,
      EscapeAuditText(ei.parent_entry_id), kSep, EscapeAuditText(ei.entry_id), kSep, layer, kSep,
      EscapeAuditText(from));
  Logger::logger_->WriteAuditLine(AuditEvent{}, text.c_str());
}

bool SetFileS3InfoMsgEx::ExecuteSlave(NetMessage::RespCtx& ctx) {
  return SendToSlave(ctx, *this, SetFileS3InfoMsg::kRespMsgType, OrvuErr::OK);
}

OrvuErr SetFileS3InfoMsgEx::ProcessSlaveResponse(NetMessage& reply) { return Result(reply); }
