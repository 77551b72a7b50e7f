/*
 * Streams one column family to the peer over a single request. ResyncStart sends the request with
 * StreamDisposal as its callback, which reads and sends batch after batch, ends with a marker, and
 * leaves the peer's final result to the reply. Failures inside the stream are reported through
 * errors_ and the job's Abort, not through the callback's return value. running_ has its own
 * mutex, while the counters are atomics.
 */
#include "mds/resync/DisposalSyncer.h"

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

DisposalSyncer::DisposalSyncer(uint32_t peerNodeId, LocalKV* kv, ResyncJobCtl* job)
    : Thread(kThreadName), peer_node_id_(peerNodeId), kv_(kv), job_(job) {}

DisposalSyncer::~DisposalSyncer() = default;

void DisposalSyncer::Run() {
  {
    std::lock_guard<std::mutex> lock(running_mutex_);
    running_ = true;
  }
  running_cond_.notify_all();
  try {
    ORVU_LOG(LogTopic::kMirroring, kLogInfo, "Started thread {}", name());
    Thread::RegSignalHandler();
    SyncLoop();
    ORVU_LOG(LogTopic::kMirroring, kLogInfo, "Finished thread {}", name());
  } catch (std::exception& e) {
    if (AbstractApp* a = app()) a->HandleModuleException(e);
  }
  {
    std::lock_guard<std::mutex> lock(running_mutex_);
    // Also reached after a caught exception, so running() does not stay true for a thread that
    // failed that way.
    running_ = false;
  }
  running_cond_.notify_all();
}

bool DisposalSyncer::running() {
  std::lock_guard<std::mutex> lock(running_mutex_);
  return running_;
}

void DisposalSyncer::SyncLoop() {
  // Any nonzero result, whether from sending or from the peer's reply, counts as one error and
  // aborts the job.
  if (ResyncStart() != 0) {
    errors_ += 1;
    if (job_) job_->Abort();
    ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Abort disposal syncer");
  }
}

int DisposalSyncer::ResyncStart() {
  ResyncApp* app = ResyncApp::OfCurrentThread();
  ResyncKVMsg req(kv::kCfDisposal);
  ReqRespArgs args(nullptr, &req, ResyncKVMsg::kRespMsgType, RpcTimeoutCfg::Min(-1));
  args.stream_fn = &DisposalSyncer::StreamDisposal;
  args.stream_ctx = this;
  ReqRespNode target;
  target.id = peer_node_id_;
  target.node_store = app ? app->mds_nodes() : nullptr;
  target.state_store = app ? app->mds_states() : nullptr;
  OrvuErr err = MsgLib::SendReqToNode(&target, &args);
  if (err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kMirroring, kLogErr, "Failed to comm with slave. err={}", OrvuErrToStr(err));
    return static_cast<int>(err);
  }
  auto* reply = dynamic_cast<SimpleIntMsg*>(args.resp_msg);
  // A missing reply or one of another type counts as RpcSendFailed, so it cannot pass for the
  // success value 0.
  int result = reply ? static_cast<int32_t>(reply->value()) : static_cast<int>(OrvuErr::RpcSendFailed);
  if (result != 0) {
    ORVU_LOG(LogTopic::kMirroring, kLogErr, "Failed to resync kv. err={}", OrvuErrToStr(static_cast<OrvuErr>(result)));
  }
  return result;
}

OrvuErr DisposalSyncer::StreamDisposal(Socket* sock, void* self) {
  static_cast<DisposalSyncer*>(self)->StreamDisposal(*sock);
  // OK here says only that the stream ended.
  return OrvuErr::OK;
}

void DisposalSyncer::StreamDisposal(Socket& sock) {
  ResyncApp* app = ResyncApp::OfCurrentThread();
  // start_key and more outlive the single batch: the loop never advances the key itself and relies
  // on GetBatch to move it on.
  std::string start_key;
  bool more = false;
  for (;;) {
    resynckv::KeyValueList batch;
    const long setting = app ? app->sync_batch_size() : 200000;
    OrvuErr err = kv_ ? kv_->GetBatch(kv::kCfDisposal, resynckv::BatchMax(setting), start_key, more, batch, "")
                      : OrvuErr::InternalError;
    if (err != OrvuErr::OK) {
      errors_ += batch.size();
      if (job_) job_->Abort();
      break;
    }
    if (StreamSyncBatch(sock, batch) != 0) {
      errors_ += batch.size();
      if (job_) job_->Abort();
      break;
    }
    // Counted only after StreamSyncBatch returned 0, so a batch that failed is not included.
    synced_ += batch.size();
    // Tested before the stop request: a stop that arrives during the last batch is no error,
    // because the whole family has been sent.
    if (!more) break;
    if (IsTerminating()) {
      // The secondary keeps what was sent; the rest of the family never reached it.
      errors_ += 1;
      break;
    }
  }
  // Each way out of the loop leads here, so the peer gets an end marker after a failure as well.
  resynckv::SendEndMarker(sock);
}

int DisposalSyncer::StreamSyncBatch(Socket& sock, const resynckv::KeyValueList& batch) {
  return static_cast<int>(resynckv::StreamSyncBatch(sock, batch));
}

int DisposalSyncer::RecvAck(Socket& sock) { return static_cast<int>(resynckv::RecvAck(sock)); }
