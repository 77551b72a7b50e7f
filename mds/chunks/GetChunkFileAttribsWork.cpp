/*
 * Asks one storage target for the attributes of its chunk file and writes them into a slot that
 * the caller owns. RequestChunkAttribs does the whole exchange and can be called directly;
 * GetChunkFileAttribsWork wraps it for the parallel form by building the request from its own
 * members. The slot is written only on success, and in the parallel form that happens before
 * FinishWork stores the result and counts.
 */
#include "mds/chunks/GetChunkFileAttribsWork.h"

#include "common/net/message/GetChunkFileAttribsMsg.h"
#include "common/net/message/StorageRespMsgs.h"
#include "common/net/message/StripePattern.h"
#include "common/threading/SynchronizedCounter.h"
#include "common/toolkit/Log.h"
#include "mds/chunks/ChunkApp.h"
#include "mds/chunks/ChunkFanOut.h"

namespace chunks {

OrvuErr RequestChunkAttribs(ChunkApp* app, const ChunkAttribsRequest& req, DynamicFileAttribs* slot) {
  const StripePatternType type = req.pattern ? req.pattern->type() : StripePatternType::kRaid0;
  // These two flags go out with every request; at most one group flag is added, since a pattern
  // has one type. A null pattern counts as kRaid0 and adds none.
  uint16_t flags = GetChunkFileAttribsMsg::kFlagAlways | GetChunkFileAttribsMsg::kFlagChunkSize;
  if (type == StripePatternType::kMirror) flags |= GetChunkFileAttribsMsg::kFlagMirror;
  if (type == StripePatternType::kStandby) flags |= GetChunkFileAttribsMsg::kFlagStandby;
  if (type == StripePatternType::kEC) flags |= GetChunkFileAttribsMsg::kFlagEC;
  // The flag alone marks the request as tiered; buckets and chunk_size are filled in below in
  // either case.
  if (req.tiered) flags |= GetChunkFileAttribsMsg::kFlagBuckets;

  GetChunkFileAttribsMsg msg;
  msg.set_feature_flags(flags);
  msg.set_user_id(req.user_id);
  msg.entry_id = *req.entry_id;
  msg.path_ref = req.path_info;
  msg.target_id = req.target_id;
  msg.buckets = req.buckets;
  msg.chunk_size = req.chunk_size;

  ReqRespOsd route = RouteFor(app, req.target_id, type, true);
  ReqRespArgs args;
  OrvuErr err = Exchange(app, route, msg, args);
  // The cast is tried only after a good exchange, so a null resp with err still OK means a reply
  // of an unexpected class, which becomes InternalError and takes the transport warning path.
  const auto* resp = err == OrvuErr::OK ? dynamic_cast<const GetChunkFileAttribsRespMsg*>(args.resp_msg) : nullptr;
  if (err == OrvuErr::OK && !resp) err = OrvuErr::InternalError;
  const std::string type_name = StripePattern::TypeToStr(type);
  if (err != OrvuErr::OK) {
    if (req.sequential) {
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to comm with osd. pattern_entry_type={}, osd_id={}, eid={}",
               type_name, req.target_id, *req.entry_id);
    } else {
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to comm with osd. pattern_type={}, osd_id={}, eid={}", type_name,
               req.target_id, *req.entry_id);
    }
    return err;
  }
  // The exchange worked but the target reported an error; the slot keeps its earlier contents here
  // too.
  if (resp->result != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn,
             "Failed to get chunk file attributes from osd. pattern_type={}, osd_id={}, eid={}, result={}", type_name,
             req.target_id, *req.entry_id, OrvuErrToStr(resp->result));
    return resp->result;
  }
  // Saved because the assignment below replaces the whole slot, including the failed mark, which
  // belongs to the caller. A slot that came in with failed set leaves with it set, even after an
  // OK reply.
  const bool failed = slot->failed;
  *slot = resp->ToDynAttrs();
  // Whatever the reply converted to, hot_size is reset, so a stat refresh does not deliver a value
  // for it.
  slot->hot_size = 0;
  slot->local_flag = false;
  slot->failed = failed;
  return OrvuErr::OK;
}

GetChunkFileAttribsWork::GetChunkFileAttribsWork(std::string entryId, std::shared_ptr<StripePattern> pattern,
                                                 uint16_t targetId, const PathInfo* pathInfo,
                                                 DynamicFileAttribs* attrSlot, OrvuErr* resultSlot,
                                                 SynchronizedCounter* counter, unsigned userId, bool tiered,
                                                 const S3BucketInfo& buckets, uint64_t chunkSize)
    : entry_id_(std::move(entryId)),
      pattern_(std::move(pattern)),
      target_id_(targetId),
      path_info_(pathInfo),
      attr_slot_(attrSlot),
      result_slot_(resultSlot),
      counter_(counter),
      user_id_(userId),
      tiered_(tiered),
      buckets_(buckets),
      chunk_size_(chunkSize) {
  set_timing(true);
}

GetChunkFileAttribsWork::~GetChunkFileAttribsWork() = default;

void GetChunkFileAttribsWork::Process(char*, unsigned, char*, unsigned) {
  FinishWork(Communicate(), result_slot_, counter_);
}

OrvuErr GetChunkFileAttribsWork::Communicate() {
  // The request borrows entry_id_ and the pattern by pointer. That holds because
  // RequestChunkAttribs waits for the reply and returns before this work can be deleted.
  ChunkAttribsRequest req;
  req.entry_id = &entry_id_;
  req.pattern = pattern_.get();
  req.target_id = target_id_;
  req.path_info = path_info_;
  req.user_id = user_id_;
  req.tiered = tiered_;
  req.buckets = buckets_;
  req.chunk_size = chunk_size_;
  return RequestChunkAttribs(ChunkApp::OfCurrentThread(), req, attr_slot_);
}

}  // namespace chunks
