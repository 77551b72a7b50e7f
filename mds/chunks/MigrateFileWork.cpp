#include "mds/chunks/MigrateFileWork.h"

#include "common/net/message/MigrateChunkFileMsg.h"
#include "common/net/message/SimpleMsg.h"
#include "common/toolkit/Log.h"
#include "mds/chunks/ChunkApp.h"
#include "mds/chunks/ChunkFanOut.h"

namespace chunks {

namespace {

// The feature bit that names the pattern kind; 0 for a kind this request cannot carry.
uint16_t KindFlag(uint32_t type) {
  switch (static_cast<StripePatternType>(type)) {
    case StripePatternType::kRaid0:
      return MigrateChunkFileMsg::kFlagRaid0;
    case StripePatternType::kMirror:
      return MigrateChunkFileMsg::kFlagMirror;
    case StripePatternType::kStandby:
      return MigrateChunkFileMsg::kFlagStandby;
    case StripePatternType::kEC:
      return MigrateChunkFileMsg::kFlagEC;
  }
  return 0;
}

}  // namespace

MigrateFileWork::MigrateFileWork(MigrateChunkArgs args, uint16_t fromId, uint16_t toId, OrvuErr* resultSlot,
                                 SynchronizedCounter* counter)
    : args_(std::move(args)), from_id_(fromId), to_id_(toId), result_slot_(resultSlot), counter_(counter) {
  set_timing(true);
}

MigrateFileWork::~MigrateFileWork() = default;

void MigrateFileWork::Process(char*, unsigned, char*, unsigned) {
  FinishWork(sendMigrateMsgToOsd(), result_slot_, counter_);
}

OrvuErr MigrateFileWork::sendMigrateMsgToOsd() {
  ORVU_LOG(LogTopic::kMigrate, kLogCtx, "from_id={}, to_id={}", from_id_, to_id_);
  const uint16_t flag = KindFlag(args_.pattern_type);
  if (flag == 0) {
    ORVU_LOG(LogTopic::kMigrate, kLogWarn, "The stripe_pattern is unknown");
    return OrvuErr::InvalidArgument;
  }
  MigrateChunkFileMsg msg;
  msg.set_feature_flags(flag);
  msg.set_user_id(kAllUsers);
  msg.entry_id = args_.entry_id;
  msg.from_id = from_id_;
  msg.to_id = to_id_;
  msg.uid = args_.uid;
  msg.gid = args_.gid;
  msg.path_ref = args_.path_info;
  msg.ec_param3 = args_.ec_param3;
  msg.ec_param4 = args_.ec_param4;

  ChunkApp* app = ChunkApp::OfCurrentThread();
  const auto type = static_cast<StripePatternType>(args_.pattern_type);
  // The storage server of the source holds the chunk files and copies them itself.
  ReqRespOsd route = RouteFor(app, from_id_, type, true);
  ReqRespArgs rr;
  rr.req = &msg;
  rr.resp_type = MigrateChunkFileMsg::kRespMsgType;
  rr.timeout = RpcTimeoutCfg::Min(-1);  // no time-out
  OrvuErr err = OrvuErr::UnknownOsd;
  if (route.osd_mapper && route.node_store) {
    err = MsgLib::SendReqToOsd(&route, &rr);
    if (err == OrvuErr::OK && !rr.resp_msg) err = OrvuErr::InternalError;
  }
  if (err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kMigrate, kLogWarn, "Failed to comm with osd from_mds_id={} to_id={} eid={} err={}",
             app ? app->local_node_id() : 0, from_id_, args_.entry_id, OrvuErrToStr(err));
    return err;
  }
  const auto* resp = dynamic_cast<const SimpleIntMsg*>(rr.resp_msg);
  const OrvuErr r = resp ? static_cast<OrvuErr>(resp->value()) : OrvuErr::InternalError;
  if (r != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kMigrate, kLogWarn, "Failed to migrate file on osd from_id={} to_id={} eid={} err={}",
             from_id_, to_id_, args_.entry_id, OrvuErrToStr(r));
    return r;
  }
  ORVU_LOG(LogTopic::kMigrate, kLogInfo, "Migrate successfully from_id={} to_id={} eid={}", from_id_, to_id_,
           args_.entry_id);
  return OrvuErr::OK;
}

}  // namespace chunks
