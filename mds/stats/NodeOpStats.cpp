/*
 * Keeps operation counters per client node and per user and network, and encodes them into pages
 * for readers. Requests look up their sets under the shared side of lock_ and leave with that lock
 * still held; creating or removing a record takes the exclusive side. Texts and addresses inside a
 * client record have a lock of their own, taken after lock_. Paging works on a sorted snapshot, so
 * encoding a page does not hold up the requests being counted.
 */
#include "mds/stats/NodeOpStats.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "common/net/sock/Socket.h"
#include "common/threading/AbstractApp.h"
#include "common/toolkit/Log.h"
#include "mds/stats/StatsApp.h"

namespace {

std::string JoinIps(const std::unordered_set<std::string>& ips) {
  std::string out;
  for (const std::string& ip : ips) {
    if (!out.empty()) out += ',';
    out += ip;
  }
  return out;
}

std::string IdToCidr(unsigned id) {
  AbstractApp* app = Thread::CurrentApp();
  return app != nullptr ? app->IdToCidr(static_cast<int>(id)) : std::string();
}

// Encoded bytes of one text in a string list.
size_t TextBytes(const std::string& s) { return s.size() + 1; }

int64_t SteadySeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string NodeOpStats::GetNodeMapIP(Socket* sock) {
  if (sock == nullptr) return "UnknownAddrType";
  std::string text = sock->peer_ip_.ToStr();
  // A wildcard address does not identify a peer, so the local address stands in for it.
  if (text == "0.0.0.0" || text == "::") text = sock->local_ip_.ToStr();
  return text;
}

unsigned long NodeOpStats::GetCidrCount() {
  StatsApp* app = StatsApp::OfCurrentThread();
  return app != nullptr ? app->CidrCount() : 0;
}

// Logs at most about once a minute: the check and the update are separate steps, so two threads
// arriving together may both log.
void NodeOpStats::WarnUserTableFull(unsigned user_id) {
  int64_t now = SteadySeconds();
  int64_t last = last_full_warn_s_.Read();
  if (now - last < 60) return;
  last_full_warn_s_.Set(now);
  ORVU_LOG(LogTopic::kGeneral, kLogWarn,
           "User statistics table is full, records={} user_id={} is counted per client only", kMaxUserRecords,
           user_id);
}

std::vector<OpCounter*> NodeOpStats::GetNodeMapOpCounterList(const std::string& ip, unsigned user_id,
                                                             unsigned cidr_id,
                                                             const std::function<std::string()>& client_uuid,
                                                             unsigned node_id,
                                                             std::shared_lock<std::shared_mutex>* held) {
  // A network number outside the known range has no slot in a user's record, so such a request
  // counts for the client only.
  const bool per_user = cidr_id < GetCidrCount();
  for (;;) {
    std::shared_lock<std::shared_mutex> shared(lock_.ForThisThread());
    auto client = client_stats_.find(node_id);
    auto user = per_user ? user_stats_.find(user_id) : user_stats_.end();
    // A full table must pass as well: the creation step below adds no user then, and the loop
    // would otherwise never end.
    bool user_ok = !per_user || user != user_stats_.end() || user_stats_.size() >= kMaxUserRecords;
    if (client != client_stats_.end() && user_ok) {
      ClientStatsInfo& rec = client->second;
      // Every request counts here: the record's own lock is taken exclusively only for a change,
      // and the registry is asked only while the record has no uuid.
      bool unknown;
      bool new_ip;
      {
        std::shared_lock<std::shared_mutex> r(*rec.lock);
        unknown = rec.client_uuid.empty();
        new_ip = rec.ips.find(ip) == rec.ips.end();
      }
      if (unknown) {
        std::string uuid = client_uuid();
        if (!uuid.empty()) {
          std::unique_lock<std::shared_mutex> w(*rec.lock);
          // Checked again because another request may have stored the uuid after the shared lock
          // was released.
          if (rec.client_uuid.empty()) rec.client_uuid = std::move(uuid);
        }
      }
      // Written only on a change, so the record shows the network of a recent request while its
      // counter set covers all networks together.
      if (rec.cidr_id.Read() != cidr_id) rec.cidr_id.Set(cidr_id);
      if (new_ip) {
        std::unique_lock<std::shared_mutex> w(*rec.lock);
        rec.ips.insert(ip);
      }
      // The client's set comes first, then the user's set for this network. Both point into the
      // maps, so they are valid only while the caller keeps held locked.
      std::vector<OpCounter*> sets{&rec.op_counter};
      if (per_user) {
        if (user != user_stats_.end() && cidr_id < user->second.op_counters.size()) {
          sets.push_back(&user->second.op_counters[cidr_id]);
        } else {
          WarnUserTableFull(user_id);
        }
      }
      *held = std::move(shared);
      return sets;
    }
    shared.unlock();

    // Create what is missing, then look again under the shared lock: a removal may run between.
    std::unique_lock<StripedLock<std::shared_mutex>> exclusive(lock_);
    // Another thread may have added the record between the two locks, so each table is searched
    // again before anything is created.
    if (client_stats_.find(node_id) == client_stats_.end()) {
      // The address is left out here; the next round of the loop finds it missing and inserts it.
      ClientStatsInfo rec;
      rec.client_uuid = client_uuid();
      rec.cidr_id.Set(cidr_id);
      rec.op_counter = OpCounter(opcounter_size_);
      rec.create_time = Now();
      rec.create_seq = next_seq_++;
      rec.lock = std::make_shared<std::shared_mutex>();
      client_stats_.emplace(node_id, std::move(rec));
    }
    if (per_user && user_stats_.find(user_id) == user_stats_.end() && user_stats_.size() < kMaxUserRecords) {
      UserStatsInfo rec;
      // One set per network known at this moment; the vector is not extended later, which is why
      // the lookup compares cidr_id with its size.
      rec.op_counters.assign(GetCidrCount(), OpCounter(opcounter_size_));
      rec.create_time = Now();
      rec.create_seq = next_seq_++;
      rec.user_id = user_id;
      user_stats_.emplace(user_id, std::move(rec));
    }
  }
}

std::vector<NodeOpStats::ClientStatsInfo> NodeOpStats::ClientStatsMapToVec() {
  std::shared_lock<std::shared_mutex> guard(lock_.ForThisThread());
  std::vector<ClientStatsInfo> out;
  out.reserve(client_stats_.size());
  for (const auto& entry : client_stats_) {
    // Keeps the uuid and the addresses still while the record is copied; requests holding pointers
    // from an earlier lookup may go on counting meanwhile.
    std::shared_lock<std::shared_mutex> r(*entry.second.lock);
    out.push_back(entry.second);
  }
  return out;
}

bool NodeOpStats::UpdateNodeStatsClientUuid(unsigned node_id, const std::string& uuid) {
  std::unique_lock<StripedLock<std::shared_mutex>> guard(lock_);
  auto it = client_stats_.find(node_id);
  // No record is created for an unknown node; its first counted request creates one and asks for
  // the uuid itself.
  if (it == client_stats_.end()) return false;
  std::unique_lock<std::shared_mutex> w(*it->second.lock);
  it->second.client_uuid = uuid;
  return true;
}

bool NodeOpStats::DeleteNodeStatsRecord(unsigned node_id) {
  // Waits until requests that still hold the shared lock have finished counting, so no counter
  // pointer outlives its record.
  std::unique_lock<StripedLock<std::shared_mutex>> guard(lock_);
  return client_stats_.erase(node_id) != 0;
}

// How many records fit in limit bytes, with 64 set aside and 94 per record beyond the counters.
// With 41 slots a record takes 8 * 41 + 94 = 422, so a limit of 4284 gives (4284 - 64) / 422 = 10.
unsigned NodeOpStats::GetMaxIpsNumPerVector(OpCounter* counter, unsigned long limit) {
  uint32_t budget = static_cast<uint32_t>(limit);
  uint32_t per_record = 8u * static_cast<uint32_t>(counter->size) + 94u;
  return (budget - 64u) / per_record;
}

bool NodeOpStats::ReserveVector(OpCounter* counter, unsigned long n, std::vector<uint64_t>* values) {
  // Room for one set per record; a user with several networks yields more rows, and the vector
  // then grows by itself.
  values->reserve(static_cast<size_t>(counter->size) * n + kPageHeaderWords);
  return true;
}

void NodeOpStats::MapToUInt64Vec(const std::string& start_key, unsigned long limit, bool per_user,
                                 std::vector<uint64_t>* values, std::vector<std::string>* entry_names,
                                 std::vector<std::string>* entry_cidrs, std::vector<std::string>* entry_ids,
                                 unsigned long reply_budget) {
  // One page row before encoding: the counters and the three texts.
  struct Row {
    const OpCounter* counter;
    std::string name, cidr, id;
  };
  // Per record, its rows; kept alongside the snapshot it points into.
  std::map<std::string, ClientStatsInfo> clients;
  std::map<std::string, UserStatsInfo> users;
  const unsigned long cidr_count = GetCidrCount();

  if (per_user) {
    if (cidr_count == 0) return;
    std::vector<UserStatsInfo> snap = MapToVec(user_stats_);
    std::sort(snap.begin(), snap.end());
    // Keys are texts, so pages run in text order: user "10" comes before user "9".
    for (UserStatsInfo& rec : snap) users.emplace(std::to_string(rec.user_id), std::move(rec));
  } else {
    std::vector<ClientStatsInfo> snap = ClientStatsMapToVec();
    std::sort(snap.begin(), snap.end());
    for (ClientStatsInfo& rec : snap) {
      // Without a uuid or an address there is nothing to use as a key, as with a record whose
      // first address is not inserted yet.
      if (rec.client_uuid.empty() && rec.ips.empty()) continue;
      std::string key = rec.client_uuid.empty() ? JoinIps(rec.ips) : rec.client_uuid;
      // Nodes sharing a key become one row: counts of 5 and 7 in a slot give 12, while addresses
      // and network are taken from the record later in sort order.
      auto [it, inserted] = clients.try_emplace(key, rec);
      if (inserted) continue;
      ClientStatsInfo& merged = it->second;
      merged.ips = rec.ips;
      merged.cidr_id.Set(rec.cidr_id.Read());
      for (int s = 0; s < merged.op_counter.size && s < rec.op_counter.size; ++s) {
        merged.op_counter.counters[s].Increase(rec.op_counter.counters[s].Read());
      }
    }
  }

  auto rows_of_client = [&](const std::pair<const std::string, ClientStatsInfo>& e) {
    // The last text is the record's key, which a reader can pass back as start_key.
    return std::vector<Row>{{&e.second.op_counter, JoinIps(e.second.ips), IdToCidr(e.second.cidr_id.Read()), e.first}};
  };
  auto rows_of_user = [&](const std::pair<const std::string, UserStatsInfo>& e) {
    std::vector<Row> rows;
    for (unsigned long c = 0; c < cidr_count && c < e.second.op_counters.size(); ++c) {
      // A user gets a row for each network, even one with no operations; the name is the user id
      // and the last text stays empty.
      rows.push_back({&e.second.op_counters[c], e.first, IdToCidr(static_cast<unsigned>(c)), ""});
    }
    return rows;
  };

  auto walk = [&](auto& map, auto rows_of) {
    // start_key is the last key already read and is itself skipped, so paging continues correctly
    // even if that record has since gone.
    auto it = start_key.empty() ? map.begin() : map.upper_bound(start_key);
    if (it == map.end()) return;
    std::vector<Row> first = rows_of(*it);
    if (first.empty()) return;
    OpCounter* head_set = const_cast<OpCounter*>(first.front().counter);
    // Counts records, not rows, so it caps how many users a page holds, whatever their number of
    // networks.
    unsigned long n = map.size();
    if (limit != 0) n = std::min<unsigned long>(n, GetMaxIpsNumPerVector(head_set, limit));
    ReserveVector(head_set, n, values);
    entry_names->reserve(n);
    entry_cidrs->reserve(n);
    entry_ids->reserve(n);
    values->assign(kPageHeaderWords, 0);
    (*values)[0] = static_cast<uint64_t>(head_set->size);
    (*values)[2] = 1;
    // Encoded size so far: compat word, the u64 list head and header words, three list heads.
    unsigned long used = 4 + 8 + 8 * kPageHeaderWords + 3 * 8;
    unsigned long i = 0;
    for (; it != map.end(); ++it, ++i) {
      std::vector<Row> rows = i == 0 ? std::move(first) : rows_of(*it);
      unsigned long bytes = 0;
      for (const Row& r : rows) {
        bytes += 8ul * r.counter->size + TextBytes(r.name) + TextBytes(r.cidr) + TextBytes(r.id);
      }
      // Records are not split across pages. The first one is exempt from reply_budget, since a
      // record larger than the budget would otherwise stop paging for good. Header word 1 tells
      // the reader that more records follow.
      if (i >= n || (reply_budget != 0 && i > 0 && used + bytes > reply_budget)) {
        (*values)[1] = 1;
        return;
      }
      used += bytes;
      for (Row& r : rows) {
        for (int s = 0; s < r.counter->size; ++s) values->push_back(r.counter->counters[s].Read());
        entry_names->push_back(std::move(r.name));
        entry_cidrs->push_back(std::move(r.cidr));
        entry_ids->push_back(std::move(r.id));
      }
    }
  };
  if (per_user) {
    walk(users, rows_of_user);
  } else {
    walk(clients, rows_of_client);
  }
}
