#include "mds/kv/LogSeq.h"

#include <charconv>
#include <limits>

#include "common/toolkit/Log.h"
#include "mds/kv/MetaKV.h"

namespace kv {

namespace {
// Decimal digits only, as the reservation and the op-log keys are written; false for anything
// else (a sign, a blank, a trailing byte, a value past 2^64 - 1). An empty text is 0.
bool ParseU64(const std::string& text, uint64_t* value) {
  *value = 0;
  if (text.empty()) return true;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, *value);
  return ec == std::errc() && ptr == end && text.front() != '-' && text.front() != '+';
}
}  // namespace

LogSeq::LogSeq(MetaKV* db) : db_(db) {}

bool LogSeq::LoadCurrentSeqID(MdsCf cf) {
  std::lock_guard lock(mutex_);
  std::string value;
  OrvuErr err = db_->Get(cf, store_key_, &value);
  if (err != OrvuErr::OK && err != OrvuErr::DontExist) {
    ORVU_LOG(LogTopic::kKv, kLogWarn, "Failed to get key={} err={}", store_key_, OrvuErrToStr(err));
    return false;
  }
  uint64_t stored = 0;
  // A damaged reservation must stop the open: restarting below ids already used would
  // overwrite op-log entries the resync still needs.
  if (err == OrvuErr::OK && !ParseU64(value, &stored)) {
    ORVU_LOG(LogTopic::kKv, kLogWarn, "Damaged seq id store key={} len={}", store_key_, value.size());
    return false;
  }
  seq_id_ = stored;
  seq_id_limit_ = stored;
  ORVU_LOG(LogTopic::kKv, kLogDbg, "Loaded current seq. seqid={}", seq_id_);
  return true;
}

uint64_t LogSeq::GenNextSeqID() {
  std::lock_guard lock(mutex_);
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // Checked before reserving: a reservation past the largest id would wrap and reissue ids.
  if (seq_id_ == kMax) {
    ORVU_LOG(LogTopic::kKv, kLogWarn, "Seq id store is used up. seqid={}", seq_id_);
    return 0;
  }
  if (seq_id_ == seq_id_limit_) {
    uint64_t limit = seq_id_limit_ > kMax - kSeqIdReserveStep ? kMax : seq_id_limit_ + kSeqIdReserveStep;
    if (db_->Put(kCfDefault, store_key_, std::to_string(limit)) != OrvuErr::OK) {
      ORVU_LOG(LogTopic::kKv, kLogWarn, "Failed to put seq id. seqid={}", limit);
      return 0;
    }
    seq_id_limit_ = limit;
  }
  seq_id_++;
  // A multiset: an id issued again after a reload counts on its own and ends on its own.
  in_flight_.insert(seq_id_);
  return seq_id_;
}

void LogSeq::ReleaseSeqID(uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = in_flight_.find(id);
  if (it != in_flight_.end()) in_flight_.erase(it);
}

uint64_t LogSeq::committed_seq_id() {
  std::lock_guard lock(mutex_);
  if (in_flight_.empty()) return seq_id_;
  return *in_flight_.begin() - 1;
}

size_t LogSeq::in_flight_count() {
  std::lock_guard lock(mutex_);
  return in_flight_.size();
}

bool LogSeq::LoadLogHead() {
  std::lock_guard lock(mutex_);
  std::string key;
  if (!db_->SeekToFirst(kCfOpLog, key)) {
    ORVU_LOG(LogTopic::kKv, kLogWarn, "Failed to load first seq no");
    return false;
  }
  uint64_t head = 1;
  if (!key.empty() && (!ParseU64(key, &head) || head == 0)) {
    ORVU_LOG(LogTopic::kKv, kLogWarn, "Failed to load first seq no");
    return false;
  }
  cur_log_seq_ = head;
  stats_first_log_seq_ = head;
  return true;
}

bool LogSeq::ClearLogSeq() {
  std::lock_guard lock(mutex_);
  // Restarting at 1 under an id still in flight would file its entry after newer ones, or let
  // the same id be issued twice.
  if (!in_flight_.empty()) {
    ORVU_LOG(LogTopic::kKv, kLogWarn, "Refused to clear seq id store while ids are in flight count={}",
             in_flight_.size());
    return false;
  }
  if (db_->Delete(kCfDefault, store_key_, false) != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kKv, kLogWarn, "Failed to delete seq id store");
    return false;
  }
  seq_id_ = 0;
  seq_id_limit_ = 0;
  cur_log_seq_ = 0;
  return true;
}

uint64_t LogSeq::ObtainEstimatedNrLogs() {
  std::lock_guard lock(mutex_);
  uint64_t count = 0;
  if (!db_->GetIntProperty(kCfOpLog, "rocksdb.estimate-num-keys", &count)) {
    ORVU_LOG(LogTopic::kKv, kLogWarn, "Failed to get estimate-num-keys of oplog");
    return 0;
  }
  return count;
}

uint64_t LogSeq::seq_id() {
  std::lock_guard lock(mutex_);
  return seq_id_;
}

uint64_t& LogSeq::cur_log_seq() {
  std::lock_guard lock(mutex_);
  return cur_log_seq_;
}

uint64_t LogSeq::stats_first_log_seq() {
  std::lock_guard lock(mutex_);
  return stats_first_log_seq_;
}

uint64_t LogSeq::stats_last_log_seq() {
  std::lock_guard lock(mutex_);
  return stats_last_log_seq_;
}

void LogSeq::set_stats_last_log_seq() {
  std::lock_guard lock(mutex_);
  stats_last_log_seq_ = cur_log_seq_;
}

}  // namespace kv
