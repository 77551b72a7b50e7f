// Small helpers the removal handlers share: the request's wall-clock time, the socket text of a
// request's connection and its audit line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/net/message/FileEvent.h"
#include "common/net/message/NetMessage.h"
#include "common/toolkit/OrvuErr.h"

namespace removal_tk {

// Wall-clock milliseconds: seconds times 1000 plus nanoseconds divided by 1000000.
uint64_t NowMs();
std::string SockText(NetMessage::RespCtx& ctx);
// Whether an entry id from a request can only name an entry, never another path: not empty,
// not "." or "..", without "/" or NUL.
bool IsPlainId(const std::string& id);
// A name a directory can never hold: InvalidArgument (empty, "." or "..", with "/" or NUL) or
// NameTooLong (above kMaxNameLen bytes); OK otherwise.
constexpr size_t kMaxNameLen = 255;
OrvuErr CheckName(const std::string& name);
// One audit line for the request's file event (when auditing takes it).
void WriteAudit(const FileEvent& fe, const std::string& text);

}  // namespace removal_tk
