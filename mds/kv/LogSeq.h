// Sequence ids of the operation log. Ids come from a reservation stored as decimal text under
// "seq_id_store" in "default" before the first of them is handed out, so ids never repeat
// across restarts until ClearLogSeq. The store's mutex serialises the reservation writes, the
// loads and the clear, across their database calls too.
//
// Commit order: writers take ids here and commit their batches later, so batches may reach the
// database out of id order. Every issued id therefore stays "in flight" until its writer calls
// ReleaseSeqID (after the write succeeded or failed, or when a queued change was dropped);
// committed_seq_id() is the highest id at or below which nothing is in flight. A reader that
// scans the log by id must stop at committed_seq_id(): below it no entry can still appear.
//
// Ids within the stored reservation are handed out without the store's mutex: each thread
// registers its ids in one of kShards in-flight sets, under that set's own lock, in the same
// step in which it takes the id, so that a reader holding every set's lock sees each issued id
// either registered or not issued at all. Lock order: the store's mutex, then the sets in order.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "mds/kv/KvConstants.h"

class MetaKV;

namespace kv {

class LogSeq {
 public:
  explicit LogSeq(MetaKV* db);
  LogSeq(const LogSeq&) = delete;
  LogSeq& operator=(const LogSeq&) = delete;

  // A missing reservation counts as 0; false when it cannot be read or is not a decimal number.
  bool LoadCurrentSeqID(MdsCf cf);
  // The next id, or 0 when no id can be had (the caller then writes nothing).
  uint64_t GenNextSeqID();
  // Ends the flight of an id from GenNextSeqID; unknown ids are ignored.
  void ReleaseSeqID(uint64_t id);
  uint64_t committed_seq_id();
  size_t in_flight_count();
  // Sets the replay position to the oldest id in the log (1 for an empty log).
  bool LoadLogHead();
  // Forgets the reservation; the next id is 1. Refused (false) while any id is in flight.
  bool ClearLogSeq();
  uint64_t ObtainEstimatedNrLogs();

  const std::string& store_key() const { return store_key_; }
  uint64_t seq_id();
  // The resync's replay position; only the one resync thread that dispatches the log moves it.
  uint64_t& cur_log_seq();
  uint64_t stats_first_log_seq();
  uint64_t stats_last_log_seq();
  void set_stats_last_log_seq();
  // Sequence numbers found missing between dispatched entries.
  uint64_t log_gaps() { return log_gaps_.load(); }
  void AddLogGaps(uint64_t n) { log_gaps_.fetch_add(n); }
  // What the resync statistics read, in one step under the mutex.
  struct StatsFigures {
    uint64_t seq_id = 0;
    uint64_t first = 0;
    uint64_t last = 0;
    uint64_t gaps = 0;
  };
  StatsFigures stats_figures();

 private:
  static constexpr size_t kShards = 16;
  // One in-flight set: its ids in rising order, a released one marked until it reaches an end,
  // so that taking and releasing in queue order allocate nothing per id. An id issued again
  // after a reload counts on its own and ends on its own. Both ends are always live ids; marked
  // ones are swept out once they outnumber the live ones, so an id that stays in flight for long
  // keeps no more than that many behind it.
  struct alignas(64) Shard {
    struct Slot {
      uint64_t id;
      bool live;
    };
    std::mutex mutex;
    std::deque<Slot> slots;
    size_t live = 0;

    void Insert(uint64_t id);
    // True when a live `id` was there and is now released; `search` also looks between the ends.
    bool Erase(uint64_t id, bool search);
    uint64_t oldest() const { return slots.front().id; }

   private:
    void Trim();
  };
  class AllShardsLock;

  Shard& MyShard();
  // Stores the next reservation; under mutex_. False when the ids are used up or the put failed.
  bool Reserve();

  MetaKV* db_;
  const std::string store_key_ = kSeqIdStoreKey;
  std::mutex mutex_;
  // Written only with every shard locked (loads, clear) or, for a raised limit, under mutex_.
  std::atomic<uint64_t> seq_id_{0};
  std::atomic<uint64_t> seq_id_limit_{0};
  uint64_t cur_log_seq_ = 0;
  uint64_t stats_first_log_seq_ = 0;
  uint64_t stats_last_log_seq_ = 0;
  std::atomic<uint64_t> log_gaps_{0};
  std::array<Shard, kShards> shards_;
};

}  // namespace kv
