// Copies the master's records of moves out of its mirrored directories (the rename road's
// MoveIntentStore, listed by ResyncApp::ListMoveRecordCopies) to the secondary, which makes its
// own copies of them equal to these: one ResyncKVMsg (2143) with feature bit kFlagMoveRecords,
// then the records in batch packets (KvBatchPacket.h), each acknowledged, the end marker and the
// secondary's final reply. A pair is one record: the key kOpenTag or kDoneTag followed by the
// record's id, the value the record's bytes. Only the end marker lets the secondary drop the
// records it was not sent, so a stream the master cuts short (it closes the connection
// instead) or the secondary refuses drops nothing. Both ends hold the caps below. Runs on the
// job's thread, which holds resync::MoveRecordGate; the figures may be read by any thread. Not
// copyable.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/toolkit/OrvuErr.h"
#include "mds/resync/ResyncApp.h"

class Socket;

class MoveRecordsResyncer {
 public:
  static constexpr char kOpenTag = 'o';
  static constexpr char kDoneTag = 'd';
  // Records a stream may carry: far more than moves in flight plus the done ones kept.
  static constexpr size_t kMaxRecords = 1u << 18;
  // A packet carries at most kBatchRecords records and, unless one record alone is larger,
  // kBatchBytes of them; the secondary refuses a packet over kMaxPacketLen unread, and one of
  // more records.
  static constexpr size_t kBatchRecords = 64;
  static constexpr size_t kBatchBytes = 1u << 20;
  static constexpr uint32_t kMaxPacketLen = 2u << 20;

  explicit MoveRecordsResyncer(uint32_t peerNodeId) : peer_node_id_(peerNodeId) {}
  MoveRecordsResyncer(const MoveRecordsResyncer&) = delete;
  MoveRecordsResyncer& operator=(const MoveRecordsResyncer&) = delete;

  // One whole stream; its outcome is the failed flag.
  void DoSync();
  bool failed() const { return failed_.load(); }
  uint64_t synced() const { return synced_.load(); }

 private:
  static OrvuErr Stream(Socket* sock, void* self);
  OrvuErr Stream(Socket& sock);

  uint32_t peer_node_id_;
  std::vector<MoveRecordCopy> records_;
  std::atomic<uint64_t> synced_{0};
  std::atomic<bool> failed_{false};
};
