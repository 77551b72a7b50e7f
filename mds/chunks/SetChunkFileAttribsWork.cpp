#include "mds/chunks/SetChunkFileAttribsWork.h"

#include "common/net/message/SetLocalAttrMsg.h"
#include "common/net/message/SetLocalProjectIDMsg.h"
#include "common/net/message/SimpleMsg.h"
#include "common/net/message/StorageRespMsgs.h"
#include "common/net/message/StripePattern.h"
#include "common/toolkit/Log.h"
#include "mds/chunks/ChunkApp.h"
#include "mds/chunks/ChunkFanOut.h"
#include "mds/storage/SettableFileAttribs.h"

namespace chunks {

namespace {

StripePatternType TypeOf(const std::shared_ptr<StripePattern>& p) {
  return p ? p->type() : StripePatternType::kRaid0;
}

}  // namespace

SetChunkFileAttribsWork::SetChunkFileAttribsWork(std::string entryId, uint32_t validAttribs,
                                                 const SettableFileAttribs* attribs, bool firstTarget,
                                                 std::shared_ptr<StripePattern> pattern, uint16_t targetId,
                                                 const PathInfo* pathInfo, DynamicFileAttribs* attrSlot,
                                                 OrvuErr* resultSlot, SynchronizedCounter* counter, bool passThrough,
                                                 unsigned userId, bool tiered, uint64_t chunkSize)
    : entry_id_(std::move(entryId)),
      valid_attribs_(validAttribs),
      attribs_(attribs),
      first_target_(firstTarget),
      pattern_(std::move(pattern)),
      target_id_(targetId),
      path_info_(pathInfo),
      attr_slot_(attrSlot),
      result_slot_(resultSlot),
      counter_(counter),
      pass_through_(passThrough),
      user_id_(userId),
      tiered_(tiered),
      chunk_size_(chunkSize) {
  set_timing(true);
}

SetChunkFileAttribsWork::~SetChunkFileAttribsWork() = default;

void SetChunkFileAttribsWork::Process(char*, unsigned, char*, unsigned) {
  FinishWork(Communicate(), result_slot_, counter_);
}

OrvuErr SetChunkFileAttribsWork::Communicate() {
  const StripePatternType type = TypeOf(pattern_);
  const std::string type_name = StripePattern::TypeToStr(type);
  uint16_t flags = SetLocalAttrMsg::kFlagNsec;
  if (type == StripePatternType::kMirror) flags |= SetLocalAttrMsg::kFlagMirror;
  if (type == StripePatternType::kStandby) flags |= SetLocalAttrMsg::kFlagStandby;
  if (type == StripePatternType::kEC) flags |= SetLocalAttrMsg::kFlagEC;
  if (pass_through_) flags |= SetLocalAttrMsg::kFlagPassThrough;
  if (tiered_) flags |= SetLocalAttrMsg::kFlagTiered;

  SetLocalAttrMsg msg;
  msg.set_feature_flags(flags);
  msg.set_user_id(user_id_);
  msg.entry_id = entry_id_;
  msg.target_id = target_id_;
  msg.valid_attribs = valid_attribs_;
  if (attribs_) {
    msg.mode = attribs_->mode;
    msg.uid = attribs_->uid;
    msg.gid = attribs_->gid;
    msg.mtime_s = attribs_->mtime.sec;
    msg.mtime_ns = attribs_->mtime.nsec;
    msg.atime_s = attribs_->atime.sec;
    msg.atime_ns = attribs_->atime.nsec;
  }
  msg.first_target = first_target_;
  msg.path_ref = path_info_;
  msg.chunk_size = static_cast<int64_t>(chunk_size_);

  ChunkApp* app = ChunkApp::OfCurrentThread();
  ReqRespOsd route = RouteFor(app, target_id_, type, true);
  ReqRespArgs args;
  OrvuErr err = Exchange(app, route, msg, args);
  if (err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to comm with osd. pattern_type={}, osd_id={}, eid={}", type_name,
             target_id_, entry_id_);
    return err;
  }
  const auto* resp = dynamic_cast<const SetLocalAttrRespMsg*>(args.resp_msg);
  if (!resp) return OrvuErr::InternalError;
  if (resp->result != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to set chunk file attributes on osd. pattern_type={}, osd_id={}, eid={}",
             type_name, target_id_, entry_id_);
    return resp->result;
  }
  // Bit 0x1 says the reported attributes are valid; without it the slot stays as it was.
  if (attr_slot_ && resp->IsFeatureFlagSet(0x1)) {
    *attr_slot_ = resp->attrs;
    attr_slot_->failed = false;
    attr_slot_->local_flag = false;
  }
  return OrvuErr::OK;
}

SetChunkFileProjectIDWork::SetChunkFileProjectIDWork(std::string entryId, uint64_t projectId,
                                                     std::shared_ptr<StripePattern> pattern, uint16_t targetId,
                                                     PathInfo pathInfo, OrvuErr* resultSlot,
                                                     SynchronizedCounter* counter)
    : entry_id_(std::move(entryId)),
      project_id_(projectId),
      pattern_(std::move(pattern)),
      target_id_(targetId),
      path_info_(std::move(pathInfo)),
      result_slot_(resultSlot),
      counter_(counter) {
  set_timing(true);
}

SetChunkFileProjectIDWork::~SetChunkFileProjectIDWork() = default;

void SetChunkFileProjectIDWork::Process(char*, unsigned, char*, unsigned) {
  FinishWork(Communicate(), result_slot_, counter_);
}

OrvuErr SetChunkFileProjectIDWork::Communicate() {
  const StripePatternType type = TypeOf(pattern_);
  const std::string type_name = StripePattern::TypeToStr(type);
  uint16_t flags = 0;
  if (type == StripePatternType::kMirror) flags |= SetLocalProjectIDMsg::kFlagMirror;
  if (type == StripePatternType::kStandby) flags |= SetLocalProjectIDMsg::kFlagStandby;
  if (type == StripePatternType::kEC) flags |= SetLocalProjectIDMsg::kFlagEC;

  SetLocalProjectIDMsg msg;
  msg.set_feature_flags(flags);
  msg.set_user_id(kAllUsers);
  msg.entry_id = entry_id_;
  msg.target_id = target_id_;
  msg.path = path_info_;
  msg.project_id = project_id_;

  ChunkApp* app = ChunkApp::OfCurrentThread();
  ReqRespOsd route = RouteFor(app, target_id_, type, true);
  ReqRespArgs args;
  OrvuErr err = Exchange(app, route, msg, args);
  if (err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to comm with osd. entry_type={}, osd_id={}, eid={}", type_name,
             target_id_, entry_id_);
    return err;
  }
  const auto* resp = dynamic_cast<const SimpleIntMsg*>(args.resp_msg);
  if (!resp) return OrvuErr::InternalError;
  const auto r = static_cast<OrvuErr>(resp->value());
  if (r == OrvuErr::DontExist) {
    ORVU_LOG(LogTopic::kGeneral, kLogDbg,
             "Failed to set chunk file project id on osd. entry_type={}, osd_id={}, eid={}, project_id={} err={}",
             type_name, target_id_, entry_id_, project_id_, OrvuErrToStr(r));
  } else if (r != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn,
             "Failed to set chunk file project id on osd. entry_type={}, osd_id={}, eid={}, project_id={}, err={}",
             type_name, target_id_, entry_id_, project_id_, OrvuErrToStr(r));
  }
  return r;
}

OrvuErr FoldSetAttribsResults(const std::vector<OrvuErr>& results, const std::string& entryId) {
  for (OrvuErr r : results) {
    if (r == OrvuErr::OK) continue;
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to set chunk file attribs. inode_eid={}", entryId);
    if (r != OrvuErr::IoError && r != OrvuErr::ReadonlyFilesystem) return r;
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to set chunk file attribs err={}, convert to err={}",
             OrvuErrToStr(r), OrvuErrToStr(OrvuErr::RemoteFilesystemError));
    return OrvuErr::RemoteFilesystemError;
  }
  return OrvuErr::OK;
}

OrvuErr FoldProjectIdResults(const std::vector<OrvuErr>& results, const std::vector<uint16_t>& ids,
                             const std::string& entryId) {
  bool missing = false;
  for (size_t i = 0; i < results.size(); ++i) {
    const OrvuErr r = results[i];
    if (r == OrvuErr::OK) continue;
    const uint16_t id = i < ids.size() ? ids[i] : 0;
    if (r == OrvuErr::DontExist) {
      ORVU_LOG(LogTopic::kQuota, kLogDbg, "Failed to set chunk file project id. osd_id={}, file_eid={}, err={}", id,
               entryId, OrvuErrToStr(r));
      missing = true;
      continue;
    }
    ORVU_LOG(LogTopic::kQuota, kLogWarn, "Failed to set chunk file project id. osd_id={}, file_eid={}, err={}", id,
             entryId, OrvuErrToStr(r));
    return r;
  }
  return missing ? OrvuErr::DontExist : OrvuErr::OK;
}

}  // namespace chunks
