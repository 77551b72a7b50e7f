#include "mds/net/handlers/create/HardlinkMsgEx.h"

#include <time.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "common/net/message/RenameMsg.h"
#include "common/net/sock/Socket.h"
#include "common/toolkit/AuditLog.h"
#include "common/toolkit/Log.h"
#include "mds/kv/KillPoint.h"
#include "mds/kv/MetaKV.h"
#include "mds/kv/StoreIntent.h"
#include "mds/net/MirroredMessageTk.h"
#include "mds/net/handlers/create/LinkFarTk.h"
#include "mds/net/handlers/removal/RemovalTk.h"
#include "mds/net/handlers/rename/DentryInsertTk.h"
#include "mds/net/handlers/rename/MoveArrival.h"
#include "mds/net/handlers/rename/RenameDirTk.h"
#include "mds/stats/ChangeLog.h"
#include "mds/stats/MetaNodeOpStats.h"
#include "mds/stats/StatsApp.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/StoreApp.h"
#include "mds/storage/StoreKillPoints.h"

namespace {

constexpr size_t kRecordLen = 8192;

std::string SockText(NetMessage::RespCtx& ctx) { return ctx.sock() ? ctx.sock()->ToStr() : std::string(); }

bool IsFileType(DirEntryType t) {
  const int v = static_cast<int>(t);
  return v >= 2 && v <= 7;
}

// Pairs in key order: the entry ids first, then the names, each as byte strings.
bool PairLess(const std::string& id_a, const std::string& name_a, const std::string& id_b,
              const std::string& name_b) {
  if (id_a != id_b) return id_a < id_b;
  return name_a < name_b;
}

OrvuErr LookupError(OrvuErr err) {
  return err == OrvuErr::IoError || err == OrvuErr::ReadonlyFilesystem ? err : OrvuErr::DontExist;
}

}  // namespace

bool HardlinkMsgEx::Process(NetMessage::RespCtx& ctx) {
  // Ids and names become parts of the paths the store opens.
  OrvuErr bad = OrvuErr::OK;
  for (const std::string* id : {&from.entry_id, &to_dir.entry_id, &from_dir.entry_id}) {
    if (!removal_tk::IsPlainId(*id)) bad = OrvuErr::InvalidArgument;
  }
  if (bad == OrvuErr::OK) bad = removal_tk::CheckName(to_name);
  if (bad == OrvuErr::OK) bad = removal_tk::CheckName(from_name);
  if (bad != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kIoWarn, kLogWarn, "IOWARN \"HardLink err={} msg=[{}] from={}\"", OrvuErrToStr(bad),
             EscapeAuditText(ToStr()), SockText(ctx));
    ctx.SendResponse(HardlinkRespMsg(static_cast<uint32_t>(bad)));
    return true;
  }
  // The framework locks only a mirrored primary; a name made in an unmirrored directory of this
  // server needs the same order against a rename or unlink of that name, which would otherwise
  // replace it unseen. A far link holds none while its far step runs: the far server makes the
  // name under its own locks, and the far name's removal may come back here meanwhile (the
  // commit takes the file's lock for that).
  if (!ctx.in_process() && IsLocalToDir()) LockUnmirrored();
  MirroredMessage::Process(ctx);
  return true;
}

HardlinkMsgEx::Locks HardlinkMsgEx::Lock(EntryLockStore& store) {
  DirIDLock dir(&store, to_dir.entry_id, true);
  ParentNameLock first;
  ParentNameLock second;
  const bool equal = from_dir.entry_id == to_dir.entry_id && from_name == to_name;
  if (equal) {
    first = ParentNameLock(&store, from_dir.entry_id, from_name);
  } else if (PairLess(from_dir.entry_id, from_name, to_dir.entry_id, to_name)) {
    first = ParentNameLock(&store, from_dir.entry_id, from_name);
    second = ParentNameLock(&store, to_dir.entry_id, to_name);
  } else {
    second = ParentNameLock(&store, to_dir.entry_id, to_name);
    first = ParentNameLock(&store, from_dir.entry_id, from_name);
  }
  FileIDLock file;
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaStore* meta = app ? app->store_meta_store() : nullptr;
  if (meta != nullptr) {
    DirRefOut ref = meta->RefDir(from_dir.entry_id, from.IsMirrored(), true, false);
    if (ref.dir) {
      auto [err, found] = ref.dir->GetEntryInfo(from_name);
      if (err == OrvuErr::OK && IsFileType(found.entry_type)) file = FileIDLock(&store, found.entry_id);
    }
  }
  return {std::move(dir), std::move(first), std::move(second), std::move(file)};
}

bool HardlinkMsgEx::IsLocalToDir() {
  StoreApp* app = StoreApp::OfCurrentThread();
  if (app == nullptr) return false;
  // A mirrored owner is a group id, an unmirrored one a node id. A mirrored file linked into an
  // unmirrored directory of this node keeps the road through the destination's handler.
  if (to_dir.IsMirrored()) {
    const uint16_t group = app->own_mirror_group_id();
    return group != 0 && to_dir.owner_node_id == group;
  }
  const uint32_t node = app->local_node_id();
  return !from.IsMirrored() && node != 0 && to_dir.owner_node_id == node;
}

std::unique_ptr<MirroredMsgOutcome> HardlinkMsgEx::ExecuteLocal(NetMessage::RespCtx& ctx, bool is_secondary) {
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Received a hardlink msg. from={}, is_slave={}, has_rof_flag={}",
           ctx.peer_name(), is_secondary, IsFeatureFlagSet(kFlagHasRof));
  if (!is_secondary) {
    StatsApp* stats = StatsApp::OfCurrentThread();
    if (MetaNodeOpStats* ops = stats ? stats->node_op_stats() : nullptr) {
      ops->updateNodeOp(dynamic_cast<Socket*>(ctx.sock()), MetaOpCounter_Hardlink, user_id());
    }
  }
  if (op_timestamps == 0) {
    ORVU_LOG(LogTopic::kGeneral, is_secondary ? kLogWarn : kLogDbg,
             "Received unassigned op_timestamps from master({}) msg=[{}]", ctx.peer_name(), EscapeAuditText(ToStr()));
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    op_timestamps = static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
  }
  const OrvuErr result = Link(ctx, is_secondary);
  // Test builds: the secondary holds its answer to a forwarded link it carried out.
  if (is_secondary && result == OrvuErr::OK) kv::PausePoint("link-forward-applied");
  if (IsFeatureFlagSet(kFlagFileEvent)) {
    // Counted once per change: by the primary, when the link came.
    if (result == OrvuErr::OK && !is_secondary) {
      if (ChangeLog* log = ChangeLog::OfCurrentApp()) log->eventLog(fe);
    }
    const std::string text = fmt::format(
        "result={}, src={}, src_path={}, src_peid={}, src_eid={}, dest={}, dest_path={}, dest_dir_peid={}, "
        "dest_dir_eid={}, from={}",
        result == OrvuErr::OK ? "SUCC" : "FAIL", EscapeAuditText(from_name), EscapeAuditText(fe.second_path),
        EscapeAuditText(from.parent_entry_id), EscapeAuditText(from.entry_id), EscapeAuditText(to_name),
        EscapeAuditText(fe.path), EscapeAuditText(to_dir.parent_entry_id), EscapeAuditText(to_dir.entry_id),
        ctx.peer_name());
    removal_tk::WriteAudit(fe, text);
  }
  return std::make_unique<Outcome>(result);
}

OrvuErr HardlinkMsgEx::Link(NetMessage::RespCtx& ctx, bool is_secondary) {
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaStore* store = app ? app->store_meta_store() : nullptr;
  if (store == nullptr) return OrvuErr::InternalError;
  const bool local = IsLocalToDir();
  if (!is_secondary) {
    // A move of the source name to another server whose end is still open ends first: its
    // recovery may yet give the file to the far name, and a link made meanwhile would share the
    // data with that copy of the inode. TryAgain while its peer is silent, as a rename or an
    // unlink of the name is answered.
    rename_dir::NodeMovePeers peers(app->mds_nodes(), app->mds_mirror_map());
    const OrvuErr settled = rename_dir::SettleOpenMovesOf(peers, *store, app->meta_dir(), from_dir.entry_id, from_name);
    if (settled != OrvuErr::OK) return settled;
    // The same for a name another server moved here: its withdraw would leave the link a copy.
    DirRefOut src = store->RefDir(from_dir.entry_id, from_dir.IsMirrored(), true, false);
    if (src.dir) {
      const OrvuErr arrived = rename_dir::SettleArrivalHere(*src.dir, from_name);
      if (arrived != OrvuErr::OK) return arrived;
    }
  }

  FileRefOut file = store->RefFile(&from, true, false, true, false, false);
  if (!file.file) return file.err;
  uint32_t links = 0;
  bool rof = false;
  {
    std::shared_lock lock(file.file->inode_lock());
    links = file.file->disk_inode().stat.nlink;
    rof = file.file->is_rof();
  }
  if (links >= kMaxLinks) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Hardlink count exceeded limit ei={} from={}", from.str(),
             ctx.peer_name());
    return OrvuErr::InternalError;
  }

  EntryInfo linked = from;  // the file as the new name refers to it
  bool same_dir = false;
  bool counted = false;  // the far road raised the count itself
  kv::StoreIntent link_intent;
  MetaKV* link_kv = nullptr;
  // A new name that refers to the rof inode, in a directory of this server: (1) the intent with
  // the link count now; (2) the inode moves to the rof area (when not there yet); (3) the new
  // name; (4) the link count; (5) the intent goes. Start-up raises a count the new name is
  // missing from (MetaStore::RecoverIntents).
  auto put_link_add = [&](const EntryInfo& file_ei) {
    StoreApp* sapp = StoreApp::OfCurrentThread();
    link_kv = local && !is_secondary && sapp != nullptr ? sapp->meta_kv() : nullptr;
    if (link_kv == nullptr) return OrvuErr::OK;
    link_intent.op = kv::StoreIntent::Op::kLinkAdd;
    link_intent.flags = std::min<uint32_t>(links, kv::StoreIntent::kLinksMax) << kv::StoreIntent::kLinksShift;
    link_intent.peid = to_dir.entry_id;
    link_intent.name = to_name;
    link_intent.eid = file_ei.entry_id;
    link_intent.mirrored = file_ei.IsMirrored();
    const OrvuErr put = kv::PutStoreIntent(*link_kv, link_intent, false);
    if (put != OrvuErr::OK) link_kv = nullptr;
    return put;
  };
  auto drop_link_add = [&] {
    if (link_kv != nullptr) (void)kv::DeleteStoreIntent(*link_kv, link_intent);
  };
  if (rof) {
    uint32_t link_id = 0;
    {
      std::shared_lock lock(file.file->s3_lock());
      link_id = file.file->disk_inode().s3link_id;
    }
    if (!local && !is_secondary) {
      std::shared_ptr<DirInode> none;  // in the rof area already
      const OrvuErr far = LinkFar(ctx, from, none, file.file, links, link_id);
      // The forward carries the file's times, as at the end of the other roads.
      if (far == OrvuErr::OK && IsMirrored()) SyncTimestamp(file.file, file_timestamps, &from);
      return far;
    }
    OrvuErr err = put_link_add(from);
    if (err != OrvuErr::OK) return err;
    err = CreateDentry(ctx, &from, link_id, &to_dir, to_name, file.file, local, is_secondary);
    if (err != OrvuErr::OK) {
      drop_link_add();
      return err;
    }
    if (link_kv != nullptr) kv::KillPoint(storekill::kLinkDentryMade);
  } else {
    DirRefOut dir = store->RefDir(from_dir.entry_id, from_dir.IsMirrored(), true, false);
    if (!dir.dir) return dir.err;
    auto [ei_err, found] = dir.dir->GetEntryInfo(from_name);
    if (ei_err != OrvuErr::OK) return LookupError(ei_err);
    auto [dentry_err, dentry] = dir.dir->GetDentry(from_name);
    if (dentry_err != OrvuErr::OK || !dentry) return LookupError(dentry_err);
    if (!IsFileType(found.entry_type) || !IsFileType(dentry->type())) return OrvuErr::DontExist;
    // The name must name the file the request means: another file there would get the link.
    if (found.entry_id != from.entry_id) return OrvuErr::DontExist;
    linked = found;
    if (from_dir.entry_id == to_dir.entry_id) {
      same_dir = true;
      // Order: (1) the intent; (2) the new name, a link of the file; (3) the directory's count;
      // (4) the link count; (5) the intent goes. Start-up sets the link count from the names
      // (MetaStore::RecoverIntents): a count short of the names would let the data go with the
      // next unlink while a name is left.
      link_intent.op = kv::StoreIntent::Op::kLinkCount;
      link_intent.peid = from_dir.entry_id;
      link_intent.name = to_name;
      link_intent.eid = found.entry_id;
      link_intent.mirrored = found.IsMirrored();
      StoreApp* sapp = StoreApp::OfCurrentThread();
      link_kv = sapp != nullptr ? sapp->meta_kv() : nullptr;
      if (link_kv != nullptr) {
        const OrvuErr put = kv::PutStoreIntent(*link_kv, link_intent, false);
        if (put != OrvuErr::OK) return put;
      }
      const OrvuErr err = store->LinkInSameDir(dir.dir, &from, from_name, to_name, EventPath());
      if (err == OrvuErr::OK) kv::KillPoint(storekill::kLinkNameMade);
      if (err != OrvuErr::OK && link_kv != nullptr) (void)kv::DeleteStoreIntent(*link_kv, link_intent);
      if (err != OrvuErr::OK) {
        ORVU_LOG(LogTopic::kIoWarn, kLogWarn, "IOWARN \"HardLink err={} msg=[{}] from={}\"", OrvuErrToStr(err),
                 EscapeAuditText(ToStr()), SockText(ctx));
        return err;
      }
    } else if (!local && !is_secondary) {
      uint32_t link_id = 0;
      {
        std::shared_lock lock(file.file->s3_lock());
        link_id = file.file->disk_inode().s3link_id;
      }
      const OrvuErr far = LinkFar(ctx, found, dir.dir, file.file, links, link_id);
      if (far != OrvuErr::OK) return far;
      counted = true;
    } else {
      OrvuErr err = put_link_add(found);
      if (err != OrvuErr::OK) return err;
      err = store->TransferToRofFiles(dir.dir, file.file, found);
      if (err != OrvuErr::OK) {
        drop_link_add();
        return err;
      }
      if (link_kv != nullptr) kv::KillPoint(storekill::kLinkRofMade);
      uint32_t link_id = 0;
      {
        std::shared_lock lock(file.file->s3_lock());
        link_id = file.file->disk_inode().s3link_id;
      }
      err = CreateDentry(ctx, &found, link_id, &to_dir, to_name, file.file, local, is_secondary);
      if (err != OrvuErr::OK) {
        drop_link_add();
        // The inode stays in the rof area (no way back) while the refusal is forwarded nowhere.
        if (!is_secondary && found.IsMirrored()) {
          mirror_tk::SecondaryMissesChange(msg_type(), "rof inode of eid=" + found.entry_id);
        }
        return err;
      }
      if (link_kv != nullptr) kv::KillPoint(storekill::kLinkDentryMade);
    }
  }

  OrvuErr err = counted ? OrvuErr::OK : file.file->AddNrHardlinks(&linked, 1);
  if (link_kv != nullptr) (void)kv::DeleteStoreIntent(*link_kv, link_intent);
  if (err != OrvuErr::OK) return err;
  if (is_secondary && !local && linked.IsMirrored()) {
    // The master's copy of its far link's intent has done its part.
    if (MetaKV* kv = app->meta_kv()) {
      kv::StoreIntent copy;
      copy.op = kv::StoreIntent::Op::kLinkFar;
      copy.peid = to_dir.entry_id;
      copy.name = to_name;
      copy.eid = linked.entry_id;
      link_far::DropCopy(*kv, copy);
    }
  }

  if (!rof && (same_dir || !local)) {
    // A local new parent in another directory keeps its own times in the slot.
    DirRefOut dir = store->RefDir(from_dir.entry_id, from_dir.IsMirrored(), true, false);
    if (!dir.dir) {
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to ref dir for timestamps after hardlink dir={} err={}",
               EscapeAuditText(from_dir.entry_id), OrvuErrToStr(dir.err));
    } else if (IsMirrored()) {
      SyncTimestamp(*dir.dir, dir_timestamps);
      SyncTimestamp(file.file, file_timestamps, &linked);
    }
  } else if (IsMirrored() && (!is_secondary || file_timestamps.ctime.sec != 0)) {
    // The file's times on the other roads too: the secondary takes the master's once it counted,
    // where its own count change would stamp a change time of its own (an older master sends
    // none on these roads).
    SyncTimestamp(file.file, file_timestamps, &linked);
  }
  // No change log is kept by this server yet: the file event goes only to the audit line.
  return OrvuErr::OK;
}

OrvuErr HardlinkMsgEx::LinkFar(NetMessage::RespCtx& ctx, EntryInfo& file_ei, std::shared_ptr<DirInode>& from_dir_inode,
                               std::shared_ptr<FileInode>& inode, uint32_t links, uint32_t link_id) {
  // The order and its crash points: LinkFarTk.h.
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaKV* kv = app != nullptr ? app->meta_kv() : nullptr;
  MetaStore* store = app != nullptr ? app->store_meta_store() : nullptr;
  if (store == nullptr) return OrvuErr::InternalError;
  kv::StoreIntent in;
  in.op = kv::StoreIntent::Op::kLinkFar;
  in.flags = (std::min<uint32_t>(links, kv::StoreIntent::kLinksMax) << kv::StoreIntent::kLinksShift) |
             (to_dir.IsMirrored() ? kv::StoreIntent::kToMirrored : 0);
  in.peid = to_dir.entry_id;
  in.name = to_name;
  in.eid = file_ei.entry_id;
  in.mirrored = file_ei.IsMirrored();
  in.to_owner = to_dir.owner_node_id;
  if (in.to_owner == 0) return OrvuErr::InvalidArgument;
  if (kv != nullptr) {
    // A far name the last master made for this link and never forwarded goes first.
    if (in.mirrored) {
      const OrvuErr settled = link_far::SettleCopy(*kv, in);
      if (settled != OrvuErr::OK) return settled;
    }
    const OrvuErr put = kv::PutStoreIntent(*kv, in, true);
    if (put != OrvuErr::OK) return put;
  }
  auto drop = [&] {
    if (kv == nullptr) return;
    (void)kv::DeleteStoreIntent(*kv, in);
    (void)link_far::CopyToSecondary(false, in);
  };
  // A refused link leaves the inode in the rof area, which has no way back: the secondary, which
  // hears of no refused request, would keep the file inlined beside it, and a later forward made
  // for a rof file would meet a copy laid out otherwise.
  bool transferred = false;
  auto refused = [&](OrvuErr err) {
    if (transferred && in.mirrored) mirror_tk::SecondaryMissesChange(msg_type(), "rof inode of eid=" + in.eid);
    return err;
  };
  kv::KillPoint(link_far::kRecorded);
  if (kv != nullptr) {
    const OrvuErr copied = link_far::CopyToSecondary(true, in);
    if (copied != OrvuErr::OK) {
      (void)kv::DeleteStoreIntent(*kv, in);
      return copied;
    }
  }
  if (from_dir_inode) {
    const OrvuErr moved = store->TransferToRofFiles(from_dir_inode, inode, file_ei);
    if (moved != OrvuErr::OK) {
      drop();
      return moved;
    }
    transferred = true;
    kv::KillPoint(link_far::kRofMade);
  }
  // A refused link leaves the change time as it found it.
  StatTime ctime_before{};
  OrvuErr err = inode->AddNrHardlinks(&file_ei, 1, nullptr, &ctime_before);
  if (err != OrvuErr::OK) {
    drop();
    return refused(err);
  }
  kv::KillPoint(link_far::kCounted);

  std::vector<char> record(kRecordLen);
  {
    std::unique_lock lock(inode->inode_lock());
    DiskFileInode& rec = inode->disk_inode();
    if ((rec.feature_flags & DiskFileInode::kFlagOrigPeid) == 0) {
      rec.orig_peid = file_ei.parent_entry_id;
      rec.feature_flags |= DiskFileInode::kFlagOrigPeid;
    }
  }
  auto [enc_err, length] = inode->EncodeSelf(record.data(), static_cast<unsigned>(record.size()), false, true);
  bool answered = true;
  if (enc_err == OrvuErr::OK) {
    NodeType peer_type = NodeType::kInvalid;
    uint32_t peer_id = 0;
    mirror_tk::ConnPeer(ctx, &peer_type, &peer_id);
    link_far::InsertReq req;
    req.file = &file_ei;
    req.to_dir = &to_dir;
    req.new_name = to_name;
    req.client = peer_id;
    req.record = record.data();
    req.record_len = length;
    req.path = EventPath();
    req.link_id = link_id;
    req.user_id = user_id();
    req.with_seq = to_dir.IsMirrored() && IsMsgFlagSet(kMsgFlagSeqNo);
    req.seqno = seqno();
    err = link_far::Insert(req, &answered);
    if (answered && err == OrvuErr::AlreadyExist) err = link_far::ClaimTakenName(kv, in, &answered);
  } else {
    err = enc_err;
  }
  if (err == OrvuErr::OK) {
    kv::KillPoint(link_far::kInserted);
    far_made_ = true;
    far_intent_ = in;
    far_file_ = file_ei;
    far_inode_ = inode;
    const OrvuErr committed = kv != nullptr ? link_far::Commit(*kv, in) : OrvuErr::OK;
    if (committed != OrvuErr::OK) {
      ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to commit a far link eid={} name={} err={}",
               EscapeAuditText(in.eid), EscapeAuditText(in.name), OrvuErrToStr(committed));
    }
    return OrvuErr::OK;
  }
  // Nothing came there, or what may have come goes again: the count follows.
  const OrvuErr withdrawn = answered ? OrvuErr::OK : link_far::Withdraw(in);
  if (withdrawn == OrvuErr::OK) {
    const OrvuErr lowered = inode->AddNrHardlinks(&file_ei, -1, &ctime_before);
    if (lowered == OrvuErr::OK) {
      drop();
      return refused(err);
    }
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to lower the link count after a failed far link eid={} err={}",
             EscapeAuditText(in.eid), OrvuErrToStr(lowered));
  }
  // The resolver withdraws the name and lowers the count once the far server answers.
  in.flags |= kv::StoreIntent::kCounted;
  if (kv != nullptr) (void)kv::PutStoreIntent(*kv, in, true);
  link_far::Schedule(false);
  return refused(err);
}

OrvuErr HardlinkMsgEx::CreateDentry(NetMessage::RespCtx& ctx, EntryInfo* file, unsigned linkId, EntryInfo* toDir,
                                    std::string newName, std::shared_ptr<FileInode>& inode, bool isLocal,
                                    bool isSecondary) {
  std::vector<char> record(kRecordLen);
  {
    std::unique_lock lock(inode->inode_lock());
    DiskFileInode& rec = inode->disk_inode();
    if ((rec.feature_flags & DiskFileInode::kFlagOrigPeid) == 0) {
      rec.orig_peid = file->parent_entry_id;
      rec.feature_flags |= DiskFileInode::kFlagOrigPeid;
    }
  }
  auto [enc_err, length] = inode->EncodeSelf(record.data(), static_cast<unsigned>(record.size()), false, true);
  if (enc_err != OrvuErr::OK) return enc_err;

  if (!isLocal) {
    if (isSecondary) return OrvuErr::OK;
    const OrvuErr err = RemoteDentryInsert(ctx, file, linkId, toDir, newName, record.data(), length, EventPath());
    if (err != OrvuErr::OK) {
      ORVU_LOG(LogTopic::kGeneral, kLogErr, "mv remote dentry failed file={}", EscapeAuditText(from_name));
    }
    return err;
  }

  StoreApp* app = StoreApp::OfCurrentThread();
  MetaStore* store = app->store_meta_store();
  DirRefOut dir = store->RefDir(toDir->entry_id, toDir->IsMirrored(), true, false);
  if (!dir.dir) return dir.err;
  uint32_t dir_link = 0;
  {
    std::shared_lock lock(dir.dir->lock());
    dir_link = dir.dir->disk_inode().s3link_id;
  }
  if (dir_link != linkId) {
    ORVU_LOG(LogTopic::kIoWarn, kLogWarn, "IOWARN \"not in same bucketlink from_linkID={} to_linkID={}\"", linkId,
             dir_link);
    return OrvuErr::PermissionDenied;
  }
  NodeType peer_type = NodeType::kInvalid;
  uint32_t peer_id = 0;
  mirror_tk::ConnPeer(ctx, &peer_type, &peer_id);
  MetaStore::RenameFromRemoteContext insert;
  insert.src_entry = file;
  insert.dir = dir.dir;
  insert.name = newName;
  insert.buf = record.data();
  insert.buf_len = length;
  insert.dir_path = EventPath();
  insert.op_time_ms = op_timestamps;
  insert.client_id = peer_id;
  insert.no_replace = true;
  const OrvuErr err = store->RenameOpenFileFromRemote(insert);
  if (err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kIoWarn, kLogWarn, "IOWARN \"MovingDentryInsert err={}\"", OrvuErrToStr(err));
    return err;
  }
  if (IsMirrored()) {
    SyncTimestamp(*dir.dir, dir_timestamps);
    FileRefOut again = store->RefFile(file, false, false, true, false, true);
    if (again.file) SyncTimestamp(again.file, file_timestamps, file);
  }
  return OrvuErr::OK;
}

OrvuErr HardlinkMsgEx::RemoteDentryInsert(NetMessage::RespCtx& ctx, EntryInfo* file, unsigned linkId,
                                          EntryInfo* toDir, std::string newName, char* record, unsigned long length,
                                          const std::string& path) {
  NodeType peer_type = NodeType::kInvalid;
  uint32_t peer_id = 0;
  mirror_tk::ConnPeer(ctx, &peer_type, &peer_id);
  dentry_insert::Request req;
  req.file = file;
  req.to_dir = toDir;
  req.new_name = std::move(newName);
  req.client = peer_id;
  req.record = record;
  req.record_len = length;
  req.path = path;
  req.link_id = linkId;
  req.user_id = user_id();
  req.no_replace = true;
  req.with_seq = toDir->IsMirrored() && IsMsgFlagSet(kMsgFlagSeqNo);
  req.seqno = seqno();
  return dentry_insert::Send(req);
}

bool HardlinkMsgEx::UndoUnforwarded(NetMessage::RespCtx& ctx) {
  (void)ctx;
  if (!far_made_ || !far_inode_) return false;
  // Forwarded without an answer by a member that lost its group: the buddy carried the link out
  // before it took over (its count covers the far name), or it holds the intent's copy, whose far
  // name it withdraws as master. The step is the new master's either way; taken back here, its
  // count would stay above the names.
  if (UnansweredAfterLoss()) {
    ORVU_LOG(LogTopic::kMirroring, kLogWarn,
             "Left a far link to the group's new master, which may have carried it out eid={} name={} to={}",
             EscapeAuditText(far_intent_.eid), EscapeAuditText(far_intent_.name), EscapeAuditText(far_intent_.peid));
    return false;
  }
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaKV* kv = app != nullptr ? app->meta_kv() : nullptr;
  kv::StoreIntent in = far_intent_;
  // The intent again first: a kill before the count fell leaves the far name to the resolver.
  if (kv != nullptr && kv::PutStoreIntent(*kv, in, true) != OrvuErr::OK) return false;
  const OrvuErr withdrawn = link_far::Withdraw(in);
  const OrvuErr lowered = withdrawn == OrvuErr::OK ? far_inode_->AddNrHardlinks(&far_file_, -1) : withdrawn;
  if (lowered != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kMirroring, kLogErr, "Failed to undo a far link the secondary did not get eid={} name={} err={}",
             EscapeAuditText(in.eid), EscapeAuditText(in.name), OrvuErrToStr(lowered));
    // The resolver withdraws the name and lowers the count once the far server answers (the
    // group's master only: a member that lost the group leaves it to the resync).
    in.flags |= kv::StoreIntent::kCounted;
    if (kv != nullptr) (void)kv::PutStoreIntent(*kv, in, true);
    link_far::Schedule(false);
    return false;
  }
  if (kv != nullptr) (void)kv::DeleteStoreIntent(*kv, in);
  ORVU_LOG(LogTopic::kMirroring, kLogInfo, "Undid a far link the secondary did not get eid={} name={} to={}",
           EscapeAuditText(in.eid), EscapeAuditText(in.name), EscapeAuditText(in.peid));
  return true;
}

bool HardlinkMsgEx::ExecuteSlave(NetMessage::RespCtx& ctx) {
  AddFeatureFlag(kFlagTimestampsNs);
  AddFeatureFlag(kFlagOpTimestamps);
  return SendToSlave(ctx, *this, HardlinkMsg::kRespMsgType, OrvuErr::OK);
}

OrvuErr HardlinkMsgEx::ProcessSlaveResponse(NetMessage& reply) {
  auto* resp = dynamic_cast<HardlinkRespMsg*>(&reply);
  return resp != nullptr ? static_cast<OrvuErr>(static_cast<int32_t>(resp->value())) : OrvuErr::InternalError;
}
