#include "mds/kv/MetaKV.h"

#include <rocksdb/db.h>
#include <rocksdb/env.h>
#include <rocksdb/iterator.h>
#include <rocksdb/options.h>
#include <rocksdb/sst_file_manager.h>
#include <rocksdb/status.h>
#include <linux/magic.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "common/toolkit/Log.h"
#include "common/toolkit/NamedException.h"
#include "mds/kv/Cache.h"
#include "mds/kv/DbInfoLog.h"
#include "mds/kv/DumpStack.h"
#include "mds/kv/KvTestHooks.h"
#include "mds/kv/LocalKVOptions.h"
#include "mds/kv/MergeOperators.h"
#include "mds/kv/RecycleComparator.h"

namespace {

constexpr int kMaxOpenFiles = 256;
constexpr uint64_t kDelayedWriteRate = 256ull << 20;
constexpr int kMaxBackgroundJobs = 12;
constexpr int kHighPriorityThreads = 6;
constexpr size_t kMaxLogFileSize = 64ull << 20;
constexpr size_t kKeepLogFileNum = 20;
constexpr uint64_t kWriteThreadSlowYieldUsec = 100;
constexpr uint64_t kWriteThreadMaxYieldUsec = 10;

constexpr size_t kWriteBufferSize = 64ull << 20;
constexpr uint64_t kTargetFileSizeBase = 64ull << 20;
constexpr uint64_t kMaxBytesForLevelBase = 512ull << 20;
constexpr uint64_t kSoftPendingCompactionBytes = 4ull << 30;
constexpr uint64_t kHardPendingCompactionBytes = 6ull << 30;

constexpr size_t kHeavyWriteBufferSize = 128ull << 20;
constexpr int kHeavyMaxWriteBufferNumber = 5;
constexpr int kHeavyMinWriteBufferToMerge = 2;
constexpr uint64_t kHeavyTargetFileSizeBase = 128ull << 20;
constexpr uint64_t kHeavyMaxBytesForLevelBase = 1ull << 30;

// A start needs room for the log and manifest the open writes, the options files and what the
// modules write before they serve; and for the tables the open makes of the write-ahead logs it
// replays (at most their size), see NeedToStart.
constexpr int64_t kMinFreeToStart = 16ll << 20;
// Below this much free space the database preallocates nothing (its log preallocation alone
// exceeded a 64 MB disk, and what ext4 allocated before the failure stays allocated) and keeps
// its manifest small.
constexpr int64_t kSmallDiskBytes = 2ll << 30;
// On a small disk a memtable takes at most this share of the free space, and no less than
// kMinMemtable.
constexpr int64_t kSmallDiskMemtableShare = 16;
constexpr size_t kMinMemtable = 1ull << 20;

// Whether path lies on a memory file system. There a preallocated log is memory taken at once,
// for nothing: no blocks to keep together, and the file is cut back to its size at the close.
bool OnMemoryFs(const std::string& path) {
  struct statfs st;
  return statfs(path.c_str(), &st) == 0 && static_cast<unsigned long>(st.f_type) == TMPFS_MAGIC;
}

// The bytes a start on the database at path needs free: the fixed part, and the write-ahead logs
// (files "*.log" of wal_dir) that the open replays and writes out as tables before it serves.
// A missing directory holds none.
int64_t NeedToStart(const std::string& wal_dir) {
  int64_t need = kMinFreeToStart;
  DIR* d = opendir(wal_dir.c_str());
  if (d == nullptr) return need;
  while (struct dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".log") != 0) continue;
    struct stat st;
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) need += st.st_size;
  }
  closedir(d);
  return need;
}

// The free bytes of the file system that holds path, or -1 when statvfs failed.
int64_t FreeBytesOf(const std::string& path) {
  struct statvfs st;
  if (statvfs(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

// The database opened without a server around it (tools, an offline check): no resync, no
// mirror, a healthy master of its own data.
class StandaloneEnv final : public kv::MirrorEnv {
 public:
  kv::ResyncJobState resync_job_state() override { return kv::ResyncJobState::kNone; }
  void AbortResyncJob() override {}
  bool full_resync_pending() override { return false; }
  void set_full_resync_pending() override {}
  bool MirrorPeer(uint32_t*, bool*) override { return false; }
  bool HasMirrorMapper() override { return false; }
  bool PeerState(uint32_t, int*, int*) override { return false; }
  // No pair and no management sync to tell.
  bool SetMirrorNeedsResync(bool, const std::string&) override { return false; }
  bool MarkDbError() override { return false; }
  bool AllWorkersTerminated() override { return true; }
  bool disk_state() override { return true; }
  bool IsMasterServer() override { return true; }
  bool IsLocalUpAndClean() override { return true; }
};

kv::MirrorEnv* DefaultEnv() {
  static StandaloneEnv env;
  return &env;
}

}  // namespace

MetaKV::MetaKV(kv::MetaKVOptions options, kv::MirrorEnv* env, kv::MirrorPinger* pinger)
    : kv_options_(std::move(options)), env_(env ? env : DefaultEnv()), log_seq_(this) {
  cache_ = std::make_unique<kv::Cache>(this, env_, pinger, kv_options_.cache);
  WatchPrefix(kv::kCfDefault, kv::kMoveArrivalPrefix);
}

MetaKV::~MetaKV() {
  // A cache thread still running would use the database after it closes.
  if (cache_ && cache_->started() && !cache_->joined()) {
    cache_->TerminateSelf();
    cache_->Join();
  }
  cache_.reset();
}

void MetaKV::Init(std::string path) {
  path_ = std::move(path);
  rocksdb::Options& options = opts_->options;
  options.create_if_missing = true;
  options.create_missing_column_families = true;
  options.max_open_files = kMaxOpenFiles;
  options.delayed_write_rate = kDelayedWriteRate;
  options.max_background_jobs = kMaxBackgroundJobs;
  options.env->SetBackgroundThreads(kHighPriorityThreads, rocksdb::Env::Priority::HIGH);
  options.env->SetBackgroundThreads(options.max_background_jobs / 2, rocksdb::Env::Priority::LOW);
  options.write_buffer_size = kWriteBufferSize;
  options.target_file_size_base = kTargetFileSizeBase;
  options.max_bytes_for_level_base = kMaxBytesForLevelBase;
  options.soft_pending_compaction_bytes_limit = kSoftPendingCompactionBytes;
  options.hard_pending_compaction_bytes_limit = kHardPendingCompactionBytes;
  options.max_log_file_size = kMaxLogFileSize;
  options.keep_log_file_num = kKeepLogFileNum;
  options.wal_dir = path_ + "/" + LocalKV::kWal;
  // Concurrent writers queue in RocksDB's write thread: a leader writes the queued batches as
  // one group and hands the lead on. A queued writer yields the processor while it waits and
  // gives up and sleeps when its yields take longer than write_thread_slow_yield_usec; the
  // default of 3 us is shorter than one yield on many (virtual) machines, so every queued
  // writer slept and every group paid a wake-up per writer, one after the other on the leader's
  // thread, which cost more than the writes themselves and made throughput fall as writers were
  // added. A group commit of our own in front of RocksDB had the same fault.
  // Waiting by yielding keeps the queue moving, but only for about as long as a group of
  // unsynced writes takes: behind a synced group (an fsync of milliseconds) every queued writer
  // yielded for its whole millisecond before it slept, and under request load the server spent
  // half its CPU in sched_yield, taken from the workers that had requests to serve. Even
  // behind unsynced groups, 100 us of yields cost a server of four busy cores 3.7 sched_yield
  // calls per create (14 system calls in all, 2.6 context switches): a yield that does not find
  // the leader done at once seldom finds it done soon after. So a queued writer yields for
  // 10 us, which is enough when the leader runs on the same core, and then sleeps. Longer
  // yields were measured again on four busy cores: 20 and 40 us roughly doubled and tripled
  // the yields per create (0.4 to 0.7 and 1.3), put a create past 10 system calls and slept
  // no less often, since a yield that finds another runnable thread is a switch as well.
  options.write_thread_slow_yield_usec = kWriteThreadSlowYieldUsec;
  options.write_thread_max_yield_usec = kWriteThreadMaxYieldUsec;
  // A queued writer waits only for the log write of its group, then inserts its own batch into
  // the memtable from its own thread and returns: no second stage of the queue, where a group's
  // leader waited (yielding or asleep) for the groups ahead of it to finish their inserts. That
  // wait was most of what a server of four busy cores spent beyond one of one core: 82% of its
  // switches during unlinks, whose keys land deep in a memtable full of creates. With 32 clients
  // on four cores, unlinks went from a median of 2.9 to 3.5 times one core (switches per unlink
  // 0.29 to 0.07), creates from 3.4 to 3.65; with 8 clients unlinks from 2.3 to 2.9 times.
  // Inserting from each writer's own thread measured worse only with the ordered queue, where
  // the group's writers wait for each other's inserts; and a look-up of a batch's keys before it
  // queued, which took the cache misses of the leader's inserts in advance, gains nothing now.
  // Durability is the log's, as before, and a write still returns once it is readable; what it
  // gives up is that a batch's keys appear together: another reader may meanwhile find some of
  // them and not the others. Reads of many keys wait for the batches in flight
  // (LocalKV::WholeBatchesSnapshot); single reads serve either requests that hold the writer's
  // locks or readers that read one key of a batch.
  options.enable_pipelined_write = false;
  options.allow_concurrent_memtable_write = true;
  options.unordered_write = true;
  // A write that finds the disk full leaves the database refusing every later write until it is
  // resumed. Its file manager watches the free space and resumes it once there is room for a
  // memtable again (polled every 5 s); without one the service stayed refused until a restart.
  if (!options.sst_file_manager) {
    options.sst_file_manager.reset(rocksdb::NewSstFileManager(options.env, kv::SharedDbInfoLog()));
  }

  rocksdb::ColumnFamilyOptions base(options);
  rocksdb::ColumnFamilyOptions heavy(base);
  heavy.write_buffer_size = kHeavyWriteBufferSize;
  heavy.max_write_buffer_number = kHeavyMaxWriteBufferNumber;
  heavy.min_write_buffer_number_to_merge = kHeavyMinWriteBufferToMerge;
  heavy.target_file_size_base = kHeavyTargetFileSizeBase;
  heavy.max_bytes_for_level_base = kHeavyMaxBytesForLevelBase;
  rocksdb::ColumnFamilyOptions projectQuota(base);
  projectQuota.merge_operator = std::make_shared<ProjectQuotaInodeCalculator>();
  rocksdb::ColumnFamilyOptions s3Quota(base);
  s3Quota.merge_operator = std::make_shared<S3QuotaCalculator>();
  rocksdb::ColumnFamilyOptions s3Space(base);
  s3Space.merge_operator = std::make_shared<S3SpaceCalculator>();
  rocksdb::ColumnFamilyOptions recycle(base);
  recycle.comparator = RecycleComparator::Instance();
  recycle.merge_operator = std::make_shared<RecycleCalculator>();

  std::vector<rocksdb::ColumnFamilyDescriptor> descriptors;
  for (int cf = 0; cf < kv::kMdsCfCount; cf++) {
    const std::string& name = kv::kMetaCfNames[cf];
    switch (cf) {
      case kv::kCfOpLog:
      case kv::kCfS3File: descriptors.emplace_back(name, heavy); break;
      case kv::kCfProjectQuota: descriptors.emplace_back(name, projectQuota); break;
      case kv::kCfS3Quota: descriptors.emplace_back(name, s3Quota); break;
      case kv::kCfS3Space: descriptors.emplace_back(name, s3Space); break;
      case kv::kCfRecycle:
      case kv::kCfLinkExport: descriptors.emplace_back(name, recycle); break;
      default: descriptors.emplace_back(name, base); break;
    }
  }
  opts_->cf_descriptors = std::move(descriptors);

  // The store may not exist yet: its file system is the metadata directory's.
  const std::string& dir = kv_options_.mds_data_dir.empty() ? path_ : kv_options_.mds_data_dir;
  const int64_t free = FreeBytesOf(dir);
  const int64_t need = NeedToStart(options.wal_dir);
  if (free >= 0 && free < need) {
    // Refused before the open: the database's own writes on a full disk may end the process.
    ORVU_LOG(LogTopic::kKv, kLogErr, "metadata disk full: {} bytes free, need {}", free, need);
    throw ModuleInitException("metadata disk full");
  }
  if (free >= 0 && free < kSmallDiskBytes) {
    options.allow_fallocate = false;
    options.manifest_preallocation_size = 0;
    options.max_manifest_file_size = static_cast<uint64_t>(free / 16);
    // A memtable is written out whole, and the file manager resumes writes after a full disk only
    // once one fits: none may be larger than a small part of the disk.
    const size_t memtable = std::max<size_t>(static_cast<size_t>(free / kSmallDiskMemtableShare), kMinMemtable);
    for (rocksdb::ColumnFamilyDescriptor& d : opts_->cf_descriptors) {
      d.options.write_buffer_size = std::min(d.options.write_buffer_size, memtable);
    }
    options.write_buffer_size = std::min(options.write_buffer_size, memtable);
    // Not a warning: a healthy start on a small disk logs none.
    ORVU_LOG(LogTopic::kKv, kLogInfo,
             "Small metadata disk: {} bytes free, db preallocates nothing, max_manifest_file_size={} "
             "write_buffer_size={}",
             free, options.max_manifest_file_size, memtable);
  } else if (OnMemoryFs(dir)) {
    options.allow_fallocate = false;
  }

  OrvuErr err;
  {
    std::unique_lock lock(rwlock_);
    err = OpenDB();
  }
  if (err != OrvuErr::OK) throw ModuleInitException("Failed to init meta kv");
  if (!log_seq_.LoadCurrentSeqID(kv::kCfDefault)) throw ModuleInitException("Failed to load log_seq");
}

bool MetaKV::Rebuild() {
  if (LocalKV::Rebuild() != OrvuErr::OK) return false;
  return log_seq_.LoadCurrentSeqID(kv::kCfDefault);
}

void MetaKV::CacheDropAll(const std::string& who) {
  ORVU_LOG(LogTopic::kKv, kLogInfo, "Cache drop all called by {}", who);
  if (cache_) cache_->ClearAll("CacheDropAll");
  // Op-log keys are decimal digits: all of them sort below 0xFF.
  (void)DeleteRange(kv::kCfOpLog, std::string(), std::string(1, '\xFF'));
}

void MetaKV::HandleEio(rocksdb::Status status) {
  ORVU_LOG(LogTopic::kKv, kLogWarn, "Handle mds db err={} path={}", status.ToString(), path_);
  if (env_->MarkDbError()) kv::DumpStack();
}

OrvuErr MetaKV::LogFileAppend(std::string path, kv::FileType type, bool removed) {
  std::shared_lock gate(oplog_gate_);
  bool use = CheckIfUseLog();
  kv::FileOp op{std::move(path), type, removed ? kv::FileOpType::kRemoved : kv::FileOpType::kCreated};
  if (use) {
    uint64_t id = log_seq_.GenNextSeqID();
    if (id != 0) {
      OrvuErr err = LogFileAppend(id, op);
      log_seq_.ReleaseSeqID(id);
      if (err == OrvuErr::OK) return OrvuErr::OK;
    }
  } else if (CacheFile(std::move(op.path), op.type, op.op)) {
    return OrvuErr::OK;
  }
  return HandleLogFailed() ? OrvuErr::OK : OrvuErr::InternalError;
}

OrvuErr MetaKV::LogFileAppend(uint64_t seqId, const kv::FileOp& op) {
  kv::OpLogValue value(kv::LogType::kFileOp);
  kv::EncodeFileOp(op, value);
  std::string key = kv::OpLogKey(seqId);
  if (!value.ok()) {
    ORVU_LOG(LogTopic::kKv, kLogWarn, "Oplog entry too large key={} path_len={}", key, op.path.size());
    return OrvuErr::ArgumentTooLarge;
  }
  ORVU_LOG(LogTopic::kKv, kLogDbg, "key={} path={} type={}", key, op.path, static_cast<uint32_t>(op.op));
  if (kv::testhooks::FailOpLogWrite()) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Got err={} key={}", "IO error: injected", key);
    return OrvuErr::IoError;
  }
  return Put(kv::kCfOpLog, key, value.data());
}

bool MetaKV::CheckIfUseLog() {
  kv::ResyncJobState job = env_->resync_job_state();
  if (job == kv::ResyncJobState::kRunning) return true;
  if (cache_->flush_state() != kv::Cache::kFlushStateFlush) return false;
  if (env_->full_resync_pending()) {
    cache_->SetFlushSwitch(false, "CheckIfUseLog");
    return false;
  }
  if (job != kv::ResyncJobState::kNone) return true;
  uint32_t peer = 0;
  bool isMaster = false;
  if (!env_->MirrorPeer(&peer, &isMaster) || !isMaster) return true;
  uint64_t iused = QueryMDSInodesUsed();
  uint64_t logs = log_seq_.ObtainEstimatedNrLogs();
  if (iused > logs) return true;
  if (!env_->SetMirrorNeedsResync(true, "Too many oplogs")) {
    ORVU_LOG(LogTopic::kKv, kLogWarn, "Failed to set peer needsresync");
    return true;
  }
  ORVU_LOG(LogTopic::kKv, kLogInfo, "Set full resync mds_iused={} logs_nr={}", iused, logs);
  env_->set_full_resync_pending();
  cache_->SetFlushSwitch(false, "CheckIfUseLog");
  return false;
}

bool MetaKV::CacheFile(std::string path, kv::FileType type, kv::FileOpType op) {
  uint64_t id = log_seq_.GenNextSeqID();
  if (id == 0) return false;
  return cache_->WriteTail(id, kv::FileOp{std::move(path), type, op});
}

bool MetaKV::HandleLogFailed() {
  // A replay of an incomplete log cannot be correct.
  env_->AbortResyncJob();
  return env_->SetMirrorNeedsResync(true, "ignore");
}

bool MetaKV::SeekToFirst(kv::MdsCf cf, std::string& key) {
  std::shared_lock lock(rwlock_);
  if (!db_) {
    ORVU_LOG(LogTopic::kKv, kLogWarn, "DB is not available");
    return false;
  }
  std::unique_ptr<rocksdb::Iterator> it(NewIterator(cf));
  it->SeekToFirst();
  if (it->Valid()) {
    key = it->key().ToString();
    return true;
  }
  if (it->status().ok()) return true;
  ORVU_LOG(LogTopic::kKv, kLogWarn, "Failed to seek first item. status={}", it->status().ToString());
  return false;
}

uint64_t MetaKV::QueryMDSInodesUsed() {
  uint64_t injected = 0;
  if (kv::testhooks::InodesUsedOverride(&injected)) return injected;
  struct statvfs st;
  if (statvfs(kv_options_.mds_data_dir.c_str(), &st) != 0) {
    int err = errno;
    ORVU_LOG(LogTopic::kKv, kLogWarn, "Failed to statvfs {} err={}", kv_options_.mds_data_dir, std::strerror(err));
    return 0;
  }
  return st.f_files - st.f_ffree;
}

OrvuErr MetaKV::WriteOpLogged(std::vector<LocalKV::BatchItem> items, bool sync, kv::LogType type,
                              const std::function<void(kv::OpLogValue&)>& encode, std::string_view tooLargeText) {
  if (!CheckIfUseLog()) return WriteBatch(items, sync);
  kv::OpLogValue value(type);
  encode(value);
  if (!value.ok()) {
    ORVU_LOG(LogTopic::kKv, kLogWarn, "{}", tooLargeText);
    return OrvuErr::ArgumentTooLarge;
  }
  uint64_t id = log_seq_.GenNextSeqID();
  if (id == 0) return OrvuErr::InternalError;
  items.emplace_back(kv::kCfOpLog, kv::OpLogKey(id), value.data(), LocalKV::kPut);
  OrvuErr err = WriteBatch(items, sync);
  log_seq_.ReleaseSeqID(id);
  return err;
}

void MetaKV::CacheTriggerFlush() {
  std::lock_guard lock(cache_->notify_mutex());
  cache_->TriggerFlushUnlocked();
}

bool MetaKV::CacheSetFlushStateSwitch(bool on, std::string who) { return cache_->SetFlushSwitch(on, std::move(who)); }
