// Small helpers the removal handlers share: the request's wall-clock time, the socket text of a
// request's connection and its audit line.
#pragma once

#include <cstdint>
#include <string>

#include "common/net/message/FileEvent.h"
#include "common/net/message/NetMessage.h"

namespace removal_tk {

// Wall-clock milliseconds: seconds times 1000 plus nanoseconds divided by 1000000.
uint64_t NowMs();
std::string SockText(NetMessage::RespCtx& ctx);
// One audit line for the request's file event (when auditing takes it).
void WriteAudit(const FileEvent& fe, const std::string& text);

}  // namespace removal_tk
