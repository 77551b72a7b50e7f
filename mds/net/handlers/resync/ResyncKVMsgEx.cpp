#include "mds/net/handlers/resync/ResyncKVMsgEx.h"

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/sock/SenderCheck.h"
#include "common/net/sock/Socket.h"
#include "common/toolkit/Log.h"
#include "mds/kv/KvConstants.h"
#include "mds/kv/MetaKV.h"
#include "mds/net/handlers/resync/ResyncRecvTk.h"
#include "mds/resync/KvBatchPacket.h"
#include "mds/storage/StoreApp.h"

namespace {

// Below it: this node's own sequence reservation and operation log, never copied.
constexpr int32_t kFirstCopiedCf = 2;

void SendResult(NetMessage::RespCtx& ctx, OrvuErr err) {
  ctx.SendResponse(ResyncKVRespMsg(static_cast<uint32_t>(static_cast<int32_t>(err))));
}

}  // namespace

bool ResyncKVMsgEx::Process(RespCtx& ctx) {
  ORVU_LOG(LogTopic::kKv, kLogDbg, "Received ResyncKVMsg cf={} from={}", cf, ctx.peer_name());
  sock_ = dynamic_cast<Socket*>(ctx.sock());
  if (sock_ == nullptr || !resync_rx::IsFromAcceptedMaster(ctx)) {
    SenderCheck::LogRefused("ResyncKVMsg", ctx.peer(), ctx.sock());
    SendResult(ctx, OrvuErr::PermissionDenied);
    return false;  // the batches that follow are not read
  }
  StoreApp* store = StoreApp::OfCurrentThread();
  kv_ = store != nullptr ? store->meta_kv() : nullptr;
  const OrvuErr result = ResyncKVStream(ctx);
  if (result != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kKv, kLogErr, "Failed to resync kv stream cf={} err={}", cf, OrvuErrToStr(result));
  }
  SendResult(ctx, result);
  return result == OrvuErr::OK && !desynced_;
}

OrvuErr ResyncKVMsgEx::ResyncKVStream(RespCtx& ctx) {
  if (cf < kFirstCopiedCf || cf >= kv::kMdsCfCount) {
    ORVU_LOG(LogTopic::kKv, kLogErr, "Refused to resync cf={}", cf);
    return OrvuErr::InvalidArgument;
  }
  if (kv_ == nullptr) {
    ORVU_LOG(LogTopic::kKv, kLogErr, "Resync kv stream without its database cf={}", cf);
    return OrvuErr::InternalError;
  }
  for (;;) {
    if (resync_rx::WorkerTerminating()) {
      ORVU_LOG(LogTopic::kKv, kLogWarn, "Abort reysnc kv because of teminating worker");
      return OrvuErr::InvalidArgument;
    }
    const OrvuErr err = ApplySyncBatch(ctx);
    if (err == OrvuErr::OK) desynced_ = false;
    if (err != OrvuErr::TryAgain) return err;
  }
}

OrvuErr ResyncKVMsgEx::ApplySyncBatch(RespCtx& ctx) {
  uint32_t len = 0;
  std::unique_ptr<char[]> body;
  if (OrvuErr err = resync_rx::RecvPacket(*sock_, kMaxBatchLen, &len, &body); err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kKv, kLogErr, "Refused a batch cf={} packlen={} err={}", cf, len, OrvuErrToStr(err));
    return err;
  }
  if (len == 0) return OrvuErr::OK;
  resynckv::KeyValueList pairs;
  if (!resynckv::DecodeBatch(body.get(), len, &pairs)) {
    ORVU_LOG(LogTopic::kKv, kLogErr, "Received bad data cf={} packlen={}", cf, len);
    return OrvuErr::InternalError;
  }
  body.reset();
  ORVU_LOG(LogTopic::kKv, kLogCtx, "Received data successfully cf={} packlen={}", cf, len);
  OrvuErr result = OrvuErr::OK;
  if (!pairs.empty()) {
    std::vector<std::tuple<int, std::string, std::string>> puts;
    puts.reserve(pairs.size());
    for (auto& [key, value] : pairs) puts.emplace_back(cf, std::move(key), std::move(value));
    pairs.clear();
    result = kv_->WriteBatch(puts);
  }
  SendResult(ctx, result);
  return result == OrvuErr::OK ? OrvuErr::TryAgain : result;
}
