#include "mds/net/handlers/removal/RmDirEntryMsgEx.h"

#include <sys/stat.h>

#include <mutex>
#include <shared_mutex>

#include "common/net/sock/SenderCheck.h"
#include "common/net/sock/Socket.h"
#include "common/toolkit/AuditLog.h"
#include "common/toolkit/Log.h"
#include "mds/kv/KillPoint.h"
#include "mds/kv/MetaKV.h"
#include "mds/kv/StoreIntent.h"
#include "mds/net/MirroredMessageTk.h"
#include "mds/net/handlers/removal/RemovalTk.h"
#include "mds/net/handlers/rename/FarNameTrail.h"
#include "mds/net/handlers/rename/MoveArrival.h"
#include "mds/stats/MetaNodeOpStats.h"
#include "mds/stats/StatsApp.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/PersistFS.h"
#include "mds/storage/StoreApp.h"
#include "mds/storage/StoreKillPoints.h"

namespace {

// Both the name link and the entry-id file (with an inlined inode) of a file's dentry.
constexpr uint32_t kUnlinkBoth = MetaStore::kUnlinkName | Dentry::kUnlinkEidFile;

// The names that link an entry-id twin (its file's link count less the twin's own); 0 when the
// twin is not there.
uint32_t NamesOfTwin(const std::string& twin) {
  struct stat st {};
  if (::lstat(twin.c_str(), &st) != 0 || st.st_nlink < 1) return 0;
  return static_cast<uint32_t>(st.st_nlink - 1);
}

// The record's link count, shared by every name of the inlined file, set to the names left.
OrvuErr CountNames(MetaStore& meta, std::shared_ptr<DirInode>& dir, EntryInfo entry, const std::string& twin) {
  const uint32_t names = NamesOfTwin(twin);
  if (names == 0) return OrvuErr::OK;
  FileRefOut file = meta.RefFile(dir, &entry, true, false);
  if (!file.file) return file.err;
  uint32_t nlink = 0;
  {
    std::shared_lock lock(file.file->inode_lock());
    nlink = file.file->disk_inode().stat.nlink;
  }
  if (nlink == names) return OrvuErr::OK;
  return file.file->AddNrHardlinks(&entry, static_cast<int>(names) - static_cast<int>(nlink));
}

// The inode of the inlined file entry while a session holds it open; null when none does (or it
// cannot be read: the removal then goes as for a closed file).
std::shared_ptr<FileInode> OpenInode(MetaStore& meta, std::shared_ptr<DirInode>& dir, EntryInfo entry) {
  FileRefOut file = meta.RefFile(dir, &entry, true, false);
  if (!file.file) return nullptr;
  const FileInode::State state = file.file->state();
  if (state.nr_reads == 0 && state.nr_writes == 0) return nullptr;
  return std::move(file.file);
}

// The last name of an open inlined file went with its twin into the inode area: this copy of the
// inode has no name here any more, and its last close removes it (no disposal record: the data is
// not this removal's).
void LeaveToLastClose(Dentry& dentry, FileInode& file, EntryInfo entry) {
  dentry.set_feature_flags(dentry.feature_flags() & ~DiskDentry::kFlagInlined);
  file.SetIsInlined(false);
  file.SetPendingUnlink(false);
  uint32_t nlink = 0;
  {
    std::shared_lock lock(file.inode_lock());
    nlink = file.disk_inode().stat.nlink;
  }
  const OrvuErr saved = file.AddNrHardlinks(&entry, -static_cast<int>(nlink));
  if (saved != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn,
             "Failed to save the inode of an open file whose last name went eid={} err={}",
             EscapeAuditText(entry.entry_id), OrvuErrToStr(saved));
  }
}

}  // namespace

bool RmDirEntryMsgEx::Process(NetMessage::RespCtx& ctx) {
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Received a RmDirEntryMsg. pei={} from={}", EscapeAuditText(parent_info.str()),
           ctx.peer_name());
  if (!mirror_tk::IsFromMetaServer(ctx)) {
    SenderCheck::LogRefused("RmDirEntryMsg", ctx.peer(), ctx.sock());
    ctx.SendResponse(RmDirEntryRespMsg(static_cast<uint32_t>(OrvuErr::PermissionDenied)));
    return true;
  }
  // The id names the directory's files and the name one of them.
  if (!removal_tk::IsPlainId(parent_info.entry_id) || removal_tk::CheckName(entry_name) != OrvuErr::OK) {
    ctx.SendResponse(RmDirEntryRespMsg(static_cast<uint32_t>(OrvuErr::InvalidArgument)));
    return true;
  }
  in_process_ = ctx.in_process();
  // A withdraw of a name that an unmirrored insert is storing waits for that insert, or the
  // name would land after the withdraw found nothing to take.
  if (!in_process_ && !IsMirrored() && !mirror_tk::AwaitInserts(parent_info.entry_id, entry_name)) {
    ctx.SendResponse(RmDirEntryRespMsg(static_cast<uint32_t>(OrvuErr::TryAgain)));
    return true;
  }
  MirroredMessage::Process(ctx);
  return true;
}

RmDirEntryMsgEx::Locks RmDirEntryMsgEx::Lock(EntryLockStore& store) {
  if (in_process_) return Locks();
  Locks set{DirIDLock(&store, parent_info.entry_id, true), ParentNameLock(&store, parent_info.entry_id, entry_name),
            FileIDLock()};
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaStore* meta = app ? app->store_meta_store() : nullptr;
  if (meta == nullptr) return set;
  DirRefOut dir = meta->RefDir(parent_info.entry_id, true, true, false);
  if (!dir.dir) return set;
  auto [err, dentry] = dir.dir->GetDentry(entry_name);
  if (err == OrvuErr::OK && dentry && dentry->type() != DirEntryType::kDirectory &&
      dentry->type() != DirEntryType::kInvalid) {
    std::get<2>(set) = FileIDLock(&store, dentry->eid());
  }
  return set;
}

std::unique_ptr<MirroredMsgOutcome> RmDirEntryMsgEx::ExecuteLocal(NetMessage::RespCtx& ctx, bool is_secondary) {
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Received a RmDirEntryMsg. from={}", ctx.peer_name());
  const OrvuErr result = rmDirEntry(ctx, is_secondary, &parent_info, entry_name);
  // A refused sender has had its one line.
  if (result != OrvuErr::OK && !refused_) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to rm dir entry. err={}, entry_name={}, parent_info={}",
             OrvuErrToStr(result), EscapeAuditText(entry_name), EscapeAuditText(parent_info.str()));
  }
  // The framework reports a failed disk for a mirrored directory; an unmirrored one has broken
  // the same disk.
  if (!IsMirrored()) mirror_tk::ReportReadDiskError(result, false);
  if (!is_secondary) {
    StatsApp* stats = StatsApp::OfCurrentThread();
    if (MetaNodeOpStats* ops = stats ? stats->node_op_stats() : nullptr) {
      ops->updateNodeOp(dynamic_cast<Socket*>(ctx.sock()), MetaOpCounter_RmLink, user_id());
    }
  }
  return std::make_unique<Outcome>(result);
}

OrvuErr RmDirEntryMsgEx::rmDirEntry(NetMessage::RespCtx& ctx, bool is_secondary, EntryInfo* parentInfo,
                                    std::string& asked) {
  std::string name = asked;
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaStore* meta = app ? app->store_meta_store() : nullptr;
  if (meta == nullptr) return OrvuErr::InternalError;
#ifdef ORVU_TEST_HOOKS
  if (removal_hook) {
    const OrvuErr injected = removal_hook();
    if (injected != OrvuErr::OK) return injected;
  }
#endif
  DirRefOut dir = meta->RefDir(parentInfo->entry_id, parentInfo->IsMirrored(), true, false);
  if (!dir.dir) return dir.err;
  auto [err, dentry] = dir.dir->GetDentry(name);
  // The sender takes back only its own entry; one it inserted as a renamed-open name that a
  // rename here moved on within the directory is taken back under the name it has now.
  const bool expects = IsFeatureFlagSet(RmDirEntryMsg::kFlagExpectId);
  std::string trail_first;
  if (expects && err != OrvuErr::IoError && err != OrvuErr::ReadonlyFilesystem &&
      (!dentry || dentry->eid() != expect_id)) {
    StoreApp* tapp = StoreApp::OfCurrentThread();
    MetaKV* tkv = tapp != nullptr ? tapp->meta_kv() : nullptr;
    std::string now;
    if (tkv != nullptr && rename_dir::FindRenamedFarName(*tkv, parentInfo->entry_id, name, expect_id, &now)) {
      auto [found, renamed] = dir.dir->GetDentry(now);
      if (found == OrvuErr::OK && renamed && renamed->eid() == expect_id && renamed->rof()) {
        ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Takes back a renamed far name eid={} name={} now={} dir={}",
                 EscapeAuditText(expect_id), EscapeAuditText(name), EscapeAuditText(now),
                 EscapeAuditText(parentInfo->entry_id));
        trail_first = name;
        name = now;
        err = found;
        dentry = renamed;
      }
    }
  }
  if (err != OrvuErr::OK || !dentry) {
    return err == OrvuErr::IoError || err == OrvuErr::ReadonlyFilesystem ? err : OrvuErr::DontExist;
  }
  if (expects && dentry->eid() != expect_id) return OrvuErr::DontExist;
  const DirEntryType type = dentry->type();
  const auto raw = static_cast<uint32_t>(type);
  const bool file = raw >= 2 && raw <= 7;
  if (type != DirEntryType::kDirectory && !file) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Unknown entry type={} name={}", raw, EscapeAuditText(name));
    return OrvuErr::InternalError;
  }
  // A secondary runs what its master, which checked the sender, forwarded.
  if (!is_secondary && !MayRemove(ctx, *dentry, parentInfo->entry_id, name)) {
    mirror_tk::LogNotNameHolder("RmDirEntryMsg", parentInfo->entry_id, ctx);
    refused_ = true;
    return OrvuErr::PermissionDenied;
  }
  // A renamed-open dentry is its name file alone (its inode stays with its keeper): removing an
  // entry-id file it never had would fail after the name went.
  const bool twin = file && !dentry->rof();
  const bool idOk = PersistFS::CheckId(dentry->eid()) == OrvuErr::OK;
  std::string twinPath;
  if (twin && idOk) {
    std::shared_lock lock(dir.dir->lock());
    twinPath = PersistFS::CalcDentryEidPath(dir.dir->dentry_cache().dentries_path(), dentry->eid());
  }
  // The names of an inlined file in this directory share one file with its twin: while another
  // name links it, this name goes alone and the twin, with the inode, stays for the others.
  const bool shared = twin && idOk && NamesOfTwin(twinPath) > 1;
  // The last name of an open file: the twin holds the inode its sessions use, so it moves into
  // the inode area (as an open file's unlink moves it) instead of going now.
  std::shared_ptr<FileInode> open =
      twin && idOk && !shared ? OpenInode(*meta, dir.dir, dentry->FetchEi(parentInfo->entry_id)) : nullptr;
  // Order: (1) the intent; (2) the name, and the twin when no other name links it; (3) the
  // directory's count; (4) beside other names, the link count from the names left; (5) the
  // intent goes. A kill in between leaves the intent, which start-up finishes forward
  // (MetaStore::FinishPeerRemove): with a count above the names, the unlink of the last name
  // would leave the file's data without a name and without a record to collect it. The last
  // name of an open file: (2) the name, the twin into the inode area; the count; the inode saved
  // with no link; its intent stays for start-up (kBusyTwin), which removes the inode the last
  // close did not.
  StoreApp* sapp = StoreApp::OfCurrentThread();
  MetaKV* kv = sapp != nullptr && idOk ? sapp->meta_kv() : nullptr;
  kv::StoreIntent intent;
  intent.op = kv::StoreIntent::Op::kPeerRemove;
  intent.flags = twin ? kv::StoreIntent::kWithTwin : 0;
  if (open) intent.flags |= kv::StoreIntent::kBusyTwin;
  intent.peid = parentInfo->entry_id;
  intent.name = name;
  intent.eid = dentry->eid();
  intent.mirrored = parentInfo->IsMirrored();
  if (kv != nullptr) {
    const OrvuErr put = kv::PutStoreIntent(*kv, intent, false);
    if (put != OrvuErr::OK) return put;
  }
  const uint32_t unlinkFlags = twin && !shared ? kUnlinkBoth : MetaStore::kUnlinkName;
  OrvuErr removed;
  if (type == DirEntryType::kDirectory) {
    removed = dir.dir->UnlinkSubDir(name, "").first;
  } else if (open) {
    removed = dir.dir->UnlinkBusyFile(dentry, kUnlinkBoth, "");
    if (removed == OrvuErr::OK) LeaveToLastClose(*dentry, *open, dentry->FetchEi(parentInfo->entry_id));
  } else {
    removed = dir.dir->UnlinkSubFile(dentry, unlinkFlags, "");
  }
  bool settled = removed == OrvuErr::OK || removed == OrvuErr::DontExist;
  // The inode waits in the inode area for its last close; after a restart nothing holds it open,
  // and start-up removes it by the intent kept until then.
  if (open && removed == OrvuErr::OK) settled = false;
  if (removed == OrvuErr::OK && shared) {
    kv::KillPoint(storekill::kUnlinkNameDropped);
    const OrvuErr counted = CountNames(*meta, dir.dir, dentry->FetchEi(parentInfo->entry_id), twinPath);
    if (counted != OrvuErr::OK) {
      // The name is gone as asked; the intent stays, so the next start counts the names.
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Removed name but failed to lower link count eid={} err={}",
               EscapeAuditText(dentry->eid()), OrvuErrToStr(counted));
      settled = false;
    }
  }
  // A failure part-way leaves the intent to start-up.
  if (kv != nullptr && settled) (void)kv::DeleteStoreIntent(*kv, intent);
  // The withdraw of a moved file by its source (or any removal of the name) ends what the name
  // noted of its arrival.
  if (kv != nullptr && removed == OrvuErr::OK) rename_dir::DropArrival(*kv, parentInfo->entry_id, name);
  if (kv != nullptr && removed == OrvuErr::OK && !trail_first.empty()) {
    rename_dir::DropFarTrail(*kv, parentInfo->entry_id, trail_first, name);
  }
  return removed;
}

bool RmDirEntryMsgEx::MayRemove(NetMessage::RespCtx& ctx, const Dentry& dentry, const std::string& dir_id,
                                const std::string& name) {
  if (ctx.in_process()) return true;
  // A name of an inode another server keeps (a far link, an open file renamed here): that
  // keeper inserted it and is the one to take it back.
  if (dentry.rof()) return mirror_tk::IsFromNameHolder(ctx, dentry.owner());
  // A file or directory moved here: only the move's source, while the name still holds what it
  // moved. The name itself records nothing of that server, and a moved directory's own parent
  // record names this directory already while its move is undone; the arrival note names the
  // source, which every insert of a directory from another server carries.
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaKV* kv = app != nullptr ? app->meta_kv() : nullptr;
  rename_dir::MoveArrival arrival;
  if (kv == nullptr || !rename_dir::FindArrival(*kv, dir_id, name, &arrival) || arrival.eid != dentry.eid()) {
    return false;
  }
  return mirror_tk::IsFromNameHolder(ctx, arrival.from_owner);
}

bool RmDirEntryMsgEx::ExecuteSlave(NetMessage::RespCtx& ctx) {
  return SendToSlave(ctx, *this, RmDirEntryMsg::kRespMsgType, OrvuErr::OK);
}

OrvuErr RmDirEntryMsgEx::ProcessSlaveResponse(NetMessage& reply) {
  auto* resp = dynamic_cast<RmDirEntryRespMsg*>(&reply);
  return resp != nullptr ? static_cast<OrvuErr>(static_cast<int32_t>(resp->value())) : OrvuErr::InternalError;
}
