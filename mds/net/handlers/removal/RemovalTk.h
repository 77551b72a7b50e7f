// Small helpers the removal and rename handlers share: the request's wall-clock time, the socket
// text of a request's connection, the checks of ids and names from a request and its audit line.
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
constexpr size_t kMaxIdLen = 64;
// Whether an entry id a peer names has the form of the ids this system makes (generated ids are
// upper-case hexadecimal; the root, disposal and rof ids are words): 1 to kMaxIdLen letters,
// digits, '-' or '_'. Such an id can name an entry and never another path. The one check of
// every id from a request, a resync stream or a peer's record before it reaches a path or is
// stored; new ids are further held to the generated form (FileOps::IsValidEntryId).
bool IsPlainId(const std::string& id);
constexpr size_t kMaxNameLen = 255;
// A name this server can never hold in a directory (InvalidArgument: empty, "." or "..", with
// "/" or NUL; NameTooLong above kMaxNameLen); OK otherwise. Requests check it before any lock.
OrvuErr CheckName(const std::string& name);
// One audit line for the request's file event (when auditing takes it).
void WriteAudit(const FileEvent& fe, const std::string& text);

}  // namespace removal_tk
