/*
 * Lists attribute names in one pass: it checks the config switch, fetches the names, works out the
 * size of the packed list and sends either the names or an error. The reply is sent and the
 * operation counted for every outcome, a disabled feature included.
 */
#include "mds/net/handlers/attr/ListXAttrMsgEx.h"

#include "common/net/sock/Socket.h"
#include "common/toolkit/AuditLog.h"
#include "common/toolkit/Log.h"
#include "mds/net/handlers/attr/XAttrSettings.h"
#include "mds/stats/MetaNodeOpStats.h"
#include "mds/stats/StatsApp.h"
#include "mds/storage/MdsXattr.h"

bool ListXAttrMsgEx::Process(NetMessage::RespCtx& ctx) {
  if (ORVU_LOG_ENABLED(LogTopic::kGeneral, kLogDbg)) {
    ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Received ListXattrMsg peid={} eid={} file_name={} from={}",
             EscapeAuditText(ei.parent_entry_id), EscapeAuditText(ei.entry_id), EscapeAuditText(ei.file_name),
             ctx.peer_name());
  }
  ListXAttrRespMsg reply;
  if (!xattr_settings::ClientXattrEnabled()) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Client-side extended attributes are disabled in config");
    reply.result = OrvuErr::NotSupported;
  } else {
    xattr::ListResult got = MdsXattr::ListXattr(&ei);
    uint64_t total = 0;
    // Each name counts with one terminating byte, as in the list that listxattr returns: "a" and
    // "bc" give 2 + 3 = 5.
    for (const std::string& n : got.names) total += n.size() + 1;
    reply.result = got.err;
    reply.size = static_cast<uint32_t>(total);
    if (got.err == OrvuErr::OK && total > MdsXattr::kMaxGetValueLen) {
      // The names stay out of the reply, but the size set above remains in it.
      reply.result = OrvuErr::ArgumentTooLarge;
    } else if (got.err == OrvuErr::OK) {
      reply.names = std::move(got.names);
    }
    if (reply.result != OrvuErr::OK) {
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to list xattrs. err={}, list_size={}, entry_info={}",
               OrvuErrToStr(reply.result), reply.size, EscapeAuditText(ei.str()));
    }
  }
  ctx.SendResponse(reply);
  StatsApp* stats = StatsApp::OfCurrentThread();
  if (MetaNodeOpStats* ops = stats ? stats->node_op_stats() : nullptr) {
    ops->updateNodeOp(dynamic_cast<Socket*>(ctx.sock()), MetaOpCounter_ListXAttr, user_id());
  }
  return true;
}
