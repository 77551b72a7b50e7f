// The tiering runs of every tiering rule: per tiering id one current record and a history of at
// most 10 finished runs, newest first, with the means to save both to etcd and load them back.
//
// The server builds one recorder with an empty etcd holder; then the history stays empty unless
// a caller updates it, and the operations that would reach etcd update the maps, log "tiering
// recorder has no etcd client" and touch no client, while the loaders answer 1.
//
// Locks: the current lock guards the current map, the history lock the history map; the current
// lock is always taken first and never while the history lock is held. The etcd writes run under
// the lock of the map they save. Records are changed by their holders outside these locks.
//
// etcd keys: "/tesk/mgmt/datadir/tieringlatest/<id>" holds the current record in record form,
// "/tesk/mgmt/datadir/tieringhistory/<id>" the history in collection form (TieringRecord.h).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/net/message/TieringRecord.h"

namespace etcd {
class Client;
class ETCDClient;
}  // namespace etcd

class TieringRecorder {
 public:
  static constexpr size_t kMaxHistory = 10;
  static const char* const kLatestPrefix;   // "/tesk/mgmt/datadir/tieringlatest"
  static const char* const kHistoryPrefix;  // "/tesk/mgmt/datadir/tieringhistory"

  using RecordPtr = std::shared_ptr<TieringRecord>;
  using History = std::deque<RecordPtr>;

  explicit TieringRecorder(std::shared_ptr<etcd::ETCDClient> client);
  TieringRecorder(const TieringRecorder&) = delete;
  TieringRecorder& operator=(const TieringRecorder&) = delete;

  // A new record in state 2 becomes the current one; holders of an earlier record keep it, but
  // what they count on it no longer shows here. The earlier record does not go to the history:
  // still requested (no run took it) it ends in state 5; running, it stays among the live
  // records of the tiering id until its run ends, so an abort still reaches it.
  void AddTieringRecord(unsigned tiering_id, unsigned history_id);
  // Empty (with a DBG line) when the tiering id has no current record.
  RecordPtr GetTieringRecord(unsigned tiering_id);
  // The current record and a replaced one whose run goes on; what an abort of the id reaches.
  std::vector<RecordPtr> GetLiveRecords(unsigned tiering_id);
  // Every current record whatever its state; the caller picks the running ones.
  std::vector<RecordPtr> GetActiveTieringRecord();
  // The replaced records whose runs still go on, of every tiering id.
  std::vector<RecordPtr> GetReplacedRunningRecords();

  // A record in any state but 1 and 2 goes to the history first; then it becomes current and
  // is saved to etcd.
  void UpdateCurrent(unsigned tiering_id, RecordPtr record);
  void UpdateHistory(unsigned tiering_id, RecordPtr record);
  // The caller holds the history lock exclusively.
  void UpdateHistoryNolock(unsigned tiering_id, RecordPtr record);
  // A copy of the history (the same records); empty with a DBG line when there is none.
  History GetTieringHistory(unsigned tiering_id);
  // Drops both in memory, then asks etcd to remove both keys; the results are not looked at.
  void DeleteRecord(unsigned tiering_id);
  // dst takes src's state and counters; its ids and times stay.
  void Set(RecordPtr& dst, RecordPtr& src);

  static std::string GenLatestKey(unsigned tiering_id);
  static std::string GenHistoryKey(unsigned tiering_id);
  // The leading digits after the last "/"; 0 (and a WARN line when there is no "/") otherwise.
  static unsigned GetLatestID(const std::string& key);
  static unsigned GetHistoryID(const std::string& key);

  // The caller holds the lock of the map being saved.
  void SaveLatestToEtcdNolock(unsigned tiering_id, const RecordPtr& record);
  void SaveHistoryToEtcdNolock(unsigned tiering_id, const History& history);

  // Replace a map with what etcd holds; 0 when every step succeeded, 1 otherwise.
  int LoadLatestFromEtcd();
  int LoadHistoryFromEtcd();
  // The histories first; when they fail the current records are not loaded.
  int LoadFromEtcd();

 private:
  // The client behind the holder; null, after the WARN line, when there is none.
  etcd::Client* ClientOrWarn() const;

  std::shared_ptr<etcd::ETCDClient> client_;
  std::shared_mutex history_lock_;
  std::unordered_map<unsigned, History> history_;
  // The caller holds current_lock_ exclusively.
  void PruneRunningNolock();

  std::shared_mutex current_lock_;
  std::unordered_map<unsigned, RecordPtr> current_;
  // Replaced records whose run still goes on (guarded by current_lock_).
  std::unordered_map<unsigned, RecordPtr> running_;
};
