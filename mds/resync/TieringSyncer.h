// The tiering syncer ("resynctier1"): copies the S3 file states, the column family cf_s3_file (5)
// of the master's metadata database, to the mirror secondary in every resync, in a thread of its
// own beside the tree syncers. One ResyncKVMsg request, then batches of up to "sync_batch_size"
// records in key order (the column-family batch packet of KvBatchPacket.h), each acknowledged
// before the next is read, then the end marker. A failed batch or request aborts the whole job
// through ResyncJobCtl; the stream is closed with the end marker all the same. A termination
// request ends the stream after the batch in flight.
//
// The database and the job are not owned and outlive the thread. The counters are atomic and
// may be read while it runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "common/threading/Thread.h"
#include "common/toolkit/OrvuErr.h"
#include "mds/resync/KvBatchPacket.h"

class LocalKV;
class ResyncJobCtl;
class Socket;

class TieringSyncer : public Thread {
 public:
  static constexpr const char* kThreadName = "resynctier1";

  TieringSyncer(LocalKV* kv, ResyncJobCtl* job, uint32_t secondaryNodeId);
  ~TieringSyncer() override;

  void Run() override;
  void syncLoop();
  OrvuErr resyncStart();
  static OrvuErr streamDatabase(Socket* sock, void* self);
  void streamDatabase(Socket& sock);
  OrvuErr streamSyncBatchItemValue(Socket& sock, const resynckv::KeyValueList& records);
  static OrvuErr RecvAck(Socket& sock);
  // "sync_batch_size" as a record count: at least 1.
  static uint64_t BatchMax(long syncBatchSize);

  bool running();
  uint64_t records_synced() const { return records_synced_.load(); }
  uint64_t records_failed() const { return records_failed_.load(); }

 private:
  LocalKV* kv_;
  ResyncJobCtl* job_;
  const uint32_t secondary_node_id_;
  std::atomic<uint64_t> records_synced_{0};
  std::atomic<uint64_t> records_failed_{0};
  std::mutex running_mutex_;
  std::condition_variable running_cond_;
  bool running_ = false;
};
