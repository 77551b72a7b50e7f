#include "mds/s3link/BucketLinkChunkOpWork.h"

#include "common/cluster/ECMapper.h"
#include "common/cluster/MsgRoutes.h"
#include "common/threading/SynchronizedCounter.h"
#include "common/toolkit/Log.h"

namespace s3link {

namespace {

// Counts when Process is left, by whatever way: the caller's wait must always end.
class CountOnExit {
 public:
  explicit CountOnExit(SynchronizedCounter* counter) : counter_(counter) {}
  ~CountOnExit() {
    if (counter_) counter_->IncCount();
  }
  CountOnExit(const CountOnExit&) = delete;
  CountOnExit& operator=(const CountOnExit&) = delete;

 private:
  SynchronizedCounter* counter_;
};

}  // namespace

BucketLinkChunkOpWork::BucketLinkChunkOpWork(SynchronizedCounter* counter, std::unique_ptr<BucketLinkChunkOpMsg> msg,
                                             PathInfo path, BucketLinkChunkOpRespMsg* resp,
                                             const ClusterMap& cluster_map, RpcTimeoutCfg timeout)
    : counter_(counter),
      msg_(std::move(msg)),
      path_info_(std::move(path)),
      resp_(resp),
      cluster_map_(cluster_map),
      timeout_(timeout) {
  if (msg_) msg_->path_info = &path_info_;
}

BucketLinkChunkOpWork::~BucketLinkChunkOpWork() = default;

void BucketLinkChunkOpWork::Process(char*, unsigned, char*, unsigned) {
  CountOnExit count(counter_);
  Run();
}

void BucketLinkChunkOpWork::Run() {
  if (!msg_) {
    if (resp_) resp_->err = OrvuErr::InternalError;
    return;
  }
  const std::string text = msg_->ToStr();
  ORVU_LOG(LogTopic::kS3, kLogDbg, "Run link chunk op work msg={}", text);

  // An id that names an erasure-coding group resolves to the group's master; any other id is a
  // storage target (the router would take every id as a group once it holds the group map).
  // Mirror and standby group ids are not resolved here.
  ReqRespOsd target;
  target.id = msg_->osd;
  target.osd_mapper = cluster_map_.osd_mapper;
  target.node_store = cluster_map_.oss_nodes;
  target.state_store = cluster_map_.osd_states;
  if (cluster_map_.ec_mapper && cluster_map_.ec_mapper->GetECGroup(msg_->osd).master_osd != 0) {
    target.ec_map = cluster_map_.ec_mapper;
  }

  ReqRespArgs args(nullptr, msg_.get(), BucketLinkChunkOpMsg::kRespMsgType, timeout_);
  OrvuErr err = MsgLib::SendReqToOsd(&target, &args);
  auto* reply = err == OrvuErr::OK ? dynamic_cast<BucketLinkChunkOpRespMsg*>(args.resp_msg) : nullptr;
  if (err == OrvuErr::OK && !reply) err = OrvuErr::InternalError;
  if (err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to rpc msg={} err={}", text, OrvuErrToStr(err));
    if (resp_) resp_->err = err;
    return;
  }
  ORVU_LOG(LogTopic::kGeneral, reply->err == OrvuErr::OK ? kLogDbg : kLogWarn,
           "Finished link chunk op work msg={} err={}", text, OrvuErrToStr(reply->err));
  if (resp_) *resp_ = *reply;
  // args releases the reply and its receive buffer.
}

}  // namespace s3link
