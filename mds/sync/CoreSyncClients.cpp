// The client list and the purge of the sessions of clients that left the cluster: the client
// registry follows the master mgr's list (or the list the mirror master pushed); the sessions of
// vanished clients lose their metadata-peer sessions, their locks (granted waiters are told on
// the master) and their open files (closed in the metadata store and, while live, on the storage
// servers); the master then hands its list and the ids of the mirrored sessions it had to keep
// to its secondary.
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <vector>

#include "common/cluster/MirrorMapper.h"
#include "common/net/message/FileS3Info.h"
#include "common/net/message/StripePattern.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeStoreClients.h"
#include "common/nodes/NodeStoreServers.h"
#include "common/nodes/NodesApp.h"
#include "common/threading/AbstractApp.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/StringTk.h"
#include "mds/chunks/LockingNotifier.h"
#include "mds/chunks/MsgHelperClose.h"
#include "mds/session/EntryLockStore.h"
#include "mds/session/Session.h"
#include "mds/session/SessionFile.h"
#include "mds/session/SessionStore.h"
#include "mds/storage/DiskFileInode.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/sync/CoreSync.h"
#include "mds/sync/SyncApp.h"

namespace {

constexpr uint32_t kNoUserId = 0xFFFFFFFF;
constexpr uint32_t kS3LayerFirst = 2;
constexpr uint32_t kS3LayerLast = 3;

uint32_t LocalId() {
  NodesApp* nodes = NodesApp::OfCurrentThread();
  Node* local = nodes != nullptr ? nodes->local_node() : nullptr;
  return local != nullptr ? local->num_id() : 0;
}

// The master of the local server's own mds mirror group; 0 when the group is not known.
uint32_t OwnGroupMaster(SyncApp* app) {
  MirrorMapper* map = app->mds_mirror_groups();
  if (map == nullptr) return 0;
  const uint16_t group = map->GetLocalGroupID();
  return group == 0 ? 0 : map->GetGroup(group).master;
}

// A session taken out of one of the two stores, with the store it came from.
struct Removed {
  Session* session;
  SessionStore* store;
  std::list<uint32_t>* unremovable;
};

// Frees a session file or a session whose files are gone.
struct FileDeleter {
  void operator()(SessionFile* f) const { delete f; }
};
using OwnedFile = std::unique_ptr<SessionFile, FileDeleter>;

// One open file of a vanished client's session (client c). Entry-id locks taken on the way stay
// in locks until the whole purge has handed its list over.
void PurgeFile(SyncApp* app, const SyncClientsContext& ctx, uint32_t c, OwnedFile file,
               std::map<std::string, FileIDTimedLock>& locks) {
  if (file->rof.renamed) return;  // moved to another server: nothing here to undo
  std::shared_ptr<FileInode> inode = file->fptr;
  if (!inode) {
    ORVU_LOG(LogTopic::kSessions, kLogWarn, "File session without inode client={} sfid={:x} ei={}", c, file->id,
             file->ei.str());
    return;
  }
  size_t targets = 0;
  std::string peid;
  std::string eid;
  bool mirrored = false;
  uint32_t layer = 0;
  {
    std::shared_lock lock(inode->inode_lock());
    const DiskFileInode& rec = inode->disk_inode();
    if (rec.pattern) targets = rec.pattern->ImmutableStripeOsds().size();
    peid = rec.orig_peid;
    eid = inode->eid();
    mirrored = (rec.feature_flags & DiskFileInode::kFlagMirrored) != 0;
    layer = rec.tiering_layer;
  }

  std::vector<EntryLockDetails> appends = inode->FlockAppendCancelByClientID(c);
  std::vector<EntryLockDetails> entries = inode->FlockEntryCancelByClientID(c);
  std::vector<RangeLockDetails> ranges = inode->FlockRangeCancelByClientID(c);
  std::vector<RangeLockDetails> win_ranges = inode->winFlockRangeCancelByClientID(c);
  if (ctx.live && ctx.is_master) {
    if (LockingNotifier* notifier = app->locking_notifier()) {
      notifier->NotifyGrantedWaiters(LockEntryNotifyType::kNotifyAppend, peid, eid, mirrored,
                                     std::list<EntryLockDetails>(appends.begin(), appends.end()));
      notifier->NotifyGrantedWaiters(LockEntryNotifyType::kNotifyFlockEntry, peid, eid, mirrored,
                                     std::list<EntryLockDetails>(entries.begin(), entries.end()));
      notifier->NotifyGrantedWaiters(peid, eid, mirrored, std::list<RangeLockDetails>(ranges.begin(), ranges.end()),
                                     false);
      notifier->NotifyGrantedWaiters(peid, eid, mirrored,
                                     std::list<RangeLockDetails>(win_ranges.begin(), win_ranges.end()), true);
    }
  }

  // The handlers' own tables: a running request on the same file finishes first.
  SessionStore* lock_tables = app->mirrored_session_store();
  if (lock_tables != nullptr && locks.find(eid) == locks.end()) {
    FileIDTimedLock held(lock_tables->GetEntryLockStore(), eid, app->purge_lock_timeout_ms());
    if (held) {
      locks.emplace(eid, std::move(held));
    } else {
      ORVU_LOG(LogTopic::kSessions, kLogWarn, "Get lock timeout when purging file client={} eid={}", c, eid);
    }
  }

  if (ctx.live) {
    FileS3Info s3 = FileS3Info::Empty();
    s3.ons3 = (layer >= kS3LayerFirst && layer <= kS3LayerLast) ? 1 : 0;
    const std::string handle = StringTk::UIntToHexStr(file->id) + "#" + eid;
    (void)MsgHelperClose::closeChunkFile(c, s3, handle, static_cast<int>(targets) - 1, inode, &file->ei, kNoUserId,
                                         nullptr);
  }

  ORVU_LOG(LogTopic::kSessions, kLogInfo, "Closing file ei={} access_flags={} shared_access={} shared_access_cleanuped={}",
           file->ei.str(), file->af, file->sa, file->sac);
  // The handle's cleanup request may have withdrawn the share access already.
  if (!file->sac) WithdrawShareAccessOnce(*file);
  MetaStore* store = app->store_meta_store();
  const OrvuErr err = store != nullptr
                          ? store->CloseFile(inode, &file->ei, file->af, file->sa, ctx.live, false)
                          : OrvuErr::InternalError;
  if (err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kSessions, kLogWarn,
             "Failed to close file client={} sfid={:x} ei={}access_flags={} shared_access={} "
             "shared_access_cleanuped={} err={}",
             c, file->id, file->ei.str(), file->af, file->sa, file->sac, OrvuErrToStr(err));
  }
}

}  // namespace

void CoreSync::ClientSyncTimerTask() {
  SyncClientsContext ctx;
  ctx.from_timer = true;
  ctx.rearm = true;
  ctx.live = true;
  DownloadAndSyncClients(ctx, nullptr, nullptr);
}

void CoreSync::DownloadAndSyncClients(SyncClientsContext& ctx, const std::vector<std::shared_ptr<Node>>* clients,
                                      const std::list<uint32_t>* kept_ids) {
  SyncApp* app = SyncApp::OfCurrentThread();
  if (app == nullptr) return;
  const uint32_t local = LocalId();
  const uint32_t master = OwnGroupMaster(app);
  NodeStoreServers* mds = app->mds_nodes();
  const bool root_mirrored = mds != nullptr && mds->IsRootMirrored();
  ctx.is_master = root_mirrored ? master == local : true;
  ctx.notify_peer = master != 0 && master == local && !ctx.from_msg;

  CoreSync* sync = app->core_sync();
  // No list is taken in and no session purged while a mirror resync runs.
  const bool resync = sync != nullptr && sync->resync_running();
  if (!resync) {
    const std::list<uint32_t> kept = kept_ids != nullptr ? *kept_ids : std::list<uint32_t>();
    if (clients != nullptr) {
      NodesApp* nodes = NodesApp::OfCurrentThread();
      if (NodeStoreClients* registry = app->client_nodes()) {
        std::list<uint32_t> added;
        std::list<uint32_t> removed;
        registry->SyncNodes(*clients, &added, &removed, true, nodes != nullptr ? nodes->local_node() : nullptr);
        if (!added.empty() || !removed.empty()) {
          ORVU_LOG(LogTopic::kStates, kLogDbg, "Nodes added={} removed={} type=client", added.size(), removed.size());
        }
      }
      SyncClientSessions(ctx, *clients, kept);
    } else if (ctx.is_master) {
      // A secondary waits for its master's push; a failed or empty download purges nothing.
      AbstractApp* owner = Thread::CurrentApp();
      std::vector<std::shared_ptr<Node>> fetched =
          owner != nullptr ? owner->DownloadAndSyncClientsWithoutSyncSession() : std::vector<std::shared_ptr<Node>>();
      if (!fetched.empty()) SyncClientSessions(ctx, fetched, kept);
    }
  }

  if (ctx.rearm) app->EnqueueTimerTask(SyncApp::TimerKind::kGeneral, kClientSyncPeriodMs, &CoreSync::ClientSyncTimerTask);
}

void CoreSync::SyncClientSessions(SyncClientsContext& ctx, const std::vector<std::shared_ptr<Node>>& clients,
                                  const std::list<uint32_t>& kept_ids) {
  SyncApp* app = SyncApp::OfCurrentThread();
  SessionStore* mirrored = app != nullptr ? app->mirrored_session_store() : nullptr;
  SessionStore* local = app != nullptr ? app->session_store() : nullptr;
  if (mirrored == nullptr || local == nullptr) return;

  std::unique_lock<std::shared_mutex> big(mirrored->biglock(), std::try_to_lock);
  if (!big.owns_lock()) {
    ORVU_LOG(LogTopic::kSessions, kLogInfo, "Failed to lock biglock from_msg={} from_timer={} from_switch",
             ctx.from_msg, ctx.from_timer);
    ctx.err = static_cast<int32_t>(OrvuErr::TryAgain);
    return;
  }
  ctx.err = 0;

  std::vector<uint32_t> ids;
  ids.reserve(clients.size());
  for (const auto& node : clients) {
    if (node) ids.push_back(node->num_id());
  }
  std::list<Session*> removed_local;
  std::list<Session*> removed_mirrored;
  std::list<uint32_t> unremovable_local;
  std::list<uint32_t> unremovable_mirrored;
  local->SyncSessions(ids, removed_local, unremovable_local, std::list<uint32_t>());
  mirrored->SyncSessions(ids, removed_mirrored, unremovable_mirrored, kept_ids);
  std::vector<Removed> removed;
  for (Session* s : removed_local) removed.push_back({s, local, &unremovable_local});
  for (Session* s : removed_mirrored) removed.push_back({s, mirrored, &unremovable_mirrored});

  if (!removed.empty() || !unremovable_local.empty() || !unremovable_mirrored.empty()) {
    ORVU_LOG(LogTopic::kSessions, kLogInfo, "Will purge {} client sessions (local={} mirrored={} are unremovable)",
             removed.size(), unremovable_local.size(), unremovable_mirrored.size());
  }

  for (const Removed& r : removed) {
    const uint32_t c = r.session->id();
    ORVU_LOG(LogTopic::kSessions, kLogDbg, "To delete mds session client={}", c);
    std::vector<std::tuple<uint16_t, uint32_t, Session*>> peers;
    mirrored->GetMetaSessionVecByID(c, peers);
    ORVU_LOG(LogTopic::kSessions, kLogDbg, "mds sessions size={}", peers.size());
    for (auto& [group, client, session] : peers) {
      ORVU_LOG(LogTopic::kSessions, kLogInfo, "Free unused mds session group={} client={}, mds_size={} client_size={}",
               group, client, mirrored->GetSize(NodeType::kMds), mirrored->GetSize(NodeType::kClient));
      // A peer session's files belong to the client sessions' opens: freed, not closed.
      std::unique_ptr<Session> owned(session);
      owned->file_store()->RemoveAllFiles();
    }
  }

  std::map<std::string, FileIDTimedLock> locks;
  for (const Removed& r : removed) {
    const uint32_t c = r.session->id();
    ORVU_LOG(LogTopic::kSessions, kLogDbg, "To delete client session client_id={}", c);
    std::list<SessionFile*> files;
    std::list<uint32_t> referenced;
    const bool taken = r.session->file_store()->RemoveAllFilesUnlessReferenced(&files, &referenced);
    if (!files.empty() || !referenced.empty()) {
      ORVU_LOG(LogTopic::kSessions, kLogInfo, "Will purge {} file sessions unremovable={} client={}",
               taken ? files.size() : r.session->file_store()->GetSize(), referenced.size(), c);
    }
    if (!taken) {
      // A request still works on one of its files: the session goes back and is tried again at
      // the next run.
      if (r.store->PutBackSession(r.session)) {
        r.unremovable->push_back(c);
        continue;
      }
      // A new session of the client exists already; this one's files are still referenced and
      // must outlive their holders, so the session object is left to them.
      ORVU_LOG(LogTopic::kSessions, kLogWarn, "Failed to put back client session client={}", c);
      continue;
    }
    for (SessionFile* f : files) PurgeFile(app, ctx, c, OwnedFile(f), locks);
    delete r.session;
  }

  if (ctx.live && ctx.notify_peer) {
    MirrorMapper* map = app->mds_mirror_groups();
    const uint32_t peer = map != nullptr ? map->peer_osd_id(static_cast<uint16_t>(LocalId()), nullptr) : 0;
    const int result = app->SyncClientsToPeer(peer, clients, unremovable_mirrored);
    ORVU_LOG(LogTopic::kSessions, result != 0 ? kLogWarn : kLogDbg, "Notified peer={} err={}", peer, result);
  }
  locks.clear();
}
