/*
 * Keeps one process-wide count of queued lock requests per client, guarded by a single mutex. A
 * lock call that may queue raises the count at once through a reservation, which is remembered in
 * the calling thread. When the call's scope ends on that thread, the tallies taken before and
 * after are subtracted, the reservation is taken back and the difference is written to the count.
 */
#include "mds/session/ClientLockWaiters.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <unordered_map>

#include "mds/session/LockState.h"

namespace lockengine {

namespace {

std::mutex g_mutex;
std::unordered_map<uint32_t, uint32_t> g_waiting;  // under g_mutex; no zero counts

// The client whose place this thread reserved in the running lock call, if any.
thread_local bool t_reserved = false;
thread_local uint32_t t_reserved_client = 0;

}  // namespace

// A waiter list left out here would escape the count, and with it the cap.
WaiterTally TallyWaiters(const LockState& s) {
  std::map<uint32_t, uint32_t> counts;
  auto add = [&counts](const auto& list) {
    for (const auto& d : list) ++counts[d.client_id];
  };
  add(s.append_flock_waiters_);
  add(s.exclusive_entry_flock_waiters_);
  add(s.shared_entry_flock_waiters_);
  add(s.exclusive_range_flock_waiters_);
  add(s.shared_range_flock_waiters_);
  add(s.win_exclusive_range_flock_waiters_);
  add(s.win_shared_range_flock_waiters_);
  return WaiterTally(counts.begin(), counts.end());
}

uint32_t ClientLockWaiters::Count(uint32_t clientId) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_waiting.find(clientId);
  return it != g_waiting.end() ? it->second : 0;
}

bool ClientLockWaiters::TryReserve(uint32_t clientId, uint32_t limit, uint32_t alreadyHere) {
  std::lock_guard<std::mutex> lock(g_mutex);
  uint32_t& count = g_waiting[clientId];
  if (std::max(count, alreadyHere) >= limit) {
    // The lookup above creates a zero entry for a client not yet known; it is removed again when
    // the request is refused, as with a limit of 0.
    if (count == 0) g_waiting.erase(clientId);
    return false;
  }
  ++count;
  t_reserved = true;
  t_reserved_client = clientId;
  return true;
}

namespace {

void ApplyDelta(const std::map<uint32_t, int64_t>& delta) {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (const auto& [client, d] : delta) {
    if (d == 0) continue;
    auto it = g_waiting.find(client);
    const int64_t now = (it != g_waiting.end() ? int64_t{it->second} : 0) + d;
    if (now <= 0) {
      if (it != g_waiting.end()) g_waiting.erase(it);
    } else if (it != g_waiting.end()) {
      it->second = static_cast<uint32_t>(now);
    } else {
      g_waiting.emplace(client, static_cast<uint32_t>(now));
    }
  }
}

}  // namespace

void ClientLockWaiters::Apply(const WaiterTally& before, const WaiterTally& after) {
  std::map<uint32_t, int64_t> delta;
  for (const auto& [client, n] : after) delta[client] += n;
  for (const auto& [client, n] : before) delta[client] -= n;
  // A client at 3 that reserved stands at 4; its queued request gives +1 and the reservation -1,
  // so 4 stays. If the request was not queued after all, the -1 brings it back to 3.
  if (t_reserved) {
    delta[t_reserved_client] -= 1;
    t_reserved = false;
  }
  ApplyDelta(delta);
}

void ClientLockWaiters::Forget(const WaiterTally& gone) {
  std::map<uint32_t, int64_t> delta;
  for (const auto& [client, n] : gone) delta[client] -= n;
  ApplyDelta(delta);
}

}  // namespace lockengine
