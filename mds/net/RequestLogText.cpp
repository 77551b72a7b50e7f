/*
 * Escapes a request's own text for use in log lines.
 */
#include "mds/net/RequestLogText.h"

#include "common/net/message/NetMessage.h"
#include "common/toolkit/AuditLog.h"

std::string RequestLogText(const NetMessage& msg) { return EscapeAuditText(msg.ToStr()); }
