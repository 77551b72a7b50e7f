// Inodes kept apart from any one directory in the rof area ("replica/rof"): moving an inode
// there, hard links inside one directory, and dropping one link of such an inode here or on the
// server that holds it.
#include <mutex>
#include <shared_mutex>
#include <vector>

#include <fmt/format.h>

#include "common/cluster/MsgRoutes.h"
#include "common/net/message/RmRofFileInodeMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/nodes/MsgLib.h"
#include "mds/kv/KillPoint.h"
#include "mds/kv/MetaKV.h"
#include "mds/kv/S3FileLog.h"
#include "mds/kv/StoreIntent.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/PersistFS.h"
#include "mds/storage/StoreApp.h"
#include "mds/storage/StoreKillPoints.h"
#include "mds/storage/StoreLog.h"

namespace {

using storelog::Esc;

StoreApp& App() {
  StoreApp* app = StoreApp::OfCurrentThread();
  return app != nullptr ? *app : StoreApp::None();
}

uint32_t LinkCount(FileInode& file) {
  std::shared_lock lock(file.inode_lock());
  return file.disk_inode().stat.nlink;
}

bool IsInlined(FileInode& file) {
  std::shared_lock lock(file.inode_lock());
  return file.is_inlined();
}

}  // namespace

OrvuErr MetaStore::TransferToRofFiles(std::shared_ptr<DirInode>& dir, std::shared_ptr<FileInode>& file,
                                      EntryInfo& entry) {
  if (!dir || !file) {
    storelog::Assert("rof transfer without directory or inode");
    return OrvuErr::InvalidArgument;
  }
  const std::string eid = entry.entry_id;
  std::string dentries;
  {
    // Read before the shard locks: the directory's lock comes before its file cache's.
    std::shared_lock lock(dir->lock());
    dentries = dir->dentry_cache().dentries_path();
  }
  // No reference through either cache may see the inode half moved. The caller's reference keeps
  // the inode alive, so no deleter runs under these locks.
  std::unique_lock dirShard(dir->file_inode_cache().LockOf(eid));
  std::unique_lock rofShard(rof_files_.LockOf(eid));
  // What DirInode::MoveInodeToRof does, without taking the directory's lock again.
  OrvuErr err = file->RenameRofFile(dentries);
  if (err != OrvuErr::OK) return err;
  file->SetIsInlined(false);
  {
    std::unique_lock lock(file->inode_lock());
    file->set_is_rof(true);
  }
  // The record there is still the inlined one until the save below (MetaStore::FinishRofTransfer).
  kv::KillPoint(storekill::kRofRecordMoved);
  (void)file->SaveToDisk(&entry, false);
  dir->file_inode_cache().Erase(eid, true);
  rof_files_.Insert(file, true);
  return OrvuErr::OK;
}

OrvuErr MetaStore::FinishRofTransfer(const std::string& eid, bool mirrored) {
  if (PersistFS::CheckId(eid) != OrvuErr::OK) return OrvuErr::InvalidArgument;
  std::vector<char> buf(FileInode::kInodeBufLen);
  PersistFS::Context ctx;
  ctx.mirrored = mirrored;
  ctx.buf = buf.data();
  ctx.buf_len = static_cast<unsigned>(buf.size());
  const OrvuErr loaded = PersistFS::LoadFromRofInode(ctx, eid);
  if (loaded == OrvuErr::DontExist) return OrvuErr::OK;
  if (loaded != OrvuErr::OK) return loaded;
  Dentry record;
  if (record.DecodeToSelf(buf.data(), ctx.buf_len, nullptr, nullptr) != OrvuErr::OK) {
    // Left as it is: the names' own checks refuse it, and an operator can read it.
    STORE_LOG("FinishRofTransfer", kLogErr, "Refused damaged record path={}", Esc(PersistFS::CalcRofInodePath(eid)));
    return OrvuErr::OK;
  }
  if (record.rof() && !record.IsInlined()) return OrvuErr::OK;
  EntryInfo entry(App().LocalOwnerId(mirrored), "", eid, "", DirEntryType::kRegularFile,
                  mirrored ? EntryInfo::kFlagMirrored : 0);
  FileRefOut ref = RefFile(&entry, true, false, true, false, true);
  if (!ref.file) return ref.err;
  ref.file->SetIsInlined(false);
  {
    std::unique_lock lock(ref.file->inode_lock());
    ref.file->set_is_rof(true);
  }
  const OrvuErr saved = ref.file->SaveToDisk(&entry, false);
  if (saved == OrvuErr::OK) {
    STORE_LOG("FinishRofTransfer", kLogInfo, "Finished the move of inode eid={} to the rof area", Esc(eid));
  }
  return saved;
}

OrvuErr MetaStore::LinkInSameDir(std::shared_ptr<DirInode>& dir, EntryInfo* entry, const std::string& existing_name,
                                 const std::string& new_name, const std::string& dir_path) {
  FileRefOut ref = RefFile(dir, entry, true, false);
  if (!ref.file) return ref.err;
  if (!IsInlined(*ref.file)) return OrvuErr::NotSupported;
  return dir->LinkFiles(existing_name, new_name, dir_path);
}

OrvuErr MetaStore::LinkRofFileInode(EntryInfo* entry) {
  FileRefOut ref = RefFile(entry, true, false, true, false, true);
  if (!ref.file) return ref.err;
  if (!IsInlined(*ref.file)) return OrvuErr::NotSupported;
  return ref.file->AddNrHardlinks(entry, 1);
}

OrvuErr MetaStore::LinkRofInSameDir(std::shared_ptr<DirInode>& dir, EntryInfo* entry,
                                    const std::string& existing_name, const std::string& new_name,
                                    const std::string& dir_path) {
  FileRefOut ref = RefFile(entry, true, false, true, false, true);
  if (!ref.file) return ref.err;
  return dir->LinkFiles(existing_name, new_name, dir_path);
}

void MetaStore::DropRofS3Record(FileInode& file, const std::string& eid, uint32_t recycle_id) {
  uint32_t tieringId;
  {
    std::shared_lock lock(file.inode_lock());
    tieringId = file.disk_inode().tiering_id;
  }
  if (tieringId == 0 && recycle_id == 0) return;
  uint32_t linkId;
  {
    std::shared_lock lock(file.inode_lock());
    linkId = file.disk_inode().s3link_id;
  }
  MetaKV* kv = App().meta_kv();
  if (kv == nullptr) {
    storelog::Assert("no database for the S3 record of " + Esc(eid));
    return;
  }
  (void)kv->TieringDeleteSwitch(kv::S3FileId(eid, tieringId, linkId));
}

namespace {

// The keeper's traces of the falls of an inode's far names (kv::FarFellKey) go with the inode: a
// repeat of one of them then finds no inode and lowers nothing.
void DropFallTraces(const std::string& eid) {
  MetaKV* kv = App().meta_kv();
  if (kv != nullptr) (void)kv::DropFarFells(*kv, eid);
}

}  // namespace

OrvuErr MetaStore::UnlinkRofFileInode(EntryInfo* entry, uint32_t recycle_id, std::string dir_path,
                                      uint64_t op_time_ms, bool* removed) {
  if (removed != nullptr) *removed = false;
  FileRefOut ref = RefFile(entry, true, false, true, false, true);
  if (!ref.file) return ref.err;
  std::shared_ptr<FileInode>& file = ref.file;
  const OrvuErr r = file->IsUnlinkable(false);
  if (r != OrvuErr::OK && r != OrvuErr::InUse) return r;
  const bool busy = r == OrvuErr::InUse;
  const uint32_t nlink = LinkCount(*file);
  const bool mirrored = entry->IsMirrored();
  // Other names keep the inode: it must stay open-able.
  if (nlink > 1 && !busy) file->EndUnlinking();

  if (recycle_id != 0) {
    if (nlink <= 1) {
      file->SetIsInlined(false);
      file->SetPendingUnlink(false);
      {
        std::unique_lock lock(file->inode_lock());
        file->set_is_rof(true);
      }
      (void)file->SaveToDisk(entry, false);
      OrvuErr err = file->UnlinkBusyRofInode(entry, mirrored, false);
      if (err != OrvuErr::OK) return err;
      kv::KillPoint(storekill::kUnlinkRofBinMoved);
      if (RecycleSave(file, nullptr, dir_path, recycle_id, op_time_ms, busy) != OrvuErr::OK) {
        // Outside the bin the inode must still reach the collector: a disposal record instead,
        // pending while the file is open.
        if (busy) {
          (void)DisposalSave(file, entry->parent_entry_id, true, 0, 0);
        } else if (file->UnlinkInodeFile(entry->entry_id, mirrored) == OrvuErr::OK) {
          (void)DisposalSave(file, entry->parent_entry_id, false, 0, 0);
          if (removed != nullptr) *removed = true;
        }
      }
    }
    OrvuErr err = file->AddNrHardlinks(entry, -1);
    if (err != OrvuErr::OK) {
      STORE_LOG("UnlinkRofFileInode", kLogWarn, "Failed to decrease link ei={} err={}", entry->str(),
                OrvuErrToStr(err));
    }
    if (nlink <= 1) DropRofS3Record(*file, entry->entry_id, recycle_id);
    // In the bin (or gone) the inode is no rof inode any more.
    if (nlink <= 1 && !busy) DropFallTraces(entry->entry_id);
    return OrvuErr::OK;
  }

  OrvuErr err;
  if (nlink > 1) {
    err = file->AddNrHardlinks(entry, -1);
  } else if (busy) {
    // Open: (1) the pending record; (2) the inode leaves the rof area for the inode tree, where
    // its last close ends it; (3) its count falls to none, which the start-up settling needs to
    // end it once a kill took the handles. A kill between (1) and (2) leaves the inode in the rof
    // area with its record, which the caller's intent unlinks again at start-up
    // (FinishRofNameGone); one after (2) leaves it in the inode tree, where that finish lowers the
    // count (DisposeLeftInode). The other order left an inode in the inode tree that no record,
    // name or handle reached any more.
    file->SetPendingUnlink(false);
    (void)file->SaveToDisk(entry, false);
    err = DisposalSave(file, entry->parent_entry_id, true, 0, 0);
    if (err != OrvuErr::OK) return err;
    kv::KillPoint(storekill::kUnlinkRofBusyRecorded);
    err = file->UnlinkBusyRofInode(entry, mirrored, false);
    if (err == OrvuErr::OK) err = file->AddNrHardlinks(entry, -1);
  } else {
    // The last link: (1) the disposal record; (2) the rof inode goes. A kill between the two
    // leaves the inode with its record, which the caller's intent unlinks again at start-up
    // (FinishRofNameGone); the other order lost the record with the inode, and the data with it.
    MetaKV* kv = App().meta_kv();
    err = DisposalSave(file, entry->parent_entry_id, false, 0, 0);
    if (err != OrvuErr::OK) return err;
    kv::KillPoint(storekill::kUnlinkRofRecordSaved);
    bool setAside = false;
    err = file->UnlinkRofInode(entry, mirrored, &setAside);
    if (err == OrvuErr::OK && setAside) {
      // Opened meanwhile: its data stays until the last close, as for a busy file (its count at
      // none, and the pending record before the other goes, so that one always exists).
      file->SetPendingUnlink(false);
      (void)file->AddNrHardlinks(entry, -1);
      (void)DisposalSave(file, entry->parent_entry_id, true, 0, 0);
      if (kv != nullptr) (void)kv->DisposalDeleteSwitch(entry->entry_id);
    } else if (err == OrvuErr::OK) {
      if (removed != nullptr) *removed = true;
      DropFallTraces(entry->entry_id);
    } else if (kv != nullptr) {
      // The inode stays: its data must not be collected under it.
      (void)kv->DisposalDeleteSwitch(entry->entry_id);
    }
  }
  // Other names keep the file, and with it its S3 record.
  if (err == OrvuErr::OK && nlink <= 1) DropRofS3Record(*file, entry->entry_id, 0);
  return err;
}

bool MetaStore::KeepsRofOf(const UnlinkContext& ctx) {
  if (!ctx.dentry || !ctx.dir) return false;
  bool dirMirrored = false;
  {
    std::shared_lock lock(ctx.dir->lock());
    dirMirrored = ctx.dir->IsMirrored();
  }
  const bool mirrored = ctx.entry != nullptr ? ctx.entry->IsMirrored() : ctx.dentry->IsMirrored();
  return mirrored == dirMirrored && ctx.dentry->owner() == App().LocalOwnerId(mirrored);
}

OrvuErr MetaStore::UnlinkKeptRofName(UnlinkContext& ctx) {
  // The link falls in the request that removes the name, on each member that runs it, as an
  // unlink of the name does. A request of its own to the group's master (this server) was a
  // second change, forwarded and answered apart from the name's: a master killed between the
  // two forwards left its secondary with the fall and the name; one refused after a failed
  // forward and needs-resync mark kept its fall, and the sender's retry lowered it again.
  EntryInfo own;
  EntryInfo* entry = ctx.entry;
  if (entry == nullptr) {
    std::string dirId;
    {
      std::shared_lock lock(ctx.dir->lock());
      dirId = ctx.dir->disk_inode().eid;
    }
    own = ctx.dentry->FetchEi(dirId);
    entry = &own;
  }
  FileRefOut ref = RefFile(entry, true, false, true, false, true);
  if (!ref.file) return ref.err;
  if (ctx.check_recycle && !ctx.recycle_id_given && !ctx.dir_path.empty()) {
    ctx.recycle_id = App().GetRecycleIDByPath(ctx.dir_path);
  }
  bool removed = false;
  const OrvuErr err = UnlinkRofFileInode(entry, ctx.recycle_id, ctx.dir_path, ctx.op_time_ms, &removed);
  ctx.inode_freed = err == OrvuErr::OK && removed;
  ctx.file = std::move(ref.file);
  return err;
}

OrvuErr MetaStore::UnlinkRemoteRofFileInode(UnlinkContext& ctx) {
  // Only the primary asks the owner; the secondary's copy follows from there. A caller that
  // recorded the fall asks once the change is forwarded.
  if (ctx.recycle_id_given || ctx.far_fall_later) return OrvuErr::OK;
  if (!ctx.dentry) {
    storelog::Assert("remote rof unlink without dentry");
    return OrvuErr::InvalidArgument;
  }
  StoreApp& app = App();
  // A name under a recycle bin takes its file into the bin at the keeper, as the other roads do.
  if (ctx.check_recycle && !ctx.dir_path.empty()) ctx.recycle_id = app.GetRecycleIDByPath(ctx.dir_path);
  RmRofFileInodeMsg req;
  if (ctx.entry != nullptr) {
    req.ei = *ctx.entry;
  } else {
    std::string dirId;
    if (ctx.dir) {
      std::shared_lock lock(ctx.dir->lock());
      dirId = ctx.dir->disk_inode().eid;
    }
    req.ei = ctx.dentry->FetchEi(dirId);
  }
  req.recycle_id = ctx.recycle_id;
  req.path = ctx.dir_path;
  req.client = ctx.client_id;
  // The owner's primary assigns its own time; an owed fall's token goes as the time instead, the
  // same in every repeat, so that the keeper lowers the count once for it.
  req.op_timestamps = ctx.far_token;
  if (ctx.far_token != 0) req.AddFeatureFlag(RmRofFileInodeMsg::kFlagOpTimestamps);

  const uint32_t owner = ctx.dentry->owner();
  ReqRespNode target;
  target.id = owner;
  target.node_store = app.mds_nodes();
  if (req.ei.IsMirrored()) target.group_map = app.mds_mirror_map();
  ReqRespArgs args(nullptr, &req, RmRofFileInodeRespMsg::kMsgType, RpcTimeoutCfg::Min(0));
  OrvuErr err = MsgLib::SendReqToNode(&target, &args);
  auto* resp = dynamic_cast<RmRofFileInodeRespMsg*>(args.resp_msg);
  if (err == OrvuErr::OK && resp == nullptr) err = OrvuErr::InternalError;
  if (err != OrvuErr::OK) {
    ctx.far_unanswered = true;
    STORE_LOG("UnlinkRemoteRofFileInode", kLogWarn, "Failed to rpc with mds={} eid={} name={}", owner,
              Esc(req.ei.entry_id), Esc(ctx.name));
    return err;
  }
  const auto result = static_cast<OrvuErr>(static_cast<int32_t>(resp->value()));
  if (result != OrvuErr::OK && result != OrvuErr::NotEmpty) {
    STORE_LOG("UnlinkRemoteRofFileInode", kLogWarn, "Failed to remove rof inode mds={} eid={} name={} err={}", owner,
              Esc(req.ei.entry_id), Esc(ctx.name), OrvuErrToStr(result));
  }
  return result;
}
