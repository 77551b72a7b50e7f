// Operation counters of the server's peers, kept in memory for the life of the process: one counter
// set per client node (keyed by the connection's peer node id) and one record per user (keyed by
// the request header's user id) holding one counter set per client network. Counting finds or
// creates both records and increments them while the table lock is held shared, so a removal
// (which takes it exclusively) never frees a set in use. Pages of either table are read as a
// flat list of u64 words plus three parallel text lists (layout at MapToUInt64Vec).
//
// Lock order: lock_ first, then a client record's lock. Counter slots are atomic; a snapshot may
// show one slot of a request incremented and another not yet. Thread-safe; not copyable.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/threading/Atomic.h"
#include "common/threading/StripedLock.h"

class Socket;

// One counter set: slot 0 the total, slot t the operations of kind t.
struct OpCounter {
  OpCounter() = default;
  explicit OpCounter(int slots) : counters(slots > 0 ? slots : 0), size(slots > 0 ? slots : 0) {}

  std::vector<Atomic<unsigned long>> counters;
  int size = 0;
};

class NodeOpStats {
 public:
  // Clock of record creation times, replaceable for tests.
  using ClockFn = time_t (*)();

  // At most this many user records; further user ids count in their client record only.
  static constexpr size_t kMaxUserRecords = 65536;
  // Words before the rows of a page.
  static constexpr size_t kPageHeaderWords = 8;

  struct ClientStatsInfo {
    std::string client_uuid;  // the registry's string id; empty while unknown
    Atomic<uint32_t> cidr_id;  // network of the connection that counted last
    OpCounter op_counter;
    std::unordered_set<std::string> ips;
    time_t create_time = 0;
    uint64_t create_seq = 0;  // orders records created within one second
    std::shared_ptr<std::shared_mutex> lock;  // guards client_uuid and ips; shared by copies

    bool operator<(const ClientStatsInfo& o) const {
      return create_time != o.create_time ? create_time < o.create_time : create_seq < o.create_seq;
    }
  };

  struct UserStatsInfo {
    std::vector<OpCounter> op_counters;  // one per client network, by CIDR id
    time_t create_time = 0;
    uint64_t create_seq = 0;
    uint32_t user_id = 0;

    bool operator<(const UserStatsInfo& o) const {
      return create_time != o.create_time ? create_time < o.create_time : create_seq < o.create_seq;
    }
  };

  NodeOpStats() = default;
  NodeOpStats(const NodeOpStats&) = delete;
  NodeOpStats& operator=(const NodeOpStats&) = delete;

  // The peer address text of the connection: dotted IPv4 (IPv4-mapped IPv6 too), IPv6 text,
  // "UnknownAddrType" for another kind; a wildcard peer ("0.0.0.0", "::") gives the local address.
  static std::string GetNodeMapIP(Socket* sock);

  // Finds or creates the client record of node_id and, when cidr_id names a configured client
  // network, the user record of user_id; brings the client record up to date (a known client_uuid
  // is never replaced here) and returns its counter set, then the user's set of that network when
  // there is one. The sets stay valid only while *held (which this call fills with lock_ held
  // shared) is kept. client_uuid is asked only while the record has no uuid: once one is known,
  // counting reads nothing of the client registry.
  std::vector<OpCounter*> GetNodeMapOpCounterList(const std::string& ip, unsigned user_id, unsigned cidr_id,
                                                  const std::function<std::string()>& client_uuid,
                                                  unsigned node_id, std::shared_lock<std::shared_mutex>* held);

  // Copies of every record (the counters by value).
  std::vector<ClientStatsInfo> ClientStatsMapToVec();
  template <class T>
  std::vector<T> MapToVec(const std::unordered_map<unsigned, T>& map) {
    std::shared_lock<std::shared_mutex> guard(lock_.ForThisThread());
    std::vector<T> out;
    out.reserve(map.size());
    for (const auto& entry : map) out.push_back(entry.second);
    return out;
  }

  // Appends one page of the client table (per_user false) or the user table to the four lists,
  // which the caller passes empty. values: 8 header words (0: slots per row; 1: 1 when records
  // remain after this page, else 0; 2: 1; 3-7: 0), then each row's slots. Per client one row per
  // client key (client_uuid, or the joined ips when that is empty; records of one key summed, the
  // newest record's ips and network shown): names = joined ips, cidrs = network text, ids = key.
  // Per user CidrCount rows per user (key = user id as decimal text): names = key, cidrs = network
  // text, ids = empty. Keys ascend byte-wise; the page starts after start_key (empty: at the
  // first key). limit: byte budget of the record cap, 0 none. reply_budget: bytes the encoded
  // lists may take (0: no bound); the page also ends before a record that would overflow it,
  // though it always holds at least one. Nothing after start_key: all lists stay empty.
  void MapToUInt64Vec(const std::string& start_key, unsigned long limit, bool per_user, std::vector<uint64_t>* values,
                      std::vector<std::string>* entry_names, std::vector<std::string>* entry_cidrs,
                      std::vector<std::string>* entry_ids, unsigned long reply_budget = 0);

  // Records per page for a byte budget: (limit - 64) / (8 * size + 94) on the low 32 bits of limit
  // in unsigned 32-bit arithmetic (a budget below 64 wraps and caps nothing).
  static unsigned GetMaxIpsNumPerVector(OpCounter* counter, unsigned long limit);
  static bool ReserveVector(OpCounter* counter, unsigned long n, std::vector<uint64_t>* values);

  int opcounter_size() const { return opcounter_size_; }
  void set_opcounter_size(int size) { opcounter_size_ = size; }
  // The application's number of client networks; 0 without one.
  static unsigned long GetCidrCount();

  // The client registry's rename and removal, which the application forwards here. Both take
  // lock_ exclusively and answer false (changing nothing) for a node id without a record. User
  // records are never removed.
  bool UpdateNodeStatsClientUuid(unsigned node_id, const std::string& uuid);
  bool DeleteNodeStatsRecord(unsigned node_id);

  void set_clock(ClockFn clock) { clock_ = clock; }

 private:
  time_t Now() const { return clock_ != nullptr ? clock_() : time(nullptr); }
  // Logs that a user id found no room, at most once a minute.
  void WarnUserTableFull(unsigned user_id);

  std::unordered_map<unsigned, ClientStatsInfo> client_stats_;
  std::unordered_map<unsigned, UserStatsInfo> user_stats_;
  // Read by every request, changed for a new or departing client: striped by reader thread.
  StripedLock<std::shared_mutex> lock_;
  int opcounter_size_ = 0;
  uint64_t next_seq_ = 0;  // under lock_ held exclusively
  ClockFn clock_ = nullptr;
  Atomic<int64_t> last_full_warn_s_{INT64_MIN / 2};
};
