// The metadata server's database: the wrapper of LocalKV opened with the fourteen column
// families, the operation-log sequence ids, the op-log cache thread "kvcache" and the common
// envelope of op-logged record writes. One instance per process; Init opens it, the module
// start-up starts cache().  The cache thread must be stopped and joined before destruction.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mds/kv/CallContext.h"
#include "mds/kv/DisposalEnv.h"
#include "mds/kv/LocalKV.h"
#include "mds/kv/LogSeq.h"
#include "mds/kv/MirrorEnv.h"
#include "mds/kv/OpLogRecords.h"

namespace kv {
class Cache;
}

class MetaKV : public LocalKV {
 public:
  // `env` and `pinger` must outlive the object; null env answers as a server without mirror
  // modules, null pinger makes every ping fail.
  explicit MetaKV(kv::MetaKVOptions options = {}, kv::MirrorEnv* env = nullptr, kv::MirrorPinger* pinger = nullptr);
  ~MetaKV() override;

  // Opens the database at `path` (the metadata directory's "meta.db") and loads the sequence.
  // Throws ModuleInitException "Failed to init meta kv" or "Failed to load log_seq".
  void Init(std::string path);
  // Rebuilds the database (LocalKV::Rebuild) and reloads the sequence.
  bool Rebuild();
  void HandleEio(rocksdb::Status status) override;

  // Records a change of an on-disk metadata file: written at once while the log is in use,
  // queued in the cache otherwise. OK also when a failure was covered by a full resync.
  OrvuErr LogFileAppend(std::string path, kv::FileType type, bool removed);
  // Writes one file-change entry under the id's key.
  OrvuErr LogFileAppend(uint64_t seqId, const kv::FileOp& op);
  bool CheckIfUseLog();
  bool CacheFile(std::string path, kv::FileType type, kv::FileOpType op);
  bool HandleLogFailed();
  // The first key of a family; an empty family leaves `key` as it was and answers true.
  bool SeekToFirst(kv::MdsCf cf, std::string& key);
  uint64_t QueryMDSInodesUsed();

  // The envelope of every record change the mirror secondary must replay: while the op log is
  // in use, `items` and one op-log entry of kind `type` (fields written by `encode`) go into one
  // atomic batch; otherwise `items` are written alone. An entry over 8192 bytes is refused with
  // `tooLargeText` (WARN, topic kv) and nothing is written.
  OrvuErr WriteOpLogged(std::vector<LocalKV::BatchItem> items, bool sync, kv::LogType type,
                        const std::function<void(kv::OpLogValue&)>& encode, std::string_view tooLargeText);

  void CacheTriggerFlush();
  bool CacheSetFlushStateSwitch(bool on, std::string who);

  kv::LogSeq& log_seq() { return log_seq_; }
  kv::Cache& cache() { return *cache_; }
  // Held shared while a file change is recorded; the resync holds it exclusively while it makes
  // the cache flush and decides between a full and an incremental resync.
  kv::RwLock& oplog_gate() { return oplog_gate_; }
  std::atomic<uint64_t>& estimated_disposal_count() { return estimated_disposal_count_; }
  kv::MirrorEnv& env() { return *env_; }

  // ---- Disposal records (MetaKVDisposal.cpp) and project quota counters (MetaKVProjectQuota.cpp).
  // Keys are the files' entry ids. Only changes of cf_disposal are op-logged (ops 1 put,
  // 2 remove); the Switch forms log when CheckIfUseLog answers true.
  OrvuErr DisposalAppend(std::string key, const DisposalEntry& entry, bool pending);
  OrvuErr LogDisposalAppend(std::string key, const DisposalEntry& entry);
  OrvuErr DisposalAppendSwitch(std::string key, const DisposalEntry& entry);
  OrvuErr DisposalMove(kv::MdsCf from, kv::MdsCf to, std::string key, const DisposalEntry& entry);
  OrvuErr LogDisposalMove(kv::MdsCf from, kv::MdsCf to, std::string key, const DisposalEntry& entry);
  OrvuErr DisposalMovePendingToDisposalSwitch(std::string key, const DisposalEntry& entry);
  OrvuErr DisposalMoveDisposalToErrSwitch(std::string key, const DisposalEntry& entry);
  // OK also when the key is absent or the move failed (logged); InvalidArgument for a value
  // that does not decode, which stays in place.
  OrvuErr DisposalMovePendingToDisposalSwitchByKey(std::string key);
  OrvuErr LogDisposalDelete(std::string key);
  OrvuErr DisposalDeleteSwitch(std::string key);
  // Sum of the estimated key counts of cf_disposal and cf_pending_disposal.
  void UpdateEstimatedDisposalCnt();

  // One pass over cf_err_disposal (err) or cf_disposal, offering the entries of the chunk (s3
  // false) or S3 collector's kind to `offer` in batches; see kv::DisposalScanAnswer. Runs on the
  // collector's own thread and stops with it.
  void ScanDisposal(bool s3, bool err, std::function<int(const DisposalEntry&)> offer);
  void ScanAndAddFileToWork(bool s3, kv::MdsCf cf, std::function<int(const DisposalEntry&)> offer);
  // Moves every pending entry whose file nobody else references; InternalError without a store.
  OrvuErr MvUnrefPendingToDisposal();
  // `env` must outlive the object; null restores the defaults.
  void set_disposal_env(kv::DisposalEnv* env);
  kv::DisposalEnv& disposal_env() { return *disposal_env_; }

  // Keys "<id>:<kind>" ("d" directories, "f" files) of 4-byte signed counters, changed only by
  // merges of +1 and -1.
  OrvuErr AddProjectQuotaUsed(uint64_t projectId, char kind, CallContext ctx);
  OrvuErr SubProjectQuotaUsed(uint64_t projectId, char kind, CallContext ctx);
  // Every counter of the project whose kind is a lower-case letter.
  OrvuErr RemoveProjectQuota(uint64_t projectId);
  // Appends <id>:d and <id>:f of every id to `keys` and reads them; absent counters read empty.
  OrvuErr GetPartialProjectQuota(std::vector<uint64_t>* ids, std::vector<std::string>* keys,
                                 std::vector<std::string>* values);

 private:
  kv::MetaKVOptions kv_options_;
  kv::MirrorEnv* env_;
  kv::LogSeq log_seq_;
  kv::RwLock oplog_gate_;
  std::atomic<uint64_t> estimated_disposal_count_{0};
  std::unique_ptr<kv::Cache> cache_;

  kv::DisposalEnv* disposal_env_ = kv::DefaultDisposalEnv();
};
