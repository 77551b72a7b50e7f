/*
 * Keeps, for each tiering id, the record of the newest request, a replaced record whose run is
 * still working, and a bounded history with the newest run first. Records are shared pointers with
 * atomic fields, so a run can update its counts while readers hold the same record. UpdateCurrent
 * stores the latest record in etcd and passes a finished one on to the history, which is stored as
 * one value per id; the load methods read both back. current_lock_ guards current_ and running_,
 * history_lock_ guards history_, and where both are held current_lock_ is taken first.
 */
#include "mds/tiering/TieringRecorder.h"

#include <mutex>
#include <utility>

#include "common/cluster/ETCDClient.h"
#include "common/etcd/Client.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/StringTk.h"
#include "mds/kv/EncodeIntoNewBuffer.h"

// These prefixes serve both for building the keys and for listing them on load, so a changed
// prefix no longer finds values stored under the old one.
const char* const TieringRecorder::kLatestPrefix = "/tesk/mgmt/datadir/tieringlatest";
const char* const TieringRecorder::kHistoryPrefix = "/tesk/mgmt/datadir/tieringhistory";

namespace {

// The history in collection form, as EncodeIntoNewBuffer writes a record.
struct HistoryForm {
  // Borrowed from SaveHistoryToEtcdNolock, whose caller holds history_lock_, so the list cannot
  // gain or lose entries while it is encoded.
  const TieringRecorder::History* history;

  static void Encode(const HistoryForm* form, Encoder& enc) { enc % encdec::Collection<true>(*form->history); }
};

// Lets UpdateHistoryNolock skip an etcd write when nothing it compares has changed. The fields are
// loaded one by one, so this is no snapshot of a record that a run is still updating.
bool SameCounts(const TieringRecord& a, const TieringRecord& b) {
  return a.state.load() == b.state.load() && a.nr_queued.load() == b.nr_queued.load() &&
         a.nr_done.load() == b.nr_done.load() && a.nr_failed.load() == b.nr_failed.load() &&
         a.nr_skipped.load() == b.nr_skipped.load() && a.nr_deferred.load() == b.nr_deferred.load();
}

// Undoes GenLatestKey and GenHistoryKey: a key ending in "/42" gives 42. 0 marks a key without a
// slash, and the loaders skip such an entry.
unsigned IdAfterLastSlash(const std::string& key) {
  size_t slash = key.rfind('/');
  if (slash == std::string::npos) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "unknown tiering history key={}", key);
    return 0;
  }
  return StringTk::StrToUInt(key.c_str() + slash + 1);
}

}  // namespace

TieringRecorder::TieringRecorder(std::shared_ptr<etcd::ETCDClient> client) : client_(std::move(client)) {}

// The pointer is borrowed from client_ and must not be deleted. On null the callers leave out the
// etcd part, so the recorder also works in memory alone.
etcd::Client* TieringRecorder::ClientOrWarn() const {
  etcd::Client* client = client_ ? client_->client.get() : nullptr;
  if (client == nullptr) ORVU_LOG(LogTopic::kS3, kLogWarn, "tiering recorder has no etcd client");
  return client;
}

void TieringRecorder::AddTieringRecord(unsigned tiering_id, unsigned history_id) {
  std::unique_lock<std::shared_mutex> lock(current_lock_);
  auto record = std::make_shared<TieringRecord>(tiering_id, history_id, TieringRecord::NowNs());
  // Puts the new record in place and hands back the one it replaces, null for an id seen for the
  // first time.
  RecordPtr old = std::exchange(current_[tiering_id], record);
  record->state.exchange(TieringRecord::kRequested);
  // Runs before a replaced record is added below. As finished entries leave running_ only here,
  // each new request keeps the map from growing with ended runs.
  PruneRunningNolock();
  if (!old) return;
  // The run takes the newest request: an older one no run has taken ends here instead of
  // staying requested for ever; one a run is working on stays reachable until that run ends.
  uint8_t state = TieringRecord::kRequested;
  // Compare and exchange in one step, so a record that a run has just taken is not overwritten
  // with kStopped. On failure, state receives the value found, which the next branch tests; a
  // record that had already ended is simply let go.
  if (old->state.compare_exchange_strong(state, TieringRecord::kStopped)) {
    old->end_time.store(TieringRecord::NowNs());
  } else if (state == TieringRecord::kRunning) {
    running_[tiering_id] = std::move(old);
  }
}

// The caller holds current_lock_ exclusively.
void TieringRecorder::PruneRunningNolock() {
  std::erase_if(running_, [](const auto& entry) { return entry.second->state.load() != TieringRecord::kRunning; });
}

std::vector<TieringRecorder::RecordPtr> TieringRecorder::GetLiveRecords(unsigned tiering_id) {
  std::shared_lock<std::shared_mutex> lock(current_lock_);
  std::vector<RecordPtr> records;
  auto it = current_.find(tiering_id);
  if (it != current_.end()) records.push_back(it->second);
  auto run = running_.find(tiering_id);
  // The state is tested again because a run may have ended since the last prune. An id thus gives
  // at most two records, the newest one first.
  if (run != running_.end() && run->second->state.load() == TieringRecord::kRunning) records.push_back(run->second);
  return records;
}

TieringRecorder::RecordPtr TieringRecorder::GetTieringRecord(unsigned tiering_id) {
  std::shared_lock<std::shared_mutex> lock(current_lock_);
  auto it = current_.find(tiering_id);
  if (it == current_.end()) {
    ORVU_LOG(LogTopic::kS3, kLogDbg, "there is no tiering record tiering_id={}", tiering_id);
    return nullptr;
  }
  return it->second;
}

// Returns the newest record of each id whatever its state, finished ones included; a caller that
// wants running ones has to test the state.
std::vector<TieringRecorder::RecordPtr> TieringRecorder::GetActiveTieringRecord() {
  std::shared_lock<std::shared_mutex> lock(current_lock_);
  std::vector<RecordPtr> records;
  records.reserve(current_.size());
  for (const auto& [id, record] : current_) records.push_back(record);
  return records;
}

std::vector<TieringRecorder::RecordPtr> TieringRecorder::GetReplacedRunningRecords() {
  std::shared_lock<std::shared_mutex> lock(current_lock_);
  std::vector<RecordPtr> records;
  for (const auto& [id, record] : running_) {
    if (record->state.load() == TieringRecord::kRunning) records.push_back(record);
  }
  return records;
}

void TieringRecorder::UpdateCurrent(unsigned tiering_id, RecordPtr record) {
  if (!record) return;
  std::unique_lock<std::shared_mutex> lock(current_lock_);
  uint8_t state = record->state.load();
  // Any state but running or requested counts as finished and goes to the history. This takes
  // history_lock_ while current_lock_ is held, so code that holds history_lock_ must not ask for
  // current_lock_.
  if (state != TieringRecord::kRunning && state != TieringRecord::kRequested) UpdateHistory(tiering_id, record);
  current_[tiering_id] = record;
  // Written with the lock still held, so that two updates reach etcd in the order in which they
  // changed the map. The price is that readers wait for the etcd call.
  SaveLatestToEtcdNolock(tiering_id, record);
}

void TieringRecorder::UpdateHistory(unsigned tiering_id, RecordPtr record) {
  std::unique_lock<std::shared_mutex> lock(history_lock_);
  UpdateHistoryNolock(tiering_id, std::move(record));
}

// Only the front entry is compared by history id. With run 7 in front, another report of run 7
// updates that entry in place, while run 8 is pushed before it. The caller holds history_lock_
// exclusively.
void TieringRecorder::UpdateHistoryNolock(unsigned tiering_id, RecordPtr record) {
  if (!record) return;
  History& history = history_[tiering_id];
  if (history.empty()) {
    history.push_front(record);
  } else if (history.front()->history_id == record->history_id) {
    if (SameCounts(*history.front(), *record)) return;
    Set(history.front(), record);
  } else {
    history.push_front(record);
  }
  // A call adds at most one entry and the loader cuts longer lists, so dropping one is enough to
  // stay within the bound.
  if (history.size() > kMaxHistory) history.pop_back();
  SaveHistoryToEtcdNolock(tiering_id, history);
}

// The list is a copy, but its records are the shared ones, so their counts may still change in the
// caller's hands.
TieringRecorder::History TieringRecorder::GetTieringHistory(unsigned tiering_id) {
  std::shared_lock<std::shared_mutex> lock(history_lock_);
  auto it = history_.find(tiering_id);
  if (it == history_.end()) {
    ORVU_LOG(LogTopic::kS3, kLogDbg, "no tiering history tiering_id={}", tiering_id);
    return {};
  }
  return it->second;
}

// The two locks are taken one after the other, not nested, and memory is cleared even when there
// is no etcd client.
void TieringRecorder::DeleteRecord(unsigned tiering_id) {
  {
    std::unique_lock<std::shared_mutex> lock(current_lock_);
    current_.erase(tiering_id);
  }
  {
    std::unique_lock<std::shared_mutex> lock(history_lock_);
    history_.erase(tiering_id);
  }
  etcd::Client* client = ClientOrWarn();
  if (client == nullptr) return;
  client->Remove(GenLatestKey(tiering_id), false, false);
  client->Remove(GenHistoryKey(tiering_id), false, false);
}

// Copies the same six values that SameCounts compares. dst stays the same object, so holders of
// that pointer see the new values.
void TieringRecorder::Set(RecordPtr& dst, RecordPtr& src) {
  if (!dst || !src || dst == src) return;
  dst->state.exchange(src->state.load());
  dst->nr_queued.exchange(src->nr_queued.load());
  dst->nr_done.exchange(src->nr_done.load());
  dst->nr_failed.exchange(src->nr_failed.load());
  dst->nr_skipped.exchange(src->nr_skipped.load());
  dst->nr_deferred.exchange(src->nr_deferred.load());
}

std::string TieringRecorder::GenLatestKey(unsigned tiering_id) {
  return std::string(kLatestPrefix) + "/" + std::to_string(tiering_id);
}

std::string TieringRecorder::GenHistoryKey(unsigned tiering_id) {
  return std::string(kHistoryPrefix) + "/" + std::to_string(tiering_id);
}

unsigned TieringRecorder::GetLatestID(const std::string& key) { return IdAfterLastSlash(key); }

unsigned TieringRecorder::GetHistoryID(const std::string& key) { return IdAfterLastSlash(key); }

// The caller holds current_lock_. A failed write is only logged: memory keeps the record, and the
// next UpdateCurrent for this id writes again.
void TieringRecorder::SaveLatestToEtcdNolock(unsigned tiering_id, const RecordPtr& record) {
  if (!record) return;
  etcd::Client* client = ClientOrWarn();
  if (client == nullptr) return;
  char bytes[TieringRecord::kEncodedSize] = {};
  Encoder enc(bytes, sizeof(bytes));
  TieringRecord::Encode(record.get(), enc);
  // The length is passed explicitly because the encoded bytes are binary and may contain zeros.
  etcd::Status status = client->Set(GenLatestKey(tiering_id), std::string(bytes, enc.position()), 0);
  if (status.code != 0) ORVU_LOG(LogTopic::kS3, kLogWarn, "save tiering latest failed tiering_id={}", tiering_id);
}

// Writes the whole list as one value, so each change replaces what was stored for the id. The
// caller holds history_lock_.
void TieringRecorder::SaveHistoryToEtcdNolock(unsigned tiering_id, const History& history) {
  etcd::Client* client = ClientOrWarn();
  if (client == nullptr) return;
  HistoryForm form{&history};
  auto [buf, len] = EncodeIntoNewBuffer(form, CallContext{"SaveHistoryToEtcdNolock.1", std::to_string(tiering_id)});
  if (!buf) return;
  etcd::Status status = client->Set(GenHistoryKey(tiering_id), std::string(buf.get(), static_cast<size_t>(len)), 0);
  if (status.code != 0) ORVU_LOG(LogTopic::kS3, kLogWarn, "save tiering history failed tiering_id={}", tiering_id);
}

int TieringRecorder::LoadLatestFromEtcd() {
  std::unique_lock<std::shared_mutex> lock(current_lock_);
  etcd::Client* client = ClientOrWarn();
  // Checked before the clear, so without a client the records in memory stay; a failed listing
  // further down leaves the map empty instead.
  if (client == nullptr) return 1;
  current_.clear();
  auto [status, entries] = client->List(kLatestPrefix, false);
  // Code 100 is let through like 0, and whatever entries came with it are read as usual.
  if (status.code != 0 && status.code != 100) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "load tiering history failed. err=({},{})", status.code, status.message);
    return 1;
  }
  ORVU_LOG(LogTopic::kS3, kLogInfo, "load tiering latest size={}", entries.size());
  int result = 0;
  for (const auto& [key, value] : entries) {
    auto record = std::make_shared<TieringRecord>();
    Decoder dec(value.data(), value.size());
    // The same Encode function serves writing and reading, so the order of the fields cannot
    // differ between the two.
    TieringRecord::Encode(record.get(), dec);
    if (!dec.Good()) {
      ORVU_LOG(LogTopic::kS3, kLogWarn, "decode tiering latest failed key={}", key);
      // One unreadable entry makes the result 1 but does not stop the loop; the other records are
      // still loaded.
      result = 1;
      continue;
    }
    unsigned id = GetLatestID(key);
    if (id == 0) {
      result = 1;
      continue;
    }
    current_[id] = std::move(record);
  }
  return result;
}

int TieringRecorder::LoadHistoryFromEtcd() {
  std::unique_lock<std::shared_mutex> lock(history_lock_);
  etcd::Client* client = ClientOrWarn();
  if (client == nullptr) return 1;
  history_.clear();
  auto [status, entries] = client->List(kHistoryPrefix, false);
  if (status.code != 0 && status.code != 100) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "load tiering history failed. err=({},{})", status.code, status.message);
    return 1;
  }
  ORVU_LOG(LogTopic::kS3, kLogInfo, "load tiering history size={}", entries.size());
  int result = 0;
  for (const auto& [key, value] : entries) {
    History history;
    Decoder dec(value.data(), value.size());
    // Has to match the collection form that HistoryForm writes.
    dec % encdec::Collection<true>(history);
    if (!dec.Good()) {
      ORVU_LOG(LogTopic::kS3, kLogWarn, "decode tiering history failed key={}", key);
      result = 1;
      continue;
    }
    unsigned id = GetHistoryID(key);
    if (id == 0) {
      result = 1;
      continue;
    }
    // A stored value never holds more than the bound; a damaged one keeps its newest runs.
    if (history.size() > kMaxHistory) history.resize(kMaxHistory);
    history_[id] = std::move(history);
  }
  return result;
}

// A result of 1 from the history, even for a single bad entry, ends the load before the latest
// records are read, so current_ stays as it was.
int TieringRecorder::LoadFromEtcd() {
  if (LoadHistoryFromEtcd() == 1) return 1;
  return LoadLatestFromEtcd() == 1 ? 1 : 0;
}
