/*
 * Lets another metadata server list or delete the link records kept in this server's key-value
 * store. Process checks the sender and then the prefix before the mirrored base class takes over;
 * ExecuteLocal picks the operation and packs its result into a LinkKvMsgOutcome. That outcome
 * becomes the response through a function installed once for the process.
 */
#include "mds/net/handlers/s3link/LinkKvMsgEx.h"

#include <cstdint>
#include <vector>

#include "common/net/sock/SenderCheck.h"
#include "common/threading/Thread.h"
#include "common/toolkit/Log.h"
#include "mds/kv/MetaKV.h"
#include "mds/kv/MirrorEnv.h"
#include "mds/storage/StoreApp.h"

namespace {

// The initialiser is run for its effect: it installs the function that turns an outcome into a
// LinkKvRespMsg. The constructor mentions the constant so that it counts as used.
const bool kReplyInstalled = [] {
  outcome::ReplySender<LinkKvMsgOutcome>::fn = [](const LinkKvMsgOutcome& o, NetMessage::RespCtx& ctx) {
    ctx.SendResponse(LinkKvRespMsg(o.op(), o.GetResult(), o.values(), o.last_key()));
  };
  return true;
}();

MetaKV* Kv() {
  StoreApp* app = StoreApp::OfCurrentThread();
  return app != nullptr ? app->meta_kv() : nullptr;
}

// The conditions under which the database's listing stops early, keeping what it has.
bool ListingCutShort(MetaKV& kv) {
  Thread* self = Thread::CurrentThread();
  return !kv.env().IsMasterServer() || (self != nullptr && self->IsTerminating()) || !kv.env().IsLocalUpAndClean();
}

}  // namespace

LinkKvMsgEx::LinkKvMsgEx() { (void)kReplyInstalled; }

// Reads at most 11 digits, so id cannot overflow 64 bits, and then accepts 1 to 10 of them.
// "12:ab" passes; ":ab" has no digit, "12" no colon, and "4294967296:" has ten digits but is one
// above UINT32_MAX.
bool LinkKvMsgEx::IsLinkPrefix(const std::string& prefix) {
  constexpr size_t kMaxDigits = 10;
  uint64_t id = 0;
  size_t i = 0;
  for (; i < prefix.size() && i <= kMaxDigits && prefix[i] >= '0' && prefix[i] <= '9'; ++i) {
    id = id * 10 + static_cast<uint64_t>(prefix[i] - '0');
  }
  return i > 0 && i <= kMaxDigits && i < prefix.size() && prefix[i] == ':' && id <= UINT32_MAX;
}

bool LinkKvMsgEx::Process(RespCtx& ctx) {
  ORVU_LOG(LogTopic::kS3, kLogDbg, "Received LinkKvMsgEx={} from={} msg={}", ToStr(), ctx.peer_name(), ToStr());
  // The records name every exported file, and a deletion drops them for good.
  if (!mirror_tk::IsFromMetaServer(ctx)) {
    SenderCheck::LogRefused("LinkKvMsg", ctx.peer(), ctx.sock());
    ctx.SendResponse(LinkKvRespMsg(op, OrvuErr::PermissionDenied));
    return true;
  }
  // An empty or foreign prefix would reach records of every link, or none that exist.
  if ((op == kListLinkBatch || op == kDeleteLinkRange) && !IsLinkPrefix(prefix)) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Refused LinkKvMsg with a prefix that is not a link's msg={} from={}", ToStr(),
             ctx.peer_name());
    ctx.SendResponse(LinkKvRespMsg(op, OrvuErr::InvalidArgument));
    return true;
  }
  // Operations other than the two known ones skip the prefix check and end in ExecuteLocal as
  // NotSupported.
  return MirroredMessage::Process(ctx);
}

std::unique_ptr<MirroredMsgOutcome> LinkKvMsgEx::ExecuteLocal(RespCtx& ctx, bool is_secondary) {
  (void)is_secondary;
  if (op == kListLinkBatch) return ListLinkBatch(ctx);
  if (op == kDeleteLinkRange) return DeleteLinkRange(ctx);
  return std::make_unique<LinkKvMsgOutcome>(op, OrvuErr::NotSupported);
}

std::unique_ptr<LinkKvMsgOutcome> LinkKvMsgEx::ListLinkBatch(RespCtx& ctx) {
  (void)ctx;
  MetaKV* kv = Kv();
  if (kv == nullptr) return std::make_unique<LinkKvMsgOutcome>(op, OrvuErr::InternalError);
  std::vector<std::string> values;
  std::string last;
  kv->ListLinkFiles(prefix, key, size, values, last);
  ORVU_LOG(LogTopic::kS3, kLogDbg, "Received LinkKvMsgEx={} size={}", ToStr(), values.size());
  // Asked after the listing, because the state may change while it runs; a check made only
  // beforehand would miss that. The values already read are then dropped and TryAgain is answered
  // without them.
  if (ListingCutShort(*kv)) return std::make_unique<LinkKvMsgOutcome>(op, OrvuErr::TryAgain);
  return std::make_unique<LinkKvMsgOutcome>(op, OrvuErr::OK, std::move(values), std::move(last));
}

std::unique_ptr<LinkKvMsgOutcome> LinkKvMsgEx::DeleteLinkRange(RespCtx& ctx) {
  (void)ctx;
  MetaKV* kv = Kv();
  if (kv == nullptr) return std::make_unique<LinkKvMsgOutcome>(op, OrvuErr::InternalError);
  if (!kv->RemoveLinkFiles(prefix)) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to remove link records prefix={}", EscapeAuditText(prefix));
    return std::make_unique<LinkKvMsgOutcome>(op, OrvuErr::IoError);
  }
  return std::make_unique<LinkKvMsgOutcome>(op, OrvuErr::OK);
}

bool LinkKvMsgEx::ExecuteSlave(RespCtx& ctx) { return SendToSlave(ctx, *this, kRespMsgType, OrvuErr::OK); }

// A reply of another type makes the cast null and counts as InternalError, not as success.
OrvuErr LinkKvMsgEx::ProcessSlaveResponse(NetMessage& reply) {
  auto* resp = dynamic_cast<LinkKvRespMsg*>(&reply);
  return resp != nullptr ? static_cast<OrvuErr>(resp->result) : OrvuErr::InternalError;
}
