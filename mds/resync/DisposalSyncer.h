// Copies the disposal column family (cf_disposal, 6) of the master's metadata database to the
// mirror secondary, in a thread of its own ("disposalsyncer1") that runs beside the job's tree
// syncers. Same request, batches and acknowledgements as KVColumnFamilyResyncer. A failure
// counts in errors and aborts the whole job through ResyncJobCtl. A termination request ends the
// stream after the current batch (the end marker still goes); when pairs were left, that counts
// one error, since the secondary then holds a partial copy. The database and the job outlive
// the thread. The counters are read by other threads while it runs.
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

class DisposalSyncer : public Thread {
 public:
  static constexpr const char* kThreadName = "disposalsyncer1";

  DisposalSyncer(uint32_t peerNodeId, LocalKV* kv, ResyncJobCtl* job);
  ~DisposalSyncer() override;

  void Run() override;
  void SyncLoop();
  int ResyncStart();
  static OrvuErr StreamDisposal(Socket* sock, void* self);
  void StreamDisposal(Socket& sock);
  int StreamSyncBatch(Socket& sock, const resynckv::KeyValueList& batch);
  int RecvAck(Socket& sock);

  bool running();
  uint64_t synced() const { return synced_.load(); }
  uint64_t errors() const { return errors_.load(); }

 private:
  std::mutex running_mutex_;
  std::condition_variable running_cond_;
  bool running_ = false;
  std::atomic<uint64_t> synced_{0};
  std::atomic<uint64_t> errors_{0};
  uint32_t peer_node_id_;
  LocalKV* kv_;
  ResyncJobCtl* job_;
};
