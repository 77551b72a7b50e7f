// How many lock requests each client has waiting, over every file and every lock kind, so that
// the cap on one client's waiters holds across files and not only on one file's queue. The file
// inode's lock calls and the session image's restore keep it: a WaiterTallyScope, made under the
// inode lock before a call changes the file's lock state and ended before that lock is released,
// applies what the call changed; an inode that goes takes its waiters with it. A request that
// may queue reserves its place (TryReserve) while the call runs, so two requests of one client
// on two files cannot both take the last place. A count never goes below zero, so a change the
// count missed can only leave it low, never high.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

struct LockState;

namespace lockengine {

// (client id, waiting requests) of one file's lock state, by client id.
using WaiterTally = std::vector<std::pair<uint32_t, uint32_t>>;
WaiterTally TallyWaiters(const LockState& s);

class ClientLockWaiters {
 public:
  // The requests the client has waiting now.
  static uint32_t Count(uint32_t clientId);
  // Takes a place for one more waiting request of the client when it has fewer than limit
  // (counting at least alreadyHere, those the file itself holds); the scope of the call
  // that reserved it trades the place for the queued request.
  static bool TryReserve(uint32_t clientId, uint32_t limit, uint32_t alreadyHere);
  // Applies the change from before to after, minus the place this thread reserved in the call.
  static void Apply(const WaiterTally& before, const WaiterTally& after);
  // The waiters of a file that goes.
  static void Forget(const WaiterTally& gone);
};

// Tallies a file's waiters when made and applies the change when it ends; both under the
// inode lock. state must outlive it.
class WaiterTallyScope {
 public:
  explicit WaiterTallyScope(const LockState& state) : state_(state), before_(TallyWaiters(state)) {}
  ~WaiterTallyScope() { ClientLockWaiters::Apply(before_, TallyWaiters(state_)); }
  WaiterTallyScope(const WaiterTallyScope&) = delete;
  WaiterTallyScope& operator=(const WaiterTallyScope&) = delete;

 private:
  const LockState& state_;
  WaiterTally before_;
};

}  // namespace lockengine
