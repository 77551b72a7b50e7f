/*
 * Truncates one target's chunk file of an erasure-coded file. A queue worker calls Process, which
 * runs Communicate and hands the result to FinishWork with the slot and the counter. Communicate
 * turns away other patterns before anything is sent, builds the request from the work's fields,
 * exchanges it with the target's storage server and writes the returned attributes to the caller's
 * slot. Owner and project are flagged in the request only if SetOwner or SetProjectId was called
 * before the work ran.
 */
#include "mds/chunks/TruncChunkFileWork.h"

#include "common/net/message/StorageRespMsgs.h"
#include "common/net/message/StripePattern.h"
#include "common/net/message/TruncLocalFileMsg.h"
#include "common/toolkit/Log.h"
#include "mds/chunks/ChunkApp.h"
#include "mds/chunks/ChunkFanOut.h"

namespace chunks {

TruncChunkFileWork::TruncChunkFileWork(std::string entryId, int64_t localPos, std::shared_ptr<StripePattern> pattern,
                                       uint16_t targetId, const PathInfo* pathInfo, DynamicFileAttribs* attrSlot,
                                       OrvuErr* resultSlot, SynchronizedCounter* counter, unsigned userId,
                                       const FileS3Info& s3, bool s3Seek)
    : entry_id_(std::move(entryId)),
      local_pos_(localPos),
      pattern_(std::move(pattern)),
      target_id_(targetId),
      path_info_(pathInfo),
      attr_slot_(attrSlot),
      result_slot_(resultSlot),
      counter_(counter),
      user_id_(userId),
      s3_(s3),
      s3_seek_(s3Seek) {
  set_timing(true);
}

TruncChunkFileWork::~TruncChunkFileWork() = default;

void TruncChunkFileWork::Process(char*, unsigned, char*, unsigned) {
  FinishWork(Communicate(), result_slot_, counter_);
}

OrvuErr TruncChunkFileWork::Communicate() {
  const StripePatternType type = pattern_ ? pattern_->type() : StripePatternType::kRaid0;
  const std::string type_name = StripePattern::TypeToStr(type);
  const auto* ec = dynamic_cast<const ECPattern*>(pattern_.get());
  // Both tests are needed, since ec is dereferenced below and the cast gives null for another
  // class. A null pattern counts as kRaid0 and so ends here too, with NotSupported.
  if (type != StripePatternType::kEC || !ec) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Only support ec. pattern_type={}, osd_id={}, eid={}", type_name,
             target_id_, entry_id_);
    return OrvuErr::NotSupported;
  }

  TruncLocalFileMsg msg;
  uint16_t flags = TruncLocalFileMsg::kBaseFlags;
  // Without its setter an id still goes out as 0, so the flag bit is what tells an unset owner or
  // project from a real 0.
  if (send_owner_) flags |= TruncLocalFileMsg::kFlagOwner;
  if (send_project_) flags |= TruncLocalFileMsg::kFlagProject;
  msg.set_feature_flags(flags);
  msg.set_user_id(user_id_);
  msg.local_pos = local_pos_;
  msg.uid = uid_;
  msg.gid = gid_;
  msg.project_id = project_id_;
  msg.entry_id = entry_id_;
  msg.path_ref = path_info_;
  msg.s3 = s3_;
  msg.target_id = target_id_;
  msg.s3_seek = s3_seek_;
  // The block size travels as the signed 32-bit value the pattern stores, widened.
  msg.ec_block_size = static_cast<int32_t>(ec->block_size);
  msg.ec_start_index = ec->start_osd_index;

  ChunkApp* app = ChunkApp::OfCurrentThread();
  ReqRespOsd route = RouteFor(app, target_id_, type, true);
  ReqRespArgs args;
  OrvuErr err = Exchange(app, route, msg, args);
  if (err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to comm with osd. pattern_type={}, osd_id={}, eid={}", type_name,
             target_id_, entry_id_);
    return err;
  }
  const auto* resp = dynamic_cast<const TruncLocalFileRespMsg*>(args.resp_msg);
  // A reply of another type leaves the attribute slot as the caller set it.
  if (!resp) return OrvuErr::InternalError;
  *attr_slot_ = resp->attrs;
  // These two come after the copy, which would overwrite them. They are cleared whatever the
  // reply's result is, so only the result slot tells whether the truncation worked.
  attr_slot_->failed = false;
  attr_slot_->local_flag = false;
  const OrvuErr r = resp->result;
  // ArgumentTooLarge is spared the warning but still goes back to the caller as the result.
  if (r != OrvuErr::OK && r != OrvuErr::ArgumentTooLarge) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to truncate chunk file on osd. pattern_type={}, osd_id={}, eid={}, err={}",
             type_name, target_id_, entry_id_, OrvuErrToStr(r));
  }
  return r;
}

}  // namespace chunks
