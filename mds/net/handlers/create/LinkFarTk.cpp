#include "mds/net/handlers/create/LinkFarTk.h"

#include <algorithm>
#include <atomic>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/cluster/MirrorMapper.h"
#include "common/cluster/MsgRoutes.h"
#include "common/net/message/RenameMsg.h"
#include "common/net/message/RmLocalDirMsg.h"
#include "common/net/message/RmRofFileInodeMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/SyncRedoLogMsg.h"
#include "common/nodes/MsgLib.h"
#include "common/threading/TimerQueue.h"
#include "common/toolkit/AuditLog.h"
#include "common/toolkit/Log.h"
#include "mds/kv/KillPoint.h"
#include "mds/kv/KvConstants.h"
#include "mds/kv/MetaKV.h"
#include "mds/kv/StoreIntent.h"
#include "mds/net/MirrorCommEnv.h"
#include "mds/net/MirrorCommTk.h"
#include "mds/net/MirroredMessageTk.h"
#include "mds/net/handlers/removal/RemovalTk.h"
#include "mds/net/handlers/rename/RenameApp.h"
#include "mds/net/handlers/rename/RenameDirTk.h"
#include "mds/net/handlers/rename/RetryChain.h"
#include "mds/session/EntryLockStore.h"
#include "mds/session/SessionStore.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/StoreApp.h"

namespace link_far {

namespace {

// More far links than one server has in flight by far; the rest waits for the next pass.
constexpr uint64_t kMaxPending = 10000;

// One pass at a time: a pass scheduled while one runs finds the intents that one leaves.
std::atomic<bool>& Running() {
  static std::atomic<bool> running{false};
  return running;
}

const std::string kLedgerPrefix = "far_link/";
// An owed fall is kept as a far-link record (kv::FarFallRecord): the name's directory and name,
// the inode's id, the keeper; kCounted once the name is gone.
OrvuErr PutFall(MetaKV& kv, const kv::StoreIntent& r) { return kv::PutFarFall(kv, r, nullptr); }

// The records under prefix, at most kMaxPending of them.
OrvuErr ListPrefix(MetaKV& kv, const std::string& prefix, LocalKV::KeyValueList& out) {
  std::string key = prefix;
  const std::string end = prefix.substr(0, prefix.size() - 1) + "0";  // '/' + 1
  bool more = false;
  LocalKV::KeyValueList page;
  const OrvuErr err = kv.GetBatch(kv::kCfDefault, kMaxPending, key, more, page, end);
  if (err != OrvuErr::OK) return err;
  for (auto& kvp : page) {
    if (kvp.first.compare(0, prefix.size(), prefix) == 0) out.push_back(std::move(kvp));
  }
  return OrvuErr::OK;
}

// The guard of a fall: start-up lowers a count still at links once (MetaStore::FinishRofNameGone;
// the far directory is none of this server's, so the name counts as gone).
kv::StoreIntent FallGuard(const std::string& far_dir, const std::string& name, const std::string& eid, uint32_t links,
                          bool mirrored = false) {
  return kv::RofNameGoneIntent(far_dir, name, eid, links, mirrored);
}

// This server's place in its mirror group, as the group map says it now.
enum class Role { kMaster, kSecondary, kNotKnown };
Role GroupRole() {
  MirrorCommEnv& env = mirror_tk::Env();
  MirrorMapper* map = env.mds_mirror_map();
  bool is_master = false;
  if (map == nullptr || map->group_id(static_cast<uint16_t>(env.local_node_id()), &is_master) == 0) {
    return Role::kNotKnown;
  }
  return is_master ? Role::kMaster : Role::kSecondary;
}

// A far step of a mirrored keeper, whose master may have been another server by now.
bool IsMirroredFarStep(const kv::StoreIntent& in) {
  return in.mirrored && (in.op == kv::StoreIntent::Op::kLinkFar || in.op == kv::StoreIntent::Op::kMkDirFar);
}

// A restore from the group's bin: the bin's inode file is in the pair's tree.
bool IsGroupRestore(const kv::StoreIntent& in) {
  return in.op == kv::StoreIntent::Op::kRestore && (in.flags & kv::StoreIntent::kInodeMirrored) != 0;
}

// What became of a far directory's take-back (TakeBackFarDir).
enum class FarDirEnd { kTakenBack, kNamed, kLeft };

// A far directory's inode taken back at its owner unless its name here holds it: the mkdir came
// (its name made here, or by the forward on this member, which a crash may have cut short before
// the copy went), and the inode is the named directory's. Under the name's lock, so that no
// mkdir or rename of the name runs between the look and the take-back. kLeft: the name could
// not be read or the owner did not take it back (*err); the caller tries again later.
FarDirEnd TakeBackFarDir(MetaStore& store, EntryLockStore* locks, const kv::StoreIntent& in, OrvuErr* err) {
  ParentNameLock name_lock;
  if (locks != nullptr) name_lock = ParentNameLock(locks, in.peid, in.name);
  bool named = false;
  *err = store.FarDirNamed(in, &named);
  if (*err != OrvuErr::OK) return FarDirEnd::kLeft;
  if (named) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo,
             "A far dir's name holds its inode: not taken back dir={} name={} eid={} mds={}",
             EscapeAuditText(in.peid), EscapeAuditText(in.name), EscapeAuditText(in.eid), in.to_owner);
    return FarDirEnd::kNamed;
  }
  *err = WithdrawFarDir(in);
  return *err == OrvuErr::OK ? FarDirEnd::kTakenBack : FarDirEnd::kLeft;
}

// The far step of a copy undone: the far name withdrawn while it holds the entry, or the
// directory's inode taken back unless its name here holds it (gone already counts for both).
// *named: the step turned out done here, nothing was undone.
OrvuErr UndoCopied(const kv::StoreIntent& copy, bool* named) {
  *named = false;
  if (copy.op != kv::StoreIntent::Op::kMkDirFar) return Withdraw(copy);
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaStore* store = app != nullptr ? app->store_meta_store() : nullptr;
  if (store == nullptr) return OrvuErr::InternalError;
  SessionStore* sessions = mirror_tk::Env().mirror_session_store();
  OrvuErr err = OrvuErr::OK;
  const FarDirEnd end =
      TakeBackFarDir(*store, sessions != nullptr ? sessions->GetEntryLockStore() : nullptr, copy, &err);
  *named = end == FarDirEnd::kNamed;
  return end == FarDirEnd::kLeft ? err : OrvuErr::OK;
}

// The log line of a copy settled: undone, or found done here.
void LogCopySettled(const std::string& key, bool named) {
  if (named) {
    ORVU_LOG(LogTopic::kMirroring, kLogInfo, "A far step of the last master had reached this member key={}",
             EscapeAuditText(key));
  } else {
    ORVU_LOG(LogTopic::kMirroring, kLogInfo, "Undid a far step the last master never forwarded key={}",
             EscapeAuditText(key));
  }
}

// A mirrored inode's fall by its token, the same on the primary and (from the forward) on the
// secondary, so that whichever member is master when the name's server asks again finds the
// trace of a fall it carried out. No ledger: the group keeps none of its far names. The trace
// comes with a guard, synced, before the count falls: a member killed between the two finds the
// guard at start-up and drops the trace, so that the repeat (to it, still master after its
// restart, or to its successor) lowers the count instead of finding the fall done. Without the
// guard the file kept a link no name held and was never collected. The guard is this member's
// alone (a resync copies no such intent).
OrvuErr FallMirrored(MetaStore& store, EntryInfo& far_name, MetaKV& kv, const std::string& fell_key,
                     const std::string& fell_value, const std::string* fell_before, uint32_t recycle_id,
                     const std::string& path, uint64_t op_time_ms, bool* removed) {
  uint32_t links = 0;
  {
    FileRefOut ref = store.RefFile(&far_name, true, false, true, false, true);
    if (ref.file) {
      std::shared_lock lock(ref.file->inode_lock());
      links = ref.file->disk_inode().stat.nlink;
    }
  }
  const kv::StoreIntent guard =
      FallGuard(far_name.parent_entry_id, far_name.file_name, far_name.entry_id, links, true);
  std::vector<LocalKV::BatchItem> items;
  items.emplace_back(kv::kCfDefault, fell_key, fell_value, LocalKV::kPut);
  if (links != 0) items.emplace_back(kv::kCfDefault, guard.Key(), guard.Encode(), LocalKV::kPut);
  const OrvuErr put = kv.WriteBatch(items, true);
  if (put != OrvuErr::OK) return put;
  kv::KillPoint(kFellGuarded);
  const OrvuErr fell = store.UnlinkRofFileInode(&far_name, recycle_id, path, op_time_ms, removed);
  if (fell != OrvuErr::OK && fell != OrvuErr::DontExist) {
    std::vector<LocalKV::BatchItem> back;
    back.emplace_back(kv::kCfDefault, fell_key, fell_before != nullptr ? *fell_before : std::string(),
                      fell_before != nullptr ? LocalKV::kPut : LocalKV::kDelete);
    if (links != 0) back.emplace_back(kv::kCfDefault, guard.Key(), std::string(), LocalKV::kDelete);
    (void)kv.WriteBatch(back, true);
    return fell;
  }
  if (links != 0) (void)kv::DeleteStoreIntent(kv, guard);
  kv::KillPoint(kFellBeforeReply);
  return fell;
}

OrvuErr DeleteSynced(MetaKV& kv, const std::string& key) {
  std::vector<LocalKV::BatchItem> items;
  items.emplace_back(kv::kCfDefault, key, std::string(), LocalKV::kDelete);
  return kv.WriteBatch(items, true);
}

}  // namespace

std::string LedgerKey(const std::string& eid, const std::string& far_dir, const std::string& name) {
  return kLedgerPrefix + eid + "/" + far_dir + "/" + name;
}

std::string LedgerValue(uint32_t holder) {
  std::string v = "1";
  if (holder != 0) {
    v.push_back('\0');
    v += std::to_string(holder);
  }
  return v;
}

uint32_t LedgerHolder(const std::string& value) {
  const size_t nul = value.find('\0');
  if (nul == std::string::npos || value.compare(0, nul, "1") != 0) return 0;
  const std::string digits = value.substr(nul + 1);
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return 0;
  const unsigned long v = std::stoul(digits);
  return v <= 0xFFFF ? static_cast<uint32_t>(v) : 0;
}

uint32_t RecordedFarNameHolder(MetaKV& kv, const EntryInfo& far_name) {
  std::string value;
  if (kv.Get(kv::kCfDefault, LedgerKey(far_name.entry_id, far_name.parent_entry_id, far_name.file_name), &value) ==
      OrvuErr::OK) {
    return LedgerHolder(value);
  }
  kv::StoreIntent open;
  open.op = kv::StoreIntent::Op::kLinkFar;
  open.peid = far_name.parent_entry_id;
  open.name = far_name.file_name;
  open.eid = far_name.entry_id;
  if (kv.Get(kv::kCfDefault, open.Key(), &value) != OrvuErr::OK) return 0;
  kv::StoreIntent found;
  std::string what;
  if (!kv::StoreIntent::Decode(value, found, &what) || found.op != kv::StoreIntent::Op::kLinkFar) return 0;
  return found.to_owner;
}

OrvuErr Commit(MetaKV& kv, const kv::StoreIntent& intent) {
  std::vector<LocalKV::BatchItem> items;
  items.emplace_back(kv::kCfDefault, intent.Key(), std::string(), LocalKV::kDelete);
  // Synced: an intent that outlived an answered link would withdraw the far name at start-up.
  if (intent.mirrored || (intent.flags & kv::StoreIntent::kToMirrored) != 0) return kv.WriteBatch(items, true);
  // An unmirrored link holds no entry lock up to here. The far name's removal reads the ledger,
  // then the intent, under the file's lock: the commit takes that lock too, so the removal sees
  // one of them; and a removal that came first took the open intent and lowered the count, so
  // no ledger entry comes for a name that is gone.
  kv::PausePoint("link-far-committing");
  SessionStore* sessions = mirror_tk::Env().mirror_session_store();
  FileIDLock held;
  if (sessions != nullptr) held = FileIDLock(sessions->GetEntryLockStore(), intent.eid);
  std::string open;
  if (kv.Get(kv::kCfDefault, intent.Key(), &open) == OrvuErr::DontExist) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "A far link's name was removed before its commit eid={} name={}",
             EscapeAuditText(intent.eid), EscapeAuditText(intent.name));
    return OrvuErr::OK;
  }
  items.emplace_back(kv::kCfDefault, LedgerKey(intent.eid, intent.peid, intent.name), LedgerValue(intent.to_owner),
                     LocalKV::kPut);
  return kv.WriteBatch(items, true);
}

OrvuErr FallForFarName(MetaStore& store, EntryInfo& far_name, bool once, uint64_t token, uint32_t recycle_id,
                       const std::string& path, uint64_t op_time_ms, bool* removed) {
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaKV* kv = app != nullptr ? app->meta_kv() : nullptr;
  if (kv == nullptr || (far_name.IsMirrored() && token == 0)) {
    return store.UnlinkRofFileInode(&far_name, recycle_id, path, op_time_ms, removed);
  }
  const std::string ledger = LedgerKey(far_name.entry_id, far_name.parent_entry_id, far_name.file_name);
  const std::string fell_key = kv::FarFellKey(far_name.entry_id, far_name.parent_entry_id, far_name.file_name);
  const std::string fell_value = std::to_string(token);
  std::string fell_before;
  const bool traced = token != 0 && kv->Get(kv::kCfDefault, fell_key, &fell_before) == OrvuErr::OK;
  auto fell_already = [&] {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "A far name's link fell before eid={} dir={} name={}",
             EscapeAuditText(far_name.entry_id), EscapeAuditText(far_name.parent_entry_id),
             EscapeAuditText(far_name.file_name));
    return OrvuErr::OK;
  };
  // A repeat of a fall carried out here (its answer was lost); checked first, since a new link
  // may have given the name a ledger entry again meanwhile.
  if (traced && fell_before == fell_value) return fell_already();
  if (far_name.IsMirrored())
    return FallMirrored(store, far_name, *kv, fell_key, fell_value, traced ? &fell_before : nullptr,
                        recycle_id, path, op_time_ms, removed);
  kv::StoreIntent open;
  open.op = kv::StoreIntent::Op::kLinkFar;
  open.peid = far_name.parent_entry_id;
  open.name = far_name.file_name;
  open.eid = far_name.entry_id;
  std::string listed_value;
  std::string value;
  const bool listed = kv->Get(kv::kCfDefault, ledger, &listed_value) == OrvuErr::OK;
  kv::PausePoint("far-fall-reading");
  const bool pending = kv->Get(kv::kCfDefault, open.Key(), &value) == OrvuErr::OK;
  if (!listed && !pending && token == 0) {
    // A sender without a token: its repeat cannot be told from a first request that never came.
    if (!once) return store.UnlinkRofFileInode(&far_name, recycle_id, path, op_time_ms, removed);
    return fell_already();
  }
  // With a token and no trace, no request of this removal lowered the count yet: a name the
  // ledger never knew (made by a rename, or by an older run) falls now, also on a repeat.
  uint32_t links = 0;
  {
    FileRefOut ref = store.RefFile(&far_name, true, false, true, false, true);
    if (!ref.file) return ref.err;
    std::shared_lock lock(ref.file->inode_lock());
    links = ref.file->disk_inode().stat.nlink;
  }
  // (1) the name leaves the ledger (or its open intent), its trace comes (with the token), and
  // the guard, synced; (2) the count falls; (3) the guard goes. A failed (2) puts them back.
  const kv::StoreIntent guard = FallGuard(far_name.parent_entry_id, far_name.file_name, far_name.entry_id, links);
  auto batch = [&](bool forward) {
    std::vector<LocalKV::BatchItem> items;
    if (listed) {
      items.emplace_back(kv::kCfDefault, ledger, forward ? std::string() : listed_value,
                         forward ? LocalKV::kDelete : LocalKV::kPut);
    }
    if (pending && forward) items.emplace_back(kv::kCfDefault, open.Key(), std::string(), LocalKV::kDelete);
    if (token != 0) {
      if (forward) {
        items.emplace_back(kv::kCfDefault, fell_key, fell_value, LocalKV::kPut);
      } else {
        items.emplace_back(kv::kCfDefault, fell_key, traced ? fell_before : std::string(),
                           traced ? LocalKV::kPut : LocalKV::kDelete);
      }
    }
    items.emplace_back(kv::kCfDefault, guard.Key(), forward ? guard.Encode() : std::string(),
                       forward ? LocalKV::kPut : LocalKV::kDelete);
    return kv->WriteBatch(items, true);
  };
  const OrvuErr put = batch(true);
  if (put != OrvuErr::OK) return put;
  kv::KillPoint(kFellGuarded);
  const OrvuErr fell = store.UnlinkRofFileInode(&far_name, recycle_id, path, op_time_ms, removed);
  if (fell != OrvuErr::OK && fell != OrvuErr::DontExist) {
    // An open intent that went stays gone: its far name is being removed now.
    (void)batch(false);
    return fell;
  }
  (void)kv::DeleteStoreIntent(*kv, guard);
  if (pending) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "A far link's name was removed before its resolution eid={} name={}",
             EscapeAuditText(far_name.entry_id), EscapeAuditText(far_name.file_name));
  }
  kv::KillPoint(kFellBeforeReply);
  return fell;
}

namespace {

kv::StoreIntent BinnedFall(kv::StoreIntent record, const FallBin& bin) {
  record.recycle_id = bin.recycle_id;
  record.bin_path = bin.recycle_id != 0 ? bin.path : std::string();
  return record;
}

}  // namespace

OrvuErr RecordFall(MetaKV& kv, const std::string& dir, const std::string& name, const std::string& eid,
                   uint32_t keeper, uint64_t token, bool keeper_mirrored, const FallBin& bin) {
  return PutFall(kv, BinnedFall(kv::FarFallRecord(dir, name, eid, keeper,
                                                  keeper_mirrored ? kv::StoreIntent::kToMirrored : 0, token),
                                bin));
}

void DropFall(MetaKV& kv, const std::string& dir, const std::string& name) {
  (void)kv::DropFarFall(kv, dir, name);
}

void KeepFall(MetaKV& kv, const std::string& dir, const std::string& name, const std::string& eid,
              uint32_t keeper, uint64_t token, bool keeper_mirrored, bool group, const FallBin& bin) {
  const uint32_t flags = kv::StoreIntent::kCounted | (keeper_mirrored ? kv::StoreIntent::kToMirrored : 0);
  kv::StoreIntent record = BinnedFall(kv::FarFallRecord(dir, name, eid, keeper, flags, token), bin);
  record.mirrored = group;
  const OrvuErr put = PutFall(kv, record);
  if (put != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to keep the owed link fall eid={} name={} err={}",
             EscapeAuditText(eid), EscapeAuditText(name), OrvuErrToStr(put));
  }
}

OrvuErr AskFall(const EntryInfo& far_name, uint32_t keeper, bool once, uint64_t token, const std::string& path,
                uint32_t recycle_id, uint32_t client, bool* answered) {
  *answered = false;
  StoreApp* app = StoreApp::OfCurrentThread();
  if (app == nullptr) return OrvuErr::InternalError;
  RmRofFileInodeMsg req;
  req.header().compat_flags = kCompatFlagDefault;
  req.set_user_id(0xFFFFFFFF);
  req.ei = far_name;
  req.path = path;
  req.recycle_id = recycle_id;
  req.client = client;
  if (once) req.AddFeatureFlag(RmRofFileInodeMsg::kFlagOnce);
  if (token != 0) {
    req.op_timestamps = token;
    req.AddFeatureFlag(RmRofFileInodeMsg::kFlagOpTimestamps);
  }
  ReqRespNode target;
  target.id = keeper;
  target.node_store = app->mds_nodes();
  // A mirrored keeper is a group: its master now answers.
  if (far_name.IsMirrored()) target.group_map = app->mds_mirror_map();
  ReqRespArgs args(nullptr, &req, RmRofFileInodeRespMsg::kMsgType, RpcTimeoutCfg::Min(0));
  const OrvuErr sent = MsgLib::SendReqToNode(&target, &args);
  auto* resp = dynamic_cast<RmRofFileInodeRespMsg*>(args.resp_msg);
  if (sent != OrvuErr::OK || resp == nullptr) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Link fall unanswered mds={} eid={} name={} err={}", keeper,
             EscapeAuditText(far_name.entry_id), EscapeAuditText(far_name.file_name),
             OrvuErrToStr(sent != OrvuErr::OK ? sent : OrvuErr::RpcSendFailed));
    return sent != OrvuErr::OK ? sent : OrvuErr::RpcSendFailed;
  }
  *answered = true;
  return static_cast<OrvuErr>(static_cast<int32_t>(resp->value()));
}

namespace {

// Start-up, a rename or insert over a far name: true when nothing is owed (the record went). The
// name still holding the old entry means the change did not happen; a missing one was taken by
// an insert that was cut short before its own name came, and is made again from the kept record.
// Else the new name holds it: the fall is owed (the caller marks it so).
bool SettleOverwriteAtStart(MetaKV& kv, DirInode& dir, const kv::StoreIntent& r) {
  auto [found, dentry] = dir.GetDentry(r.name);
  bool back = found == OrvuErr::OK && dentry && dentry->eid() == r.eid;
  if (!back && found == OrvuErr::DontExist && (r.flags & kv::StoreIntent::kRelink) != 0) {
    std::string record;
    Dentry old;
    OrvuErr made = kv.Get(kv::kCfDefault, kv::FarOverKey(r.peid, r.name), &record);
    if (made == OrvuErr::OK) {
      made = old.DecodeToSelf(record.data(), static_cast<uint32_t>(record.size()), nullptr, nullptr);
    }
    if (made == OrvuErr::OK && old.eid() != r.eid) made = OrvuErr::InternalError;
    if (made == OrvuErr::OK) {
      old.set_name(r.name);
      made = dir.CreateDentry(old, "", true);
    }
    if (made != OrvuErr::OK) {
      ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to make a far name again eid={} dir={} name={} err={}",
               EscapeAuditText(r.eid), EscapeAuditText(r.peid), EscapeAuditText(r.name), OrvuErrToStr(made));
    } else {
      ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Made a far name again after a cut-short insert eid={} dir={} name={}",
               EscapeAuditText(r.eid), EscapeAuditText(r.peid), EscapeAuditText(r.name));
      back = true;
    }
  }
  // The kill may have come between the old name's removal and the directory's count.
  const OrvuErr counted = dir.RefreshDentNr();
  if (counted != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to recount dir={} after a far name's removal err={}",
             EscapeAuditText(r.peid), OrvuErrToStr(counted));
  }
  if (!back) return false;
  (void)kv::DropFarFall(kv, r.peid, r.name);
  return true;
}

}  // namespace

size_t RecoverFalls(MetaStore& store, MetaKV& kv) {
  LocalKV::KeyValueList falls;
  if (ListPrefix(kv, kv::kFarFallPrefix, falls) != OrvuErr::OK) return 0;
  for (const auto& [key, value] : falls) {
    kv::StoreIntent r;
    std::string what;
    if (!kv::StoreIntent::Decode(value, r, &what) || kv::FarFallKey(r.peid, r.name) != key) {
      ORVU_LOG(LogTopic::kGeneral, kLogErr, "Damaged owed link fall key={} failed={}", EscapeAuditText(key), what);
      continue;
    }
    if ((r.flags & kv::StoreIntent::kCounted) != 0) continue;
    // The group's: its master's resolver settles it (a returning ex-master's is replaced by the
    // new master's tree).
    if (r.mirrored) continue;
    DirRefOut ref = store.RefDir(r.peid, false, false, false);
    if (ref.dir && (r.flags & kv::StoreIntent::kOverwrite) != 0) {
      if (SettleOverwriteAtStart(kv, *ref.dir, r)) continue;
    } else if (ref.dir) {
      // The unlink held the name until the kill: it rolls forward, since the keeper may have
      // lowered the count already.
      auto [found, dentry] = ref.dir->GetDentry(r.name);
      if (found == OrvuErr::OK && dentry && dentry->eid() == r.eid) {
        const OrvuErr gone = ref.dir->UnlinkSubFile(dentry, MetaStore::kUnlinkName, "");
        if (gone != OrvuErr::OK) {
          ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to finish the removal of a far name eid={} name={} err={}",
                   EscapeAuditText(r.eid), EscapeAuditText(r.name), OrvuErrToStr(gone));
          continue;
        }
        ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Finished the removal of a far name eid={} dir={} name={}",
                 EscapeAuditText(r.eid), EscapeAuditText(r.peid), EscapeAuditText(r.name));
      }
      // The kill may have come between the name's removal and the directory's count.
      const OrvuErr counted = ref.dir->RefreshDentNr();
      if (counted != OrvuErr::OK) {
        ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to recount dir={} after a far name's removal err={}",
                 EscapeAuditText(r.peid), OrvuErrToStr(counted));
        continue;
      }
    }
    r.flags |= kv::StoreIntent::kCounted;
    (void)PutFall(kv, r);
  }
  return falls.size();
}

OrvuErr Insert(const InsertReq& in, bool* answered) {
  InsertReq req = in;
  req.no_replace = true;
  const OrvuErr result = dentry_insert::Exchange(req, true, answered);
  if (!*answered) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Far link insert unanswered mds={} name={} err={}", in.to_dir->owner_node_id,
             EscapeAuditText(in.new_name), OrvuErrToStr(result));
  } else if (result != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Far link insert refused mds={} name={} err={}", in.to_dir->owner_node_id,
             EscapeAuditText(in.new_name), OrvuErrToStr(result));
  }
  return result;
}

OrvuErr ClaimTakenName(MetaKV* kv, const kv::StoreIntent& intent, bool* answered) {
  *answered = true;
  // A committed far link of this file under the name: a second link over it, refused.
  std::string value;
  if (kv != nullptr && kv->Get(kv::kCfDefault, LedgerKey(intent.eid, intent.peid, intent.name), &value) == OrvuErr::OK) {
    return OrvuErr::AlreadyExist;
  }
  StoreApp* app = StoreApp::OfCurrentThread();
  if (app == nullptr) return OrvuErr::AlreadyExist;
  rename_dir::NodeMovePeers peers(app->mds_nodes(), app->mds_mirror_map());
  const rename_dir::DirAt dir{intent.peid, intent.to_owner, (intent.flags & kv::StoreIntent::kToMirrored) != 0};
  bool holds = false;
  const OrvuErr asked = peers.HoldsName(dir, intent.name, intent.eid, &holds);
  if (asked != OrvuErr::OK) {
    // Unknown whose name it is: as an insert without an answer, the name is withdrawn.
    *answered = false;
    return asked;
  }
  if (!holds) return OrvuErr::AlreadyExist;
  ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Far link insert found its own name mds={} name={} eid={}", intent.to_owner,
           EscapeAuditText(intent.name), EscapeAuditText(intent.eid));
  return OrvuErr::OK;
}

OrvuErr Withdraw(const kv::StoreIntent& intent) {
  StoreApp* app = StoreApp::OfCurrentThread();
  if (app == nullptr) return OrvuErr::InternalError;
  rename_dir::NodeMovePeers peers(app->mds_nodes(), app->mds_mirror_map());
  const rename_dir::DirAt dir{intent.peid, intent.to_owner, (intent.flags & kv::StoreIntent::kToMirrored) != 0};
  return peers.Withdraw(dir, intent.name, intent.eid);
}

OrvuErr LowerCount(MetaStore& store, const kv::StoreIntent& intent) {
  StoreApp* app = StoreApp::OfCurrentThread();
  EntryInfo entry(app != nullptr ? app->LocalOwnerId(intent.mirrored) : 0, intent.peid, intent.eid, intent.name,
                  DirEntryType::kRegularFile, intent.mirrored ? EntryInfo::kFlagMirrored : 0);
  bool removed = false;
  const OrvuErr err = store.UnlinkRofFileInode(&entry, 0, std::string(), 0, &removed);
  // A rof inode already gone has no count to lower.
  return err == OrvuErr::DontExist ? OrvuErr::OK : err;
}

OrvuErr WithdrawFarDir(const kv::StoreIntent& intent) {
  StoreApp* app = StoreApp::OfCurrentThread();
  if (app == nullptr) return OrvuErr::InternalError;
  const bool mirrored = (intent.flags & kv::StoreIntent::kToMirrored) != 0;
  RmLocalDirMsg req;
  req.header().compat_flags = kCompatFlagDefault;
  req.set_user_id(0xFFFFFFFF);
  req.ei = EntryInfo(intent.to_owner, intent.peid, intent.eid, intent.name, DirEntryType::kDirectory,
                     mirrored ? EntryInfo::kFlagMirrored : 0);
  ReqRespNode target;
  target.id = intent.to_owner;
  target.node_store = app->mds_nodes();
  if (mirrored) target.group_map = app->mds_mirror_map();
  ReqRespArgs args(nullptr, &req, RmLocalDirMsg::kRespMsgType, RpcTimeoutCfg::Min(0));
  rename_dir::BoundByPeerBudget(args);
  const OrvuErr sent = target.node_store != nullptr ? MsgLib::SendReqToNode(&target, &args) : OrvuErr::InternalError;
  if (sent != OrvuErr::OK) return sent;
  auto* resp = dynamic_cast<RmLocalDirRespMsg*>(args.resp_msg);
  if (resp == nullptr) return OrvuErr::InternalError;
  const auto result = static_cast<OrvuErr>(static_cast<int32_t>(resp->value()));
  return result == OrvuErr::DontExist ? OrvuErr::OK : result;
}

bool SettleFarDir(MetaKV& kv, const kv::StoreIntent& intent, bool take_back) {
  const OrvuErr withdrawn = take_back ? WithdrawFarDir(intent) : OrvuErr::OK;
  if (withdrawn == OrvuErr::OK) {
    // Synced: an intent that outlived its name's commit would have start-up take back the inode
    // of a directory someone renamed meanwhile.
    std::vector<LocalKV::BatchItem> items;
    items.emplace_back(kv::kCfDefault, intent.Key(), std::string(), LocalKV::kDelete);
    (void)kv.WriteBatch(items, true);
    return true;
  }
  ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Left the inode of an unnamed dir={} name={} mds={} to the resolver err={}",
           EscapeAuditText(intent.eid), EscapeAuditText(intent.name), intent.to_owner, OrvuErrToStr(withdrawn));
  kv::StoreIntent counted = intent;
  counted.flags |= kv::StoreIntent::kCounted;
  (void)kv::PutStoreIntent(kv, counted, true);
  Schedule(false);
  return false;
}

namespace {

// A far record's copy to this master's secondary (put or drop); OK when the secondary took it or
// the pair is marked as needing a resync, as for every mirrored change the secondary missed.
OrvuErr SendCopy(bool put, const std::string& key, const std::string& value, const char* kill_point) {
  // A running job carries the group's open far records at its end, its workers parked, so a
  // step begun now is in that copy or over by then. The secondary refuses a put meanwhile (no
  // forward would come to drop it), and a mark for the refusal would outlive the job's clean end
  // and start another job. A drop still goes: the resolver settles records off the workers, also
  // after the job's end carried them.
  if (put && mirror_tk::Env().mirror_resync_running()) return OrvuErr::OK;
  SyncRedoLogMsg req;
  req.header().compat_flags = kCompatFlagDefault;
  req.set_user_id(0xFFFFFFFF);
  req.AddFeatureFlag(SyncRedoLogMsg::kSyncRedoLogFarIntent);
  req.op = put ? SyncRedoLogMsg::kOpPut : SyncRedoLogMsg::kOpDelete;
  req.key = key;
  req.val = value;
  uint32_t group = 0;
  const OrvuErr result = rename_dir::SendToOwnSecondary(req, &group);
  if (result == OrvuErr::OK) {
    if (put) kv::KillPoint(kill_point);
    return OrvuErr::OK;
  }
  ORVU_LOG(LogTopic::kMirroring, kLogWarn,
           "Failed to copy a far intent to the secondary key={} group={} err={}", EscapeAuditText(req.key),
           group, OrvuErrToStr(result));
  // The pair needs a resync before it may switch.
  return MirrorCommTk::SetMirrorNeedsResync(false, "far intent") ? OrvuErr::OK : OrvuErr::RpcSendFailed;
}

// The group's owed fall as a copy names: a record of a mirrored name, with its token, whose keeper
// the new master can ask.
bool IsGroupFall(const kv::StoreIntent& r, const std::string& key) {
  constexpr uint32_t kFallFlags =
      kv::StoreIntent::kToMirrored | kv::StoreIntent::kCounted | kv::StoreIntent::kOverwrite;
  return r.op == kv::StoreIntent::Op::kLinkFar && r.mirrored && kv::FarFallKey(r.peid, r.name) == key &&
         (r.flags & ~kFallFlags) == 0 && removal_tk::IsPlainId(r.peid) && removal_tk::IsPlainId(r.eid) &&
         removal_tk::CheckName(r.name) == OrvuErr::OK && r.to_owner != 0 && r.to_owner <= 0xFFFF &&
         r.fall_token != 0 && r.to_peid.empty() && r.to_name.empty();
}

}  // namespace

OrvuErr CopyToSecondary(bool put, const kv::StoreIntent& intent) {
  if (StoreApp::OfCurrentThread() == nullptr) return OrvuErr::InternalError;
  const bool restore = IsGroupRestore(intent);
  if ((!IsMirroredFarStep(intent) && !restore) || GroupRole() != Role::kMaster) return OrvuErr::OK;
  return SendCopy(put, intent.Key(), intent.Encode(), restore ? kRestoreCopied : kIntentCopied);
}

OrvuErr RecordGroupFall(MetaKV& kv, const std::string& dir, const std::string& name, const std::string& eid,
                        uint32_t keeper, bool keeper_mirrored, uint64_t* token, bool overwrite, const FallBin& bin) {
  *token = 0;
  std::string value;
  kv::StoreIntent found;
  std::string what;
  if (kv.Get(kv::kCfDefault, kv::FarFallKey(dir, name), &value) == OrvuErr::OK &&
      kv::StoreIntent::Decode(value, found, &what) && found.eid == eid && found.fall_token != 0) {
    // The same removal asked again (a client's retry at a new master): the keeper's trace of
    // this token tells whether the count fell already.
    *token = found.fall_token;
  }
  if (*token == 0) *token = kv::NewFarFallToken();
  const uint32_t flags =
      (keeper_mirrored ? kv::StoreIntent::kToMirrored : 0) | (overwrite ? kv::StoreIntent::kOverwrite : 0);
  kv::StoreIntent record = BinnedFall(kv::FarFallRecord(dir, name, eid, keeper, flags, *token), bin);
  record.mirrored = true;
  const OrvuErr put = PutFall(kv, record);
  if (put != OrvuErr::OK) return put;
  const OrvuErr copied = GroupRole() == Role::kMaster
                             ? SendCopy(true, kv::FarFallKey(dir, name), record.Encode(),
                                        overwrite ? kRenameFallCopied : kFallCopied)
                             : OrvuErr::OK;
  if (copied != OrvuErr::OK) DropFall(kv, dir, name);
  return copied;
}

void DropFallCopy(const std::string& dir, const std::string& name) {
  if (StoreApp::OfCurrentThread() == nullptr || GroupRole() != Role::kMaster) return;
  (void)SendCopy(false, kv::FarFallKey(dir, name), std::string(), nullptr);
}

namespace {

// The secondary: the forwarded change took the name, so its copy of the record is owed (a master
// dead before it asked the keeper leaves this member the fall to ask).
void MarkCopyTaken(MetaKV& kv, const std::string& dir, const std::string& name, const std::string& eid) {
  std::string value;
  kv::StoreIntent r;
  std::string what;
  if (kv.Get(kv::kCfDefault, kv::FarFallKey(dir, name), &value) != OrvuErr::OK ||
      !kv::StoreIntent::Decode(value, r, &what) || !r.mirrored || r.eid != eid ||
      (r.flags & kv::StoreIntent::kCounted) != 0) {
    return;
  }
  r.flags |= kv::StoreIntent::kCounted;
  const OrvuErr put = PutFall(kv, r);
  if (put != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kMirroring, kLogErr, "Failed to mark an owed fall copy eid={} name={} err={}",
             EscapeAuditText(eid), EscapeAuditText(name), OrvuErrToStr(put));
  }
}

}  // namespace

OrvuErr GroupFallOver::Before(DirInode& dir, const std::string& name, bool secondary, const std::string& path,
                              uint32_t client) {
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaKV* kv = app != nullptr ? app->meta_kv() : nullptr;
  if (kv == nullptr) return OrvuErr::OK;
  std::string dir_id;
  {
    std::shared_lock lock(dir.lock());
    if (!dir.IsMirrored()) return OrvuErr::OK;
    dir_id = dir.disk_inode().eid;
  }
  auto [found, dentry] = dir.GetDentry(name);
  if (found != OrvuErr::OK || !dentry || !dentry->rof() || dentry->type() == DirEntryType::kDirectory) {
    return OrvuErr::OK;
  }
  const EntryInfo far = dentry->FetchEi(dir_id);
  // Kept in the group's own tree: the change lowers the count on each member itself
  // (MetaStore::KeepsRofOf).
  if (far.IsMirrored() && dentry->owner() == app->LocalOwnerId(true)) return OrvuErr::OK;
  dir_ = dir_id;
  name_ = name;
  far_ = far;
  client_ = client;
  path_ = path;
  if (secondary) {
    noted_ = true;
    return OrvuErr::OK;
  }
  recycle_id_ = path.empty() ? 0 : app->GetRecycleIDByPath(path);
  const OrvuErr recorded = RecordGroupFall(*kv, dir_, name_, far_.entry_id, far_.owner_node_id, far_.IsMirrored(),
                                           &token_, true, FallBin{recycle_id_, path_});
  if (recorded != OrvuErr::OK) return recorded;
  recorded_ = true;
  return OrvuErr::OK;
}

void GroupFallOver::After(DirInode& dir) {
  if (!recorded_ && !noted_) return;
  MetaKV& kv = *StoreApp::OfCurrentThread()->meta_kv();
  auto [found, dentry] = dir.GetDentry(name_);
  if (found != OrvuErr::OK && found != OrvuErr::DontExist) {
    // Not known whether the name went: the resolver decides by the tree later.
    if (recorded_) Schedule(false);
    recorded_ = noted_ = false;
    return;
  }
  const bool kept = found == OrvuErr::OK && dentry && dentry->eid() == far_.entry_id;
  if (noted_) {
    noted_ = false;
    if (!kept) MarkCopyTaken(kv, dir_, name_, far_.entry_id);
    return;
  }
  if (kept) {
    recorded_ = false;
    DropFall(kv, dir_, name_);
    DropFallCopy(dir_, name_);
    return;
  }
  owed_ = true;
}

void GroupFallOver::Settle(bool ask) {
  if (!owed_) return;
  owed_ = false;
  recorded_ = false;
  if (!ask) {
    ORVU_LOG(LogTopic::kMirroring, kLogWarn,
             "Left the fall of a replaced far name to the group's new master eid={} dir={} name={}",
             EscapeAuditText(far_.entry_id), EscapeAuditText(dir_), EscapeAuditText(name_));
    return;
  }
  kv::KillPoint(kRenameFallForwarded);
  MetaKV& kv = *StoreApp::OfCurrentThread()->meta_kv();
  bool answered = false;
  const OrvuErr fell =
      AskFall(far_, far_.owner_node_id, false, token_, path_, recycle_id_, client_, &answered);
  if (answered) {
    if (fell != OrvuErr::OK && fell != OrvuErr::DontExist) {
      ORVU_LOG(LogTopic::kGeneral, kLogWarn,
               "Failed to lower the link count of a replaced far name mds={} eid={} name={} err={}",
               far_.owner_node_id, EscapeAuditText(far_.entry_id), EscapeAuditText(name_),
               OrvuErrToStr(fell));
    }
    DropFall(kv, dir_, name_);
    DropFallCopy(dir_, name_);
    return;
  }
  // The keeper may have lowered the count: the resolver asks again with the token.
  KeepFall(kv, dir_, name_, far_.entry_id, far_.owner_node_id, token_, far_.IsMirrored(), true,
           FallBin{recycle_id_, path_});
  Schedule(false);
}

OrvuErr RemoveFarName(DirInode& dir, std::shared_ptr<Dentry>& dentry, const EntryInfo& far, bool group,
                      const std::string& path, uint32_t* recycle_id, uint32_t client, bool* drop_copy) {
  // The order and its crash points: LinkFarTk.h (the removal of a far name, and the unlink of a
  // mirrored name whose inode another server or group keeps).
  *drop_copy = false;
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaKV& kv = *app->meta_kv();
  const std::string& dir_id = far.parent_entry_id;
  const std::string& name = far.file_name;
  uint64_t token = 0;
  if (!path.empty()) *recycle_id = app->GetRecycleIDByPath(path);
  const FallBin bin{*recycle_id, path};
  kv::PausePoint("far-fall-record");
  // A group's fall at the keeper is asked by the group's master only: a member that lost the
  // group while the request was under way would lower the count of a name its successor keeps,
  // and the keeper would free the file at its last other name.
  auto lostGroup = [&] {
    if (!group || mirror_tk::StillGroupMaster()) return false;
    ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Fall not asked: this node is no longer its group's master name={} eid={}",
             EscapeAuditText(name), EscapeAuditText(far.entry_id));
    return true;
  };
  if (lostGroup()) return OrvuErr::RpcSendFailed;
  OrvuErr recorded;
  if (group) {
    kv::PausePoint("far-fall-recording");
    recorded =
        RecordGroupFall(kv, dir_id, name, far.entry_id, far.owner_node_id, far.IsMirrored(), &token, false, bin);
  } else {
    token = kv::NewFarFallToken();
    recorded = RecordFall(kv, dir_id, name, far.entry_id, far.owner_node_id, token, far.IsMirrored(), bin);
  }
  if (recorded != OrvuErr::OK) return recorded;
  // The record's copy goes to the secondary only while this node is master: a view that turned
  // since the check above left the successor without one, and it would keep the name whose
  // count falls here.
  if (lostGroup()) {
    DropFall(kv, dir_id, name);
    return OrvuErr::RpcSendFailed;
  }
  bool answered = false;
  const OrvuErr fell = AskFall(far, far.owner_node_id, false, token, path, *recycle_id, client, &answered);
  if (answered && fell != OrvuErr::OK && fell != OrvuErr::DontExist) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to unlink mds={} eid={} name={} err={}", far.owner_node_id,
             EscapeAuditText(far.entry_id), EscapeAuditText(name), OrvuErrToStr(fell));
    DropFall(kv, dir_id, name);
    if (group) DropFallCopy(dir_id, name);
    return fell;
  }
  kv::KillPoint(kFallAsked);
  const OrvuErr err = dir.UnlinkSubFile(dentry, MetaStore::kUnlinkName, path);
  if (err != OrvuErr::OK) {
    // The record stays open: start-up (the group's master) takes the name away, the count having
    // fallen.
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "unlink dentry failed name={}", EscapeAuditText(name));
    if (group) Schedule(false);
    return err;
  }
  if (answered) {
    DropFall(kv, dir_id, name);
    // The secondary's copy goes once the forward took the name there too.
    *drop_copy = group;
  } else {
    // The keeper may have lowered the count: the name is gone, and the resolver asks again.
    KeepFall(kv, dir_id, name, far.entry_id, far.owner_node_id, token, far.IsMirrored(), group, bin);
    Schedule(false);
  }
  return OrvuErr::OK;
}

OrvuErr KeepCopy(MetaKV& kv, int32_t op, const std::string& key, const std::string& value) {
  kv::StoreIntent in;
  std::string what = "operation";
  if (key.compare(0, kv::kFarFallPrefix.size(), kv::kFarFallPrefix) == 0 && key.size() <= 1024) {
    // The group's owed fall: kept as the record itself, which this member resolves once master.
    bool ok = false;
    if (op == SyncRedoLogMsg::kOpPut) {
      ok = kv::StoreIntent::Decode(value, in, &what) && IsGroupFall(in, key);
      if (ok) return PutFall(kv, in);
    } else if (op == SyncRedoLogMsg::kOpDelete) {
      const std::string rest = key.substr(kv::kFarFallPrefix.size());
      const size_t slash = rest.find('/');
      ok = slash != std::string::npos && removal_tk::IsPlainId(rest.substr(0, slash)) &&
           removal_tk::CheckName(rest.substr(slash + 1)) == OrvuErr::OK;
      if (ok) return kv::DropFarFall(kv, rest.substr(0, slash), rest.substr(slash + 1));
    }
    ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Refused an owed fall copy key={} op={} len={} failed={}",
             EscapeAuditText(key.substr(0, 256)), op, value.size(), what);
    return OrvuErr::InvalidArgument;
  }
  if (value.size() <= 8192 && kv::StoreIntent::Decode(value, in, &what) && in.op == kv::StoreIntent::Op::kRestore) {
    // A restore's intent (the value names it, put or drop), kept as the intent itself: while it
    // stands, this member's bin keeps the file's data, which the far name may hold already.
    constexpr uint32_t kRestoreFlags = kv::StoreIntent::kToMirrored | kv::StoreIntent::kInodeMirrored;
    const bool known = op == SyncRedoLogMsg::kOpPut || op == SyncRedoLogMsg::kOpDelete;
    const bool ok = known && key.size() <= 1024 && IsGroupRestore(in) && in.Key() == key &&
                    (in.flags & ~kRestoreFlags) == 0 &&
                    removal_tk::IsPlainId(in.peid) && removal_tk::IsPlainId(in.eid) &&
                    removal_tk::CheckName(in.name) == OrvuErr::OK && in.to_owner != 0 &&
                    in.to_owner <= 0xFFFF && in.fall_token == 0 && in.recycle_id == 0 && in.bin_path.empty();
    if (!ok) {
      ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Refused a restore intent copy key={} op={} len={} failed={}",
               EscapeAuditText(key.substr(0, 256)), op, value.size(), what);
      return OrvuErr::InvalidArgument;
    }
    return op == SyncRedoLogMsg::kOpPut ? kv::PutStoreIntent(kv, in, true) : kv::DeleteStoreIntent(kv, in);
  }
  // The copy names the far server a new master asks and the ids and name it sends there.
  constexpr uint32_t kCopyFlags =
      kv::StoreIntent::kToMirrored | (kv::StoreIntent::kLinksMax << kv::StoreIntent::kLinksShift);
  const bool known = op == SyncRedoLogMsg::kOpPut || op == SyncRedoLogMsg::kOpDelete;
  const bool ok = known && key.size() <= 1024 && kv::StoreIntent::Decode(value, in, &what) &&
                  IsMirroredFarStep(in) && in.Key() == key && (in.flags & ~kCopyFlags) == 0 &&
                  removal_tk::IsPlainId(in.peid) && removal_tk::IsPlainId(in.eid) &&
                  removal_tk::CheckName(in.name) == OrvuErr::OK && in.to_owner != 0 &&
                  in.to_owner <= 0xFFFF && in.fall_token == 0;
  if (!ok) {
    ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Refused a far intent copy key={} op={} len={} failed={}",
             EscapeAuditText(key.substr(0, 256)), op, value.size(), what);
    return OrvuErr::InvalidArgument;
  }
  std::vector<LocalKV::BatchItem> items;
  if (op == SyncRedoLogMsg::kOpDelete) {
    // The master's intent went: so does the intent a resync carried here of it, which a switch
    // would otherwise settle a second time.
    items.emplace_back(kv::kCfDefault, kCopyPrefix + key, std::string(), LocalKV::kDelete);
    items.emplace_back(kv::kCfDefault, key, std::string(), LocalKV::kDelete);
    return kv.WriteBatch(items, true);
  }
  items.emplace_back(kv::kCfDefault, kCopyPrefix + key, in.Encode(), LocalKV::kPut);
  return kv.WriteBatch(items, true);
}

void DropCopy(MetaKV& kv, const kv::StoreIntent& intent) {
  std::string value;
  const std::string key = kCopyPrefix + intent.Key();
  if (kv.Get(kv::kCfDefault, key, &value) != OrvuErr::OK) return;
  const OrvuErr gone = DeleteSynced(kv, key);
  if (gone != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kMirroring, kLogErr, "Failed to drop a far intent copy key={} err={}",
             EscapeAuditText(key), OrvuErrToStr(gone));
  }
}

OrvuErr SettleCopy(MetaKV& kv, const kv::StoreIntent& intent) {
  std::string value;
  const std::string key = kCopyPrefix + intent.Key();
  if (kv.Get(kv::kCfDefault, key, &value) != OrvuErr::OK) return OrvuErr::OK;
  kv::StoreIntent copy;
  std::string what;
  if (!kv::StoreIntent::Decode(value, copy, &what)) copy = intent;
  bool named = false;
  const OrvuErr undone = UndoCopied(copy, &named);
  if (undone != OrvuErr::OK || DeleteSynced(kv, key) != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kMirroring, kLogWarn, "A far step of the last master is not undone yet key={} err={}",
             EscapeAuditText(key), OrvuErrToStr(undone));
    return OrvuErr::TryAgain;
  }
  (void)CopyToSecondary(false, copy);
  LogCopySettled(key, named);
  return OrvuErr::OK;
}

namespace {

enum class GroupFallState { kAsk, kGone, kFailed };

// A group's owed fall found by its master: one still open belongs to an unlink under way (which
// holds the name's locks until it ended) or to one the last master never finished, whose name
// goes now while it holds the entry. *r becomes the record as kept (marked counted).
GroupFallState SettleGroupFallName(MetaStore& store, MetaKV& kv, EntryLockStore* locks, const std::string& key,
                                   kv::StoreIntent* r) {
  if ((r->flags & kv::StoreIntent::kCounted) != 0) return GroupFallState::kAsk;
  DirIDLock dir_lock;
  ParentNameLock name_lock;
  FileIDLock file_lock;
  if (locks != nullptr) {
    dir_lock = DirIDLock(locks, r->peid, true);
    name_lock = ParentNameLock(locks, r->peid, r->name);
    file_lock = FileIDLock(locks, r->eid);
  }
  std::string value;
  std::string what;
  if (kv.Get(kv::kCfDefault, key, &value) != OrvuErr::OK) return GroupFallState::kGone;
  kv::StoreIntent now;
  if (!kv::StoreIntent::Decode(value, now, &what) || kv::FarFallKey(now.peid, now.name) != key) {
    return GroupFallState::kFailed;
  }
  *r = now;
  if ((r->flags & kv::StoreIntent::kCounted) != 0) return GroupFallState::kAsk;
  if ((r->flags & kv::StoreIntent::kOverwrite) != 0) {
    // A rename or insert over the name: the keeper is asked only after its forward, so a name
    // still holding the entry here means the change never reached this member and nothing fell.
    DirRefOut over = store.RefDir(r->peid, true, false, false);
    if (!over.dir && over.err != OrvuErr::DontExist) return GroupFallState::kFailed;
    if (over.dir) {
      auto [found, dentry] = over.dir->GetDentry(r->name);
      if (found != OrvuErr::OK && found != OrvuErr::DontExist) return GroupFallState::kFailed;
      if (found == OrvuErr::OK && dentry && dentry->eid() == r->eid) {
        DropFall(kv, r->peid, r->name);
        DropFallCopy(r->peid, r->name);
        ORVU_LOG(LogTopic::kGeneral, kLogInfo,
                 "A far name the last master replaced is still here eid={} dir={} name={}",
                 EscapeAuditText(r->eid), EscapeAuditText(r->peid), EscapeAuditText(r->name));
        return GroupFallState::kGone;
      }
    }
    r->flags |= kv::StoreIntent::kCounted;
    if (PutFall(kv, *r) != OrvuErr::OK) return GroupFallState::kFailed;
    return GroupFallState::kAsk;
  }
  DirRefOut ref = store.RefDir(r->peid, true, false, false);
  if (!ref.dir && ref.err != OrvuErr::DontExist) return GroupFallState::kFailed;
  if (ref.dir) {
    auto [found, dentry] = ref.dir->GetDentry(r->name);
    if (found == OrvuErr::OK && dentry && dentry->eid() == r->eid) {
      const OrvuErr gone = ref.dir->UnlinkSubFile(dentry, MetaStore::kUnlinkName, "");
      if (gone != OrvuErr::OK) {
        ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to finish the removal of a far name eid={} name={} err={}",
                 EscapeAuditText(r->eid), EscapeAuditText(r->name), OrvuErrToStr(gone));
        return GroupFallState::kFailed;
      }
      // The secondary may still list the name: the pair resyncs from here.
      (void)MirrorCommTk::SetMirrorNeedsResync(false, "far name removal finished");
      ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Finished the removal of a mirrored far name eid={} dir={} name={}",
               EscapeAuditText(r->eid), EscapeAuditText(r->peid), EscapeAuditText(r->name));
    }
  }
  r->flags |= kv::StoreIntent::kCounted;
  if (PutFall(kv, *r) != OrvuErr::OK) return GroupFallState::kFailed;
  return GroupFallState::kAsk;
}

}  // namespace

unsigned ResolvePending() {
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaKV* kv = app != nullptr ? app->meta_kv() : nullptr;
  MetaStore* store = app != nullptr ? app->store_meta_store() : nullptr;
  if (kv == nullptr || store == nullptr) return 0;
  if (Running().exchange(true)) return 1;
  LocalKV::KeyValueList intents;
  if (kv::ListStoreIntents(*kv, kMaxPending, intents) != OrvuErr::OK) {
    Running() = false;
    return 1;
  }
  unsigned left = 0;
  unsigned resolved = 0;
  SessionStore* sessions = mirror_tk::Env().mirror_session_store();
  EntryLockStore* locks = sessions != nullptr ? sessions->GetEntryLockStore() : nullptr;
  for (const auto& [key, value] : intents) {
    kv::StoreIntent in;
    std::string what;
    if (!kv::StoreIntent::Decode(value, in, &what) || in.Key() != key) continue;  // start-up logged it
    // An open one belongs to the request under way.
    if ((in.flags & kv::StoreIntent::kCounted) == 0) continue;
    // A mirrored one is the master's: an ex-master's, resolved on its own, could take a name the
    // new master made since (the resync start's rebuilt database drops it).
    if (IsMirroredFarStep(in)) {
      const Role role = GroupRole();
      if (role == Role::kNotKnown) ++left;
      if (role != Role::kMaster) continue;
    }
    if (in.op == kv::StoreIntent::Op::kMkDirFar) {
      OrvuErr err = OrvuErr::OK;
      const FarDirEnd end = TakeBackFarDir(*store, locks, in, &err);
      if (end == FarDirEnd::kLeft) {
        ++left;
        continue;
      }
      (void)kv::DeleteStoreIntent(*kv, in);
      (void)CopyToSecondary(false, in);
      ++resolved;
      if (end == FarDirEnd::kTakenBack) {
        ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Took back the inode of an unnamed dir={} name={} mds={}",
                 EscapeAuditText(in.eid), EscapeAuditText(in.name), in.to_owner);
      }
      continue;
    }
    if (in.op != kv::StoreIntent::Op::kLinkFar) continue;
    const OrvuErr withdrawn = Withdraw(in);
    if (withdrawn != OrvuErr::OK) {
      ++left;
      continue;
    }
    OrvuErr lowered = OrvuErr::OK;
    {
      FileIDLock held;
      if (locks != nullptr) held = FileIDLock(locks, in.eid);
      // A removal of the far name may have taken the intent while the withdraw was under way.
      std::string still;
      if (kv->Get(kv::kCfDefault, key, &still) != OrvuErr::OK) continue;
      // The intent goes with a guard in one synced batch, then the count falls: a kill between
      // the two never lowers it twice (start-up lowers it once when it is still as it was).
      uint32_t links = 0;
      {
        EntryInfo entry(app->LocalOwnerId(in.mirrored), in.peid, in.eid, in.name, DirEntryType::kRegularFile,
                        in.mirrored ? EntryInfo::kFlagMirrored : 0);
        FileRefOut ref = store->RefFile(&entry, true, false, true, false, true);
        if (ref.file) {
          std::shared_lock lock(ref.file->inode_lock());
          links = ref.file->disk_inode().stat.nlink;
        }
      }
      const kv::StoreIntent guard = FallGuard(in.peid, in.name, in.eid, links);
      std::vector<LocalKV::BatchItem> items;
      items.emplace_back(kv::kCfDefault, key, std::string(), LocalKV::kDelete);
      if (links != 0) items.emplace_back(kv::kCfDefault, guard.Key(), guard.Encode(), LocalKV::kPut);
      lowered = kv->WriteBatch(items, true);
      if (lowered == OrvuErr::OK) lowered = LowerCount(*store, in);
      if (links != 0 && lowered == OrvuErr::OK) (void)kv::DeleteStoreIntent(*kv, guard);
    }
    if (lowered != OrvuErr::OK) {
      ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to lower the link count of a withdrawn far link eid={} err={}",
               EscapeAuditText(in.eid), OrvuErrToStr(lowered));
      ++left;
      continue;
    }
    ++resolved;
    (void)CopyToSecondary(false, in);
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Withdrew an unfinished far link eid={} dir={} name={}",
             EscapeAuditText(in.eid), EscapeAuditText(in.peid), EscapeAuditText(in.name));
  }
  LocalKV::KeyValueList falls;
  if (ListPrefix(*kv, kv::kFarFallPrefix, falls) != OrvuErr::OK) ++left;
  Role fall_role = Role::kNotKnown;
  for (const auto& [key, value] : falls) {
    kv::StoreIntent r;
    std::string what;
    if (!kv::StoreIntent::Decode(value, r, &what) || kv::FarFallKey(r.peid, r.name) != key) continue;  // start-up logged it
    if (r.mirrored) {
      // The group's, its master's alone: an open one is rolled forward first.
      if (fall_role == Role::kNotKnown) fall_role = GroupRole();
      if (fall_role == Role::kNotKnown) ++left;
      if (fall_role != Role::kMaster) continue;
      const GroupFallState state = SettleGroupFallName(*store, *kv, locks, key, &r);
      if (state == GroupFallState::kGone) continue;
      if (state == GroupFallState::kFailed) {
        ++left;
        continue;
      }
    } else if ((r.flags & kv::StoreIntent::kCounted) == 0) {
      // An open one belongs to the unlink under way.
      continue;
    }
    // The keeper finds a rof inode by its id alone.
    const EntryInfo name(r.to_owner, r.peid, r.eid, r.name, DirEntryType::kRegularFile,
                         (r.flags & kv::StoreIntent::kToMirrored) != 0 ? EntryInfo::kFlagMirrored : 0);
    bool answered = false;
    // Into the bin the unlink named, if any: the file's last name may be this one.
    const OrvuErr fell = AskFall(name, r.to_owner, true, r.fall_token, r.bin_path, r.recycle_id, 0, &answered);
    if (!answered || (fell != OrvuErr::OK && fell != OrvuErr::DontExist)) {
      ++left;
      continue;
    }
    DropFall(*kv, r.peid, r.name);
    if (r.mirrored) DropFallCopy(r.peid, r.name);
    ++resolved;
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Its keeper lowered the link count of a removed far name eid={} name={}",
             EscapeAuditText(r.eid), EscapeAuditText(r.name));
  }
  // The copies of far steps the last master never forwarded: undone once this server is master.
  LocalKV::KeyValueList copies;
  if (ListPrefix(*kv, kCopyPrefix, copies) != OrvuErr::OK) ++left;
  const Role role = copies.empty() ? Role::kSecondary : GroupRole();
  if (role == Role::kNotKnown) ++left;
  for (const auto& [key, value] : copies) {
    if (role != Role::kMaster) break;
    kv::StoreIntent copy;
    std::string what;
    if (!kv::StoreIntent::Decode(value, copy, &what) || kCopyPrefix + copy.Key() != key)
      continue;  // checked when kept
    FileIDLock held;
    if (locks != nullptr && copy.op == kv::StoreIntent::Op::kLinkFar) held = FileIDLock(locks, copy.eid);
    // A link of the same name settled it meanwhile.
    std::string still;
    if (kv->Get(kv::kCfDefault, key, &still) != OrvuErr::OK) continue;
    bool named = false;
    const OrvuErr undone = UndoCopied(copy, &named);
    if (undone != OrvuErr::OK || DeleteSynced(*kv, key) != OrvuErr::OK) {
      ++left;
      continue;
    }
    // A resync may have carried the copy to this master's secondary.
    (void)CopyToSecondary(false, copy);
    ++resolved;
    LogCopySettled(key, named);
  }
  Running() = false;
  if (left == 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Far links of earlier runs resolved count={}", resolved);
  }
  return left;
}

namespace {

rename_dir::RetryChain& LinkFarRetryChain() {
  static rename_dir::RetryChain chain(&rename_dir::RetryDelayMs);
  return chain;
}

}  // namespace

bool Pending() { return LinkFarRetryChain().pending(); }

#ifdef ORVU_TEST_HOOKS
void ResetSchedule() { LinkFarRetryChain().Reset(); }
#endif

// The rename timer's thread belongs to the application: the store finds it there.
void Schedule(bool now) {
  RenameApp* rapp = RenameApp::OfCurrentThread();
  TimerQueue* queue = rapp != nullptr ? rapp->rename_timer_queue() : nullptr;
  if (queue == nullptr) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "No timer to resolve far links");
    return;
  }
  LinkFarRetryChain().Arm(
      [queue](uint64_t ms, std::function<void()> task) {
        queue->Enqueue(static_cast<int64_t>(ms), std::move(task));
        return true;
      },
      [] { return ResolvePending(); },
      [](unsigned left, unsigned retry) {
        ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Far links still to resolve count={} retry={}", left, retry);
      },
      now);
}

}  // namespace link_far
