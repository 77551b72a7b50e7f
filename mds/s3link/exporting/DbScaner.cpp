#include "mds/s3link/exporting/DbScaner.h"

#include <algorithm>

#include "common/net/message/s3link/BucketLink.h"
#include "common/net/message/s3link/LinkKvMsg.h"
#include "common/toolkit/Log.h"
#include "mds/s3link/BucketLinkOps.h"
#include "mds/s3link/RPC.h"
#include "mds/s3link/exporting/PipelineTk.h"

namespace s3link::exporting {

namespace {

constexpr int kMaxFailurePauseS = 10;

}  // namespace

DbScaner::DbScaner(BucketLinkOps* ops, BucketLink* link, ManyWriteManyReadQueue<std::string>* queue,
                   uint32_t group_id)
    : Thread("linkkv_scan"), ops_(ops), link_(link), queue_(queue), group_id_(group_id) {
  queue_->RegisterProducer();
}

void DbScaner::Run() {
  RegSignalHandler();
  ORVU_LOG(LogTopic::kS3, kLogInfo, "Start DbScaner id={} mds={}", ThreadId(), group_id_);
  const std::string prefix = RunPrefix(*link_);
  std::string key;
  int failures = 0;
  while (ops_->KeepRunning()) {
    LinkKvMsg msg(kListLinkBatch, static_cast<int32_t>(batch_size_), key, prefix);
    RPC<LinkKvRespMsg> rpc(ops_->cluster_map, LinkKvMsg::kRespMsgType);
    const OrvuErr err = rpc.SendWithRetry(msg, NodeType::kMds, group_id_, true, false);
    if (err != OrvuErr::OK || rpc.resp == nullptr) {
      ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed list kv from mds ={} link={} err={}", group_id_, LinkText(*link_),
               OrvuErrToStr(err));
      // A refusal the sender does not repeat would otherwise be asked again at once, for ever.
      ++failures;
      if (ops_->KeepRunning()) Pause(std::min(failures, kMaxFailurePauseS));
      continue;
    }
    failures = 0;
    LinkKvRespMsg& reply = *rpc.resp;
    ORVU_LOG(LogTopic::kS3, kLogDbg, "DbScaner list={} mds={} last={}", reply.values.size(), group_id_, key);
    for (std::string& path : reply.values) {
      ORVU_LOG(LogTopic::kS3, kLogCtx, "DbScaner path={}", path);
      queue_->Add(std::move(path), nullptr);
    }
    if (reply.values.size() < batch_size_) break;
    // A full batch that does not move the cursor on would be asked for again for ever.
    if (reply.last_key.empty() || reply.last_key <= key) {
      ORVU_LOG(LogTopic::kS3, kLogWarn, "DbScaner list did not advance mds={} link={} last={}", group_id_,
               LinkText(*link_), reply.last_key);
      break;
    }
    key = reply.last_key;
  }
  ORVU_LOG(LogTopic::kS3, kLogInfo, "End DbScaner id={} mds={}", ThreadId(), group_id_);
  queue_->ProducerDone();
}

}  // namespace s3link::exporting
