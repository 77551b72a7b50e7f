#include "mds/net/handlers/resync/OssResyncStartedMsgEx.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "common/cluster/MirrorMapper.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/sock/SenderCheck.h"
#include "common/threading/Work.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/Path.h"
#include "mds/kv/Cache.h"
#include "mds/kv/MetaKV.h"
#include "mds/net/MirrorCommEnv.h"
#include "mds/net/MirrorCommTk.h"
#include "mds/net/MirroredMessageTk.h"
#include "mds/resync/ReplicaDir.h"
#include "mds/resync/ResyncApp.h"
#include "mds/resync/ResyncHelper.h"
#include "mds/resync/StaleCleaners.h"
#include "mds/session/SessionStore.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/StoreApp.h"

namespace {

constexpr int kRoleSecondary = 2;

// Clears the start-in-progress flag on every way out, exceptions included.
class StartFlag {
 public:
  explicit StartFlag(SecondaryResyncState* state) : state_(state) {}
  ~StartFlag() { state_->start_in_progress.store(0); }
  StartFlag(const StartFlag&) = delete;
  StartFlag& operator=(const StartFlag&) = delete;

 private:
  SecondaryResyncState* state_;
};

// Moves the mirrored trees below "replica" into the stale directory (its cleaners remove them)
// and leaves each empty; false (logged) when one could not be moved or made again.
bool ClearMirroredTree(StaleCleaners* stale) {
  if (stale == nullptr) {
    ORVU_LOG(LogTopic::kMirroring, kLogErr, "Refuse to start full resync without the stale cleaners");
    return false;
  }
  for (const char* tree : {"dentries", "inodes"}) {
    Path path(tree);
    if (stale->moveToStale(path) != 0) return false;
    const std::string dir = std::string(ReplicaDir::kReplicaDir) + "/" + tree;
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
      ORVU_LOG(LogTopic::kMirroring, kLogErr, "Failed to create dir={} err={}", dir, strerror(errno));
      return false;
    }
  }
  // The rof area holds this server's plain inodes too: only the mirrored ones go.
  if (ResyncHelper::ClearMirroredRofInodes(std::string(ReplicaDir::kReplicaDir) + "/rof") != 0) return false;
  ORVU_LOG(LogTopic::kMirroring, kLogInfo, "Moved the mirrored trees aside for a full resync");
  return true;
}

}  // namespace

int OssResyncStartedMsgEx::pauseWorkers() {
  ResyncApp* app = ResyncApp::OfCurrentThread();
  if (app == nullptr || !app->PassWorkersBarrier()) return -1;
  return 0;
}

bool OssResyncStartedMsgEx::Process(RespCtx& ctx) {
  StoreApp* store = StoreApp::OfCurrentThread();
  ResyncApp* rapp = ResyncApp::OfCurrentThread();
  const uint32_t local = store != nullptr ? store->local_node_id() : 0;
  MirrorMapper* map = store != nullptr ? store->mds_mirror_map() : nullptr;
  uint16_t master = 0;
  const int role = map != nullptr ? map->peer_state(static_cast<uint16_t>(local), &master) : 0;

  ORVU_LOG(LogTopic::kMirroring, kLogInfo, "Received OssResyncStartedMsg osd={} mode={} peer={}", osd, mode,
           ctx.peer_name());
  auto reply = [&ctx](OrvuErr err) {
    ctx.SendResponse(OssResyncStartedRespMsg(static_cast<uint32_t>(static_cast<int32_t>(err))));
    return true;
  };
  if (osd != local) {
    ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Refuse to start resync as node id mismatch");
    return reply(OrvuErr::UknownNode);
  }
  if (role != kRoleSecondary) {
    ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Refuse to start resync as local node is master");
    return reply(OrvuErr::PermissionDenied);
  }
  SecondaryResyncState* state = rapp != nullptr ? rapp->secondary_resync_state() : nullptr;
  // Only the group's master may have this node throw its metadata away.
  if (state == nullptr || !mirror_tk::IsFromMirrorBuddy(ctx)) {
    SenderCheck::LogRefused("OssResyncStartedMsg", ctx.peer(), ctx.sock());
    return reply(OrvuErr::PermissionDenied);
  }

  rapp->IncreaseSysEpoch();
  if (state->start_in_progress.exchange(1) != 0) {
    ORVU_LOG(LogTopic::kMirroring, kLogWarn, "The previous osd resync started msg is still in progress");
    return reply(OrvuErr::TryAgain);
  }
  StartFlag clear_on_exit(state);
  // Streams of an earlier start stop being applied until this one is answered.
  state->accepted_master.store(0);

  // What is thrown away below must not meet a request that began before the start: without the
  // pause a create could count its entry on a directory about to be invalidated.
  if (pauseWorkers() != 0) {
    ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Refuse to start resync as the workers could not be paused");
    return reply(OrvuErr::TryAgain);
  }
  if (std::shared_ptr<DirInode> root = store->root_dir()) root->SetIsMirroredFlag(true);
  if (SessionStore* sessions = mirror_tk::Env().mirror_session_store()) {
    (void)sessions->Clear(NodeType::kClient);
    (void)sessions->Clear(NodeType::kMds);
  }
  MetaKV* kv = store->meta_kv();
  if (kv == nullptr || !kv->Rebuild()) return reply(OrvuErr::SaveError);
  // A full job streams the master's whole mirrored tree; what only this node holds (changes it
  // made as master and never forwarded before a switch, entries the master removed meanwhile)
  // would otherwise stay beside it, some under names no client was told of.
  if (mode && !ClearMirroredTree(rapp->stale_cleaners())) return reply(OrvuErr::SaveError);
  if (MetaStore* meta = store->store_meta_store()) meta->dir_inodes().InvalidateAll();

  state->accepted_at_ns.store(Work::NowNs());
  state->job_running.store(1);
  state->accepted_master.store(master);
  reply(OrvuErr::OK);

  MirrorCommTk::ClearMirrorNeedsResyncState();
  kv->CacheDropAll("OssResyncStartedMsgEx");
  (void)kv->cache().SetFlushSwitch(false, "Process");
  return true;
}
