#include "mds/kv/LogSeq.h"

#include <charconv>
#include <limits>

#include "common/toolkit/Log.h"
#include "mds/kv/MetaKV.h"

namespace kv {

namespace {
// Decimal digits as written by the reservation; anything else reads as 0.
uint64_t ParseU64(const std::string& text) {
  uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc()) return 0;
  (void)ptr;
  return value;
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
  uint64_t stored = err == OrvuErr::OK ? ParseU64(value) : 0;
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
  in_flight_.insert(seq_id_);
  return seq_id_;
}

void LogSeq::ReleaseSeqID(uint64_t id) {
  std::lock_guard lock(mutex_);
  in_flight_.erase(id);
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
  uint64_t head = key.empty() ? 1 : ParseU64(key);
  cur_log_seq_ = head;
  stats_first_log_seq_ = head;
  return true;
}

bool LogSeq::ClearLogSeq() {
  std::lock_guard lock(mutex_);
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
