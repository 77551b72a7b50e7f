// The metadata server's database: the wrapper of LocalKV opened with the fourteen column
// families, the operation-log sequence ids, the op-log cache thread "kvcache" and the common
// envelope of op-logged record writes. One instance per process; Init opens it, the module
// start-up starts cache().  The cache thread must be stopped and joined before destruction.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mds/kv/CallContext.h"
#include "mds/kv/DisposalEnv.h"
#include "mds/kv/LocalKV.h"
#include "mds/kv/LogSeq.h"
#include "mds/kv/MirrorEnv.h"
#include "mds/kv/OpLogRecords.h"
#include "mds/kv/RecycleEnv.h"
#include "mds/kv/RecycleKv.h"
#include "mds/kv/RedoRmDirEntry.h"
#include "mds/kv/S3FileLog.h"

class MetaConfig;

namespace rocksdb {
class Iterator;
struct ReadOptions;
}

namespace recycle {
struct Recycle;
}

namespace kv {
class Cache;
class TieringEnv;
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
  // Discards the operation log, queued and stored (a resync start on the secondary): the
  // cache's queue and every key of cf_op_log. The range delete is not checked.
  void CacheDropAll(const std::string& who);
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
  // LogDisposalDelete's op-log entry written after items, in their batch.
  OrvuErr LogDisposalDeleteWith(std::string key, std::vector<LocalKV::BatchItem> items);
  // Deletes key from cf (cf_disposal or cf_err_disposal) and, when projectId is not 0, takes
  // bytes off the project's S3 usage, in one batch; a cf_disposal deletion is op-logged while
  // the log is in use and `logged`.
  OrvuErr DisposalDeleteReleasingS3(kv::MdsCf cf, std::string key, uint64_t projectId, int64_t bytes,
                                    bool logged = true);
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

  // ---- S3: quota and space counters, the S3 file log, bucket-link preload records and the
  // tiering scans (S3Counters.cpp, S3FileLog.cpp, S3Preload.cpp, TieringScan.cpp).

  // `store` and `config` must outlive the object. A null store knows no S3 configuration; a
  // null config gives the scans the defaults of scan_batch_size and s3_scan_wait_sec.
  void SetS3Env(kv::TieringEnv* store, const MetaConfig* config);
  // The one-second waits of the scans; tests replace it.
  void SetScanSleep(std::function<void(std::chrono::milliseconds)> sleep);

  // Counters: keys "<id>:<letter>", operands 8-byte signed little-endian. Id 0 names no owner:
  // the updates return OK and write nothing for it.
  OrvuErr MergeSize(kv::MdsCf cf, std::string key, int64_t amount);
  OrvuErr AddS3GroupQuotaUsed(uint32_t gid, int64_t bytes);
  OrvuErr SubS3GroupQuotaUsed(uint32_t gid, int64_t bytes);
  OrvuErr AddS3UserQuotaUsed(uint32_t uid, int64_t bytes);
  OrvuErr SubS3UserQuotaUsed(uint32_t uid, int64_t bytes);
  OrvuErr AddS3ProjectQuotaUsed(uint64_t projectId, int64_t bytes);
  OrvuErr SubS3ProjectQuotaUsed(uint64_t projectId, int64_t bytes);
  // Two separate merges, "o" then "c"; the second only when the first succeeded.
  OrvuErr AddS3Space(uint32_t tieringId, int64_t orig, int64_t compressed);
  OrvuErr SubS3Space(uint32_t tieringId, int64_t orig, int64_t compressed);
  OrvuErr RemoveS3ProjectQuota(uint64_t projectId);
  // Every lower-case counter of the id: ["<id>:a", "<id>:{").
  OrvuErr RemoveS3Statistic(uint32_t tieringId);
  OrvuErr DelS3Space(uint32_t tieringId);
  // Values come back at the positions of their keys; a missing counter is an empty value.
  OrvuErr GetS3ProjectQuotaData(std::list<uint64_t>& projectIds, std::vector<std::string>& keys,
                                std::vector<std::string>& values);
  OrvuErr GetPartialS3TieringStats(std::list<uint32_t>* tieringIds, std::vector<std::string>& keys,
                                   std::vector<std::string>& values);

  // S3 file log keys (record layout in S3FileLog.h).
  static std::string GenS3FilePrefix(const kv::S3FileId& id);
  static std::string GenS3FileAtimeKey(const kv::S3FileId& id);
  static std::string GenS3FileCtimeKey(const kv::S3FileId& id);
  static std::string GenS3FileMtimeKey(const kv::S3FileId& id);
  static std::string GenS3FileParentIDKey(const kv::S3FileId& id);
  static std::string GenS3FileStatusKey(const kv::S3FileId& id);
  static std::string GenS3FileSizeKey(const kv::S3FileId& id);

  // Direct writers, no op-log entry. The identity is not checked.
  OrvuErr TieringAppend(kv::S3FileId id, std::string peid, uint64_t atime, uint64_t ctime, uint64_t mtime, int st,
                        int64_t size);
  OrvuErr TieringAppend(std::string key, std::string value);
  OrvuErr TieringDelete(std::string prefix);
  // Op-logged writers: the records and one kind-1 op-log entry per record (or per deleted entry)
  // in one atomic batch.
  OrvuErr LogTieringAppend(kv::S3FileId id, std::string peid, uint64_t atime, uint64_t ctime, uint64_t mtime,
                           int st, int64_t size);
  OrvuErr LogTieringAppend(std::string key, std::string value);
  OrvuErr LogTieringDelete(std::string prefix);
  // Appends the op-log entry of one change to `batch` and its sequence id to `seqIds`. The ids
  // stay in flight: the caller releases every one of them (log_seq().ReleaseSeqID) after its
  // batch was written or given up, or the resync's committed position stalls. InvalidArgument
  // when the entry exceeds 8192 bytes or no id can be had; nothing is added then.
  OrvuErr LogTieringBatch(std::string key, std::string value, kv::KvOpType op,
                          std::vector<LocalKV::BatchItem>& batch, std::vector<uint64_t>& seqIds);
  // The callers' interface: op-logged while the op log is in use, direct otherwise. An invalid
  // identity writes nothing and answers OK.
  OrvuErr TieringAppendSwitch(kv::S3FileId id, std::string peid, uint64_t atime, uint64_t ctime, uint64_t mtime,
                              int st, int64_t size);
  OrvuErr TieringAppendStatusSwitch(kv::S3FileId id, int st);
  OrvuErr TieringAppendAtimeSwitch(kv::S3FileId id, long atime);
  OrvuErr TieringAppendMtimeSwitch(kv::S3FileId id, long mtime);
  OrvuErr TieringAppendCtimeSwitch(kv::S3FileId id, long ctime);
  OrvuErr TieringDeleteSwitch(kv::S3FileId id);
  // Reads the entry at the iterator (an iterator over cf_s3_file, positioned) into a fresh
  // `entry` and leaves the iterator on the first key after it. A key that is not three
  // ":"-separated pieces is deleted; a key that matches no record of its own entry is stepped
  // over and kept. `complete`: six records, or five without "l".
  void GetS3FileLogEntryAndGoNext(rocksdb::Iterator* it, kv::S3FileLogEntry& entry, bool& complete);

  // Bucket-link preload records: "D<birth time>:<link id>:<eid>" = "<eid>:<peid>:<project id>".
  static std::string GenBucketlinkKey(unsigned int linkId, long birthTime, std::string eid);
  OrvuErr BucketLinkAdd(unsigned int linkId, long birthTime, std::string eid, std::string peid,
                        unsigned long projectId);
  OrvuErr BucketlinkDelete(std::string key);
  // False only when the record is missing; read errors count as existing.
  bool BucketlinkExist(std::string key);
  // Hands every record to `handle` in key order under one shared hold of the database lock:
  // 1 goes on, 4 waits a second and offers the record again, anything else ends the scan.
  void ScanLinkKeyAndPreload(
      std::function<int(std::string eid, std::string peid, std::string key, unsigned long projectId)> handle);

  // ---- Rmdir redo log in cf_redo_log (MetaKVRedoLog.cpp). Keys "rmdir:<peid>:<eid>", values
  // RedoRmDirEntry. Plain changes are written synced; op-logged ones (kind 3) with the wrapper's
  // write options, record and entry in one batch.
  static std::string GenRedoLogRmDirKey(const std::string& peid, const std::string& eid);
  static bool ParseRedoLogRmDirKey(const std::string& key, std::string* peid, std::string* eid);
  // True only when all six fields were complete; unread fields stay empty, false or 0.
  static bool ParseRedoLogRmDirValue(const std::string& value, RedoRmDirEntry& entry);
  OrvuErr AddToRedoLog(const std::string& key, const std::string& value);
  OrvuErr DeleteFromRedoLog(const std::string& key);
  // Adds the record put to `batch` and writes it synced, without an op-log entry (records from
  // the buddy or a replayed log).
  OrvuErr RedoAppend(const std::string& key, const std::string& value, std::vector<LocalKV::BatchItem>& batch);
  OrvuErr LogRedoAppend(const std::string& key, const std::string& value, std::vector<LocalKV::BatchItem>& batch);
  OrvuErr LogRedoDelete(const std::string& key, std::vector<LocalKV::BatchItem>& batch);
  // Adds one op-log entry to `batch` and its id to `seqIds` (released by the caller, as for
  // LogTieringBatch); InvalidArgument when it exceeds 8192 bytes or no id can be had.
  OrvuErr LogRedoBatch(const std::string& key, const std::string& value, kv::KvOpType op,
                       std::vector<LocalKV::BatchItem>& batch, std::vector<uint64_t>& seqIds);
  // Offers the records under `prefix` in key order to `callback`, in batches of at most
  // 10 x scan_batch_size (DisposalEnv) under one shared hold of the database lock each. Answer 1
  // counts the record as handled; 3 ends the batch and the next batch starts after that record;
  // anything else passes it over. Stops when this server is not the master, the calling thread
  // is asked to terminate or the local server is not up and clean.
  void ScanRedoLogAndRebuild(const std::string& prefix,
                             const std::function<int(const std::string& key, const std::string& value)>& callback);

  // ---- Database repair (MetaKVRepair.cpp).
  // Whether the S3 file log holds a complete entry (five records, or six with the size) under
  // `id`, a tiering or a link identity alike; false for an invalid identity.
  bool IsFullEntry(const kv::S3FileId& id);

  // ---- Link-export records in cf_link_export (MetaKVLinkExport.cpp); op-logged as kind 5.
  bool AddLinkExportFile(const std::string& key, const std::string& value);
  bool ExportLinkAppend(const std::string& key, const std::string& value);
  bool LogExportLinkAppend(const std::string& key, const std::string& value);
  // Removes every key that begins with `prefix` (a range up to the prefix's successor in the
  // family's order); the op-log entry carries that end.
  bool RemoveLinkFiles(const std::string& prefix);
  bool ExportLinkDeleteRange(const std::string& begin, const std::string& end);
  bool LogExportLinkDelete(const std::string& begin, const std::string& end);
  // One page of the values under `prefix` after `startKey` (the last key of the previous page,
  // never returned again; empty: from the first). `maxCount` 0 collects nothing, a negative one
  // has no limit. `lastKey` is set to the key of the last collected value. Always true.
  bool ListLinkFiles(const std::string& prefix, const std::string& startKey, int maxCount,
                     std::vector<std::string>& values, std::string& lastKey);

  // Tiering scans. They run in batches of 10 x scan_batch_size entries, release the database
  // lock between batches, and stop when this server is not the master, the calling thread is
  // asked to terminate, or the local server is not up and clean. The upload scan's callback
  // answers 3 (next batch), 4 (queue full: wait, offer the entry again), 5 (abort) or go on;
  // it runs under the shared database lock and must not wait for a reopen or rebuild.
  void IterateAndQueueS3File(std::string prefix, std::function<int(const kv::S3FileLogEntry&)> callback);
  bool ShouldUpload(bool complete, kv::S3FileLogEntry* entry);
  void ScanTieringStats(unsigned tieringId);
  bool IsFullEntry(std::string eid, unsigned tieringId);
  bool ShouldRebuild(bool complete, kv::S3FileLogEntry* entry);

 private:
  // Whether a scan may start another batch.
  bool ScanMayGoOn();
  uint32_t ScanBatchSize() const;
  uint32_t S3ScanWaitSec() const;
  void ScanSleep(std::chrono::milliseconds duration);
  kv::TieringEnv& s3_store();

  kv::TieringEnv* s3_store_ = nullptr;
  const MetaConfig* s3_config_ = nullptr;
  std::function<void(std::chrono::milliseconds)> scan_sleep_;
  // ---- end of S3

 public:
  // ---- Recycle bin in cf_recycle (MetaKVRecycle.cpp, MetaKVRecycleScan.cpp); keys and record
  // layout in RecycleKv.h, op-log kind 4 keyed by the entry id. Every change of several keys is
  // one synced batch; the plain forms carry the op-log entry while CheckIfUseLog answers true,
  // the ToDB forms (the secondary's replay) never do. Counters change only by merges.

  // Appends the op-log put of one change to `batch` and its id to `seqIds` (released by the
  // caller, as for LogTieringBatch). TryAgain, nothing appended, when the entry exceeds 8192
  // bytes ("Dentry is too large key={}") or no id can be had.
  OrvuErr LogRecycleBatch(std::string key, const recycle::RecycleKv& kv, kv::KvOpType op,
                          std::vector<LocalKV::BatchItem>& batch, std::vector<uint64_t>& seqIds);
  // Writes `batch` with the op-log put appended, synced; TryAgain, nothing written, as above.
  OrvuErr LogRecycle(std::vector<LocalKV::BatchItem>& batch, std::string key, const recycle::RecycleKv& kv,
                     kv::KvOpType op);
  // DontExist for any read failure, InvalidArgument for a value that does not decode; `kv` is
  // changed only on OK. The second form reads with the caller's options (a snapshot).
  OrvuErr RecycleExist(const std::string& eid, recycle::RecycleKv& kv);
  OrvuErr RecycleExist(const std::string& eid, recycle::RecycleKv& kv, rocksdb::ReadOptions& readOptions);
  OrvuErr GetRecycleKv(const std::string& key, std::string& value);
  // Both 0 for a bin without counters; false when a counter is shorter than 8 bytes or unreadable.
  bool GetRecycleStat(uint32_t recycleId, int64_t& spaceUsed, int64_t& files);
  // Primary, time and path puts, the size merge and, unless `counted`, the count merge of +1.
  OrvuErr GetAddRecycleBatchItems(const recycle::RecycleKv& kv, int64_t size, bool counted,
                                  std::vector<LocalKV::BatchItem>& batch);
  OrvuErr AddRecycleKv(const recycle::RecycleKv& kv, int64_t size, bool counted);
  OrvuErr AddRecycleKvToDB(const recycle::RecycleKv& kv, int64_t size, bool counted);
  // Rewrites the primary record and merges `sizeDiff`; the index keys and the count stay, so
  // the record's bin, time, path and entry id must not change.
  OrvuErr RecyclePrimSave(const recycle::RecycleKv& kv, int64_t sizeDiff);
  // Deletes of the three keys and merges of -file_size and -1 from the stored record, which is
  // copied to `kv`; OK with nothing appended when there is none.
  OrvuErr GetRemoveRecycleBatchItems(const std::string& eid, std::vector<LocalKV::BatchItem>& batch,
                                     recycle::RecycleKv& kv);
  OrvuErr RemoveRecycleKv(const std::string& eid);
  OrvuErr RemoveRecycleKvFromDB(const std::string& eid);

  // Listings for the management node's recycle requests: pairs of index key and record added
  // to `out` (a key already there keeps its record) until it holds `limit` entries, at least
  // one addition always; `lastKey` is the caller's last key, never returned again. The time and
  // path listings stop early when this server is not the master, the calling thread is asked to
  // terminate or the local server is not up and clean. Always OK.
  //
  // By deletion time. Without a last key a forward listing starts at the time in
  // `bin.expire_time` (ms) and a reverse one returns the records before it (the newest first);
  // a negative time starts at the oldest, or in reverse at the newest, record.
  OrvuErr ScanRecycleKeyTime(recycle::Recycle& bin, bool reverse, uint32_t limit, std::string& lastKey,
                             recycle::RecycleKvMap& out);
  // Every record whose path begins with `pathPrefix`, in path order.
  OrvuErr ScanRecycleKeyPath(recycle::Recycle bin, uint32_t limit, recycle::RecycleKvMap& out, std::string pathPrefix,
                             std::string lastKey);
  // The directory `bin.path` (with its final "/") from one snapshot: each file directly in it
  // and one record per subdirectory, the first of its subtree met in the walking direction.
  OrvuErr SearchRecycleDir(recycle::Recycle& bin, bool reverse, uint32_t limit, std::string& lastKey,
                           recycle::RecycleKvMap& out);
  // Hands one file of bin `recycleId` to disposal; `kv` needs only its entry id and is re-read
  // in place. The disposal record is stored before the inode file goes, and the recycle
  // records go only once both succeeded; otherwise the file stays in the bin. OK when there is
  // nothing to dispose of, InUse while another thread owns the file, NotSupported for a record
  // of another bin. A live inode (restored meanwhile) stays; only its stale records go. With a
  // requesterUid (a user's request; none for the expiry), only uid 0 or the file's owner may
  // dispose of it (PermissionDenied otherwise, nothing changed). isSecondary changes nothing:
  // both members of a pair do the same.
  OrvuErr DisposalRecycleFile(recycle::RecycleKv& kv, uint32_t recycleId, bool isSecondary = false,
                              std::optional<uint32_t> requesterUid = std::nullopt);
  // Disposes of every file of the bin deleted at or before now minus its retention, oldest
  // first, and tells the mirror secondary of each. False for a bin it does not know.
  bool ScanRecycleKeyTimeAndDisposal(uint32_t recycleId);
  // `env` must outlive the object; null restores the defaults.
  void set_recycle_env(kv::RecycleEnv* env);
  kv::RecycleEnv& recycle_env() { return *recycle_env_; }

 private:
  // Whether a recycle walk may look at the key under `it`.
  bool RecycleWalkMayGoOn(rocksdb::Iterator* it, const std::string& prefix);
  // One expired entry's message to the secondary and what a failed answer sets in motion.
  void NotifySecondaryOfDisposal(uint32_t recycleId, const std::string& eid);

  kv::RecycleEnv* recycle_env_ = kv::DefaultRecycleEnv();
  // ---- end of recycle bin

 private:
  kv::MetaKVOptions kv_options_;
  kv::MirrorEnv* env_;
  kv::LogSeq log_seq_;
  kv::RwLock oplog_gate_;
  std::atomic<uint64_t> estimated_disposal_count_{0};
  std::unique_ptr<kv::Cache> cache_;

  kv::DisposalEnv* disposal_env_ = kv::DefaultDisposalEnv();
};
