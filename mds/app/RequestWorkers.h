// How many request workers a server runs in each normal work queue.
#pragma once

#include <algorithm>

namespace request_workers {

// A mirror group member's worker waits out its buddy's reply to every mirrored request it
// forwards; with the automatic count (twice the cores) the master's cores idled through those
// waits. A member left to the automatic count runs this many times as many.
constexpr unsigned kMirrorMemberFactor = 3;
// The most a queue is given that way (what nr_workers itself may be set to).
constexpr unsigned kMaxGrown = 512;

// per_queue: nr_workers over nr_work_queues; automatic: nr_workers was left to the server (an
// operator's value is kept as it is); member: the server is in a mirror group.
constexpr unsigned PerQueue(unsigned per_queue, bool automatic, bool member) {
  if (!automatic || !member) return per_queue;
  return std::max(per_queue, std::min(per_queue * kMirrorMemberFactor, kMaxGrown));
}

}  // namespace request_workers
