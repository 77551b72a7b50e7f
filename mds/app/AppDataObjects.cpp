// The shared data objects: created in a fixed order at start-up, released in the reverse order.
#include <time.h>
#include <unistd.h>

#include "common/cluster/CapacityPoolType.h"
#include "common/cluster/ECMapper.h"
#include "common/cluster/MirrorMapper.h"
#include "common/cluster/NodeCapacityPools.h"
#include "common/cluster/NodeStoreAdapters.h"
#include "common/cluster/OsdMapper.h"
#include "common/cluster/OsdStateStore.h"
#include "common/cluster/PoolStore.h"
#include "common/cluster/StandbyMapper.h"
#include "common/config/Config.h"
#include "common/net/sock/AckCache.h"
#include "common/net/sock/ConnAcceptor.h"
#include "common/net/sock/UDPServer.h"
#include "common/net/sock/TCPServerV2.h"
#include "common/nodes/NicDetectorV2.h"
#include "common/nodes/NicReporter.h"
#include "common/nodes/NodeStoreClients.h"
#include "common/nodes/NodeStoreServers.h"
#include "common/nodes/SocketConnDetector.h"
#include "common/threading/MultiWorkQueue.h"
#include "common/threading/TimerQueue.h"
#include "common/threading/UserWorkContainer.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/Logger.h"
#include "common/toolkit/Path.h"
#include "common/toolkit/StorageTk.h"
#include "mds/app/App.h"
#include "mds/resync/MirrorResyncer.h"
#include "mds/sync/CoreSync.h"
#include "mds/sync/MdsStateSync.h"
#include "mds/sync/SwitchOssMasterJob.h"
#include "mds/app/MirrorPingSender.h"
#include "mds/kv/DbRepairer.h"
#include "mds/kv/IdTimeBase.h"
#include "mds/resync/StaleCleaners.h"
#include "mds/cleanup/recycle/MdsRecycleStore.h"
#include "mds/kv/MetaKV.h"
#include "mds/kv/RecycleSecondaryClient.h"
#include "mds/net/NetMessageFactory.h"
#include "mds/chunks/LockNotificationWorks.h"
#include "mds/quota/ExceededQuotaPerOsd.h"
#include "mds/session/SessionStore.h"
#include "mds/tiering/S3Store.h"
#include "mds/tiering/s3io/AwsIO.h"
#include "mds/s3link/BucketLinkEngine.h"
#include "mds/tiering/TieringEngine.h"
#include "mds/tiering/BucketResyncMgr.h"
#include "mds/stats/MetaNodeOpStats.h"

namespace {

// Log thresholds of the queues in milliseconds: how long a direct work may wait before its
// fetch is logged at INFO.
constexpr unsigned short kQueueThresholdMs = 1000;
// Used for the garbage collection, S3 flush and link queues, whose works may wait five times as
// long as those of a queue with the 1000 ms threshold before the wait is logged.
constexpr unsigned short kBackgroundThresholdMs = 5000;
constexpr unsigned short kRecycleThresholdMs = 6000;

}  // namespace

// The quota stores and the lock notifier are made here rather than in initDataObjects, and
// ReleaseDataObjects leaves them alone, so they exist for the whole life of the application. The
// mirror resyncer is the exception among the three: Destroy resets it before it releases the data
// objects.
App::App()
    : exceeded_quota_(std::make_unique<ExceededQuotaPerOsd>()), lock_notifier_(std::make_unique<LockGrantNotifier>(*this)) {
  mirror_resyncer_ = std::make_unique<MirrorResyncer>();
}

ExceededQuotaIface* App::exceeded_quota_stores() { return exceeded_quota_.get(); }

// Destroy returns at once when destroyed_ is set, so calling it again from here is harmless after
// a normal run.
App::~App() {
  // Destroy normally ran already; this covers an App that never ran (tests, early exits).
  Destroy();
  // Kept out of Destroy, so it runs here even when Destroy returned early. It also joins the
  // thread that carries out a stop asked by a signal, which uses this object.
  StopSignalThread();
}

// Needs config_ and meta_dir_ to be set, since both are used without a check. Later objects take
// plain pointers or references to earlier ones, so a line may move up only if everything it names
// already exists. Where two objects need each other, the first is built without the second and
// gets it through an Attach call.
void App::initDataObjects() {
  mgr_nodes_ = std::make_unique<NodeStoreServers>(NodeType::kMgr, true);
  mds_nodes_ = std::make_unique<NodeStoreServers>(NodeType::kMds, true);
  // Connections to storage servers are made indirect.
  oss_nodes_ = std::make_unique<NodeStoreServers>(NodeType::kOss, false);
  client_nodes_ = std::make_unique<NodeStoreClients>(true);

  osd_mapper_ = std::make_unique<OsdMapper>(nullptr);
  // Before anything can map a target, so every mapped target has a store.
  osd_mapper_->AttachExceededQuotaStores(exceeded_quota_.get());
  oss_mapper_link_ = std::make_unique<OsdNodeAdapter>(*osd_mapper_);
  oss_nodes_->AttachOsdMapper(oss_mapper_link_.get());

  // The pool store is built from these maps and they refer back to it. The cycle is closed by the
  // AttachPoolStore calls further down, once the pool store exists.
  osd_mirror_map_ = std::make_unique<MirrorMapper>(osd_mapper_.get(), nullptr);
  ec_map_ = std::make_unique<ECMapper>(osd_mapper_.get(), nullptr);
  mds_mirror_map_ = std::make_unique<MirrorMapper>(nullptr);
  standby_map_ = std::make_unique<StandbyMapper>(osd_mapper_.get(), nullptr);

  const DynamicPoolLimits no_limits;
  mds_capacity_pools_ = std::make_unique<NodeCapacityPools>(false, no_limits, no_limits);
  // The adapter is built on a reference to the pools, so ReleaseDataObjects must free the adapter
  // before them.
  mds_capacity_link_ = std::make_unique<NodeCapacityAdapter>(*mds_capacity_pools_);
  mds_nodes_->AttachCapacityLayers(mds_capacity_link_.get());
  // A second set of pools, apart from the one for single nodes: this one is fed by the mirror map
  // and holds groups, the other is fed by the node registry.
  mds_group_capacity_pools_ = std::make_unique<NodeCapacityPools>(false, no_limits, no_limits);
  mds_mirror_map_->AttachMdsCapacityLayers(mds_group_capacity_pools_.get());

  osd_states_ = std::make_unique<OsdStateStore>(NodeType::kOss);
  osd_mapper_->AttachStateStore(osd_states_.get());
  mds_states_ = std::make_unique<OsdStateStore>(NodeType::kMds);
  mds_state_link_ = std::make_unique<NodeStateAdapter>(*mds_states_);
  mds_nodes_->AttachStateStore(mds_state_link_.get());

  // Frees an earlier store before the new one is built; the assignment alone would construct the
  // new store first and only then drop the old one.
  pool_store_.reset();
  pool_store_ = std::make_unique<PoolStore>(osd_mirror_map_.get(), ec_map_.get(), standby_map_.get(),
                                            osd_mapper_.get(), false, nullptr);
  osd_mapper_->AttachPoolStore(pool_store_.get());
  osd_mirror_map_->AttachPoolStore(pool_store_.get());
  ec_map_->AttachPoolStore(pool_store_.get());
  standby_map_->AttachPoolStore(pool_store_.get());

  // The setting is read once here, so a later change does not alter the number of queues. With a
  // value of 4 the map gets the keys 0 to 3; with 0 it stays empty.
  const unsigned nr_queues = config_->nr_work_queues.Val();
  for (unsigned i = 0; i < nr_queues; ++i) {
    const auto index = static_cast<uint16_t>(i);
    work_queues_[index] = std::make_shared<MultiWorkQueue>(index, kQueueThresholdMs);
  }
  if (config_->enable_user_msg_queue.Val() && nr_queues != 0) {
    // Each queue gets a container of its own; sharing one would mix the works of different queues.
    for (auto& [index, queue] : work_queues_) queue->ReplaceIndirectWorkList(new UserWorkContainer());
  }
  // The listeners spread requests over the queues in turn: two peers whose connections landed in
  // different queues can still share a worker.
  std::vector<MultiWorkQueue*> normal;
  for (auto& [index, queue] : work_queues_) normal.push_back(queue.get());
  // Only the queues of work_queues_ take part. The special queues created below are not in this
  // list.
  MultiWorkQueue::ShareHolds(normal);

  // These queues live in members of their own and not in work_queues_, so the index 0 they all
  // carry does not collide with normal queue 0.
  control_queue_ = std::make_shared<MultiWorkQueue>(0, kQueueThresholdMs);
  gc_queue_ = std::make_shared<MultiWorkQueue>(0, kBackgroundThresholdMs);
  gc_s3_queue_ = std::make_shared<MultiWorkQueue>(0, kBackgroundThresholdMs);
  s3_queue_ = std::make_shared<MultiWorkQueue>(0, kBackgroundThresholdMs);
  link_queue_ = std::make_shared<MultiWorkQueue>(0, kBackgroundThresholdMs);
  redo_queue_ = std::make_shared<MultiWorkQueue>(0, kQueueThresholdMs);
  comm_queue_ = std::make_shared<MultiWorkQueue>(0, kQueueThresholdMs);
  s3_get_queue_ = std::make_shared<MultiWorkQueue>(0, kQueueThresholdMs);
  s3_put_queue_ = std::make_shared<MultiWorkQueue>(0, kQueueThresholdMs);
  unlink_queue_ = std::make_shared<MultiWorkQueue>(0, kQueueThresholdMs);
  s3_unlink_queue_ = std::make_shared<MultiWorkQueue>(0, kQueueThresholdMs);
  close_queue_ = std::make_shared<MultiWorkQueue>(0, kQueueThresholdMs);
  recycle_queue_ = std::make_shared<MultiWorkQueue>(0, kRecycleThresholdMs);
  migrate_queue_ = std::make_shared<MultiWorkQueue>(0, kQueueThresholdMs);

  ack_store_ = std::make_unique<AckCache>();
  // Open files of a session are re-opened and closed through the metadata store, attached to
  // the file operations once the store exists.
  sessions_ = std::make_unique<SessionStore>(&session_file_ops_);
  mirrored_sessions_ = std::make_unique<SessionStore>(&session_file_ops_);
  // The caps follow the configuration as it changes at run time.
  auto sessionsPerAddr = [this] { return config_ ? config_->sessions_per_client_addr.Val() : 64u; };
  // Both lambdas read config_ at the time of the call. Without a configuration they answer 64
  // sessions per address and 65536 files per session.
  auto filesPerSession = [this] { return config_ ? config_->open_files_per_client.Val() : 65536u; };
  sessions_->SetPeerLimits(sessionsPerAddr, filesPerSession);
  mirrored_sessions_->SetPeerLimits(sessionsPerAddr, filesPerSession);
  node_op_stats_ = std::make_unique<MetaNodeOpStats>();
  // The S3 client pool (s3_aws_* settings) comes with the tiering engine.
  s3_client_pool_.reset();

  // Created before the database, which keeps a plain pointer to it; the release therefore drops
  // the database first.
  mirror_pinger_ = std::make_unique<MirrorPingSender>(*this);
  kv::MetaKVOptions kv_options;
  kv_options.mds_data_dir = meta_dir_;
  meta_kv_ = std::make_unique<MetaKV>(kv_options, this, mirror_pinger_.get());
  // Set before Init, so the environment is in place whatever Init does. The recycle environment
  // follows only at the end, when the recycle store that answers its questions exists.
  meta_kv_->set_disposal_env(this);
  meta_kv_->Init(meta_dir_ + "/" + kMetaDbName);

  s3_store_ = std::make_shared<S3Store>();
  // The S3 library's start runs here, on the main thread before any S3 use, not lazily on
  // whichever thread comes first; Destroy stops it after the last user is gone.
  if (!s3_parser_started_) {
    tiering::AwsIO::InitParser();
    s3_parser_started_ = true;
  }
  recycle_store_ = std::make_unique<recycle::MdsRecycleStore>();
  // Works on plain pointers to the node registry and the mirror map, so it has to be released
  // before either of them.
  recycle_secondary_ = std::make_unique<kv::RecycleSecondaryClient>(mds_nodes_.get(), mds_mirror_map_.get());
  meta_kv_->set_recycle_env(this);
}

// Needs the database made by initDataObjects. The base is stored first and the id counter raised
// only after that succeeded; on a failure the counter stays as it was and the caller gets false.
bool App::ReserveIdTimeBase() {
  // Before the first id: a quick restart must not start the previous run's numbers again.
  uint64_t base = 0;
  // The current time in seconds is only the proposal; the base to use is the one handed back.
  const OrvuErr err = kv::ReserveIdTimeBase(*meta_kv_, static_cast<uint64_t>(time(nullptr)), &base);
  if (err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to store the entry id time base err={}", OrvuErrToStr(err));
    return false;
  }
  StorageTk::RaiseIdCounterTimeBase(base);
  ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Entry id time base={}", base);
  return true;
}

// The list has 14 entries in a fixed order, without the normal queues. The pointers are borrowed,
// and they are null before initDataObjects and after ReleaseDataObjects.
std::vector<MultiWorkQueue*> App::further_queues() const {
  return {control_queue_.get(), gc_queue_.get(),      gc_s3_queue_.get(),     s3_queue_.get(),
          link_queue_.get(),    redo_queue_.get(),    comm_queue_.get(),      s3_get_queue_.get(),
          s3_put_queue_.get(),  unlink_queue_.get(),  s3_unlink_queue_.get(), close_queue_.get(),
          recycle_queue_.get(), migrate_queue_.get()};
}

// Copes with a start that was cut short: resetting an empty pointer does nothing, and objects that
// need a detach call are checked first. An object that outlives something it points to is detached
// before that thing is freed.
void App::ReleaseDataObjects() {
  conn_listeners_.clear();
  if (meta_kv_) {
    // The application is the database's environment and answers from members freed just below, so
    // the database must lose it before they go.
    meta_kv_->set_recycle_env(nullptr);
    meta_kv_->set_disposal_env(nullptr);
  }
  recycle_secondary_.reset();
  recycle_files_.reset();
  recycle_store_.reset();
  s3_store_.reset();
  meta_kv_.reset();
  mirror_pinger_.reset();
  s3_client_pool_.reset();
  node_op_stats_.reset();
  mirrored_sessions_.reset();
  sessions_.reset();
  ack_store_.reset();
  migrate_queue_.reset();
  recycle_queue_.reset();
  close_queue_.reset();
  s3_unlink_queue_.reset();
  unlink_queue_.reset();
  s3_put_queue_.reset();
  s3_get_queue_.reset();
  comm_queue_.reset();
  redo_queue_.reset();
  link_queue_.reset();
  // Comes after its queue, because a work still waiting there refers to the engine. The tiering
  // engine follows the S3 queue for the same reason.
  bucket_link_engine_.reset();
  s3_queue_.reset();
  tiering_engine_.reset();
  gc_s3_queue_.reset();
  gc_queue_.reset();
  control_queue_.reset();
  work_queues_.clear();
  if (osd_mapper_) {
    // The mapper lives on for a while after the pool store, so its pointers are cleared before the
    // store is freed.
    osd_mapper_->AttachExceededQuotaStores(nullptr);
    osd_mapper_->AttachPoolStore(nullptr);
  }
  if (osd_mirror_map_) osd_mirror_map_->AttachPoolStore(nullptr);
  if (ec_map_) ec_map_->AttachPoolStore(nullptr);
  if (standby_map_) standby_map_->AttachPoolStore(nullptr);
  pool_store_.reset();
  if (mds_nodes_) {
    mds_nodes_->AttachStateStore(nullptr);
    mds_nodes_->AttachCapacityLayers(nullptr);
  }
  // The adapter refers to the state store and therefore goes before it.
  mds_state_link_.reset();
  mds_states_.reset();
  if (osd_mapper_) osd_mapper_->AttachStateStore(nullptr);
  osd_states_.reset();
  if (mds_mirror_map_) mds_mirror_map_->AttachMdsCapacityLayers(nullptr);
  mds_group_capacity_pools_.reset();
  mds_capacity_link_.reset();
  mds_capacity_pools_.reset();
  standby_map_.reset();
  mds_mirror_map_.reset();
  ec_map_.reset();
  osd_mirror_map_.reset();
  // The storage registry outlives both the adapter and the mapper behind it, so it is detached
  // before they are freed.
  if (oss_nodes_) oss_nodes_->AttachOsdMapper(nullptr);
  oss_mapper_link_.reset();
  osd_mapper_.reset();
  client_nodes_.reset();
  oss_nodes_.reset();
  mds_nodes_.reset();
  mgr_nodes_.reset();
  local_node_.reset();
  msg_factory_.reset();
  sync_nic_list_.reset();
  local_nic_list_.reset();
  tcp_filter_.reset();
  net_filter_.reset();
  root_dir_.reset();
  // This is a member object that cannot be reset, so it is detached from the metadata store before
  // that store is released.
  session_file_ops_.Attach(nullptr);
  disposal_refs_.reset();
  meta_store_.reset();
}

// Order matters here: the module threads end first because they use the data objects, the data
// objects go next, and the configuration, change log and logger stay until nothing above can need
// them.
void App::Destroy() {
  if (destroyed_) return;
  destroyed_ = true;
  DestroyModules();
  // Its job was aborted and joined by StopModules; one left by a cut start goes here.
  mirror_resyncer_.reset();
  ReleaseDataObjects();
  if (s3_parser_started_) {
    tiering::AwsIO::CleanupParser();
    s3_parser_started_ = false;
  }
  // The value -1 means that no directory lock is held. The lock is given up only after the
  // database is closed down, so another process cannot take the directory earlier.
  if (dir_lock_fd_ != -1) {
    StorageTk::WorkingDirUnlock(dir_lock_fd_);
    dir_lock_fd_ = -1;
  }
  config_.reset();
  change_log_.reset();
  // The logger is global, so it is dropped only if this application owns it.
  if (owns_logger_) {
    Logger::logger_.reset();
    owns_logger_ = false;
  }
}
