/*
 * Answers one attribute read: the read gate comes first, then the checks of the request, the
 * config switch and the lookup, whose result is capped and turned into a reply or a disk-error
 * refusal. Once past the gate, each outcome is counted once, after its answer was sent.
 */
#include "mds/net/handlers/attr/GetXAttrMsgEx.h"

#include "common/net/sock/Socket.h"
#include "common/toolkit/AuditLog.h"
#include "common/toolkit/Log.h"
#include "mds/net/MirroredMessageTk.h"
#include "mds/net/handlers/attr/XAttrSettings.h"
#include "mds/stats/MetaNodeOpStats.h"
#include "mds/stats/StatsApp.h"
#include "mds/storage/MdsXattr.h"

namespace {

constexpr const char* kTextDiskError = "Handling disk error.";

// Without a stats object on this thread the request simply goes uncounted.
void Count(NetMessage::RespCtx& ctx, uint32_t user_id) {
  StatsApp* stats = StatsApp::OfCurrentThread();
  if (MetaNodeOpStats* ops = stats ? stats->node_op_stats() : nullptr) {
    ops->updateNodeOp(dynamic_cast<Socket*>(ctx.sock()), MetaOpCounter_GetXAttr, user_id);
  }
}

}  // namespace

bool GetXAttrMsgEx::Process(NetMessage::RespCtx& ctx) {
  if (ORVU_LOG_ENABLED(LogTopic::kGeneral, kLogDbg)) {
    ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Received GetXattrMsg peid={} eid={} file_name={} from={}",
             EscapeAuditText(ei.parent_entry_id), EscapeAuditText(ei.entry_id), EscapeAuditText(ei.file_name),
             ctx.peer_name());
  }
  if (!QueryMessage<GetXAttrMsg>::Process(ctx)) return true;

  GetXAttrRespMsg reply;
  if (size < 0 || name.empty() || name.find('\0') != std::string::npos) {
    // A negative size has no meaning, and a name cut at its NUL byte would read another
    // attribute than the one the client named.
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Refused GetXattrMsg size={} ei={} from={}", size,
             EscapeAuditText(ei.str()), ctx.peer_name());
    reply.result = OrvuErr::InvalidArgument;
    ctx.SendResponse(reply);
    Count(ctx, user_id());
    return true;
  }
  if (!xattr_settings::ClientXattrEnabled()) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Client-side extended attributes are disabled in config");
    reply.result = OrvuErr::NotSupported;
    reply.size = size;
    ctx.SendResponse(reply);
    Count(ctx, user_id());
    return true;
  }

  // A size of 0 asks for the length alone. A size of 100000 is lowered to 61441, and an attribute
  // that fills all 61441 bytes is then caught by the length check below.
  const int32_t wanted = size > kMaxRequestedSize ? kMaxRequestedSize : size;
  xattr::ValueResult got = MdsXattr::GetXattr(&ei, name, static_cast<size_t>(wanted));
  OrvuErr result = got.err;
  if (result == OrvuErr::OK && got.length > static_cast<int64_t>(MdsXattr::kMaxGetValueLen)) {
    result = OrvuErr::InternalError;
  }
  // A missing attribute is an ordinary answer to a read, so it is passed on without a warning.
  if (result != OrvuErr::OK && result != OrvuErr::NoDataAvailable) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to get xattrs err={} size={} ei={}", OrvuErrToStr(result),
             got.length, EscapeAuditText(ei.str()));
  }
  // The disk-error refusal replaces the normal reply, so exactly one of the two is sent.
  if (mirror_tk::ReportReadDiskError(result, true)) {
    mirror_tk::Refuse(ctx, 0, kTextDiskError);
  } else {
    reply.result = result;
    // The length goes out even when no value does, which is how a request of size 0 gets its
    // answer.
    reply.size = static_cast<int32_t>(got.length);
    // Only what was asked for and may be delivered leaves the server.
    if (result == OrvuErr::OK && wanted > 0) reply.value = std::move(got.value);
    ctx.SendResponse(reply);
  }
  Count(ctx, user_id());
  return true;
}
