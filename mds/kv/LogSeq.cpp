#include "mds/kv/LogSeq.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <limits>

#include "common/threading/StripedLock.h"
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

class LogSeq::AllShardsLock {
 public:
  explicit AllShardsLock(LogSeq& seq) : seq_(seq) {
    for (Shard& shard : seq_.shards_) shard.mutex.lock();
  }
  ~AllShardsLock() {
    for (Shard& shard : seq_.shards_) shard.mutex.unlock();
  }
  AllShardsLock(const AllShardsLock&) = delete;
  AllShardsLock& operator=(const AllShardsLock&) = delete;

 private:
  LogSeq& seq_;
};

LogSeq::Shard& LogSeq::MyShard() { return shards_[ThreadStripeSlot() % kShards]; }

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
  {
    AllShardsLock all(*this);
    seq_id_.store(stored);
    seq_id_limit_.store(stored);
  }
  ORVU_LOG(LogTopic::kKv, kLogDbg, "Loaded current seq. seqid={}", stored);
  return true;
}

uint64_t LogSeq::GenNextSeqID() {
  Shard& shard = MyShard();
  for (;;) {
    {
      std::lock_guard shardLock(shard.mutex);
      uint64_t cur = seq_id_.load(std::memory_order_acquire);
      while (cur < seq_id_limit_.load(std::memory_order_acquire)) {
        if (seq_id_.compare_exchange_weak(cur, cur + 1, std::memory_order_acq_rel)) {
          shard.Insert(cur + 1);
          return cur + 1;
        }
      }
    }
    std::lock_guard lock(mutex_);
    if (seq_id_.load() < seq_id_limit_.load()) continue;  // another thread reserved meanwhile
    if (!Reserve()) return 0;
  }
}

bool LogSeq::Reserve() {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t limit = seq_id_limit_.load();
  // Checked before reserving: a reservation past the largest id would wrap and reissue ids.
  if (seq_id_.load() == kMax) {
    ORVU_LOG(LogTopic::kKv, kLogWarn, "Seq id store is used up. seqid={}", kMax);
    return false;
  }
  uint64_t next = limit > kMax - kSeqIdReserveStep ? kMax : limit + kSeqIdReserveStep;
  if (db_->Put(kCfDefault, store_key_, std::to_string(next)) != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kKv, kLogWarn, "Failed to put seq id. seqid={}", next);
    return false;
  }
  // Ids above the old limit become available only once the new one is stored.
  seq_id_limit_.store(next, std::memory_order_release);
  return true;
}

void LogSeq::Shard::Insert(uint64_t id) {
  ++live;
  // A shard's ids rise (a reload aside): they go on the end.
  if (slots.empty() || slots.back().id <= id) {
    slots.push_back(Slot{id, true});
    return;
  }
  auto at = std::upper_bound(slots.begin(), slots.end(), id, [](uint64_t v, const Slot& s) { return v < s.id; });
  slots.insert(at, Slot{id, true});
}

bool LogSeq::Shard::Erase(uint64_t id, bool search) {
  if (slots.empty()) return false;
  if (slots.front().id == id) {
    slots.front().live = false;
  } else if (slots.back().id == id) {
    slots.back().live = false;
  } else if (!search || id < slots.front().id || id > slots.back().id) {
    return false;
  } else {
    auto it = std::lower_bound(slots.begin(), slots.end(), id, [](const Slot& s, uint64_t v) { return s.id < v; });
    while (it != slots.end() && it->id == id && !it->live) ++it;
    if (it == slots.end() || it->id != id) return false;
    it->live = false;
  }
  --live;
  Trim();
  return true;
}

void LogSeq::Shard::Trim() {
  while (!slots.empty() && !slots.front().live) slots.pop_front();
  while (!slots.empty() && !slots.back().live) slots.pop_back();
  if (slots.size() > 2 * live + 64) std::erase_if(slots, [](const Slot& s) { return !s.live; });
}

void LogSeq::ReleaseSeqID(uint64_t id) {
  // Mostly the issuing thread releases an id of its own set, or the cache thread the oldest of
  // some set, in queue order: the own set is searched first, then only the ends of the others
  // are looked at before they are searched too.
  Shard& own = MyShard();
  auto erase = [id](Shard& shard, bool search) {
    std::lock_guard lock(shard.mutex);
    return shard.Erase(id, search);
  };
  if (erase(own, true)) return;
  for (Shard& shard : shards_) {
    if (&shard != &own && erase(shard, false)) return;
  }
  for (Shard& shard : shards_) {
    if (&shard != &own && erase(shard, true)) return;
  }
}

uint64_t LogSeq::committed_seq_id() {
  AllShardsLock all(*this);
  uint64_t committed = seq_id_.load();
  for (Shard& shard : shards_) {
    if (shard.live != 0) committed = std::min(committed, shard.oldest() - 1);
  }
  return committed;
}

size_t LogSeq::in_flight_count() {
  AllShardsLock all(*this);
  size_t count = 0;
  for (Shard& shard : shards_) count += shard.live;
  return count;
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
  AllShardsLock all(*this);
  // Restarting at 1 under an id still in flight would file its entry after newer ones, or let
  // the same id be issued twice.
  size_t inFlight = 0;
  for (Shard& shard : shards_) inFlight += shard.live;
  if (inFlight != 0) {
    ORVU_LOG(LogTopic::kKv, kLogWarn, "Refused to clear seq id store while ids are in flight count={}", inFlight);
    return false;
  }
  if (db_->Delete(kCfDefault, store_key_, false) != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kKv, kLogWarn, "Failed to delete seq id store");
    return false;
  }
  seq_id_.store(0);
  seq_id_limit_.store(0);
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

uint64_t LogSeq::seq_id() { return seq_id_.load(); }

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

LogSeq::StatsFigures LogSeq::stats_figures() {
  std::lock_guard lock(mutex_);
  return {seq_id_.load(), stats_first_log_seq_, stats_last_log_seq_, log_gaps_.load()};
}

void LogSeq::set_stats_last_log_seq() {
  std::lock_guard lock(mutex_);
  stats_last_log_seq_ = cur_log_seq_;
}

}  // namespace kv
