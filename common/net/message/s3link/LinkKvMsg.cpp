/*
 * Formats the link-record request and reply as text, escaping key and prefix; the reply's size is
 * its value count.
 */
#include "common/net/message/s3link/LinkKvMsg.h"

#include <fmt/format.h>

#include "common/toolkit/AuditLog.h"

std::string LinkKvMsg::ToStr() const {
  return fmt::format("(op={} size={} key={} prefix={})", op, size, EscapeAuditText(key), EscapeAuditText(prefix));
}

std::string LinkKvRespMsg::ToStr() const {
  return fmt::format("(op={} result={} size={})", op, result, values.size());
}
