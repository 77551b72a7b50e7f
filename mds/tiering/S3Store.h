// The server's in-memory copy of the S3 world that the management node defines: buckets,
// tiering rules, bucket links, per-bucket states, the resync state of each tiering rule and the
// run-now flags of rules and links. The cluster synchronisation replaces the configurations as
// a whole (SyncS3InfoFromList); everything else reads copies or raises and consumes flags.
// Nothing is persisted: after a restart the store is empty until the first download.
//
// Four reader-writer locks: bucket, tiering, resync and link. Queries take theirs shared and
// return copies, changes take it exclusively. Only ResetData (bucket, then tiering) and
// CheckS3TieringNeedResync (tiering, then resync) hold two; the link lock is never held with
// another. A lock that reports a self-deadlock throws std::system_error out of the operation.
// The store never hands out a reference into its maps, and no copy carries a raised flag.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "common/net/message/S3BucketInfo.h"
#include "common/net/message/S3Cfg.h"
#include "mds/kv/RwLock.h"

class S3Store {
 public:
  // Seconds since the epoch; the resync times are taken from it.
  using Clock = std::function<int64_t()>;

  static constexpr size_t kMaxTieringRules = 8000;

  // Bounds of the sizes and counts a bucket record or a rule carries, inclusive; 0 always means
  // "the node's own value". A single transfer is held in memory whole, so its limit stays at the
  // largest single upload a store takes; part buffers follow the node's own item; the thread and
  // connection counts are threads and sockets this node starts for the peer.
  static constexpr uint64_t kMaxSingleTransfer = uint64_t{5} << 30;
  static constexpr uint64_t kMinPartBuffer = uint64_t{1} << 20;
  static constexpr uint64_t kMaxPartBuffer = uint64_t{1} << 30;
  static constexpr uint32_t kMaxExecutorThreads = 256;
  static constexpr uint32_t kMaxClientConnections = 4096;
  static constexpr uint32_t kMaxRuleThreads = 256;

  // The first size or count of a record outside its bounds: field name and value. Empty field
  // name when every one is within them.
  struct Refusal {
    const char* field = nullptr;
    uint64_t value = 0;
  };
  static Refusal CheckBucketRecord(const S3BucketCfg& cfg);
  static Refusal CheckTieringRecord(const S3TieringCfg& cfg);

  explicit S3Store(Clock now = {});
  S3Store(const S3Store&) = delete;
  S3Store& operator=(const S3Store&) = delete;

  // ---- buckets (bucket lock) ----
  // False for id 0.
  bool checkS3BucketCfg(uint32_t bucket_id) const;
  // An unknown id gives the default record (bucket id 0) and a warning.
  S3BucketCfg GetS3BucketCfg(uint32_t bucket_id) const;
  // The default bucket, and the backup bucket when one is named, are known.
  bool CheckBucketCfgs(const S3BucketInfo& info) const;
  bool AddS3BucketCfg(uint32_t bucket_id, const S3BucketCfg& cfg);
  bool DeleteS3BucketCfg(uint32_t bucket_id);
  // Append in id order; the lists are not cleared first.
  bool ListS3BucketCfg(std::list<S3BucketCfg>& out) const;
  void GetS3BucketCfgAsList(std::list<uint32_t>& ids, std::list<S3BucketCfg>& cfgs) const;
  // The operators' bucket states (S3BucketInfo state values); no configuration reads them.
  void UpdateS3BucketState(uint32_t bucket_id, uint8_t state);
  void ListS3BucketState(std::map<uint32_t, uint8_t>& out) const;

  // ---- tiering rules (tiering lock) ----
  bool checkTieringId(uint32_t tiering_id) const;
  // True while fewer than kMaxTieringRules rules exist.
  bool checkTieringSize() const;
  // False when a rule has exactly this path.
  bool checkTieringPath(const std::string& path) const;
  // Every field but the run-now flag (false in out) and the runtime word (out keeps its own).
  bool GetS3TieringCfg(uint32_t tiering_id, S3TieringCfg& out) const;
  bool AddS3TieringCfg(uint32_t tiering_id, const S3TieringCfg& cfg);
  bool DeleteS3TieringCfg(uint32_t tiering_id);
  bool ListS3TieringCfg(std::list<S3TieringCfg>& out) const;
  void GetS3TieringCfgAsList(std::list<uint32_t>& ids, std::list<S3TieringCfg>& cfgs) const;
  // Takes the bucket state of each listed known rule, unless either side's state is manual.
  void UpdateS3TieringCfgList(const std::list<S3TieringCfg>& rules);
  // out becomes {0, 0, up, clean}, then the rule's buckets when it exists.
  bool GetBucketInfo(uint32_t tiering_id, S3BucketInfo& out) const;
  bool SetBucketDefaultConsistency(uint32_t tiering_id, uint8_t consistency, bool& changed);
  // history_id is accepted and not used.
  bool SetExecNowByTieringID(uint32_t tiering_id, uint32_t history_id);
  // The flag's previous value; the flag is cleared.
  bool GetAndResetExecNowByTieringID(uint32_t tiering_id);

  // ---- bucket links (link lock) ----
  bool GetS3LinkCfg(uint32_t link_id, S3LinkCfg& out) const;
  // Appends a copy of every link (run-now flags are never copied).
  void ListS3LinkCfg(std::list<S3LinkCfg>& out) const;
  bool SetExecNowByS3LinkID(uint32_t link_id);
  bool GetAndResetExecNowByS3LinkId(uint32_t link_id);

  // ---- tiering resync (resync lock) ----
  bool GetTieringResyncInfo(uint32_t tiering_id, S3TieringResyncInfo& out) const;
  // Unchanged status: nothing. Running: a new run (epoch + 1, counters 0). Other: end time now.
  // A missing record is created.
  void SetTieringResyncState(uint32_t tiering_id, TieringResyncStatus status, bool full);
  // Only an existing record whose status differs; a missing record is not created.
  void UpdateTieringResyncState(uint32_t tiering_id, TieringResyncStatus status);
  // Zeroes an existing record; the record stays.
  void ResetTieringResyncState(uint32_t tiering_id);
  // Free for a new run: no record, or status 0, 3 or 4.
  bool IsTieringResyncFree(uint32_t tiering_id) const;
  bool IsTieringResyncAsFull(uint32_t tiering_id) const;
  uint32_t GetTieringResyncEpoch(uint32_t tiering_id) const;
  bool IsTieringResyncRunning(uint32_t tiering_id) const;
  // A record exists in status 0.
  bool IsTieringResyncNotRunning(uint32_t tiering_id) const;
  bool SetTieringResyncType(uint32_t tiering_id, bool full);
  // Clears the list, then appends every full record.
  void GetTieringFullResyncAsList(std::list<S3TieringResyncInfo>& out) const;
  // Counts for the run of this epoch only; a count for an older run is dropped (false).
  bool TieringResyncIncrease(uint32_t tiering_id, uint32_t epoch, bool add_total, bool add_error, bool add_success);
  bool IsTieringResyncFinished(uint32_t tiering_id, bool& has_error) const;
  // Starts, stops or resets the resync of every rule with a backup bucket as its default
  // bucket's consistency and state ask; true when it started or stopped a run.
  bool CheckS3TieringNeedResync();

  // ---- whole store ----
  // Replaces buckets, rules and links from the management node's parallel lists. Lists of
  // unequal length leave the affected configurations as they are. A bucket or rule record with
  // a size or count out of bounds is refused with one warning: the record held before under
  // that id stays, or none when there was none.
  void SyncS3InfoFromList(const std::vector<uint32_t>& bucket_ids, const std::vector<S3BucketCfg>& buckets,
                          const std::vector<uint32_t>& tiering_ids, const std::vector<S3TieringCfg>& tierings,
                          const std::vector<S3LinkCfg>& links);
  // Exchanges the bucket and rule maps with the caller's and sets both id counters.
  void ResetData(std::map<uint32_t, S3BucketCfg>& buckets, std::map<uint32_t, S3TieringCfg>& tierings,
                 uint32_t next_bucket_id, uint32_t next_tiering_id);

  uint32_t next_bucket_id() const;
  uint32_t next_tiering_id() const;

 private:
  int64_t Now() const;

  Clock now_;

  mutable kv::RwLock bucket_lock_{kv::RwLock::Prefer::kWriter};
  std::map<uint32_t, S3BucketCfg> buckets_;
  std::map<uint32_t, uint8_t> bucket_states_;
  uint32_t next_bucket_id_ = 0;

  mutable kv::RwLock tiering_lock_{kv::RwLock::Prefer::kWriter};
  std::map<uint32_t, S3TieringCfg> tierings_;
  uint32_t next_tiering_id_ = 0;

  mutable kv::RwLock resync_lock_{kv::RwLock::Prefer::kWriter};
  std::map<uint32_t, S3TieringResyncInfo> resyncs_;

  mutable kv::RwLock link_lock_{kv::RwLock::Prefer::kWriter};
  std::map<uint32_t, S3LinkCfg> links_;
};
