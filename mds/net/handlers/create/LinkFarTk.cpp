#include "mds/net/handlers/create/LinkFarTk.h"

#include <atomic>

#include "common/cluster/MirrorMapper.h"
#include "common/cluster/MsgRoutes.h"
#include "common/threading/TimerQueue.h"
#include "common/toolkit/AuditLog.h"
#include "common/toolkit/Log.h"
#include "mds/kv/MetaKV.h"
#include "mds/kv/StoreIntent.h"
#include "mds/net/MirrorCommEnv.h"
#include "mds/net/MirroredMessageTk.h"
#include "mds/net/handlers/rename/RenameApp.h"
#include "mds/net/handlers/rename/RenameDirTk.h"
#include "mds/session/SessionStore.h"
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

}  // namespace

OrvuErr Insert(const InsertReq& in, bool* answered) {
  InsertReq req = in;
  req.no_replace = true;
  const OrvuErr result = dentry_insert::Exchange(req, false, answered);
  if (!*answered) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Far link insert unanswered mds={} name={} err={}", in.to_dir->owner_node_id,
             EscapeAuditText(in.new_name), OrvuErrToStr(result));
  } else if (result != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Far link insert refused mds={} name={} err={}", in.to_dir->owner_node_id,
             EscapeAuditText(in.new_name), OrvuErrToStr(result));
  }
  return result;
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
    if (in.op != kv::StoreIntent::Op::kLinkFar || (in.flags & kv::StoreIntent::kCounted) == 0) continue;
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
      lowered = LowerCount(*store, in);
      if (lowered == OrvuErr::OK) (void)kv::DeleteStoreIntent(*kv, in);
    }
    if (lowered != OrvuErr::OK) {
      ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to lower the link count of a withdrawn far link eid={} err={}",
               EscapeAuditText(in.eid), OrvuErrToStr(lowered));
      ++left;
      continue;
    }
    ++resolved;
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Withdrew an unfinished far link eid={} dir={} name={}",
             EscapeAuditText(in.eid), EscapeAuditText(in.peid), EscapeAuditText(in.name));
  }
  Running() = false;
  if (left == 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Far links of earlier runs resolved count={}", resolved);
  }
  return left;
}

namespace {

// The rename timer's thread belongs to the application: the store finds it there.
void Arm(TimerQueue* queue, unsigned attempt) {
  const int64_t delay = attempt == 0 ? 0 : static_cast<int64_t>(rename_dir::RetryDelayMs(attempt));
  queue->Enqueue(delay, [queue, attempt]() {
    const unsigned left = ResolvePending();
    if (left == 0) return;
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Far links still to resolve count={} retry={}", left, attempt + 1);
    Arm(queue, attempt + 1);
  });
}

}  // namespace

void Schedule(bool now) {
  RenameApp* rapp = RenameApp::OfCurrentThread();
  TimerQueue* queue = rapp != nullptr ? rapp->rename_timer_queue() : nullptr;
  if (queue == nullptr) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "No timer to resolve far links");
    return;
  }
  Arm(queue, now ? 0 : 1);
}

void TakenByRemoval(const EntryInfo& far_name) {
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaKV* kv = app != nullptr ? app->meta_kv() : nullptr;
  if (kv == nullptr || far_name.parent_entry_id.empty() || far_name.file_name.empty()) return;
  kv::StoreIntent in;
  in.op = kv::StoreIntent::Op::kLinkFar;
  in.peid = far_name.parent_entry_id;
  in.name = far_name.file_name;
  in.eid = far_name.entry_id;
  std::string value;
  if (kv->Get(kv::kCfDefault, in.Key(), &value) != OrvuErr::OK) return;
  (void)kv::DeleteStoreIntent(*kv, in);
  ORVU_LOG(LogTopic::kGeneral, kLogInfo, "A far link's name was removed before its resolution eid={} name={}",
           EscapeAuditText(in.eid), EscapeAuditText(in.name));
}

}  // namespace link_far
