/*
 * Sends one column family, or chosen key ranges of it, to the peer over a single request. DoSync
 * calls ResyncStart, which passes StreamCfData as the request's callback; that reads pages from
 * the local database, filters them if keep_ is set, and sends them. The outcome is left in
 * failed_, which both the stream and the request can set, so it has to be read after DoSync
 * returns.
 */
#include "mds/resync/KVColumnFamilyResyncer.h"

#include "common/cluster/MsgRoutes.h"
#include "common/net/message/ResyncKVMsg.h"
#include "common/net/message/SimpleMsg.h"
#include "common/toolkit/Log.h"
#include "mds/kv/LocalKV.h"
#include "mds/resync/ResyncApp.h"

KVColumnFamilyResyncer::KVColumnFamilyResyncer(uint32_t peerNodeId, uint32_t cf, std::string cfName)
    : cf_(cf), cf_name_(std::move(cfName)), peer_node_id_(peerNodeId) {}

KVColumnFamilyResyncer::KVColumnFamilyResyncer(uint32_t peerNodeId, uint32_t cf, std::string cfName,
                                               std::string begin, std::string end)
    : cf_(cf),
      cf_name_(std::move(cfName)),
      peer_node_id_(peerNodeId),
      begin_key_(std::move(begin)),
      end_key_(std::move(end)) {}

// Several ranges go out in one request, in the order given, and keep decides pair by pair what is
// sent.
KVColumnFamilyResyncer::KVColumnFamilyResyncer(uint32_t peerNodeId, uint32_t cf, std::string cfName,
                                               std::vector<std::pair<std::string, std::string>> ranges, Keep keep)
    : cf_(cf),
      cf_name_(std::move(cfName)),
      peer_node_id_(peerNodeId),
      ranges_(std::move(ranges)),
      keep_(std::move(keep)) {}

void KVColumnFamilyResyncer::DoSync() {
  ORVU_LOG(LogTopic::kKv, kLogInfo, "Start to resync cf={}", cf_name_);
  // Cleared before the request because the stream runs within it. A failure set there stays, even
  // if the request itself returns 0.
  failed_ = 0;
  int err = ResyncStart();
  if (err != 0) {
    failed_ = 1;
    ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Failed to start kv resync cf={}", cf_);
  }
  ORVU_LOG(LogTopic::kKv, kLogInfo, "Finished to resync cf={} err={}", cf_name_, err);
}

int KVColumnFamilyResyncer::ResyncStart() {
  ResyncApp* app = ResyncApp::OfCurrentThread();
  ResyncKVMsg req(static_cast<int32_t>(cf_));
  ReqRespArgs args(nullptr, &req, ResyncKVMsg::kRespMsgType, RpcTimeoutCfg::Min(-1));
  args.stream_fn = &KVColumnFamilyResyncer::StreamCfData;
  args.stream_ctx = this;
  ReqRespNode target;
  target.id = peer_node_id_;
  target.node_store = app ? app->mds_nodes() : nullptr;
  target.state_store = app ? app->mds_states() : nullptr;
  OrvuErr err = MsgLib::SendReqToNode(&target, &args);
  if (err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Failed to send cf={} err={}", cf_name_, OrvuErrToStr(err));
    return static_cast<int>(err);
  }
  auto* reply = dynamic_cast<SimpleIntMsg*>(args.resp_msg);
  // No reply, or one of an unexpected type, becomes RpcSendFailed and so a nonzero result.
  int result = reply ? static_cast<int32_t>(reply->value()) : static_cast<int>(OrvuErr::RpcSendFailed);
  if (result != 0) {
    ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Failed to resync cf={} err={}", cf_name_,
             OrvuErrToStr(static_cast<OrvuErr>(result)));
  }
  return result;
}

OrvuErr KVColumnFamilyResyncer::StreamCfData(Socket* sock, void* self) {
  static_cast<KVColumnFamilyResyncer*>(self)->StreamCfData(*sock);
  // The return value does not carry a stream failure; failed_ does.
  return OrvuErr::OK;
}

void KVColumnFamilyResyncer::StreamCfData(Socket& sock) {
  ResyncApp* app = ResyncApp::OfCurrentThread();
  LocalKV* kv = app ? app->resync_kv() : nullptr;
  std::vector<std::pair<std::string, std::string>> ranges = ranges_;
  // Brings the single-range form to the same shape as the list, so one loop serves both.
  if (ranges.empty()) ranges.emplace_back(begin_key_, end_key_);
  for (const auto& [begin, end] : ranges) {
    // A break in the inner loop leaves only the current range; this test keeps the next ones from
    // being sent after a failure.
    if (failed_.load() != 0) break;
    std::string start_key = begin;
    bool more = false;
    do {
      resynckv::KeyValueList batch;
      // A missing app also leaves kv null, so app is not dereferenced here without being set.
      OrvuErr err = kv ? kv->GetBatch(static_cast<int>(cf_), resynckv::BatchMax(app->sync_batch_size()), start_key,
                                      more, batch, end)
                       : OrvuErr::InternalError;
      if (err != OrvuErr::OK) {
        failed_ = 1;
        break;
      }
      // Counted before the filter, while synced_count_ is raised after it: a page of 100 pairs of
      // which 3 are kept adds 100 here and 3 there.
      read_count_ += batch.size();
      if (keep_) {
        // Filtering does not touch more or start_key, so a page emptied here does not end the
        // range.
        std::erase_if(batch, [this](const auto& pair) { return !keep_(pair.first, pair.second); });
      }
      // A filtered page that kept nothing is not sent.
      if ((!keep_ || !batch.empty()) && StreamSyncBatch(sock, batch) != 0) {
        failed_ = 1;
        break;
      }
      synced_count_ += batch.size();
    } while (more);
  }
  // Sent after a failure too, so the marker alone does not tell that the copy is complete.
  resynckv::SendEndMarker(sock);
}

int KVColumnFamilyResyncer::StreamSyncBatch(Socket& sock, const resynckv::KeyValueList& batch) {
  return static_cast<int>(resynckv::StreamSyncBatch(sock, batch));
}

int KVColumnFamilyResyncer::RecvAck(Socket& sock) { return static_cast<int>(resynckv::RecvAck(sock)); }
