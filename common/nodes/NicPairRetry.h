// When a connection pool tries a NIC pair marked unreachable again. A marked pair is skipped by
// the acquisition while its back-off runs; once it is due, one acquisition at a time (the one that
// claims it) connects over it again, so a peer that came back is reached by the next request
// within kMaxMs instead of after the NIC detector's next pass, while a peer that stays down costs
// one connection attempt per back-off rather than one per request. The back-off starts at kFirstMs
// after the first failure and doubles with every failed retry up to kMaxMs; a working connection
// or probe forgets the pair.
//
// Pairs are keyed by the peer NIC's type and address (not its record, which a NIC list update
// replaces) and the local NIC (null for an unbound connection); the local NICs live as long as
// the process. Thread-safe; the lock is a leaf (nothing else is taken under it).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

#include "common/net/sock/NicAddress.h"

class NicPairRetry {
 public:
  static constexpr int64_t kFirstMs = 50;
  static constexpr int64_t kMaxMs = 250;

  // Monotonic milliseconds. Null: the coarse monotonic clock (Time::ReadClock, which tests may
  // replace with Time::SetClockSource).
  using Clock = int64_t (*)();

  struct Key {
    NicAddrType type = NICADDRTYPE_STANDARD;
    IpAddr ip;
    const NicAddress* local = nullptr;
    bool operator<(const Key& o) const;
  };
  static Key KeyOf(const NicAddress& peer, const NicAddress* local);

  explicit NicPairRetry(Clock clock = nullptr) : clock_(clock) {}
  NicPairRetry(const NicPairRetry&) = delete;
  NicPairRetry& operator=(const NicPairRetry&) = delete;

  // The pair failed: its retry is due one back-off from now. A failure of the claimed retry
  // doubles the back-off (up to kMaxMs) and ends the claim.
  void Failed(const Key& key);
  // True when the pair's retry is due and nobody holds it; the caller then holds the claim and
  // reports the outcome with Failed or Forget. A marked pair without a back-off of its own (marked
  // by a path that does not report here) is due at once.
  bool Claim(const Key& key);
  // The pair works again (or is no longer marked): its back-off ends.
  void Forget(const Key& key);
  // Milliseconds until the pair's retry is due (0 when due), -1 while a claimed retry runs.
  int64_t MsUntilDue(const Key& key) const;
  size_t size() const;

 private:
  struct State {
    int64_t due_ms = 0;
    int64_t backoff_ms = kFirstMs;
    bool claimed = false;
  };
  int64_t Now() const;

  Clock clock_;
  mutable std::mutex mutex_;
  std::map<Key, State> pairs_;
};
