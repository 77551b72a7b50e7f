#include "mds/app/App.h"
#include "mds/sync/CoreSync.h"

#include <errno.h>
#include <numa.h>
#include <numaif.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "common/cluster/MirrorMapper.h"
#include "common/cluster/OsdStateStore.h"
#include "common/config/Config.h"
#include "common/net/sock/NetworkCard.h"
#include "common/net/sock/RDMASocket.h"
#include "common/threading/TimerQueue.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/Logger.h"
#include "common/toolkit/NamedException.h"
#include "common/toolkit/StorageTk.h"
#include "common/toolkit/SysInfo.h"
#include "mds/net/MirrorCommTk.h"
#include "mds/net/handlers/create/LinkFarTk.h"
#include "mds/net/handlers/rename/RenameDirTk.h"
#include "mds/net/handlers/rename/RenameMsgEx.h"
#include "mds/stats/ChangeLog.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/PendingDisposals.h"
#include "mds/s3link/BucketLinkEngine.h"
#include "mds/tiering/TieringEngine.h"
#include "mds/tiering/BucketResyncMgr.h"

namespace {

// Node count the memory-policy mask covers (one word).
constexpr unsigned long kMaxNumaNode = 64;

}  // namespace

void App::SetArgs(int argc, char** argv) {
  argc_ = argc;
  argv_ = argv;
}

void App::set_host_env(AppHostEnv env) { host_env_ = std::move(env); }

void App::OnFarFallOwed() { link_far::Schedule(false); }

void App::CreateConfig() { config_ = std::make_unique<Config>(argc_, argv_); }

void App::Run() {
  try {
    CreateConfig();
    RunNormal();
  } catch (const InvalidConfigException& e) {
    fprintf(stderr, "\nError: %s\n\norvu-mds version: %s\nRefer to the default config file (%s)\n\n", e.what(),
            ORVU_VERSION, Config::kDefaultCfgFile);
    fflush(stderr);
    ORVU_LOG(LogTopic::kGeneral, kLogFatal, "err={}", e.what());
    exit_code_ = 1;
  } catch (const std::exception& e) {
    fprintf(stderr, "\nUnrecoverable error: %s\n\n", e.what());
    fflush(stderr);
    ORVU_LOG(LogTopic::kGeneral, kLogFatal, "err={}", e.what());
    exit_code_ = 3;
  }
}

void App::ReportStartFailure(const std::string& text) {
  // The log may be a file nobody reads yet; the service manager keeps standard error.
  fprintf(stderr, "Error: %s\n", text.c_str());
  fflush(stderr);
}

void App::InitLogging() {
  const std::string path = config_->log_file.Val();
  if (!path.empty() && path[0] != '/') throw InvalidConfigException("Invalid log file path");
  if (Logger::logger_) throw std::runtime_error("attempted to create a second system-wide logger");
  Logger::logger_ = std::make_unique<Logger>(config_->log_level.Val(), path);
  owns_logger_ = true;
  // The change log exists before any module or worker that could hand it an event; it asks the
  // master mgr only once its thread runs, when the registries are there.
  const int udp_port = static_cast<int>(config_->conn_mds_port_udp.Val());
  change_log_ = std::make_shared<ChangeLog>(ChangeLog::MgrDirSource([this, udp_port] { return RefMasterMgr(udp_port); }));
}

void App::RunNormal() {
  InitLogging();

  const int numa_node = config_->numa_zone_bind.Val();
  if (numa_node != -1) {
    BindToNumaNode(numa_node);
    BindToNumaMemPolicy(numa_node);
  }

  EnableCoreDumps();

  PreinitStorage();

  std::string name;
  unsigned id = 0;
  initLocalNodeIDs(name, id);
  Logger::logger_->SetLogAuditNodeID(static_cast<uint16_t>(id & 0xFFFF));

  initDataObjects();
  if (!ReserveIdTimeBase()) {
    ReportStartFailure("Failed to reserve the id time base; the log file has the cause");
    exit_code_ = 2;
    return;
  }

  initBasicNetwork();
  InitCidrSubnet();

  if (!config_->enable_multi_channel.Val() && NetworkCard::MutiIpInSameCidr(*this)) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "update enable_multi_channel value=true");
    config_->enable_multi_channel.SetUnlocked(true);
  }

  bool is_new_storage = true;
  InitStorage(is_new_storage);

  InitRootDir(id);

  InstallSignalHandlers();

  RDMASocket::RDMAForkInitOnce();

  CheckAclNeedsXattr();

  if (!UpdateMgrNodes(config_->conn_mds_port_udp.Val())) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Waiting for orvu-mgr canceled");
    ReportStartFailure("Waiting for orvu-mgr canceled");
    exit_code_ = 3;
    return;
  }
  ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Master mgr node updated.");

  if (id == 0) {
    CheckStoredNodeIdUsable(id);
    if (!preregisterNode(name, id)) throw InvalidConfigException("Pre-register at mgr node canceled.");
    if (id == 0) throw InvalidConfigException("Failed to retrieve local node id from mgr.");
  }

  initLocalNode(name, id);
  local_node_id_ = id;

  initLocalNodeNumIDFile(id);

  OsdConsistencyState state = OsdConsistencyState::kClean;
  // The start-up grace of a master whose secondary may still be starting covers the download,
  // whose client push may already find that secondary unregistered; it begins again, for its
  // whole length, once the download is done.
  MirrorCommTk::BeginStartGrace();
  if (!downloadMgmtInfo(state)) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to fetch osd states from mgr. Shutting down...");
    ReportStartFailure("Failed to fetch osd states from mgr. Shutting down...");
    exit_code_ = 2;
    return;
  }

  DecideInitialConsistency(is_new_storage, state);

  PrepareMirrorNeedsResyncState();

  ORVU_LOG(LogTopic::kGeneral, kLogInfo, "my_initial_consistency_state={}", OsdStateStore::StateToStr(state));

  try {
    initModules(state);
  } catch (const ModuleInitException& e) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "err={}", e.what());
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "A hard error occurred. Shutting down...");
    ReportStartFailure(std::string(e.what()) + ". A hard error occurred. Shutting down...");
    exit_code_ = 2;
    return;
  }

  // The changes the previous run left under way are finished before anything serves or collects.
  if (meta_store_) (void)meta_store_->RecoverIntents();
  // Far names whose removal a crash cut short go, and those a rename or insert over them left
  // are settled; their keepers are asked later.
  if (meta_store_ && meta_kv_) (void)link_far::RecoverFalls(*meta_store_, *meta_kv_);
  // Records of moves a crash cut short while they were written: no step followed them.
  rename_dir::MoveIntentStore(meta_dir_).DropUnfinishedWrites();
  // What requests look up the open records of a name in: what the folder holds at this start.
  rename_dir::MoveIntentStore(meta_dir_).ReloadIndex();
  // Records of moves from this server's mirrored directories reach the group's secondary.
  rename_dir::MoveIntentStore::SetCopier(rename_dir::CopyToSecondary);

  restoreSessions();
  // The handles reopened above are the only holders a file unlinked while open has left.
  if (meta_store_) {
    disposal::HeldFiles held;
    if (sessions_) disposal::AddHeld(*sessions_, held);
    if (mirrored_sessions_) disposal::AddHeld(*mirrored_sessions_, held);
    // A secondary killed lost its copies of the master's handles, which the resync brings back:
    // the mirrored files they hold must still be there then.
    bool is_master = false;
    const uint16_t group =
        mds_mirror_map_ ? mds_mirror_map_->group_id(static_cast<uint16_t>(local_node_id_), &is_master) : 0;
    (void)disposal::SettlePending(*meta_store_, held, group != 0 && !is_master);
  }
  logInfos();
  startModules();
  // Directory moves that a crash or a silent peer left open are brought to one end.
  RenameMsgEx::ScheduleDirMoveRecovery(true);
  // So are hard links into other servers' directories (their intents wait for those servers).
  link_far::Schedule(true);
  // And they go on as soon as a peer they wait for is back.
  if (timer_queue_) timer_queue_->Enqueue(kPeerWatchMs, [this] { WatchAwaitedPeers(); });
  deleteSessionFiles();

  joinModules();
  if (module_failed_.load()) {
    ReportStartFailure("A module failed: " + ModuleFailureText() + "; the log file has the details");
    exit_code_ = 2;
  }

  if (sessions_) storeSessions();
  PurgeClientSessions();

  ORVU_LOG(LogTopic::kGeneral, kLogInfo, "All modules stopped. Exiting now!");
}

void App::BindToNumaNode(int node) {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (SysInfo::NrCoresOnNode(host_env_.numa_node_root, node, &cpus) == 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Detected 0 cores on numa={} err={}", node, errno);
    throw InvalidConfigException(fmt::format("Failed to bind to NUMA {}", node));
  }
  if (sched_setaffinity(getpid(), sizeof(cpus), &cpus) != 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "sched_setaffinity numa={} err={}", node, errno);
    throw InvalidConfigException(fmt::format("Failed to bind to NUMA {}", node));
  }
}

void App::BindToNumaMemPolicy(int node) {
  // The node's memory first, other nodes' when it runs out.
  if (numa_available() < 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "NUMA is not available: no memory policy for numa node={}", node);
    return;
  }
  unsigned long mask = 1UL << (static_cast<unsigned>(node) % 64);
  const long ret = set_mempolicy(MPOL_PREFERRED, &mask, kMaxNumaNode);
  ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Bind numa node={} mask={} ret={}", node, mask, ret);
  int mode = 0;
  unsigned long allowed[16] = {};
  if (get_mempolicy(&mode, allowed, sizeof(allowed) * 8, nullptr, MPOL_F_MEMS_ALLOWED) != 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to query numa mem policy");
  }
}

void App::EnableCoreDumps() {
  // The host's core pattern belongs to root. A server run as its own user with no capability
  // (as the installed unit runs it) can neither set it nor make the directory it names; it then
  // keeps the host's pattern rather than refuse to start over where its cores would go.
  int why = EPERM;
  bool may_set = false;
  if (host_env_.may_set_core_pattern) {
    may_set = host_env_.may_set_core_pattern();
  } else {
    may_set = access(SysInfo::kCorePatternFile, W_OK) == 0;
    why = errno;
  }
  if (!may_set) {
    std::string pattern;
    if (FILE* f = fopen(SysInfo::kCorePatternFile, "re")) {
      char line[256] = {};
      if (fgets(line, sizeof(line), f) != nullptr) pattern = line;
      fclose(f);
    }
    while (!pattern.empty() && (pattern.back() == '\n' || pattern.back() == '\r')) pattern.pop_back();
    struct rlimit core {};
    getrlimit(RLIMIT_CORE, &core);
    const std::string limit = core.rlim_cur == RLIM_INFINITY ? "unlimited" : std::to_string(core.rlim_cur);
    ORVU_LOG(LogTopic::kGeneral, kLogInfo,
             "Kept the host's core pattern={} and core size limit={}: this process may not set {} (err={})",
             pattern, limit, SysInfo::kCorePatternFile, strerror(why));
    return;
  }
  // The core pattern points into this directory; a missing one is created for root only and an
  // existing one is left as it is, so its permissions are never widened.
  const std::string& dir = host_env_.core_dir;
  if (!dir.empty() && mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to create dir={} err={}", dir, strerror(errno));
    throw InvalidConfigException("Unable to enable core dump.");
  }
  const bool enabled = host_env_.enable_core_dump ? host_env_.enable_core_dump() : SysInfo::EnableCoreDump();
  if (!enabled) throw InvalidConfigException("Unable to enable core dump.");
}

void App::CheckAclNeedsXattr() {
  if (config_->enable_client_acl.Val() && !config_->enable_client_xattr.Val()) {
    throw InvalidConfigException(
        "Client ACLs are enabled in config file, but extended attributes are not. ACLs cannot be stored "
        "without extended attributes.");
  }
}

void App::CheckStoredNodeIdUsable(unsigned id) {
  // An id file that exists but does not read back would make the later write of the reserved id
  // fail its comparison; stopping before the reservation keeps failed starts from taking ids.
  struct stat st;
  if (id == 0 && stat(fmt::format("{}/{}", meta_dir_, kNodeIdFile).c_str(), &st) == 0) {
    throw InvalidConfigException("storage osd ID  mismatch");
  }
}

void App::DecideInitialConsistency(bool isNewStorage, OsdConsistencyState& state) {
  if (isNewStorage && state != OsdConsistencyState::kDirty2) {
    bool is_master = false;
    const uint16_t group =
        mds_mirror_map_ ? mds_mirror_map_->group_id(static_cast<uint16_t>(local_node_id_), &is_master) : 0;
    if (group != 0) {
      ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Mark full resync as this is a new osd");
      state = OsdConsistencyState::kDirty2;
    } else {
      RemoveRebuildMarkFile();
    }
  }
  if (!StorageTk::IsSessionFileExists(meta_dir_) && state != OsdConsistencyState::kDirty2) {
    state = OsdConsistencyState::kDirty;
  }
}

// ---- steps of later modules ----

// An unreadable or uncreatable state file ends start-up (the exception carries the path).
void App::PrepareMirrorNeedsResyncState() {
  MirrorCommTk::BeginStartGrace();
  MirrorCommTk::PrepareMirrorNeedsResyncState();
}

// At exit every unused session goes, its locks and files undone in the metadata store only.
void App::PurgeClientSessions() {
  SyncClientsContext ctx;
  CoreSync::SyncClientSessions(ctx, {}, {});
}
