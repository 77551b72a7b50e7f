/*
 * Reads one block of known size from the connection behind the request, decodes it as a key/value
 * collection and puts the pairs into the project-quota column family. Unlike a batched stream it
 * has no end marker: the request's size field alone says where the data ends. Process therefore
 * returns false on the paths that give up before reading the block, and true once it has gone
 * through the receive.
 */
#include "mds/net/handlers/resync/ResyncProjectQuotaDataMsgEx.h"

#include <new>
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

void SendResult(NetMessage::RespCtx& ctx, OrvuErr err) {
  ctx.SendResponse(ResyncProjectQuotaDataRespMsg(static_cast<uint32_t>(static_cast<int32_t>(err))));
}

}  // namespace

bool ResyncProjectQuotaDataMsgEx::Process(RespCtx& ctx) {
  auto* sock = dynamic_cast<Socket*>(ctx.sock());
  if (sock == nullptr || !resync_rx::IsFromAcceptedMaster(ctx)) {
    SenderCheck::LogRefused("ResyncProjectQuotaDataMsg", ctx.peer(), ctx.sock());
    SendResult(ctx, OrvuErr::PermissionDenied);
    return false;  // the records that follow are not read
  }
  if (size > kMaxStreamLen) {
    ORVU_LOG(LogTopic::kMirroring, kLogErr, "Refused project quota data of size={}", size);
    SendResult(ctx, OrvuErr::InvalidArgument);
    return false;
  }
  // Size 0 leaves the buffer null and so takes the same exit as a failed allocation. The nothrow
  // form turns a failure into a reply instead of an exception.
  buf_.reset(size == 0 ? nullptr : new (std::nothrow) char[size]);
  if (!buf_) {
    ORVU_LOG(LogTopic::kSessions, kLogWarn, "Failed to recv buf err={}", OrvuErrToStr(OrvuErr::OutOfMemory));
    // The sender must not wait for ever, and the unread stream must not pass for a request.
    SendResult(ctx, OrvuErr::OutOfMemory);
    return false;
  }
  sock->RecvExactT(buf_.get(), size, 0, kRecvTimeoutMs);

  resynckv::KeyValueList records;
  // The block is off the connection by now, so a malformed collection costs an error reply but not
  // the connection.
  if (!resynckv::DecodeBatch(buf_.get(), size, &records)) {
    ORVU_LOG(LogTopic::kMirroring, kLogErr, "Failed to deserialize project quota");
    SendResult(ctx, OrvuErr::InternalError);
    return true;
  }
  buf_.reset();
  StoreApp* store = StoreApp::OfCurrentThread();
  MetaKV* kv = store != nullptr ? store->meta_kv() : nullptr;
  OrvuErr result = kv == nullptr ? OrvuErr::InternalError : OrvuErr::OK;
  // An empty collection is no error: the write is skipped and OK is sent.
  if (kv != nullptr && !records.empty()) {
    std::vector<std::tuple<int, std::string, std::string>> puts;
    puts.reserve(records.size());
    for (auto& [key, value] : records) puts.emplace_back(kv::kCfProjectQuota, std::move(key), std::move(value));
    result = kv->WriteBatch(puts);
  }
  SendResult(ctx, result);
  return true;
}
