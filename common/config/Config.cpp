/*
 * Runs the whole load from the constructor, then derives what the texts leave open: thread counts,
 * connection pool size, authentication hash and network planes. A count given as 0 is automatic
 * and follows the online CPUs and the workers. InitDynamicValues works these out at start and
 * again at the end of DynamicSetConfig, and its order matters: workers come first because most
 * other counts rest on them. DynamicSync logs the counts that are changing and then calls Sync on
 * the registered items.
 */
#include "common/config/Config.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>

#include "common/toolkit/Log.h"

namespace {

constexpr unsigned int kMaxWorkQueues = 16;

// A count is automatic while the last text it was given is 0.
bool IsAutomatic(const DynamicConfig<unsigned int>& item) {
  // SetIfAutomatic writes value and leaves set_value at 0, so a count derived once is derived
  // afresh on the next pass.
  return item.set_value.load() == 0 || item.value.load() == 0;
}

void SetIfAutomatic(DynamicConfig<unsigned int>& item, unsigned int derived) {
  if (IsAutomatic(item)) item.value.exchange(derived);
}

// Half the workers, held between 1 and 12: 1 worker gives 1, 23 give 11, 24 or more give 12.
unsigned int GcThreads(unsigned int workers) {
  if (workers > 23) return 12;
  return std::max(workers / 2, 1U);
}

}  // namespace

Config::Config(int argc, char** argv) : Config(argc, argv, CpuCountFn()) {}

Config::Config(int argc, char** argv, CpuCountFn cpu_count) : MetaConfig(argc, argv, std::move(cpu_count)) {
  // Strict and with bare keys: an unknown key or a refused text throws out of the constructor, so
  // no partly loaded Config is left.
  Init(argc, argv, true, false);
}

Config::~Config() = default;

void Config::InitImplicitValues() {
  // Brought into 1..16 before InitDynamicValues, which takes the queue count as the floor for the
  // workers.
  unsigned int queues = nr_work_queues.Val();
  if (queues == 0) nr_work_queues.SetUnlocked(1);
  if (queues > kMaxWorkQueues) nr_work_queues.SetUnlocked(kMaxWorkQueues);

  InitDynamicValues();
  EnableDynamicDelayDisplay();
  InitConnAuthHash(conn_auth_file.Val(), &conn_auth_hash);

  std::string names;
  InitCidrInfo(cidr_priority_file.Val(), cidr_info, names);
  {
    // The file was read into a local string first, so the lock is held for the assignment only.
    std::unique_lock lock(cidr_priority_lock);
    cidr_priority = names;
  }
  InitYamlCfgFile(yaml_cfg_file.Val(), *yaml_cfg_);
}

void Config::InitDynamicValues() {
  const unsigned int cpus = static_cast<unsigned int>(OnlineCpuCount());

  // One or two CPUs give 4 workers, 8 CPUs give 16.
  SetIfAutomatic(nr_workers, 2 * cpus > 3 ? 2 * cpus : 4);
  const unsigned int workers = std::max(nr_workers.value.load(), nr_work_queues.Val());
  // Raises a count set by hand as well: 2 workers with 8 queues become 8.
  nr_workers.value.exchange(workers);

  SetIfAutomatic(nr_threads_gc, GcThreads(workers));
  SetIfAutomatic(nr_threads_close, workers);
  SetIfAutomatic(nr_threads_s3_gc, GcThreads(workers));
  SetIfAutomatic(nr_threads_comm, 4 * workers);
  SetIfAutomatic(nr_threads_s3_get, workers);
  SetIfAutomatic(nr_threads_s3_put, workers);
  SetIfAutomatic(nr_threads_unlink, workers);
  SetIfAutomatic(nr_threads_s3_unlink, workers);
  // Capped at 6: 11 workers give 5, 12 give 6.
  SetIfAutomatic(nr_threads_treesync, workers > 11 ? 6 : workers / 2);
  SetIfAutomatic(nr_threads_migrate, cpus > 7 ? 8 : cpus);
  // Each log syncer's stream holds one of the peer's workers for the whole first pass: more
  // syncers than workers (a server given fewer workers than its host has cores) left the rest
  // waiting out the pass's bound. A change at run time is held to the workers as well.
  SetIfAutomatic(nr_threads_logsync, std::min(cpus > 7 ? 8u : cpus, workers));

  // Each resync thread needs its own connection to the peer, so the pool must hold them all.
  unsigned int resync_socks = 4 * std::max(nr_threads_treesync.value.load(), nr_threads_logsync.value.load());
  // Only ever raises the pool. With 6 treesync and 8 logsync threads it needs 4 * 8 = 32, so the
  // common default of 6 grows to 32, while a pool of 40 stays.
  if (resync_socks >= nr_conn_socks_pernode.value.load()) nr_conn_socks_pernode.value.exchange(resync_socks);
}

void Config::EnableDynamicDelayDisplay() {
  nr_conn_listeners.EnableDelayDisplay();
  nr_workers.EnableDelayDisplay();
  nr_threads_gc.EnableDelayDisplay();
  nr_threads_s3_gc.EnableDelayDisplay();
  s3_flush_limit.EnableDelayDisplay();
  nr_bucketlink.EnableDelayDisplay();
  nr_threads_redo.EnableDelayDisplay();
  nr_threads_comm.EnableDelayDisplay();
  nr_threads_s3_get.EnableDelayDisplay();
  nr_threads_s3_put.EnableDelayDisplay();
  nr_threads_unlink.EnableDelayDisplay();
  nr_threads_s3_unlink.EnableDelayDisplay();
  nr_parallel_strips_per_file.EnableDelayDisplay();
  nr_threads_stale_clean.EnableDelayDisplay();
  nr_threads_migrate.EnableDelayDisplay();
}

void Config::DynamicSync() {
  // IsChanging is asked before the walk below calls Sync. One changing count brings out the values
  // of its whole group.
  if (nr_workers.IsChanging() || nr_threads_gc.IsChanging() || nr_threads_s3_gc.IsChanging() ||
      s3_flush_limit.IsChanging() || nr_bucketlink.IsChanging() || nr_threads_redo.IsChanging() ||
      nr_threads_migrate.IsChanging() || nr_parallel_strips_per_file.IsChanging()) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo,
             "nr_workers={} nr_threads_gc={} nr_threads_s3_gc={} s3_flush_limit={} nr_bucketlink={} "
             "nr_threads_redo={} nr_threads_migrate={} nr_parallel_strips_per_file={}",
             nr_workers.Val(), nr_threads_gc.Val(), nr_threads_s3_gc.Val(), s3_flush_limit.Val(), nr_bucketlink.Val(),
             nr_threads_redo.Val(), nr_threads_migrate.Val(), nr_parallel_strips_per_file.Val());
  }
  if (nr_threads_comm.IsChanging() || nr_threads_s3_get.IsChanging() || nr_threads_s3_put.IsChanging() ||
      nr_threads_unlink.IsChanging() || nr_threads_s3_unlink.IsChanging()) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo,
             "nr_threads_comm={} nr_threads_s3_get={} nr_threads_s3_put={} nr_threads_unlink={} "
             "nr_threads_s3_unlink={}",
             nr_threads_comm.Val(), nr_threads_s3_get.Val(), nr_threads_s3_put.Val(), nr_threads_unlink.Val(),
             nr_threads_s3_unlink.Val());
  }
  for (auto& [key, item] : registry_) {
    if (item != nullptr) item->Sync();
  }
}

void Config::IncreaseSysEpoch() {
  sys_epoch.fetch_add(1);
  ORVU_LOG(LogTopic::kStates, kLogInfo, "Increase epoch to peer. sys_epoch={}", sys_epoch.load());
}

// An empty answer means no default file, and Init loads no file for an empty cfg_file. stat
// follows links, so a link to a regular file counts, while a directory does not.
std::string Config::createDefaultCfgFilename() {
  struct stat st;
  if (stat(kDefaultCfgFile, &st) == 0 && S_ISREG(st.st_mode)) return kDefaultCfgFile;
  return std::string();
}
