/*
 * Sends the close of one target's chunk file from a worker thread and reports back to the caller
 * that fans the closes out. Process runs Communicate to its end and only then calls FinishWork, so
 * anything written to the attribute slot is in place before the counter moves and the waiting
 * caller goes on. The stripe pattern decides both the message flags and how the target id is
 * routed.
 */
#include "mds/chunks/CloseChunkWork.h"

#include "common/net/message/CloseChunkMsg.h"
#include "common/net/message/StorageRespMsgs.h"
#include "common/net/message/StripePattern.h"
#include "common/threading/SynchronizedCounter.h"
#include "common/toolkit/Log.h"
#include "mds/chunks/ChunkApp.h"
#include "mds/chunks/ChunkFanOut.h"

namespace chunks {

// The record flag is tested first, so a reply with both bits set yields the record's value. The -1
// keeps "not reported" apart from a reported size of 0.
int64_t CloseReplyHotSize(const CloseChunkRespMsg& resp) {
  if (resp.IsFeatureFlagSet(CloseChunkRespMsg::kFlagHotSizeInRecord)) return resp.attrs.hot_size;
  if (resp.HasTrailingHotSize()) return resp.hot_size;
  return -1;
}

CloseChunkWork::CloseChunkWork(unsigned client, const FileS3Info& s3, uint64_t chunkSize,
                               const std::string& fileHandleId, std::shared_ptr<StripePattern> pattern,
                               uint16_t targetId, const PathInfo* pathInfo, DynamicFileAttribs* attrSlot,
                               OrvuErr* resultSlot, SynchronizedCounter* counter, unsigned userId)
    : client_(client),
      s3_(s3),
      chunk_size_(chunkSize),
      file_handle_id_(fileHandleId),
      pattern_(std::move(pattern)),
      target_id_(targetId),
      path_info_(pathInfo),
      attr_slot_(attrSlot),
      result_slot_(resultSlot),
      counter_(counter),
      user_id_(userId) {
  set_timing(true);
}

CloseChunkWork::~CloseChunkWork() = default;

void CloseChunkWork::Process(char*, unsigned, char*, unsigned) { FinishWork(Communicate(), result_slot_, counter_); }

OrvuErr CloseChunkWork::Communicate() {
  // Without a pattern the close goes out as kRaid0: no group flag is set and RouteFor gets a type
  // that has no group map.
  const StripePatternType type = pattern_ ? pattern_->type() : StripePatternType::kRaid0;
  const std::string type_name = StripePattern::TypeToStr(type);
  uint16_t flags = CloseChunkMsg::kBaseFlags;
  if (type == StripePatternType::kMirror) flags |= CloseChunkMsg::kFlagMirror;
  if (type == StripePatternType::kStandby) flags |= CloseChunkMsg::kFlagStandby;
  if (type == StripePatternType::kEC) flags |= CloseChunkMsg::kFlagEC;

  CloseChunkMsg msg;
  msg.set_feature_flags(flags);
  msg.set_user_id(user_id_);
  msg.client_id = client_;
  msg.s3 = s3_;
  msg.chunk_size = chunk_size_;
  msg.file_handle_id = file_handle_id_;
  msg.path_ref = path_info_;
  msg.target_id = target_id_;

  ChunkApp* app = ChunkApp::OfCurrentThread();
  ReqRespOsd route = RouteFor(app, target_id_, type, true);
  ReqRespArgs args;
  OrvuErr err = Exchange(app, route, msg, args);
  // A transport error returns before the attribute slot is touched, so the slot keeps what the
  // caller put there.
  if (err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to rpc with osd={} pattern={} session={} fh={}", target_id_,
             type_name, client_, file_handle_id_);
    return err;
  }
  const auto* reply = dynamic_cast<const CloseChunkRespMsg*>(args.resp_msg);
  if (!reply) return OrvuErr::InternalError;
  const CloseChunkRespMsg& resp = *reply;
  *attr_slot_ = resp.attrs;
  // Has to follow the record copy, which would overwrite it. The slot is filled before the result
  // is checked, so a close that the target answered with an error still delivers its attributes.
  attr_slot_->hot_size = CloseReplyHotSize(resp);
  attr_slot_->failed = false;
  attr_slot_->local_flag = false;
  const OrvuErr r = resp.result;
  if (r != OrvuErr::OK) {
    // InUse is logged at debug level only, but it is still returned to the caller like other
    // errors.
    ORVU_LOG(LogTopic::kGeneral, r == OrvuErr::InUse ? kLogDbg : kLogWarn,
             "Failed to close chunk pattern={} osd={} err={} session={} fh={}", type_name, target_id_,
             OrvuErrToStr(r), client_, file_handle_id_);
  }
  return r;
}

}  // namespace chunks
