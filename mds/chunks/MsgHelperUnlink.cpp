#include "mds/chunks/MsgHelperUnlink.h"

#include <shared_mutex>
#include <vector>

#include "common/net/message/SimpleMsg.h"
#include "common/net/message/UnlinkLocalFileMsg.h"
#include "common/threading/SynchronizedCounter.h"
#include "common/threading/Work.h"
#include "common/toolkit/Log.h"
#include "mds/chunks/ChunkApp.h"
#include "mds/chunks/ChunkFanOut.h"
#include "mds/chunks/UnlinkChunkFileWork.h"
#include "mds/storage/FileInode.h"

using chunks::ChunkApp;
using chunks::ChunkTargets;

namespace {

uint64_t ProjectIdOf(FileInode& inode) {
  std::shared_lock lock(inode.inode_lock());
  return inode.disk_inode().project_id;
}

bool IsUnknownTarget(OrvuErr err) { return err == OrvuErr::UknownNode || err == OrvuErr::UnknownOsd; }

}  // namespace

OrvuErr MsgHelperUnlink::unlinkChunkFilesInternal(std::shared_ptr<FileInode>& inode, unsigned msgUserId, bool s3Seek,
                                                  bool callerFlag, long size) {
  const ChunkTargets targets = chunks::CopyTargets(*inode);
  if (targets.size() > 1 || targets.type == StripePatternType::kMirror ||
      targets.type == StripePatternType::kStandby || targets.type == StripePatternType::kEC) {
    return unlinkChunkFileParallel(inode, msgUserId, s3Seek, callerFlag, size);
  }
  return unlinkChunkFileSequential(inode, msgUserId, s3Seek, callerFlag, size);
}

OrvuErr MsgHelperUnlink::unlinkChunkFileSequential(std::shared_ptr<FileInode>& inode, unsigned msgUserId,
                                                   bool s3Seek, bool callerFlag, long size) {
  const ChunkTargets targets = chunks::CopyTargets(*inode);
  const std::string eid = inode->eid();
  const PathInfo path = chunks::CopyPathInfo(*inode);
  ChunkApp* app = ChunkApp::OfCurrentThread();
  OrvuErr result = OrvuErr::OK;
  for (uint16_t id : targets.ids) {
    UnlinkLocalFileMsg msg;
    msg.set_feature_flags(UnlinkLocalFileMsg::kBaseFlags | (size >= 0 ? UnlinkLocalFileMsg::kFlagSize : 0));
    msg.set_user_id(msgUserId);
    msg.entry_id = eid;
    msg.path_ref = &path;
    msg.target_id = id;
    msg.s3_seek = s3Seek;
    msg.project_id = ProjectIdOf(*inode) & 0xFFFFFFFFu;
    msg.caller_flag = callerFlag;
    msg.size = size;

    ReqRespOsd route = chunks::RouteFor(app, id, targets.type, false);
    ReqRespArgs args;
    OrvuErr err = chunks::Exchange(app, route, msg, args);
    if (IsUnknownTarget(err)) {
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to resolve oss node. osd_id={}", id);
      continue;
    }
    if (err != OrvuErr::OK) {
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to comm with osd. osd_id={}, eid={}", id, eid);
      if (result == OrvuErr::OK) result = err;
      continue;
    }
    const auto* resp = dynamic_cast<const SimpleIntMsg*>(args.resp_msg);
    const OrvuErr r = resp ? static_cast<OrvuErr>(resp->value()) : OrvuErr::InternalError;
    if (r != OrvuErr::OK) {
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to unlink chunk file in oss osd. osd_id={}, eid={}", id, eid);
      if (result == OrvuErr::OK) result = r;
    }
  }
  if (result != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to unlink the chunk files. eid={}", eid);
  }
  return result;
}

OrvuErr MsgHelperUnlink::unlinkChunkFileParallel(std::shared_ptr<FileInode>& inode, unsigned msgUserId, bool s3Seek,
                                                 bool callerFlag, long size) {
  const ChunkTargets targets = chunks::CopyTargets(*inode);
  const size_t n = targets.size();
  // The frame every work points into; RunWorks returns only after all of them counted.
  std::vector<OrvuErr> results(n, OrvuErr::OK);
  const PathInfo path = chunks::CopyPathInfo(*inode);
  SynchronizedCounter counter;
  const std::string eid = inode->eid();

  std::vector<std::unique_ptr<Work>> works;
  works.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    chunks::UnlinkChunkArgs args;
    args.entry_id = eid;
    args.path_info = &path;
    args.user_id = msgUserId;
    args.s3_seek = s3Seek;
    args.project_id = ProjectIdOf(*inode);
    args.caller_flag = callerFlag;
    args.size = size;
    works.push_back(std::make_unique<chunks::UnlinkChunkFileWork>(std::move(args), targets.type, targets.ids[i],
                                                                  &results[i], &counter));
  }
  chunks::RunWorks(ChunkApp::OfCurrentThread(), works, counter);

  for (size_t i = 0; i < n; ++i) {
    if (results[i] == OrvuErr::OK || IsUnknownTarget(results[i])) continue;
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to unlink the chunk files. eid={}, osd_id={}, err={}", eid,
             targets.ids[i], OrvuErrToStr(results[i]));
    return results[i];
  }
  return OrvuErr::OK;
}
