/*
 * Deletes one target's chunk file with a single request to its storage server. Process is the
 * queued form and passes the result to FinishWork for the slot and the counter. Communicate uses
 * neither of them, so a caller may also run it directly on a work built with null for both.
 */
#include "mds/chunks/UnlinkChunkFileWork.h"

#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/UnlinkLocalFileMsg.h"
#include "common/toolkit/Log.h"
#include "mds/chunks/ChunkApp.h"
#include "mds/chunks/ChunkFanOut.h"

namespace chunks {

UnlinkChunkFileWork::UnlinkChunkFileWork(UnlinkChunkArgs args, StripePatternType type, uint16_t targetId,
                                         OrvuErr* resultSlot, SynchronizedCounter* counter)
    : args_(std::move(args)), type_(type), target_id_(targetId), result_slot_(resultSlot), counter_(counter) {
  set_timing(true);
}

UnlinkChunkFileWork::~UnlinkChunkFileWork() = default;

void UnlinkChunkFileWork::Process(char*, unsigned, char*, unsigned) {
  FinishWork(Communicate(), result_slot_, counter_);
}

OrvuErr UnlinkChunkFileWork::Communicate() {
  UnlinkLocalFileMsg msg;
  uint16_t flags = UnlinkLocalFileMsg::kBaseFlags;
  // At most one pattern bit is set; kRaid0 sets none.
  if (type_ == StripePatternType::kMirror) flags |= UnlinkLocalFileMsg::kFlagMirror;
  if (type_ == StripePatternType::kStandby) flags |= UnlinkLocalFileMsg::kFlagStandby;
  if (type_ == StripePatternType::kEC) flags |= UnlinkLocalFileMsg::kFlagEC;
  // A size of 0 is a real size and sets the bit; -1 leaves it clear, though the field below is
  // filled either way.
  if (args_.size >= 0) flags |= UnlinkLocalFileMsg::kFlagSize;
  msg.set_feature_flags(flags);
  msg.set_user_id(args_.user_id);
  msg.entry_id = args_.entry_id;
  msg.path_ref = args_.path_info;
  msg.target_id = target_id_;
  msg.s3_seek = args_.s3_seek;
  // Project 0x100000005, for example, goes out as 5.
  msg.project_id = args_.project_id & 0xFFFFFFFFu;
  msg.caller_flag = args_.caller_flag;
  msg.size = args_.size;

  ChunkApp* app = ChunkApp::OfCurrentThread();
  ReqRespOsd route = RouteFor(app, target_id_, type_, true);
  ReqRespArgs rr;
  OrvuErr err = Exchange(app, route, msg, rr);
  if (err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to comm with osd. osd_id={}, eid={}, err={}", target_id_,
             args_.entry_id, OrvuErrToStr(err));
    return err;
  }
  const auto* resp = dynamic_cast<const SimpleIntMsg*>(rr.resp_msg);
  if (!resp) return OrvuErr::InternalError;
  const auto r = static_cast<OrvuErr>(resp->value());
  if (r == OrvuErr::OK) {
    ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Unlinked chunk={}.{}", args_.entry_id, target_id_);
  } else {
    // DontExist is logged here as a failure like the others and returned unchanged; whether a
    // missing chunk counts as success is for the caller to decide.
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to unlink chunk file from osd. osd_id={}, eid={}, err={}",
             target_id_, args_.entry_id, OrvuErrToStr(r));
  }
  return r;
}

}  // namespace chunks
