/*
 * Changes the project id of a file, a directory or the root, and for files carries the change on
 * to the chunk files and the S3 usage counters. Process turns bad requests away before any lock is
 * taken. ExecuteLocal then finds the target, checks that it is the entry the lock covers, sets the
 * id in the metadata and passes files to FileStep. Two results are kept apart throughout: one for
 * the metadata and one for the chunk files and counters, so the second can fail while the first is
 * OK.
 */
#include "mds/net/handlers/quota/SetProjectIDMsgEx.h"

#include <mutex>
#include <shared_mutex>
#include <vector>

#include "common/net/message/PathInfo.h"
#include "common/net/message/SetLocalProjectIDMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/StripePattern.h"
#include "common/threading/SynchronizedCounter.h"
#include "common/threading/Work.h"
#include "common/toolkit/AuditLog.h"
#include "common/toolkit/Log.h"
#include "mds/chunks/ChunkApp.h"
#include "mds/chunks/ChunkFanOut.h"
#include "mds/chunks/SetChunkFileAttribsWork.h"
#include "mds/kv/MetaKV.h"
#include "mds/kv/S3Counters.h"
#include "mds/net/handlers/removal/RemovalTk.h"
#include "mds/stats/ChangeLog.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/StoreApp.h"

namespace {

constexpr uint32_t kOnlyUser = 0;
// The S3 size of a file that has never been measured.
constexpr uint64_t kS3SizeUnknown = ~uint64_t{0};

MetaStore* Store() {
  StoreApp* app = StoreApp::OfCurrentThread();
  return app ? app->store_meta_store() : nullptr;
}

bool IsDir(DirEntryType type) { return type == DirEntryType::kDirectory; }

// Turns "no object, yet no error" into DontExist, so that callers cannot take a missing entry for
// a success.
OrvuErr RefError(OrvuErr err) { return err != OrvuErr::OK ? err : OrvuErr::DontExist; }

}  // namespace

bool SetProjectIDMsgEx::Process(NetMessage::RespCtx& ctx) {
  if (ORVU_LOG_ENABLED(LogTopic::kQuota, kLogDbg)) {
    ORVU_LOG(LogTopic::kQuota, kLogDbg,
             "Received a set project id msg. from={}, parent_entry_info={}, projid={}, filename={}, file_eid={}, "
             "file_type_id={}",
             ctx.peer_name(), EscapeAuditText(parent_entry_info.str()), projid, EscapeAuditText(filename),
             EscapeAuditText(file_eid), file_type_id);
  }
  // Quota ids are the administrator's: a client's own user may not move its files out of a
  // project. The forwarded copy carries the same user.
  if (user_id() != kOnlyUser) {
    ORVU_LOG(LogTopic::kQuota, kLogWarn, "Refused set project id msg from={} user_id={}: only user 0 may set it",
             ctx.peer_name(), user_id());
    SetProjectIDRespMsg reply;
    reply.result = OrvuErr::PermissionDenied;
    ctx.SendResponse(reply);
    return true;
  }
  // Both refusals send their own reply and return before LockUnmirrored and
  // MirroredMessage::Process, so no malformed id is used for a lock or a lookup.
  if (const OrvuErr bad = CheckRequest(); bad != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kQuota, kLogWarn, "Refused set project id msg with a malformed entry from={} {}",
             ctx.peer_name(), EscapeAuditText(ToStr()));
    SetProjectIDRespMsg reply;
    reply.result = bad;
    ctx.SendResponse(reply);
    return true;
  }
  // The S3 usage move reads the id the entry had before: two unmirrored changes of one entry
  // must not interleave either.
  LockUnmirrored();
  return MirroredMessage::Process(ctx);
}

OrvuErr SetProjectIDMsgEx::CheckRequest() const {
  const auto plain_entry = [](const EntryInfo& e) {
    // An empty parent id is accepted because that is how ExecuteLocal recognises the root.
    return removal_tk::IsPlainId(e.entry_id) && (e.parent_entry_id.empty() || removal_tk::IsPlainId(e.parent_entry_id));
  };
  if (!plain_entry(parent_entry_info) || !removal_tk::IsPlainId(file_eid)) return OrvuErr::InvalidArgument;
  // With use_file_ei the target is file_ei itself. No name is looked up, so filename is not
  // checked.
  if (use_file_ei) return plain_entry(file_ei) ? OrvuErr::OK : OrvuErr::InvalidArgument;
  // The name matters only when it will be looked up. If file_eid equals the parent's own entry id,
  // the parent is the target and filename goes unused.
  if (file_eid != parent_entry_info.entry_id && removal_tk::CheckName(filename) != OrvuErr::OK) {
    return OrvuErr::InvalidArgument;
  }
  return OrvuErr::OK;
}

SetProjectIDMsgEx::Locks SetProjectIDMsgEx::Lock(EntryLockStore& store) {
  // Takes either the directory lock or the file lock on file_eid and leaves the other empty. The
  // kind comes from the request, since the entry has not been read yet; ExecuteLocal has to
  // confirm it before it changes anything.
  if (file_type_id == static_cast<uint8_t>(DirEntryType::kDirectory)) {
    return Locks{FileIDLock(), DirIDLock(&store, file_eid, true)};
  }
  return Locks{FileIDLock(&store, file_eid), DirIDLock()};
}

std::unique_ptr<MirroredMsgOutcome> SetProjectIDMsgEx::ExecuteLocal(NetMessage::RespCtx& ctx, bool is_secondary) {
  (void)ctx;
  OrvuErr result = OrvuErr::OK;
  OrvuErr chunk_result = OrvuErr::OK;
  EntryInfo target;
  EntryInfo found;
  // The entry covered by the lock: file_eid, of the kind file_type_id names.
  const auto covered = [this](const EntryInfo& e) {
    // Id and kind both have to match what Lock used. If the request says directory but the entry
    // found is a file, only a directory lock is held, and changing the file under it would not be
    // protected.
    return e.entry_id == file_eid && IsDir(e.entry_type) == (file_type_id == static_cast<uint8_t>(DirEntryType::kDirectory));
  };
  const auto refuse_uncovered = [this](const EntryInfo& e) {
    ORVU_LOG(LogTopic::kQuota, kLogWarn, "Refused set project id: the entry is not the one named. file_eid={} found={}",
             EscapeAuditText(file_eid), EscapeAuditText(e.str()));
    return std::make_unique<SetProjectIDOutcome>(OrvuErr::InvalidArgument);
  };

  // Filled in by SetFileProjectId alone. It stays 0 for directories and the root, which never
  // reach FileStep.
  uint64_t previous = 0;
  // There are three ways to the target: the entry given in file_ei, the parent entry itself when
  // its id equals file_eid, or a lookup of filename in the parent. Each one passes the covered
  // test before the id is set.
  if (use_file_ei) {
    if (!covered(file_ei)) return refuse_uncovered(file_ei);
    target = file_ei;
    result = SetFileProjectId(target, true, &previous);
  } else {
    if (file_eid != parent_entry_info.entry_id) {
      result = lookup(parent_entry_info.entry_id, filename, parent_entry_info.IsMirrored(), &found);
      if (result != OrvuErr::OK) {
        ORVU_LOG(LogTopic::kQuota, kLogWarn, "Failed to set project id. Failed to lookup. err={} file_ei={}",
                 OrvuErrToStr(result), EscapeAuditText(found.str()));
        // RofFile goes back to the sender together with the entry found, and nothing has been
        // changed. The covered test comes first, so an entry other than the one named is not
        // handed out. A request that brings its entry in file_ei takes the branch above, which
        // searches with rofFirst set.
        if (result == OrvuErr::RofFile && !covered(found)) return refuse_uncovered(found);
        return std::make_unique<SetProjectIDOutcome>(result, OrvuErr::OK, &found);
      }
      if (!covered(found)) return refuse_uncovered(found);
      target = found;
    } else {
      target = parent_entry_info;
      if (!covered(target)) return refuse_uncovered(target);
    }

    if (target.parent_entry_id.empty()) {
      result = setRootProjectID(target.entry_id);
    } else if (IsDir(target.entry_type)) {
      MetaStore* store = Store();
      DirRefOut ref = store ? store->RefDir(target.entry_id, target.IsMirrored(), true, false) : DirRefOut{};
      // A directory that cannot be referenced gives its own error or DontExist; a missing store
      // gives InternalError. ref stays in scope, so the directory is held during the call.
      result = ref.dir ? ref.dir->SetProjectID(projid, delete_projid, ignore_existing)
                       : (store ? RefError(ref.err) : OrvuErr::InternalError);
    } else {
      result = SetFileProjectId(target, false, &previous);
    }
  }

  // Files alone have chunk files or an S3 charge to follow up, and only once the metadata holds
  // the new id.
  if (result == OrvuErr::OK && !IsDir(target.entry_type) && !target.parent_entry_id.empty()) {
    result = FileStep(target, previous, &chunk_result);
  }
  // Only the primary logs the event, so a mirrored change appears once. An error in chunk_result
  // does not hold it back.
  if (result == OrvuErr::OK && !is_secondary && IsFeatureFlagSet(kFlagFileEvent)) {
    if (ChangeLog* log = ChangeLog::OfCurrentApp()) log->eventLog(fe);
  }
  return std::make_unique<SetProjectIDOutcome>(result, chunk_result);
}

OrvuErr SetProjectIDMsgEx::SetFileProjectId(EntryInfo& entry, bool rofFirst, uint64_t* previous) {
  MetaStore* store = Store();
  if (store == nullptr) return OrvuErr::InternalError;
  // The reference has to be held until SetProjectId returns, as the old id is read from the same
  // inode that is then changed.
  FileRefOut ref = store->RefFile(&entry, true, false, true, false, rofFirst);
  if (!ref.file) return RefError(ref.err);
  {
    // The old id has to be read before SetProjectId overwrites it: for a change from 5 to 9,
    // FileStep needs the 5 to know which project to take the S3 usage from.
    std::shared_lock lock(ref.file->inode_lock());
    *previous = ref.file->disk_inode().project_id;
  }
  return ref.file->SetProjectId(&entry, projid, delete_projid, ignore_existing);
}

// Returns an error only when there is no store or the file cannot be referenced. Trouble with the
// targets or the counters goes into *chunkResult, and the method still returns OK.
OrvuErr SetProjectIDMsgEx::FileStep(EntryInfo& target, uint64_t previous, OrvuErr* chunkResult) {
  MetaStore* store = Store();
  if (store == nullptr) return OrvuErr::InternalError;
  FileRefOut ref = store->RefFile(&target, true, false, true, false, false);
  if (!ref.file) return RefError(ref.err);
  FileInode& file = *ref.file;
  uint32_t layer = 0;
  uint32_t link_id = 0;
  {
    // The layer and the link id are guarded by two different locks. They are taken one after the
    // other and never held together, so no lock order arises between them here.
    std::shared_lock lock(file.inode_lock());
    layer = file.disk_inode().tiering_layer;
  }
  {
    std::shared_lock lock(file.s3_lock());
    link_id = file.disk_inode().s3link_id;
  }

  // A file on its chunks without a link informs the targets and then moves its S3 charge. A file
  // with a link informs the targets and stops. A file with neither goes straight to the charge.
  if (layer == kTierLayerChunks || link_id != 0) {
    // The secondary of a mirrored file copies the metadata only; its master told the targets.
    if (!(target.IsMirrored() && IsForwarded())) *chunkResult = setChunkFileProjectID(file);
    // A file back on its chunks still holds the S3 size charged to its project (its S3 copy
    // stays until it is removed, and its removal gives it back to the file's project then): the
    // charge moves with the id, on the secondary too (its counters are its own).
    if (link_id != 0 || *chunkResult != OrvuErr::OK) return OrvuErr::OK;
  }

  uint64_t size = 0;
  {
    std::shared_lock lock(file.inode_lock());
    size = file.disk_inode().s3_size;
  }
  ORVU_LOG(LogTopic::kQuota, kLogDbg, "Add S3 space used. file_name={}, file_size={}", EscapeAuditText(filename),
           size);
  // The usage moves only with a real change of id, and only what is known of the file's size.
  if (previous == projid || size == kS3SizeUnknown || size == 0) return OrvuErr::OK;
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaKV* db = app ? app->meta_kv() : nullptr;
  // For a file of 1000 bytes going from project 5 to 9, the call is given 5, 9 and 1000. Without a
  // database the move counts as InternalError.
  const OrvuErr moved =
      db ? kv::MoveS3ProjectQuotaUsed(*db, previous, projid, static_cast<int64_t>(size)) : OrvuErr::InternalError;
  if (*chunkResult == OrvuErr::OK) *chunkResult = moved;
  return OrvuErr::OK;
}

// Fills out on OK and also on RofFile, so an error result does not always mean an empty entry. A
// failed name lookup resets out; a missing store or parent directory leaves it as it was.
OrvuErr SetProjectIDMsgEx::lookup(const std::string& parentId, const std::string& name, bool mirrored,
                                  EntryInfo* out) {
  MetaStore* store = Store();
  if (store == nullptr) return OrvuErr::InternalError;
  DirRefOut ref = store->RefDir(parentId, mirrored, true, false);
  if (!ref.dir) return RefError(ref.err);
  // DentryCache::Get under the directory's read lock.
  auto [err, dentry] = ref.dir->GetDentry(name);
  if (err != OrvuErr::OK || !dentry) {
    *out = EntryInfo();
    return RefError(err);
  }
  std::string dir_id;
  {
    // The id is copied under the directory's lock, which is released again before the entry is
    // built from the copy.
    std::shared_lock lock(ref.dir->lock());
    dir_id = ref.dir->disk_inode().eid;
  }
  *out = dentry->FetchEi(dir_id);
  return dentry->rof() ? OrvuErr::RofFile : OrvuErr::OK;
}

// The root comes from the application, not from eid, which serves only the log line.
OrvuErr SetProjectIDMsgEx::setRootProjectID(const std::string& eid) {
  StoreApp* app = StoreApp::OfCurrentThread();
  std::shared_ptr<DirInode> root = app ? app->root_dir() : nullptr;
  if (!root) return OrvuErr::NotOwner;
  bool mirrored = false;
  {
    std::shared_lock lock(root->lock());
    mirrored = root->IsMirrored();
  }
  // The mirrored flag, read under the lock above, selects which of this server's ids is compared
  // with the root's owner. A server that holds a root but does not own it answers NotOwner and
  // changes nothing.
  if (app->LocalOwnerId(mirrored) != root->GetOwnerMds()) return OrvuErr::NotOwner;
  const OrvuErr err = root->SetProjectID(projid, delete_projid, ignore_existing);
  if (err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kQuota, kLogWarn, "Failed to update project id. eid={}", EscapeAuditText(eid));
  }
  return err;
}

OrvuErr SetProjectIDMsgEx::setChunkFileProjectID(FileInode& file) {
  const chunks::ChunkTargets targets = chunks::CopyTargets(file);
  const bool grouped = targets.type == StripePatternType::kMirror || targets.type == StripePatternType::kStandby ||
                       targets.type == StripePatternType::kEC;
  // The test reads as (more than one target, or grouped). Four striped targets go parallel, and so
  // does a single kMirror target; one plain target goes sequential. An empty target list of an
  // ungrouped type also goes sequential, where the loop does nothing and returns OK.
  return targets.size() > 1 || grouped ? setChunkFileProjectIDParallel(file) : setChunkFileProjectIDSequential(file);
}

OrvuErr SetProjectIDMsgEx::setChunkFileProjectIDSequential(FileInode& file) {
  const chunks::ChunkTargets targets = chunks::CopyTargets(file);
  const std::string eid = file.eid();
  const PathInfo path = chunks::CopyPathInfo(file);
  chunks::ChunkApp* app = chunks::ChunkApp::OfCurrentThread();

  OrvuErr result = OrvuErr::OK;
  // A failed exchange or DontExist is remembered, first one only, and the loop goes on to the next
  // target. Any other error ends the loop at once.
  for (uint16_t id : targets.ids) {
    SetLocalProjectIDMsg msg;
    msg.entry_id = eid;
    msg.target_id = id;
    msg.path = path;
    msg.project_id = projid;
    {
      // The lock covers only the read of the owner's uid and is released before the exchange with
      // the target.
      std::shared_lock lock(file.inode_lock());
      msg.set_user_id(file.disk_inode().stat.uid);
    }
    ReqRespOsd route = chunks::RouteFor(app, id, targets.type, false);
    ReqRespArgs args;
    const OrvuErr sent = chunks::Exchange(app, route, msg, args);
    if (sent != OrvuErr::OK) {
      ORVU_LOG(LogTopic::kQuota, kLogWarn, "Failed to comm with osd. osd_id={}, file_eid={}, err={}", id, eid,
               OrvuErrToStr(sent));
      if (result == OrvuErr::OK) result = sent;
      continue;
    }
    const auto* resp = dynamic_cast<const SimpleIntMsg*>(args.resp_msg);
    // A reply of an unexpected type becomes InternalError and so ends the loop below.
    const OrvuErr r = resp ? static_cast<OrvuErr>(resp->value()) : OrvuErr::InternalError;
    if (r == OrvuErr::OK) continue;
    if (r == OrvuErr::DontExist) {
      if (result == OrvuErr::OK) result = r;
      ORVU_LOG(LogTopic::kQuota, kLogDbg, "Failed to set chunk file project id. osd_id={}, file_eid={}, err={}", id,
               eid, OrvuErrToStr(r));
      continue;
    }
    ORVU_LOG(LogTopic::kQuota, kLogWarn, "Failed to set chunk file project id. osd_id={}, file_eid={}, err={}", id,
             eid, OrvuErrToStr(r));
    // This error outranks a remembered one: if the first target answers DontExist and the second
    // InternalError, the result is InternalError and a third target is not contacted.
    return r;
  }
  return result;
}

OrvuErr SetProjectIDMsgEx::setChunkFileProjectIDParallel(FileInode& file) {
  const chunks::ChunkTargets targets = chunks::CopyTargets(file);
  const size_t n = targets.size();
  const std::string eid = file.eid();
  const PathInfo path = chunks::CopyPathInfo(file);
  // The frame every work points into; RunWorks returns only after all of them counted.
  std::vector<OrvuErr> slots(n, OrvuErr::OK);
  SynchronizedCounter counter;
  std::vector<std::unique_ptr<Work>> works;
  works.reserve(n);
  // Work i writes to slots[i] for targets.ids[i], so the works share no result and need no lock
  // among themselves. The vector must not be resized after this, since the works keep pointers
  // into it.
  for (size_t i = 0; i < n; ++i) {
    works.push_back(std::make_unique<chunks::SetChunkFileProjectIDWork>(eid, projid, targets.pattern, targets.ids[i],
                                                                        path, &slots[i], &counter));
  }
  chunks::RunWorks(chunks::ChunkApp::OfCurrentThread(), works, counter);
  // Slots and ids are passed in the same order, so each result can be matched with its target.
  return chunks::FoldProjectIdResults(slots, targets.ids, eid);
}

bool SetProjectIDMsgEx::ExecuteSlave(NetMessage::RespCtx& ctx) {
  // The request object itself is sent, so the secondary works with the same ids, flags and
  // file_type_id and picks the same kind of lock.
  return SendToSlave(ctx, *this, SetProjectIDMsg::kRespMsgType, OrvuErr::OK);
}

OrvuErr SetProjectIDMsgEx::ProcessSlaveResponse(NetMessage& reply) {
  auto* resp = dynamic_cast<SetProjectIDRespMsg*>(&reply);
  // Only the reply's result field is used; a reply of another type counts as InternalError.
  return resp != nullptr ? resp->result : OrvuErr::InternalError;
}
