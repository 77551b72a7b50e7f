// Copies one column family (or one key range of it) of the master's metadata database to the
// mirror secondary: one ResyncKVMsg (2143) naming the family, then the pairs in batches
// (KvBatchPacket.h), each acknowledged, then the end marker and the secondary's final
// ResyncKVRespMsg (2144). The resync job runs DoSync in its own thread, one family after
// another, while it holds the metadata workers parked; the database is the application's
// (ResyncApp::resync_kv). The counters and the failed flag are read by other threads while a
// stream runs. Not copyable.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/toolkit/OrvuErr.h"
#include "mds/resync/KvBatchPacket.h"

class Socket;

class KVColumnFamilyResyncer {
 public:
  KVColumnFamilyResyncer(uint32_t peerNodeId, uint32_t cf, std::string cfName);
  // Only the keys from begin (inclusive) to end (exclusive) of the family.
  KVColumnFamilyResyncer(uint32_t peerNodeId, uint32_t cf, std::string cfName, std::string begin, std::string end);
  // Only the pairs `keep` passes of the ranges [first, second] (bytewise, both inclusive), one
  // range after the other in one stream.
  using Keep = std::function<bool(const std::string& key, const std::string& value)>;
  KVColumnFamilyResyncer(uint32_t peerNodeId, uint32_t cf, std::string cfName,
                         std::vector<std::pair<std::string, std::string>> ranges, Keep keep);
  KVColumnFamilyResyncer(const KVColumnFamilyResyncer&) = delete;
  KVColumnFamilyResyncer& operator=(const KVColumnFamilyResyncer&) = delete;

  // One whole stream; its outcome is the failed flag.
  void DoSync();
  // Sends the request and streams the family; the final reply's result, or the exchange's error.
  int ResyncStart();
  // The stream callback: batches, then the end marker. Never ends the exchange early.
  static OrvuErr StreamCfData(Socket* sock, void* self);
  void StreamCfData(Socket& sock);
  int StreamSyncBatch(Socket& sock, const resynckv::KeyValueList& batch);
  int RecvAck(Socket& sock);

  uint32_t cf() const { return cf_; }
  const std::string& cf_name() const { return cf_name_; }
  uint64_t read_count() const { return read_count_.load(); }
  uint64_t synced_count() const { return synced_count_.load(); }
  bool failed() const { return failed_.load() != 0; }

 private:
  uint32_t cf_;
  std::string cf_name_;
  uint32_t peer_node_id_;
  std::string begin_key_;
  std::string end_key_;  // empty: to the family's end
  std::vector<std::pair<std::string, std::string>> ranges_;  // empty: [begin_key_, end_key_]
  Keep keep_;                                                 // empty: every pair
  std::atomic<uint64_t> read_count_{0};
  std::atomic<uint64_t> synced_count_{0};
  std::atomic<uint8_t> failed_{0};
};
