// The module threads of the server: the one table that declares every module with its places in
// the create, start, stop, join and destroy sequences, the sequences themselves, the stop path
// (signals and module failures) and the start-up summary.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdio.h>
#ifdef ORVU_JEMALLOC
#include <jemalloc/jemalloc.h>
#endif

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "common/config/Config.h"
#include "common/config/ConfigTkWorkers.h"
#include "common/net/sock/ConnAcceptor.h"
#include "common/net/sock/NetworkCard.h"
#include "common/net/sock/TCPServerV2.h"
#include "common/net/sock/UDPServer.h"
#include "common/nodes/NicDetectorV2.h"
#include "common/nodes/NicReporter.h"
#include "common/nodes/Node.h"
#include "common/nodes/SocketConnDetector.h"
#include "common/threading/MultiWorkQueue.h"
#include "common/threading/TimerQueue.h"
#include "common/threading/Worker.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/NamedException.h"
#include "common/toolkit/Logger.h"
#include "common/toolkit/SysInfo.h"
#include "mds/app/App.h"
#include "mds/kv/Cache.h"
#include "mds/kv/DbRepairer.h"
#include "mds/kv/MetaKV.h"
#include "mds/repair/DbRepairJob.h"
#include "mds/resync/MirrorResyncer.h"
#include "mds/resync/StaleCleaners.h"
#include "mds/s3link/BucketLinkEngine.h"
#include "mds/stats/ChangeLog.h"
#include "mds/sync/CoreSync.h"
#include "mds/sync/MdsStateSync.h"
#include "mds/sync/SwitchOssMasterJob.h"
#include "mds/tiering/BucketResyncMgr.h"
#include "mds/tiering/TieringEngine.h"
#include "mds/tiering/s3io/AwsS3ClientPool.h"

namespace {

constexpr int kConfigPassFirstMs = 1000;
constexpr unsigned kNicDetectorWorkers = 8;
// One worker runs the barrier of the one block entry (the local node's).
constexpr unsigned kSwitchJobWorkers = 1;
// One sample a second, a minute of them per queue group.
constexpr unsigned kStatsPeriodMs = 1000;
constexpr unsigned kStatsSamples = 60;

// Takes SIGINT, SIGTERM and SIGHUP (blocked in every thread) and hands them to the application.
class SignalThread : public Thread {
 public:
  static constexpr int kPollMs = 200;
  explicit SignalThread(App& app) : Thread("sigwait"), app_(app) {}
  void Run() override {
    while (!IsTerminating()) {
      const int sig = WaitForSignal();
      if (sig != 0) app_.SignalHandler(sig);
    }
  }

 private:
  // The stop signals and SIGHUP, which every thread keeps blocked (App::BlockHandledSignals).
  static int WaitForSignal() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    struct timespec ts = {0, static_cast<long>(kPollMs) * 1000000L};
    for (;;) {
      const int sig = sigtimedwait(&set, nullptr, &ts);
      if (sig > 0) return sig;
      if (errno != EINTR) return 0;
    }
  }

  App& app_;
};

}  // namespace

// ---- the module table ----

void App::DeclareModules() {
  modules_.clear();
  // Places in the create, start, stop, join and destroy sequences (0: not in it); each sequence
  // runs its rows in ascending place. The gaps leave room for the modules still to come.
  auto add = [this](const char* name, std::array<int, 5> places) -> ModuleRow& {
    ModuleRow& row = modules_.emplace_back();
    row.name = name;
    row.create = places[0];
    row.start = places[1];
    row.stop = places[2];
    row.join = places[3];
    row.destroy = places[4];
    return row;
  };
  // A thread module held by an owning pointer: stop is TerminateSelf, join the bounded-then-
  // unbounded wait, destroy the reset.
  auto thread_row = [&add](const char* name, std::array<int, 5> places, auto& member) -> ModuleRow& {
    ModuleRow& row = add(name, places);
    row.exists = [&member] { return member != nullptr; };
    row.on_stop = [&member] { member->TerminateSelf(); };
    row.on_join = [&member] { ConfigTk::WaitForModuleTermination(member.get()); };
    row.on_destroy = [&member] { member.reset(); };
    return row;
  };
  const auto always = [] { return true; };

  ModuleRow* row = &thread_row("udpsrv", {20, 21, 90, 63, 62}, udp_server_);
  row->on_create = [this] {
    const int port = config_->conn_mds_port_udp.Val();
    try {
      udp_server_ = std::make_unique<UDPServer>(this, net_filter_.get(), *local_nic_list_ptr(), ack_store_.get(),
                                                static_cast<uint16_t>(port));
    } catch (const ModuleInitException& e) {
      throw ModuleInitException(fmt::format("{} (UDP port {}, conn_mds_port_udp)", e.what(), port));
    }
    udp_server_->set_enable_mc(config_->enable_multi_channel.Val());
    udp_server_->set_nice_increment(-1);
  };
  row->on_start = [this] { udp_server_->Start(); };
  row->stopped_text = "udp server stopped";

  row = &add("connlis", {30, 30, 80, 65, 61});
  row->on_create = [this] { streamListenersInit(); };
  row->on_start = [this] { streamListenersStart(); };
  row->on_stop = [this] { streamListenersStop(); };
  row->on_join = [this] { streamListenersJoin(); };
  row->on_destroy = [this] { streamListenersDelete(); };
  row->stopped_text = "Released all sockets";
  row->exists = always;

  row = &thread_row("connac", {40, 40, 70, 64, 60}, conn_acceptor_);
  row->on_create = [this] {
    auto nics = local_nic_list_ptr();
    const int port = config_->conn_mds_port.Val();
    try {
      conn_acceptor_ = std::make_unique<ConnAcceptor>(this, *nics, static_cast<unsigned short>(port));
    } catch (const ModuleInitException& e) {
      // The socket error is in the log; the start failure names the port it was for.
      throw ModuleInitException(fmt::format("{} (TCP port {}, conn_mds_port)", e.what(), port));
    }
  };
  row->on_start = [this] { conn_acceptor_->Start(); };
  row->stopped_text = "connect acceptor stopped";

  // The repair starter has no thread of its own: its stop ends a running job, and the join
  // waits for a job that a stop from one of its own threads could only ask to end.
  row = &add("dbrepairer", {61, 0, 50, 19, 51});
  row->on_create = [this] {
    MetaKV* db = meta_kv_.get();
    db_repairer_ = std::make_unique<DbRepairer>(
        [db](bool repair) -> std::unique_ptr<kv::RepairJob> { return std::make_unique<DbRepairJob>(repair, db); });
  };
  row->on_stop = [this] {
    if (OnWaitingThread()) {
      db_repairer_->Shutdown();
    } else {
      db_repairer_->Abort();
    }
  };
  row->on_join = [this] { db_repairer_->Shutdown(); };
  row->on_destroy = [this] { db_repairer_.reset(); };
  row->stopped_text = "db repairer stopped";
  row->exists = [this] { return db_repairer_ != nullptr; };

  // The stale-directory cleaners: a pool over one queue, which starts with what the stale
  // directory still holds; the stop also wakes the idle ones.
  row = &add("staleclean", {70, 42, 210, 45, 48});
  row->on_create = [this] {
    stale_cleaners_ =
        std::make_unique<StaleCleaners>(StaleCleaners::kStaleDir, config_->nr_threads_stale_clean.Val());
  };
  row->on_start = [this] { stale_cleaners_->Start(); };
  row->on_stop = [this] { stale_cleaners_->Stop(); };
  row->on_join = [this] { stale_cleaners_->Join(); };
  row->on_destroy = [this] { stale_cleaners_.reset(); };
  row->stopped_text = "stale cleaner stopped";
  row->exists = [this] { return stale_cleaners_ != nullptr; };

  row = &thread_row("configq", {100, 0, 110, 70, 40}, config_timer_queue_);
  row->on_create = [this] {
    config_timer_queue_ = std::make_unique<TimerQueue>(2, 2);
    config_queue_ = config_timer_queue_.get();
  };
  row->on_destroy = [this] {
    config_queue_ = nullptr;
    config_timer_queue_.reset();
  };
  row->stopped_text = "Config queue stopped";

  row = &thread_row("timerq", {101, 0, 120, 71, 41}, timer_queue_);
  row->on_create = [this] { timer_queue_ = std::make_unique<TimerQueue>(2, 4); };
  row->stopped_text = "Timer queue stopped";

  row = &thread_row("conncheckq", {102, 0, 130, 72, 42}, conn_check_queue_);
  row->on_create = [this] { conn_check_queue_ = std::make_shared<TimerQueue>(2, 3); };
  row->stopped_text = "Conn check queue stopped";

  row = &thread_row("awsq", {103, 0, 140, 73, 110}, s3_client_timer_queue_);
  row->on_create = [this] { s3_client_timer_queue_ = std::make_unique<TimerQueue>(2, 3); };
  row->stopped_text = "Aws queue stopped";

  // The management sync: registration and downloads ran at start-up with its static steps;
  // the thread keeps the cluster view current.
  row = &thread_row("CoreSync", {80, 43, 150, 74, 44}, core_sync_);
  row->on_create = [this] {
    core_sync_ = std::make_unique<CoreSync>(initial_state_);
    core_sync_->set_nice_increment(CoreSync::kNiceIncrement);
  };
  row->on_start = [this] { core_sync_->Start(); };
  row->stopped_text = "core syncer stopped";

  // The fast half of the sync; the only module joined inside the stop sequence (not by itself,
  // when its own failure runs the stop).
  row = &thread_row("MdsStateSync", {81, 44, 40, 75, 45}, mds_state_sync_);
  row->on_create = [this] { mds_state_sync_ = std::make_unique<MdsStateSync>(); };
  row->on_start = [this] { mds_state_sync_->Start(); };
  row->on_stop = [this] {
    mds_state_sync_->TerminateSelf();
    if (Thread::CurrentThread() != mds_state_sync_.get()) ConfigTk::WaitForModuleTermination(mds_state_sync_.get());
  };
  row->stopped_text = "state syncer stopped";

  // The IO-block job of a master switch, with its one worker; its stop also wakes its wait.
  row = &thread_row("SwitchOssMasterJob", {82, 45, 250, 69, 43}, switch_master_job_);
  row->on_create = [this] {
    switch_master_job_ = std::make_unique<SwitchOssMasterJob>(kSwitchJobWorkers, static_cast<NodeType>(GetNodeType()));
  };
  row->on_start = [this] { switch_master_job_->Start(); };
  row->stopped_text = "Switch master job stopped";

  // The NIC detector (with its own probe workers), the NIC reporter and the socket connection
  // detector. They go before the data objects: the registries hand removed nodes to the detector
  // only while it exists.
  row = &thread_row("NicDetectorV2", {110, 60, 220, 66, 33}, nic_detector_);
  row->on_create = [this] { nic_detector_ = std::make_unique<NicDetectorV2>(kNicDetectorWorkers); };
  row->on_start = [this] { nic_detector_->Start(); };
  row->stopped_text = "Nic detector stopped";

  row = &thread_row("NicReporter", {111, 61, 230, 67, 35}, nic_reporter_);
  row->on_create = [this] { nic_reporter_ = std::make_unique<NicReporter>(); };
  row->on_start = [this] { nic_reporter_->Start(); };
  row->stopped_text = "Nic report stopped";

  row = &thread_row("SocketConnDetector", {112, 62, 240, 68, 34}, socket_conn_detector_);
  row->on_create = [this] { socket_conn_detector_ = std::make_unique<SocketConnDetector>(); };
  row->on_start = [this] { socket_conn_detector_->Start(); };
  row->stopped_text = "Socket conn detector stopped";

  // The high-resolution statistics collector over the queues of the data objects, which outlive
  // it; its first sample comes one period after its start.
  row = &thread_row("stats", {113, 63, 260, 76, 36}, stats_collector_);
  row->on_create = [this] {
    MetaStatsCollector::Queues queues;
    queues.normal = &work_queues_;
    queues.unlink = unlink_queue_.get();
    queues.s3_get = s3_get_queue_.get();
    queues.s3_put = s3_put_queue_.get();
    queues.comm = comm_queue_.get();
    stats_collector_ = std::make_unique<MetaStatsCollector>(kStatsPeriodMs, kStatsSamples, queues);
  };
  row->on_start = [this] { stats_collector_->Start(); };

  // The change log: made with the logger and deleted after the modules (App::Destroy), so a
  // worker that still logs an event finds it; only its thread is started, stopped and joined here.
  row = &add("eventlog", {0, 10, 155, 18, 0});
  row->on_start = [this] { change_log_->Start(); };
  row->on_stop = [this] { change_log_->TerminateSelf(); };
  row->on_join = [this] { ConfigTk::WaitForModuleTermination(change_log_.get()); };
  row->stopped_text = "change log stopped";
  row->exists = [this] { return change_log_ != nullptr; };

  // The periodic tasks of the timer queues: the configuration pass, on the configuration queue.
  row = &add("timertasks", {0, 50, 0, 0, 0});
  row->on_start = [this] {
    ArmConfigPass(kConfigPassFirstMs);
    // The first runs of the self re-arming housekeeping chains.
    EnqueueTimerTask(TimerKind::kGeneral, CoreSync::kClientSyncFirstMs, &CoreSync::ClientSyncTimerTask);
    EnqueueTimerTask(TimerKind::kGeneral, CoreSync::kDirCacheStatMs, &CoreSync::UpdateDirCacheStat);
    EnqueueTimerTask(TimerKind::kGeneral, CoreSync::kClientSyncFirstMs, &CoreSync::UpdateEidTimer);
    EnqueueTimerTask(TimerKind::kGeneral, CoreSync::kFlushKvMs, &CoreSync::FlushKVAll);
    EnqueueTimerTask(TimerKind::kConnCheck, CoreSync::kLowPriorityFirstMs, &CoreSync::ExpireLowPriorityStreams);
    EnqueueTimerTask(TimerKind::kS3Clients, CoreSync::kIdleS3ClientsFirstMs, &CoreSync::DropIdleAwsS3Clients);
  };
  row->exists = [this] { return config_queue_ != nullptr; };

  // The stopping flag freezes the worker and listener lists for the rest of the stop.
  row = &add("stopping", {0, 0, 60, 0, 0});
  row->on_stop = [this] {
    std::shared_lock<std::shared_mutex> lock(worker_lock_);
    stopping_.store(true);
  };
  row->exists = always;

  row = &add("workers", {130, 70, 100, 40, 21});
  row->on_create = [this] { WorkersInit(); };
  row->on_start = [this] { WorkersStart(); };
  row->on_stop = [this] { WorkersStop(); };
  row->on_join = [this] { WorkersJoin(); };
  row->on_destroy = [this] { WorkersDelete(); };
  row->stopped_text = "workers stopped";
  row->exists = always;

  // The garbage-collection managers: after the workers whose queues they fill, stopped before
  // them (a work waiting in a manager's rate limit returns once its manager stops) and destroyed
  // after them, so no work outlives its manager.
  row = &thread_row("gcmgrw", {132, 85, 95, 41, 23}, gc_mgr_);
  row->on_create = [this] { gc_mgr_ = std::make_unique<cleanup::GCMgr>(false, "gcmgrw", this); };
  row->on_start = [this] { gc_mgr_->Start(); };
  row = &thread_row("gcs3mgrw", {133, 86, 96, 42, 24}, gc_s3_mgr_);
  row->on_create = [this] { gc_s3_mgr_ = std::make_unique<cleanup::GCMgr>(true, "gcs3mgrw", this); };
  row->on_start = [this] { gc_s3_mgr_->Start(); };

  // The rmdir redo manager: created and started before the workers that run its works, stopped
  // before them and destroyed after them, so no work outlives it.
  row = &thread_row("redomgr", {125, 69, 97, 43, 25}, redo_mgr_);
  row->on_create = [this] { redo_mgr_ = std::make_unique<cleanup::RedoLogMgr>(this); };
  row->on_start = [this] { redo_mgr_->Start(); };

  // The tiering engine: after the flush-queue workers that run its scans, stopped before them.
  // It is released with the queues (not here): a scan work still queued refers to it.
  row = &thread_row("tiering", {134, 87, 97, 39, 0}, tiering_engine_);
  row->on_create = [this] {
    tiering_engine_ = std::make_unique<tiering::TieringEngine>(this);
    if (!s3_client_pool_) s3_client_pool_ = std::make_shared<AwsS3ClientPool>(AwsS3ClientPool::FromConfig(*config_));
    meta_kv_->SetS3Env(tiering_engine_.get(), config_.get());
  };
  row->on_start = [this] { tiering_engine_->Start(); };
  row->stopped_text = "tiering engine stopped";

  // The bucket-link engine: created, started and stopped right after the tiering engine (equal
  // places keep this order), joined before it, and likewise released with the queues: a preload
  // work or flush scan still queued on the link work queue refers to it.
  row = &thread_row("bucketlink", {134, 87, 97, 38, 0}, bucket_link_engine_);
  row->on_create = [this] { bucket_link_engine_ = std::make_unique<s3link::BucketLinkEngine>(this, this); };
  row->on_start = [this] { bucket_link_engine_->Start(); };
  row->stopped_text = "bucketlink engine stopped";

  // The tiering resync waiter "s3m": reads only the S3 store, which outlives it.
  row = &thread_row("s3m", {135, 88, 98, 38, 26}, bucket_resync_mgr_);
  row->on_create = [this] { bucket_resync_mgr_ = std::make_unique<tiering::BucketResyncMgr>(this); };
  row->on_start = [this] { bucket_resync_mgr_->Start(); };
  row->stopped_text = "BucketResyncMgr stop";

  // The mirror-communication workers are stopped only in the join, after every module that can
  // hand them work has ended.
  row = &add("commw", {131, 80, 0, 80, 20});
  row->on_create = [this] { commSlavesInit(); };
  row->on_start = [this] { commSlavesStart(); };
  row->on_join = [this] {
    commSlavesStop();
    commSlavesJoin();
  };
  row->on_destroy = [this] { commSlavesDelete(); };
  row->exists = always;

  // The database's cache thread belongs to the database object; it leaves its loop only once
  // every worker was joined, so it is joined last.
  row = &add("kvcache", {0, 22, 0, 90, 0});
  row->on_start = [this] {
    meta_kv_->cache().Start();
    kv_cache_started_ = true;
  };
  row->on_join = [this] {
    if (!kv_cache_started_) return;
    meta_kv_->cache().TerminateSelf();
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "kv cache stopped");
    meta_kv_->cache().Join();
  };
  row->exists = [this] { return meta_kv_ != nullptr; };

  // The application's own terminate flag ends the waits of the start-up steps and of the join.
  row = &add("app", {0, 0, 290, 0, 0});
  row->on_stop = [this] { TerminateSelf(); };
  row->stopped_text = "Modules stopped.";
  row->exists = always;
}

void App::RunSequence(int ModuleRow::*place, std::function<void()> ModuleRow::*action, bool logStopped) {
  std::vector<const ModuleRow*> rows;
  for (const ModuleRow& row : modules_) {
    if (row.*place != 0 && row.*action) rows.push_back(&row);
  }
  std::stable_sort(rows.begin(), rows.end(), [place](const ModuleRow* a, const ModuleRow* b) { return a->*place < b->*place; });
  for (const ModuleRow* row : rows) {
    // A module that was never created (a start that failed half way) is skipped; the create
    // sequence is the one that brings them into being.
    const bool creating = place == &ModuleRow::create;
    const bool exists = !row->exists || row->exists();
    if (!creating && !exists) continue;
    (row->*action)();
    if (logStopped && !row->stopped_text.empty()) {
      ORVU_LOG(LogTopic::kGeneral, kLogInfo, "{}", row->stopped_text);
    }
  }
}

std::vector<std::string> App::ModuleOrder(const std::string& sequence) {
  std::lock_guard<std::mutex> lock(modules_mutex_);
  int ModuleRow::*place = sequence == "create"  ? &ModuleRow::create
                          : sequence == "start" ? &ModuleRow::start
                          : sequence == "stop"  ? &ModuleRow::stop
                          : sequence == "join"  ? &ModuleRow::join
                                                : &ModuleRow::destroy;
  std::vector<const ModuleRow*> rows;
  for (const ModuleRow& row : modules_) {
    if (row.*place != 0) rows.push_back(&row);
  }
  std::stable_sort(rows.begin(), rows.end(), [place](const ModuleRow* a, const ModuleRow* b) { return a->*place < b->*place; });
  std::vector<std::string> names;
  for (const ModuleRow* row : rows) names.push_back(row->name);
  return names;
}

// ---- the three start-up steps ----

void App::initModules(OsdConsistencyState state) {
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Initializing modules");
  std::lock_guard<std::mutex> lock(modules_mutex_);
  // The lists are filled under the worker lock too, so any later reader of them sees them whole.
  std::unique_lock<std::shared_mutex> lists(worker_lock_);
  initial_state_ = state;
  DeclareModules();
  RunSequence(&ModuleRow::create, &ModuleRow::on_create, false);
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Modules initialized");
}

void App::startModules() {
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Start modules");
  bool stop_waiting = false;
  {
    // A stop asked meanwhile waits for the lock and then stops what was started; one that ran
    // before leaves nothing to start.
    std::lock_guard<std::mutex> lock(modules_mutex_);
    if (!modules_stopped_mark_.test()) {
      // SIGINT and SIGTERM have been blocked since start-up step 12, so every thread started
      // here inherits the mask and only the signal thread takes them.
      modules_started_.store(true);
      RunSequence(&ModuleRow::start, &ModuleRow::on_start, false);
    }
    // A stop that came while no module existed only ended the waits of the start-up steps.
    stop_waiting = IsTerminating();
  }
  if (stop_waiting) StopModules();
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Modules started");
}

void App::joinModules() {
  ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Join modules");
  // The main thread spends the life of the server here: until the stop sequence has run.
  WaitForStopSequence();
  RunSequence(&ModuleRow::join, &ModuleRow::on_join, false);
  ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Modules joined");
  app_stopped_.store(true);
}

void App::StopAndJoinLeftovers() {
  if (modules_.empty() || app_stopped_.load()) return;
  // Created modules may run already (the timer queues start with their construction).
  StopModules();
  WaitForStopSequence();
  RunSequence(&ModuleRow::join, &ModuleRow::on_join, false);
  app_stopped_.store(true);
}

void App::DestroyModules() {
  StopAndJoinLeftovers();
  RunSequence(&ModuleRow::destroy, &ModuleRow::on_destroy, false);
  modules_.clear();
}

// ---- stop, signals, module failure ----

namespace {
// Set on the thread that runs a stop asked by a signal.
thread_local bool t_signal_stopper = false;
}  // namespace

bool App::OnWaitingThread() const {
  Thread* self = Thread::CurrentThread();
  return self == this || t_signal_stopper || (signal_thread_ && self == signal_thread_.get());
}

void App::StopModules() {
  if (modules_stopped_mark_.test()) return;
  {
    // Waits for a create or start sequence in progress, so the stop sees every module it made.
    std::unique_lock<std::mutex> lock(modules_mutex_);
    if (modules_.empty()) {
      // No module exists yet (a stop during the start-up steps): only the waits of the start
      // end; the modules, if the start still makes them, are stopped once they exist.
      lock.unlock();
      TerminateSelf();
      return;
    }
    if (modules_stopped_mark_.test_and_set()) return;
  }
  // Not under the lock: a repair job thread that fails calls back in here while this sequence
  // may be waiting for that job.
  ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Stop modules");
  // The resync job first: it may hold the workers parked that the sequence stops.
  if (mirror_resyncer_) mirror_resyncer_->Shutdown();
  RunSequence(&ModuleRow::stop, &ModuleRow::on_stop, true);
  std::lock_guard<std::mutex> lock(stop_done_mutex_);
  stop_done_ = true;
  stop_done_cond_.notify_all();
}

std::string App::ModuleFailureText() const {
  std::lock_guard<std::mutex> lock(module_failure_mutex_);
  return module_failure_text_;
}

void App::WaitForStopSequence() {
  // The application's terminate flag comes with the sequence's last step, but the thread that
  // runs it still reads the module table until it returns.
  std::unique_lock<std::mutex> lock(stop_done_mutex_);
  stop_done_cond_.wait(lock, [this] { return stop_done_; });
}

void App::HandleModuleException(std::exception& e) {
  {
    std::lock_guard<std::mutex> lock(module_failure_mutex_);
    if (module_failure_text_.empty()) module_failure_text_ = e.what();
  }
  module_failed_.store(true);
  AbstractApp::HandleModuleException(e);
}

void App::SignalHandler(int sig) {
  if (!Logger::logger_) {
    fprintf(stderr, "Received signal %d but logger is invalid\n", sig);
    fflush(stderr);
    return;
  }
  if (sig == SIGHUP) {
    ReopenLogFile();
    return;
  }
  std::atomic<bool>* seen = sig == SIGINT ? &seen_sigint_ : sig == SIGTERM ? &seen_sigterm_ : nullptr;
  if (seen != nullptr && seen->exchange(true)) {
    // The second of the same signal takes the default action: the process ends at once.
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    return;
  }
  if (sig == SIGINT) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Received SIGINT and shutting down...");
  } else if (sig == SIGTERM) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Received SIGTERM and shutting down...");
  } else {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Received unknown signal {} and shutting down...", sig);
  }
  // The sequence runs on a thread of its own, so the signal thread keeps waiting and a second
  // signal of the same kind still ends the process while the first stop is under way.
  std::lock_guard<std::mutex> lock(stopper_mutex_);
  if (stopper_.joinable()) return;  // a stop is under way already
  stopper_ = std::thread([this] {
    Thread::SetCurrentApp(this);
    t_signal_stopper = true;
    StopModules();
  });
}

bool App::BlockHandledSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

void App::InstallSignalHandlers() {
  // Every thread started from here on inherits the blocked mask, so the signals reach only
  // the signal thread, which handles them on a normal thread instead of in a handler.
  BlockHandledSignals();
  if (!signal_thread_) {
    signal_thread_ = std::make_unique<SignalThread>(*this);
    signal_thread_->Start();
  }
}

void App::StopSignalThread() {
  if (signal_thread_) {
    signal_thread_->TerminateSelf();
    signal_thread_->Join();
    signal_thread_.reset();
  }
  std::lock_guard<std::mutex> lock(stopper_mutex_);
  if (stopper_.joinable()) stopper_.join();
}

void App::ReopenLogFile() {
  const std::string path = config_ ? config_->log_file.Val() : std::string();
  if (path.empty()) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Received SIGHUP: the log goes to standard output, nothing to reopen");
    return;
  }
  FILE* stream = Logger::logger_->stream();
  // The new file takes the place of the old one under the logger's stream, so no writer ever
  // sees a closed stream: a line is in the old file or in the new one. The mode is the one the
  // logger's own open gives.
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Received SIGHUP: failed to reopen the log file path={} err={}", path,
             strerror(errno));
    return;
  }
  fflush(stream);
  const bool replaced = dup2(fd, fileno(stream)) >= 0;
  const int err = errno;
  close(fd);
  if (!replaced) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Received SIGHUP: failed to reopen the log file path={} err={}", path,
             strerror(err));
    return;
  }
  ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Received SIGHUP: log file reopened path={}", path);
}

// ---- timer tasks ----

void App::ArmConfigPass(int64_t delayMs) {
  // The task re-arms itself after each run.
  EnqueueConfigTask(static_cast<uint32_t>(delayMs), &CoreSync::DownloadAndApplyDynamicConfig);
}

// ---- start-up summary ----

std::string App::MemoryAllocator() {
#ifdef ORVU_JEMALLOC
  const char* version = nullptr;
  size_t len = sizeof(version);
  if (mallctl("version", &version, &len, nullptr, 0) == 0 && version != nullptr) {
    return std::string("jemalloc ") + version;
  }
  return "jemalloc";
#else
  // Sanitizer builds keep the sanitizer's allocator, which checks every access.
  return "libc (jemalloc is not linked into this build)";
#endif
}

void App::logInfos() {
  ORVU_LOG(LogTopic::kGeneral, kLogInfo, "version={}", ORVU_VERSION);
  ORVU_LOG(LogTopic::kGeneral, kLogInfo, "memory_allocator={}", MemoryAllocator());
  ORVU_LOG(LogTopic::kGeneral, kLogInfo, "local_node={}", local_node_ ? local_node_->ToStr() : std::string());
  NetworkCard::PrintNicInfo(*local_nic_list_ptr(), "conn pool");
  NetworkCard::PrintNicInfo(*sync_nic_list_ptr(), "sync pool");
  if (net_filter_ && net_filter_->NumNetworks() > 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "net_filters={}", net_filter_->NumNetworks());
  }
  if (tcp_filter_ && tcp_filter_->NumNetworks() > 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "TCP-only filters={}", tcp_filter_->NumNetworks());
  }
  if (config_->enable_listener_numa_affinity.Val() || config_->enable_worker_numa_affinity.Val() ||
      config_->numa_zone_bind.Val() != -1) {
    const int nodes = SysInfo::NrNUMANode(host_env_.numa_node_root);
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "numa_areas={}", nodes);
    for (int node = 0; node < nodes; ++node) {
      cpu_set_t cpus;
      CPU_ZERO(&cpus);
      SysInfo::NrCoresOnNode(host_env_.numa_node_root, node, &cpus);
      std::string list;
      for (int cpu = 0; cpu < 1024 && cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &cpus)) list += std::to_string(cpu) + " ";
      }
      ORVU_LOG(LogTopic::kGeneral, kLogCtx, "numa_area={}, cores={}", node, list);
    }
  }
  config_->PrintConfig();
}
