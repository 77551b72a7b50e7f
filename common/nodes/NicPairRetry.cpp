/*
 * Keeps one back-off record per NIC pair. Claim hands out a retry, and its outcome comes back
 * through Failed, which schedules the next one, or Forget, which drops the record.
 */
#include "common/nodes/NicPairRetry.h"

#include <time.h>

#include <algorithm>

#include "common/toolkit/Time.h"

bool NicPairRetry::Key::operator<(const Key& o) const {
  if (type != o.type) return type < o.type;
  if (ip < o.ip) return true;
  if (o.ip < ip) return false;
  return local < o.local;
}

NicPairRetry::Key NicPairRetry::KeyOf(const NicAddress& peer, const NicAddress* local) {
  Key k;
  k.type = peer.type;
  k.ip = peer.ip;
  k.local = local;
  return k;
}

int64_t NicPairRetry::Now() const {
  if (clock_ != nullptr) return clock_();
  struct timespec ts {};
  Time::ReadClock(CLOCK_MONOTONIC_COARSE, &ts);
  // For example, 2 s and 345000000 ns give 2345 ms.
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Repeated failed retries give back-offs of 50, 100, 200 and then 250 ms, as 400 is capped. A
// failure while no claim is held restarts the wait but does not double it.
void NicPairRetry::Failed(const Key& key) {
  const int64_t now = Now();
  std::lock_guard<std::mutex> lock(mutex_);
  auto [it, fresh] = pairs_.try_emplace(key);
  State& s = it->second;
  if (!fresh && s.claimed) s.backoff_ms = std::min(s.backoff_ms * 2, kMaxMs);
  s.claimed = false;
  s.due_ms = now + s.backoff_ms;
}

bool NicPairRetry::Claim(const Key& key) {
  const int64_t now = Now();
  std::lock_guard<std::mutex> lock(mutex_);
  auto [it, fresh] = pairs_.try_emplace(key);
  State& s = it->second;
  if (!fresh && (s.claimed || now < s.due_ms)) return false;
  s.claimed = true;
  return true;
}

void NicPairRetry::Forget(const Key& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  pairs_.erase(key);
}

int64_t NicPairRetry::MsUntilDue(const Key& key) const {
  const int64_t now = Now();
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = pairs_.find(key);
  if (it == pairs_.end()) return 0;
  // Tested before the due time: a claimed record keeps its old one, which has passed and would
  // read as 0.
  if (it->second.claimed) return -1;
  return std::max<int64_t>(0, it->second.due_ms - now);
}

size_t NicPairRetry::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pairs_.size();
}
