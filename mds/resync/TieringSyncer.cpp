/*
 * Sends one column family to the secondary as a single streamed request and turns the outcome into
 * counters and a job abort. Run brackets the work with the running_ flag and calls syncLoop, which
 * makes one pass through resyncStart; the message library then calls back into streamDatabase with
 * the socket. Errors while streaming reach the job through Abort and records_failed_, because the
 * callback itself returns OK, whereas request and reply errors come back from resyncStart.
 */
#include "mds/resync/TieringSyncer.h"

#include <exception>

#include "common/cluster/MsgRoutes.h"
#include "common/net/message/ResyncKVMsg.h"
#include "common/net/message/SimpleMsg.h"
#include "common/threading/AbstractApp.h"
#include "common/toolkit/Log.h"
#include "mds/kv/KvConstants.h"
#include "mds/kv/LocalKV.h"
#include "mds/resync/ResyncApp.h"
#include "mds/resync/ResyncJobCtl.h"

TieringSyncer::TieringSyncer(LocalKV* kv, ResyncJobCtl* job, uint32_t secondaryNodeId)
    : Thread(kThreadName), kv_(kv), job_(job), secondary_node_id_(secondaryNodeId) {}

TieringSyncer::~TieringSyncer() = default;

// running_ changes under running_mutex_, and waiters are notified after the lock is released, so a
// woken thread need not block on it at once. A std::exception from syncLoop is caught here, so the
// last block still clears running_.
void TieringSyncer::Run() {
  {
    std::lock_guard<std::mutex> lock(running_mutex_);
    running_ = true;
  }
  running_cond_.notify_all();
  try {
    ORVU_LOG(LogTopic::kS3, kLogInfo, "Started thread {}", name());
    Thread::RegSignalHandler();
    syncLoop();
    ORVU_LOG(LogTopic::kS3, kLogInfo, "Finished thread {}", name());
  } catch (std::exception& e) {
    if (AbstractApp* a = app()) a->HandleModuleException(e);
  }
  {
    std::lock_guard<std::mutex> lock(running_mutex_);
    running_ = false;
  }
  running_cond_.notify_all();
}

bool TieringSyncer::running() {
  std::lock_guard<std::mutex> lock(running_mutex_);
  return running_;
}

uint64_t TieringSyncer::BatchMax(long syncBatchSize) {
  // The test comes before the cast because a negative long would become a huge unsigned limit: -5
  // and 0 give 1, 200000 stays 200000.
  return syncBatchSize < 1 ? 1 : static_cast<uint64_t>(syncBatchSize);
}

void TieringSyncer::syncLoop() {
  if (resyncStart() != OrvuErr::OK) {
    records_failed_ += 1;
    if (job_) job_->Abort();
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Abort tiering syncer");
  }
}

OrvuErr TieringSyncer::resyncStart() {
  ResyncApp* app = ResyncApp::OfCurrentThread();
  ResyncKVMsg req(kv::kCfS3File);
  ReqRespArgs args(nullptr, &req, ResyncKVMsg::kRespMsgType, RpcTimeoutCfg::Min(-1));
  args.stream_fn = &TieringSyncer::streamDatabase;
  args.stream_ctx = this;
  ReqRespNode target;
  target.id = secondary_node_id_;
  target.node_store = app ? app->mds_nodes() : nullptr;
  target.state_store = app ? app->mds_states() : nullptr;
  const OrvuErr err = MsgLib::SendReqToNode(&target, &args);
  if (err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kS3, kLogErr, "Failed to comm with slave. err={}", OrvuErrToStr(err));
    return err;
  }
  auto* reply = dynamic_cast<SimpleIntMsg*>(args.resp_msg);
  // A reply that is missing or of another type carries no result to read, so it counts as
  // RpcSendFailed.
  const OrvuErr result = reply ? static_cast<OrvuErr>(static_cast<int32_t>(reply->value())) : OrvuErr::RpcSendFailed;
  if (result != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kS3, kLogErr, "Failed to resync the data. err={}", OrvuErrToStr(result));
  }
  return result;
}

OrvuErr TieringSyncer::streamDatabase(Socket* sock, void* self) {
  static_cast<TieringSyncer*>(self)->streamDatabase(*sock);
  return OrvuErr::OK;
}

void TieringSyncer::streamDatabase(Socket& sock) {
  ResyncApp* app = ResyncApp::OfCurrentThread();
  // Declared outside the loop so that its value carries over from one GetBatch call to the next,
  // while more and batch start fresh in each round.
  std::string start_key;
  for (;;) {
    bool more = false;
    resynckv::KeyValueList batch;
    const uint64_t max = BatchMax(app ? app->sync_batch_size() : 200000);
    const OrvuErr err =
        kv_ ? kv_->GetBatch(kv::kCfS3File, max, start_key, more, batch, "") : OrvuErr::InternalError;
    if (err != OrvuErr::OK) {
      records_failed_ += batch.size();
      if (job_) job_->Abort();
      break;
    }
    if (streamSyncBatchItemValue(sock, batch) != OrvuErr::OK) {
      records_failed_ += batch.size();
      if (job_) job_->Abort();
      break;
    }
    records_synced_ += batch.size();
    if (!more || IsTerminating()) break;
  }
  resynckv::SendEndMarker(sock);
}

OrvuErr TieringSyncer::streamSyncBatchItemValue(Socket& sock, const resynckv::KeyValueList& records) {
  return resynckv::StreamSyncBatch(sock, records);
}

OrvuErr TieringSyncer::RecvAck(Socket& sock) { return resynckv::RecvAck(sock); }
