// The master's copy of its mirrored session stores to the secondary near the end of a resync:
// each DoSync encodes the whole store of one node type (3 client sessions, 1 metadata-server peer
// sessions) and sends it as one ResyncSessionStoreMsg (2113) followed by the encoded bytes; the
// outcome is left in the counters of that type (type 1 the meta ones, every other type the
// client ones). The store and the registry come from the calling thread's ResyncApp. One per
// resync job; DoSync runs on the job's thread, the counters may be read from any thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/toolkit/NodeType.h"

class SessionStoreResyncer {
 public:
  // The secondary's answer may take long: it clears and rebuilds its whole store meanwhile.
  static constexpr int32_t kReplyTimeoutMs = 600000;

  explicit SessionStoreResyncer(const uint32_t& buddy_node_id) : buddy_node_id_(buddy_node_id) {}
  SessionStoreResyncer(const SessionStoreResyncer&) = delete;
  SessionStoreResyncer& operator=(const SessionStoreResyncer&) = delete;

  // Holds the store's lock shared from counting to the reply, so no session comes or goes.
  void DoSync(NodeType type);

  uint32_t buddy_node_id() const { return buddy_node_id_; }
  uint64_t client_total() const { return client_total_; }
  uint64_t client_synced() const { return client_synced_; }
  bool client_failed() const { return client_failed_; }
  uint64_t meta_total() const { return meta_total_; }
  uint64_t meta_synced() const { return meta_synced_; }
  bool meta_failed() const { return meta_failed_; }

 private:
  const uint32_t buddy_node_id_;
  std::atomic<uint64_t> client_total_{0};
  std::atomic<uint64_t> client_synced_{0};
  std::atomic<bool> client_failed_{false};
  std::atomic<uint64_t> meta_total_{0};
  std::atomic<uint64_t> meta_synced_{0};
  std::atomic<bool> meta_failed_{false};
};
