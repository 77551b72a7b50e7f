// The operations on a whole link: the exchanges with the master management node (one
// BucketLinkOpMsg each, through the retry sender) and the marks on the link directory.
#include <ctime>
#include <map>
#include <string>

#include "common/net/message/s3link/BucketLink.h"
#include "common/net/message/s3link/BucketLinkOpMsg.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/NodeType.h"
#include "mds/s3link/BucketLinkOps.h"
#include "mds/s3link/RPC.h"

namespace s3link {

namespace {

constexpr uint32_t kLinkPageSize = 8000;

// One exchange of msg with the master mgr; rpc keeps the reply for the caller.
OrvuErr Exchange(RPC<BucketLinkOpRespMsg>& rpc, BucketLinkOpMsg& msg) {
  return rpc.SendWithRetry(msg, NodeType::kMgr, 0, false, false);
}

// Wall-clock time of a history record, local time.
std::string HistoryTimeNow() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) return "--";
  char buf[32];
  if (std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &local) == 0) return "--";
  return buf;
}

}  // namespace

OrvuErr BucketLinkOps::UpdateLink(BucketLink& link, BucketLinkOp op, bool force) {
  BucketLinkOpMsg msg(op.kind, op.sub_kind);
  msg.link = link;
  if (force) msg.AddFeatureFlag(BucketLinkOpMsg::kFlagForceUpdate);
  RPC<BucketLinkOpRespMsg> rpc(cluster_map, BucketLinkOpMsg::kRespMsgType);
  return Exchange(rpc, msg);
}

OrvuErr BucketLinkOps::UpdateStateToFailed(BucketLink& link) {
  uint8_t target = 0;
  if (link.state == BucketLinkState::kImporting) {
    target = BucketLinkState::kImportFailed;
  } else if (link.state == BucketLinkState::kExporting) {
    target = BucketLinkState::kExportFailed;
  } else {
    ORVU_LOG(LogTopic::kS3, kLogErr, "Invalid link state={}", link.state.ToStr());
    return OrvuErr::FatalError;
  }
  // From Importing or Exporting the failed state is always allowed.
  link.state.ChangeTo(target, false, false);
  link.history.state = target;
  link.history.end_time = HistoryTimeNow();

  OrvuErr err = UpdateLink(link, BucketLinkOp{BucketLinkOp::kUpdateLink, BucketLinkOp::kUpdateState}, false);
  if (err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kS3, kLogErr, "Failed to update bucketlink err={}", OrvuErrToStr(err));
    return err;
  }
  err = UpdateLink(link, BucketLinkOp{BucketLinkOp::kUpdateLink, BucketLinkOp::kUpdateHistory}, false);
  if (err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kS3, kLogErr, "Failed to update bucketlink history err={}", OrvuErrToStr(err));
    return err;
  }
  return OrvuErr::OK;
}

OrvuErr BucketLinkOps::ListLinks(std::map<uint32_t, BucketLink>& links, uint32_t link_id) {
  BucketLinkOpMsg msg(BucketLinkOp::kListLinks, 0);
  msg.link.id = link_id;
  RPC<BucketLinkOpRespMsg> rpc(cluster_map, BucketLinkOpMsg::kRespMsgType);
  const OrvuErr err = Exchange(rpc, msg);
  if (err != OrvuErr::OK) return err;
  links = rpc.resp->links;

  // A full first reply means the mgr pages; every full page asks for the next one.
  uint32_t page = 1;
  for (size_t threshold = kLinkPageSize; threshold <= links.size(); threshold += kLinkPageSize) {
    ++page;
    uint32_t total = 0;
    const OrvuErr page_err = ListPartLinks(links, total, page, kLinkPageSize, std::string());
    if (page_err == OrvuErr::NotSupported) break;
    // A listing with a page missing is no listing: the caller must not take it as complete.
    if (page_err != OrvuErr::OK) return page_err;
  }
  return OrvuErr::OK;
}

OrvuErr BucketLinkOps::ListPartLinks(std::map<uint32_t, BucketLink>& links, uint32_t& total, uint32_t page,
                                     uint32_t page_size, std::string marker) {
  BucketLinkOpMsg msg(BucketLinkOp::kListPartLinks, 0);
  msg.page = static_cast<uint16_t>(page);
  msg.page_size = static_cast<uint16_t>(page_size);
  msg.marker = std::move(marker);
  msg.AddFeatureFlag(BucketLinkOpMsg::kFlagPaged);
  msg.AddFeatureFlag(BucketLinkOpMsg::kFlagMarker);
  RPC<BucketLinkOpRespMsg> rpc(cluster_map, BucketLinkOpMsg::kRespMsgType);
  const OrvuErr err = Exchange(rpc, msg);
  if (err != OrvuErr::OK) return err;
  for (const auto& [id, link] : rpc.resp->links) {
    if (link.state != BucketLinkState::kDeleted) links.try_emplace(id, link);
  }
  total = rpc.resp->total;
  return OrvuErr::OK;
}

}  // namespace s3link
