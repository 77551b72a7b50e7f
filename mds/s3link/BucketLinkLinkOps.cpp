// The operations on a whole link: the exchanges with the master management node (one
// BucketLinkOpMsg each, through the retry sender) and the marks on the link directory.
#include <cstdint>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "common/net/message/EntryReadMsgs.h"
#include "common/net/message/SetDentryMsg.h"
#include "common/net/message/SetDirPatternMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/StripePattern.h"
#include "common/net/message/TieringSetMsgs.h"
#include "common/net/message/s3link/BucketLink.h"
#include "common/net/message/s3link/BucketLinkOpMsg.h"
#include "common/toolkit/Assert.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/NodeType.h"
#include "common/toolkit/Path.h"
#include "mds/s3link/BucketLinkOps.h"
#include "mds/s3link/LinkRunTk.h"
#include "mds/s3link/DFS.h"
#include "mds/s3link/RPC.h"

namespace s3link {

namespace {

constexpr uint32_t kLinkPageSize = 8000;
// Chunks below the smallest multipart part are raised to this for a link directory.
constexpr uint32_t kMinLinkChunk = 0x500000;
constexpr uint32_t kLinkChunk = 0x4000000;
constexpr uint16_t kLinkDirInfoFlags = 0x2A;

// One exchange of msg with the master mgr; rpc keeps the reply for the caller.
OrvuErr Exchange(RPC<BucketLinkOpRespMsg>& rpc, BucketLinkOpMsg& msg) {
  return rpc.SendWithRetry(msg, NodeType::kMgr, 0, false, false);
}

// The reply's text for a failure line, or the result alone when no reply came.
std::string FailureText(const RPC<BucketLinkOpRespMsg>& rpc, OrvuErr err) {
  return rpc.resp != nullptr ? rpc.resp->ToStr() : OrvuErrToStr(err);
}

// Sets (or with link_id 0 clears) the link id on the dentry of dir in its parent and on the
// directory itself; dir is the normalised path and info its located entry.
OrvuErr MarkLinkDir(const ClusterMap& map, DFS::Client& dfs, const Path& dir, const DFS::DirInfo& info,
                    uint32_t link_id) {
  DFS::DirInfo parent;
  OrvuErr err = dfs.Locate(dir.dirname().str(), parent);
  if (err != OrvuErr::OK) return err;

  SetDentryMsg dentry;
  dentry.parent = parent.entry_info;
  dentry.name = dir.back();
  dentry.linkid = link_id;
  RPC<SetDentryRespMsg> dentry_rpc(map, SetDentryMsg::kRespMsgType);
  err = dentry_rpc.SendWithRetry(dentry, NodeType::kMds, parent.owner_mds, parent.entry_info.IsMirrored(), false);
  if (err != OrvuErr::OK) return err;

  SetDirTieringMsg tiering;
  tiering.ei = info.entry_info;
  tiering.tiering_id = 0;
  tiering.link = link_id;
  tiering.mode = 1;
  // Clearing takes the tiering id away too, so the directory is an ordinary one again.
  if (link_id == 0) tiering.AddFeatureFlag(SetDirTieringMsg::kFlagClear);
  RPC<SetDirTieringRespMsg> tiering_rpc(map, SetDirTieringMsg::kRespMsgType);
  return tiering_rpc.SendWithRetry(tiering, NodeType::kMds, info.owner_mds, info.entry_info.IsMirrored(), false);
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
    // The page number travels as 16 bits: past the last one it would wrap to the first pages.
    if (page == UINT16_MAX) break;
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

OrvuErr BucketLinkOps::StatLink(BucketLink& link) {
  BucketLinkOpMsg msg(BucketLinkOp::kStatLink, 0);
  msg.link = link;
  RPC<BucketLinkOpRespMsg> rpc(cluster_map, BucketLinkOpMsg::kRespMsgType);
  const OrvuErr err = Exchange(rpc, msg);
  if (err != OrvuErr::OK) return err;
  const std::map<uint32_t, BucketLink>& links = rpc.resp->links;
  Assert(links.size() == 1, "");
  // An empty answer has no record to take: the mgr does not know the link.
  if (links.empty()) return OrvuErr::DontExist;
  link = links.begin()->second;
  return link.state == BucketLinkState::kDeleted ? OrvuErr::DontExist : OrvuErr::OK;
}

OrvuErr BucketLinkOps::CleanLink(BucketLink& link) {
  BucketLinkOpMsg msg(BucketLinkOp::kCleanLink, 0);
  msg.link = link;
  RPC<BucketLinkOpRespMsg> rpc(cluster_map, BucketLinkOpMsg::kRespMsgType);
  return Exchange(rpc, msg);
}

OrvuErr BucketLinkOps::SubscribeLink(BucketLink& link, bool flag) {
  link.subscribe_cfg.subscribed = 1;
  BucketLinkOpMsg msg(BucketLinkOp::kSubscribeLink, 0);
  msg.link = link;
  if (flag) msg.AddFeatureFlag(BucketLinkOpMsg::kFlagSubscribe);
  RPC<BucketLinkOpRespMsg> rpc(cluster_map, BucketLinkOpMsg::kRespMsgType);
  const OrvuErr err = Exchange(rpc, msg);
  if (err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to subscribe bucketlink err={}", FailureText(rpc, err));
  }
  return err;
}

OrvuErr BucketLinkOps::UnSubscribeLink(BucketLink& link) {
  link.subscribe_cfg.subscribed = 0;
  link.subscribe_cfg.sub_text1.clear();
  link.subscribe_cfg.sub_word = 0;
  BucketLinkOpMsg msg(BucketLinkOp::kUnSubscribeLink, 0);
  msg.link = link;
  RPC<BucketLinkOpRespMsg> rpc(cluster_map, BucketLinkOpMsg::kRespMsgType);
  const OrvuErr err = Exchange(rpc, msg);
  if (err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to unsubscribe bucketlink err={}", FailureText(rpc, err));
  }
  return err;
}

OrvuErr BucketLinkOps::HistoryLink(BucketLink& link, std::deque<LinkHistory>& history_list, bool all) {
  BucketLinkOpMsg msg(BucketLinkOp::kHistory, 0);
  msg.link = link;
  msg.all = all;
  RPC<BucketLinkOpRespMsg> rpc(cluster_map, BucketLinkOpMsg::kRespMsgType);
  const OrvuErr err = Exchange(rpc, msg);
  if (err != OrvuErr::OK) return err;
  auto it = rpc.resp->links.find(link.id);
  if (it == rpc.resp->links.end()) return OrvuErr::DontExist;
  link = it->second;
  history_list = rpc.resp->history;
  return OrvuErr::OK;
}

std::pair<OrvuErr, uint32_t> BucketLinkOps::CreateLink(BucketLink& link) {
  const Path dir(link.dir);
  if (dir.str().empty()) {
    ORVU_LOG(LogTopic::kS3, kLogErr, "root dir cant be link dir");
    return {OrvuErr::InvalidArgument, 0};
  }
  const std::shared_ptr<DFS::Client> client = dfs;
  if (!client) return {OrvuErr::InternalError, 0};
  DFS::DirInfo info;
  OrvuErr err = client->Locate(link.dir, info);
  if (err != OrvuErr::OK) return {err, 0};
  if (!client->CheckPathIsEmpty(info)) {
    ORVU_LOG(LogTopic::kS3, kLogErr, "Cant create link on nonempty dir");
    return {OrvuErr::NotEmpty, 0};
  }
  err = SetStripSize(link);
  if (err != OrvuErr::OK) return {err, 0};

  BucketLinkOpMsg msg(BucketLinkOp::kCreateLink, 0);
  msg.link = link;
  RPC<BucketLinkOpRespMsg> rpc(cluster_map, BucketLinkOpMsg::kRespMsgType);
  err = Exchange(rpc, msg);
  if (err != OrvuErr::OK) return {err, 0};
  const uint32_t link_id = rpc.resp->link_id;
  // Marking the directory with id 0 would leave it unlinked while the mgr holds a link.
  if (link_id == 0) {
    Assert(false, link.ToStr());
    return {OrvuErr::InternalError, 0};
  }

  err = MarkLinkDir(cluster_map, *client, dir, info, link_id);
  if (err != OrvuErr::OK) return {err, 0};
  return {OrvuErr::OK, link_id};
}

OrvuErr BucketLinkOps::SetStripSize(BucketLink& link) {
  const std::shared_ptr<DFS::Client> client = dfs;
  if (!client) return OrvuErr::InternalError;
  DFS::DirInfo info;
  OrvuErr err = client->Locate(link.dir, info);
  if (err != OrvuErr::OK) return err;

  GetEntryInfoMsg get(info.entry_info);
  get.set_feature_flags(kLinkDirInfoFlags);
  RPC<GetEntryInfoRespMsg> get_rpc(cluster_map, GetEntryInfoMsg::kRespMsgType);
  err = get_rpc.SendWithRetry(get, NodeType::kMds, info.owner_mds, info.entry_info.IsMirrored(), false);
  if (err != OrvuErr::OK) return err;
  // A reply whose pattern did not decode leaves nothing to raise.
  if (!get_rpc.resp->pattern) return OrvuErr::InternalError;
  const uint32_t old_chunk = get_rpc.resp->pattern->chunk_size();
  if (old_chunk >= kMinLinkChunk) return OrvuErr::OK;

  SetDirPatternMsg set;
  set.ei = info.entry_info;
  // The server acts for itself here: as root, since the owner lets only root change a pattern.
  set.set_user_id(0);
  set.pattern.reset(get_rpc.resp->pattern->clone());
  set.pattern->set_chunk_size(kLinkChunk);
  RPC<SetDirPatternRespMsg> set_rpc(cluster_map, SetDirPatternMsg::kRespMsgType);
  err = set_rpc.SendWithRetry(set, NodeType::kMds, info.owner_mds, info.entry_info.IsMirrored(), false);
  if (err == OrvuErr::OK) {
    ORVU_LOG(LogTopic::kS3, kLogInfo, "Set linkroot={} old_strip={} new_strip={}", link.dir, old_chunk, kLinkChunk);
  }
  return err;
}

OrvuErr BucketLinkOps::DeleteLink(BucketLink& link, bool force) {
  std::map<uint32_t, BucketLink> links;
  OrvuErr err = ListLinks(links, link.id);
  if (err != OrvuErr::OK) return err;
  auto it = links.find(link.id);
  if (it == links.end()) return OrvuErr::DontExist;
  link.dir = it->second.dir;

  BucketLinkOpMsg msg(BucketLinkOp::kDeleteLink, 0);
  msg.link = link;
  if (force) msg.AddFeatureFlag(BucketLinkOpMsg::kFlagForceDelete);
  RPC<BucketLinkOpRespMsg> rpc(cluster_map, BucketLinkOpMsg::kRespMsgType);
  err = Exchange(rpc, msg);
  if (err != OrvuErr::OK) return err;

  const std::shared_ptr<DFS::Client> client = dfs;
  if (!client) return OrvuErr::InternalError;
  DFS::DirInfo info;
  err = client->Locate(link.dir, info);
  if (err == OrvuErr::DontExist) return OrvuErr::OK;
  if (err != OrvuErr::OK) return err;
  // A directory that still holds entries keeps its link ids.
  if (!client->CheckPathIsEmpty(info)) return OrvuErr::OK;
  const Path dir(link.dir);
  // The mgr's record of the root (never a link directory) names no dentry to clear.
  if (dir.str().empty()) return OrvuErr::InvalidArgument;
  return MarkLinkDir(cluster_map, *client, dir, info, 0);
}

}  // namespace s3link
