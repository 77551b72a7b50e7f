#include "mds/net/handlers/stat/UpdateDirParentMsgEx.h"

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/net/message/StatData.h"
#include "common/net/sock/SenderCheck.h"
#include "common/nodes/MetaTools.h"
#include "common/toolkit/AuditLog.h"
#include "common/toolkit/Log.h"
#include "mds/kv/KvConstants.h"
#include "mds/kv/MetaKV.h"
#include "mds/net/MirroredMessageTk.h"
#include "mds/net/handlers/removal/RemovalTk.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/StoreApp.h"

namespace {

// The change times that a move's early publication of the new parent replaced, until the move's
// put-back: a move that failed changed nothing, so the directory gets its ctime back unless
// something else changed it meanwhile. Kept in memory only (a put-back after a restart takes the
// time of its own change) and for the last kMax publications (a move that succeeded never comes
// back for its entry).
class ReplacedCtimes {
 public:
  void Note(const std::string& key, const StatTime& before, const StatTime& after) {
    std::lock_guard lock(mutex_);
    const uint64_t seq = ++seq_;
    times_[key] = Noted{before, after, seq};
    order_.emplace_back(key, seq);
    while (order_.size() > kMax) {
      auto it = times_.find(order_.front().first);
      if (it != times_.end() && it->second.seq == order_.front().second) times_.erase(it);
      order_.pop_front();
    }
  }
  // The ctime from before the publication, when the directory's is still the one it gave.
  std::optional<StatTime> Take(const std::string& key, const StatTime& now) {
    std::lock_guard lock(mutex_);
    auto it = times_.find(key);
    if (it == times_.end()) return std::nullopt;
    const Noted noted = it->second;
    times_.erase(it);
    if (noted.after != now) return std::nullopt;
    return noted.before;
  }

 private:
  static constexpr size_t kMax = 4096;
  struct Noted {
    StatTime before;
    StatTime after;
    uint64_t seq;
  };
  std::mutex mutex_;
  uint64_t seq_ = 0;
  std::unordered_map<std::string, Noted> times_;
  std::deque<std::pair<std::string, uint64_t>> order_;
};

ReplacedCtimes& Replaced() {
  // Never destroyed: workers may still run at exit.
  static auto* replaced = new ReplacedCtimes;
  return *replaced;
}

StatTime CtimeOf(DirInode& dir) {
  std::shared_lock lock(dir.lock());
  return dir.disk_inode().stat.ctime;
}

bool IsPrevParent(MetaKV* kv, const std::string& id, bool mirrored, const std::string& peid, uint32_t holder) {
  std::string value;
  return kv != nullptr &&
         kv->Get(kv::kCfDefault, UpdateDirParentMsgEx::PrevParentKey(id, mirrored), &value) == OrvuErr::OK &&
         value == std::to_string(holder) + ":" + peid;
}

}  // namespace

bool UpdateDirParentMsgEx::Process(NetMessage::RespCtx& ctx) {
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Received a upd dir parent msg. from={}", ctx.peer_name());
  if (!mirror_tk::IsFromMetaServer(ctx)) {
    SenderCheck::LogRefused("UpdateDirParentMsg", ctx.peer(), ctx.sock());
    ctx.SendResponse(UpdateDirParentRespMsg(static_cast<uint32_t>(OrvuErr::PermissionDenied)));
    return true;
  }
  // Both ids are stored and the directory's id names its files.
  if (!removal_tk::IsPlainId(ei.entry_id) || !removal_tk::IsPlainId(ei.parent_entry_id)) {
    ctx.SendResponse(UpdateDirParentRespMsg(static_cast<uint32_t>(OrvuErr::InvalidArgument)));
    return true;
  }
  in_process_ = ctx.in_process();
  MirroredMessage::Process(ctx);
  return true;
}

DirIDLock UpdateDirParentMsgEx::Lock(EntryLockStore& store) {
  if (in_process_) return DirIDLock();
  return DirIDLock(&store, ei.entry_id, true);
}

std::unique_ptr<MirroredMsgOutcome> UpdateDirParentMsgEx::ExecuteLocal(NetMessage::RespCtx& ctx, bool is_secondary) {
  // A secondary runs what its master, which checked the sender, forwarded.
  if (is_secondary) {
    put_back_ = IsFeatureFlagSet(kUpdateDirParentPutBack);
  } else {
    const Grant grant = MaySetParent(ctx);
    if (grant == Grant::kRefused) {
      mirror_tk::LogNotNameHolder("UpdateDirParentMsg", ei.entry_id, ctx);
      return std::make_unique<Outcome>(OrvuErr::PermissionDenied);
    }
    put_back_ = grant == Grant::kPutBack;
  }
  const OrvuErr result = Update();
  if (result != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to update err={} parent_node={} ei={}", OrvuErrToStr(result),
             parent_node, EscapeAuditText(ei.str()));
  }
  return std::make_unique<Outcome>(result);
}

UpdateDirParentMsgEx::Grant UpdateDirParentMsgEx::MaySetParent(NetMessage::RespCtx& ctx) {
  if (ei.entry_id == MetaTools::kRootDirId) return Grant::kRefused;
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaStore* meta = app ? app->store_meta_store() : nullptr;
  if (meta == nullptr) return Grant::kRefused;
  DirRefOut dir = meta->RefDir(ei.entry_id, IsMirrored(), false, false);
  // Update answers the missing directory.
  if (!dir.dir) return Grant::kByHolder;
  std::string peid;
  uint32_t holder = 0;
  dir.dir->GetParentInfo(&peid, &holder);
  // A move's source publishes the new parent before its insert and puts the old one back when
  // the move fails, so the sender holds either the recorded name or the requested one; a
  // repeat that changes no parent (a recovery's, after the record already names it) is fine
  // from any metadata server.
  if (peid == ei.parent_entry_id && holder == parent_node) return Grant::kByHolder;
  // The holder's own change is a move, also one back to the parent the last change replaced
  // (a directory moved there and back): its note must name the parent it leaves, for the undo
  // of this move.
  // This server's own rename is trusted, and is the holder when the recorded parent is its own.
  const bool in_process = ctx.in_process();
  const bool local_holder =
      holder != 0 && (holder == app->local_node_id() || holder == app->own_mirror_group_id());
  if (in_process ? local_holder : mirror_tk::IsFromNameHolder(ctx, holder)) return Grant::kByHolder;
  const bool prev = IsPrevParent(app->meta_kv(), ei.entry_id, IsMirrored(), ei.parent_entry_id, parent_node);
  if (in_process) return prev ? Grant::kPutBack : Grant::kByHolder;
  // Any sender could name itself the new parent: only the one the last change replaced, which
  // puts itself back when its move failed.
  return prev && mirror_tk::IsFromNameHolder(ctx, parent_node) ? Grant::kPutBack : Grant::kRefused;
}

std::string UpdateDirParentMsgEx::PrevParentKey(const std::string& id, bool mirrored) {
  return std::string("dir_prev_parent:") + (mirrored ? "m:" : "p:") + id;
}

OrvuErr UpdateDirParentMsgEx::Update() {
  if (ei.entry_type != DirEntryType::kDirectory) return OrvuErr::InternalError;
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaStore* meta = app ? app->store_meta_store() : nullptr;
  if (meta == nullptr) return OrvuErr::InternalError;
  DirRefOut dir = meta->RefDir(ei.entry_id, IsMirrored(), true, false);
  if (!dir.dir) return dir.err;
  std::string old_peid;
  uint32_t old_holder = 0;
  dir.dir->GetParentInfo(&old_peid, &old_holder);
  MetaKV* kv = app->meta_kv();
  const bool changes = old_peid != ei.parent_entry_id || old_holder != parent_node;
  const bool put_back = changes && put_back_;
  // The parent replaced is noted before the inode names another, so that its holder can put it
  // back after any crash; a put-back ends the note after the inode changed (a note left by a
  // crash between names the parent the inode has, whose repeat is anyone's).
  if (changes && !put_back && kv != nullptr) {
    std::vector<LocalKV::BatchItem> note;
    note.emplace_back(kv::kCfDefault, PrevParentKey(ei.entry_id, IsMirrored()),
                      std::to_string(old_holder) + ":" + old_peid, LocalKV::kPut);
    if (const OrvuErr noted = kv->WriteBatch(note, true); noted != OrvuErr::OK) return noted;
  }
  // The primary decides the times; a forwarded copy takes them from it (SyncTimestamp).
  const bool primary = !IsMirrored() || !IsForwarded();
  const std::string key = PrevParentKey(ei.entry_id, IsMirrored());
  std::optional<StatTime> restore;
  if (primary && put_back) restore = Replaced().Take(key, CtimeOf(*dir.dir));
  const StatTime before = CtimeOf(*dir.dir);
  const OrvuErr result = restore ? dir.dir->SetParentMdsAndCtime(&ei, parent_node, *restore)
                                 : dir.dir->SetParentMdsAndUpdateTime(&ei, parent_node);
  if (result != OrvuErr::OK) return result;
  if (primary && changes && !put_back) Replaced().Note(key, before, CtimeOf(*dir.dir));
  if (put_back) (void)kv->Delete(kv::kCfDefault, PrevParentKey(ei.entry_id, IsMirrored()), false);
  // The primary copies the times it now has; the secondary takes them.
  SyncTimestamp(*dir.dir, timestamps);
  return OrvuErr::OK;
}

bool UpdateDirParentMsgEx::ExecuteSlave(NetMessage::RespCtx& ctx) {
  AddFeatureFlag(kUpdateDirParentTimestampsNs);
  if (put_back_) AddFeatureFlag(kUpdateDirParentPutBack);
  return SendToSlave(ctx, *this, UpdateDirParentMsg::kRespMsgType, OrvuErr::OK);
}

OrvuErr UpdateDirParentMsgEx::ProcessSlaveResponse(NetMessage& reply) {
  auto* resp = dynamic_cast<UpdateDirParentRespMsg*>(&reply);
  return resp != nullptr ? static_cast<OrvuErr>(static_cast<int32_t>(resp->value())) : OrvuErr::InternalError;
}
