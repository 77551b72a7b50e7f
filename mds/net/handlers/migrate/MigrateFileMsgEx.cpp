/*
 * Moves a file's chunk files to other storage targets and rewrites its stripe pattern, deleting
 * the old files only after the new pattern is saved. Process turns away foreign senders and
 * malformed ids, then the mirroring framework calls ExecuteLocal, which takes the master or the
 * secondary road. The master road records the files to delete in old_chunks_: for an unmirrored
 * file they go at once, for a mirrored one in ExecuteSlave, which therefore has to run after
 * ExecuteLocal on the same object.
 */
#include "mds/net/handlers/migrate/MigrateFileMsgEx.h"

#include <mutex>
#include <shared_mutex>
#include <vector>

#include "common/net/sock/SenderCheck.h"
#include "common/threading/AbstractApp.h"
#include "common/threading/AppCast.h"
#include "common/threading/Thread.h"
#include "common/toolkit/AuditLog.h"
#include "common/toolkit/Log.h"
#include "mds/chunks/MsgHelperMigrate.h"
#include "mds/net/MirroredMessageTk.h"
#include "mds/net/handlers/migrate/MigrateApp.h"
#include "mds/net/handlers/removal/RemovalTk.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/StoreApp.h"

MigrateApp* MigrateApp::OfCurrentThread() { return CurrentAppAs<MigrateApp>(); }

namespace {

constexpr unsigned kAllUsers = 0xFFFFFFFF;

// Gives 0 when the thread has no MigrateApp; both readings in migrateFileMaster are then equal,
// and only ResyncRunning can still stop the migration.
uint32_t SysEpoch() {
  MigrateApp* app = MigrateApp::OfCurrentThread();
  return app ? app->sys_epoch() : 0;
}

bool ResyncRunning() { return mirror_tk::Env().mirror_resync_running(); }

// Sets the marks every way out of the master road ends with, while the file is still referenced.
class EndMarks {
 public:
  // Keeps a reference to the FileRefOut, not a copy, so End sees when the file has been let go and
  // then does nothing. Declare it after the FileRefOut: locals are destroyed in reverse order, so
  // the marks are set before the reference goes.
  explicit EndMarks(FileRefOut& ref) : ref_(ref) {}
  ~EndMarks() { End(); }
  EndMarks(const EndMarks&) = delete;
  EndMarks& operator=(const EndMarks&) = delete;
  void End() {
    if (ref_.file) ref_.file->SetMigrationMarks(false, true);
  }

 private:
  FileRefOut& ref_;
};

}  // namespace

bool MigrateFileMsgEx::Process(NetMessage::RespCtx& ctx) {
  ORVU_LOG(LogTopic::kMigrate, kLogDbg, "Received a MigrateFileMsg ei={} slave={} from={}", ei.str(), IsForwarded(),
           ctx.peer_name());
  // A migration moves data between storage targets: only metadata servers ask for it.
  if (!mirror_tk::IsFromMetaServer(ctx)) {
    SenderCheck::LogRefused("MigrateFileMsg", ctx.peer(), ctx.sock());
    ctx.SendResponse(MigrateFileRespMsg(static_cast<uint32_t>(OrvuErr::PermissionDenied)));
    return true;
  }
  // The ids name the file's inode here and its chunk files on the storage targets.
  if (!removal_tk::IsPlainId(ei.entry_id) || !(ei.parent_entry_id.empty() || removal_tk::IsPlainId(ei.parent_entry_id))) {
    ctx.SendResponse(MigrateFileRespMsg(static_cast<uint32_t>(OrvuErr::InvalidArgument)));
    return true;
  }
  MirroredMessage::Process(ctx);
  return true;
}

std::unique_ptr<MirroredMsgOutcome> MigrateFileMsgEx::ExecuteLocal(NetMessage::RespCtx& ctx, bool is_secondary) {
  (void)ctx;
  const OrvuErr result = is_secondary ? migrateFileSlave() : migrateFileMaster();
  if (result != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kMigrate, kLogWarn, "Failed to migrate file={} eid={} err={}",
             EscapeAuditText(ei.file_name), EscapeAuditText(ei.entry_id), OrvuErrToStr(result));
  }
  return std::make_unique<Outcome>(result);
}

OrvuErr MigrateFileMsgEx::migrateFileMaster() {
  if (ResyncRunning()) {
    ORVU_LOG(LogTopic::kMigrate, kLogWarn, "In resync progress abort migrate at begin filename={} eid={}",
             EscapeAuditText(ei.file_name), EscapeAuditText(ei.entry_id));
    return OrvuErr::Abort;
  }
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaStore* store = app ? app->store_meta_store() : nullptr;
  if (store == nullptr) return OrvuErr::InternalError;

  FileRefOut ref = store->RefFile(&ei, true, false, true, false, false);
  if (!ref.file) return ref.err != OrvuErr::OK ? ref.err : OrvuErr::InternalError;
  std::shared_ptr<FileInode> inode = ref.file;
  // Set before the in-use test and the long copy, so that a rename can find the marks and
  // interrupt. The returns below, InUse included, end them through end_marks.
  inode->SetMigrationMarks(true, false);
  EndMarks end_marks(ref);

  uint32_t tiering_layer = 0;
  uint32_t tiering_id = 0;
  uint32_t link_id = 0;
  std::shared_ptr<StripePattern> pattern;
  {
    // The s3 lock is taken inside the inode lock; both end with this block, so neither is held
    // during the copy.
    std::shared_lock lock(inode->inode_lock());
    tiering_layer = inode->disk_inode().tiering_layer;
    tiering_id = inode->disk_inode().tiering_id;
    std::shared_lock s3(inode->s3_lock());
    link_id = inode->disk_inode().s3link_id;
  }
  // With tiering_layer 1 the two ids do not matter; with another layer one nonzero id is enough to
  // refuse. Layer 2 with tiering_id 0 and s3link_id 7 gives InUse, layer 1 with the same ids goes
  // on.
  if (ref.in_use || (tiering_layer != 1 && (tiering_id != 0 || link_id != 0))) {
    ORVU_LOG(LogTopic::kMigrate, kLogDbg, "File used recently eid={} peid={} tiering={} s3link={}",
             EscapeAuditText(ei.entry_id), ei.parent_entry_id, tiering_id, link_id);
    return OrvuErr::InUse;
  }
  {
    std::shared_lock lock(inode->inode_lock());
    pattern = inode->disk_inode().pattern;
  }
  if (!pattern) {
    ORVU_LOG(LogTopic::kMigrate, kLogWarn, "Failed to get pattern file={} eid={}",
             EscapeAuditText(ei.file_name), EscapeAuditText(ei.entry_id));
    return OrvuErr::InternalError;
  }
  // Lists that do not describe the file would copy the wrong chunk files and, on success,
  // remove data the file still needs: refused before anything moves.
  if (first_targets != pattern->ImmutableStripeOsds() || second_targets.size() != first_targets.size()) {
    ORVU_LOG(
        LogTopic::kMigrate, kLogWarn,
        "Migrate lists do not match the file's targets file={} eid={} source={} destination={} targets={}",
        EscapeAuditText(ei.file_name), EscapeAuditText(ei.entry_id), first_targets.size(),
        second_targets.size(), pattern->ImmutableStripeOsds().size());
    // Order counts: for a file on targets 1,2,3 the source list 2,1,3 ends here, and so does a
    // destination list of two entries. Source 1,2,3 with destination 1,5,3 passes and moves the
    // second position.
    return OrvuErr::InvalidArgument;
  }

  // The helper gets pointers to copies, so the request's own lists stay as received:
  // CheckAndUpdateGroup writes second_targets into the pattern, and ExecuteSlave forwards this
  // object.
  std::vector<uint16_t> source = first_targets;
  std::vector<uint16_t> destination = second_targets;
  PathInfo path;
  {
    // Path, kind and id are saved before the copy starts, because an interrupted migration drops
    // the file and the clean-up still needs all three.
    std::shared_lock lock(inode->inode_lock());
    path = PathInfo{inode->disk_inode().orig_parent_uid, inode->disk_inode().orig_peid};
  }
  const StripePatternType type = pattern->type();
  const std::string eid = ei.entry_id;
  const uint32_t start_epoch = SysEpoch();

  OrvuErr err = MsgHelperMigrate::MigrateFile(ref, &source, &destination);
  // An interrupted migration has let go of the file already.
  if (!ref.file) inode.reset();
  if (err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kMigrate, kLogWarn, "Failed to migrate file={} eid={} err={}",
             EscapeAuditText(ei.file_name), eid, OrvuErrToStr(err));
    // The first list names the targets whose files go. Destination comes first here, so the new
    // copies are dropped and the source files stay; if that fails too, the caller still gets the
    // error of the copy.
    if (MsgHelperMigrate::UnlinkChunkFiles(eid, path, type, kAllUsers, &destination, &source) != OrvuErr::OK) {
      ORVU_LOG(LogTopic::kMigrate, kLogWarn, "Failed to unlink the chunk file. eid={}, filename={}", eid,
               EscapeAuditText(ei.file_name));
    }
    // A storage server's disk error is not this server's: answered as the remote error, so that
    // the framework does not take it for a failure of the local disk.
    if (err == OrvuErr::IoError || err == OrvuErr::ReadonlyFilesystem) {
      ORVU_LOG(LogTopic::kMigrate, kLogWarn, "Remote filesystem error eid={} err={} as={}", eid, OrvuErrToStr(err),
               OrvuErrToStr(OrvuErr::RemoteFilesystemError));
      err = OrvuErr::RemoteFilesystemError;
    }
    return err;
  }

  const uint32_t end_epoch = SysEpoch();
  // A resync that began and finished during the copy no longer shows in ResyncRunning, but its
  // start raised the epoch: start_epoch 7 and end_epoch 8 gives Abort.
  if (end_epoch != start_epoch || ResyncRunning()) {
    ORVU_LOG(
        LogTopic::kMigrate, kLogWarn,
        "In resync progress or not same epoch abort migrate filename={} eid={} start_epoch={} end_epoch={}",
        EscapeAuditText(ei.file_name), eid, start_epoch, end_epoch);
    const OrvuErr u = MsgHelperMigrate::UnlinkChunkFiles(eid, path, type, kAllUsers, &destination, &source);
    if (u != OrvuErr::OK) {
      ORVU_LOG(LogTopic::kMigrate, kLogWarn,
               "Failed to unlink the pattern data for abort eid={} filename={} err={}", eid,
               EscapeAuditText(ei.file_name), OrvuErrToStr(u));
    }
    return OrvuErr::Abort;
  }

  // This save is the switch: before it the pattern names the source targets, after it the source
  // files are surplus. It follows the epoch test, so an aborted migration has not touched the
  // pattern.
  err = CheckAndUpdateGroup(pattern, inode, false);
  if (err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kMigrate, kLogWarn, "Failed to update pattern file={} eid={} err={}",
             EscapeAuditText(ei.file_name), eid, OrvuErrToStr(err));
    const OrvuErr u = MsgHelperMigrate::UnlinkChunkFiles(eid, path, type, kAllUsers, &destination, &source);
    if (u != OrvuErr::OK) {
      ORVU_LOG(LogTopic::kMigrate, kLogWarn, "Failed to unlink eid={} file={} err={}", eid,
               EscapeAuditText(ei.file_name), OrvuErrToStr(u));
    }
    return err;
  }

  ORVU_LOG(LogTopic::kMigrate, kLogCtx, "MigrateFile successfully");
  // The marks must be set before the reference is dropped below; afterwards ref.file is null and
  // the destructor of end_marks finds nothing to do.
  end_marks.End();
  inode.reset();
  ref = FileRefOut();
  old_chunks_ = OldChunks{eid, path, type, std::move(source), std::move(destination)};
  // A mirrored file's old chunk files go once its secondary has the new pattern (ExecuteSlave).
  if (!IsMirrored()) UnlinkOldChunks();
  return OrvuErr::OK;
}

// Does nothing unless a master migration succeeded on this object, which lets ExecuteSlave call it
// without knowing the result. A failed removal is logged and not tried again, and the migration
// still counts as done.
void MigrateFileMsgEx::UnlinkOldChunks() {
  if (!old_chunks_) return;
  OldChunks& c = *old_chunks_;
  // Source comes first here, the reverse of the clean-up after a failure: with source 1,2,3 and
  // destination 1,5,3 the file on target 2 goes, while positions one and three did not move and
  // keep theirs.
  const OrvuErr u = MsgHelperMigrate::UnlinkChunkFiles(c.eid, c.path, c.type, kAllUsers, &c.source, &c.destination);
  if (u != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kMigrate, kLogWarn, "Failed to unlink old eid={} file={} err={}", c.eid,
             EscapeAuditText(ei.file_name), OrvuErrToStr(u));
  }
  old_chunks_.reset();
}

OrvuErr MigrateFileMsgEx::migrateFileSlave() {
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaStore* store = app ? app->store_meta_store() : nullptr;
  if (store == nullptr) return OrvuErr::InternalError;
  // Unlike the master road, this one does not look at in_use: the master has already switched, and
  // a refusal here would leave the two patterns different.
  FileRefOut ref = store->RefFile(&ei, true, false, true, false, false);
  if (!ref.file) {
    // Nothing to rewrite: the pair stays in step.
    if (ref.err == OrvuErr::DontExist) return OrvuErr::OK;
    return ref.err != OrvuErr::OK ? ref.err : OrvuErr::InternalError;
  }
  ORVU_LOG(LogTopic::kMigrate, kLogDbg, "Ref the file handle successfully. filename={}, eid={}",
           EscapeAuditText(ei.file_name), EscapeAuditText(ei.entry_id));
  std::shared_ptr<StripePattern> pattern;
  {
    std::shared_lock lock(ref.file->inode_lock());
    pattern = ref.file->disk_inode().pattern;
  }
  if (!pattern) {
    ORVU_LOG(LogTopic::kMigrate, kLogWarn, "Failed to get pattern info. filename={}, eid={}",
             EscapeAuditText(ei.file_name), EscapeAuditText(ei.entry_id));
    return OrvuErr::InternalError;
  }
  const OrvuErr err = CheckAndUpdateGroup(pattern, ref.file, true);
  if (err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kMigrate, kLogWarn, "Failed to update the slave pattern data file={} eid={}",
             EscapeAuditText(ei.file_name), EscapeAuditText(ei.entry_id));
  }
  return err;
}

OrvuErr MigrateFileMsgEx::CheckAndUpdateGroup(const std::shared_ptr<StripePattern>& pattern,
                                              std::shared_ptr<FileInode>& inode, bool isSecondary) {
  // Works on a clone, so the pattern the inode shares with its readers is not changed in place.
  // Only the target list differs, for example 1,5,3 instead of 1,2,3.
  std::unique_ptr<StripePattern> temp(pattern->clone());
  temp->MutableStripeOsds() = second_targets;
  return inode->UpdatePattern(&ei, temp.get(), !isSecondary);
}

bool MigrateFileMsgEx::ExecuteSlave(NetMessage::RespCtx& ctx) {
  const bool in_step = SendToSlave(ctx, *this, MigrateFileMsg::kRespMsgType, OrvuErr::OK);
  if (in_step) {
    UnlinkOldChunks();
  } else if (old_chunks_) {
    // Neither the new pattern nor a mark that it lacks it reached the secondary (this node may
    // have lost its group to it): its copy of the file still reads the old chunk files.
    ORVU_LOG(LogTopic::kMigrate, kLogWarn,
             "Kept the old chunk files of eid={}: the secondary has not taken the new pattern", old_chunks_->eid);
    old_chunks_.reset();
  }
  return in_step;
}

OrvuErr MigrateFileMsgEx::ProcessSlaveResponse(NetMessage& reply) {
  auto* resp = dynamic_cast<MigrateFileRespMsg*>(&reply);
  // A reply of another type casts to null and counts as a failure, not as success.
  return resp != nullptr ? static_cast<OrvuErr>(resp->value()) : OrvuErr::InternalError;
}
