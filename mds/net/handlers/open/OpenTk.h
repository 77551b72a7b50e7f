// What the open and close handlers share: the check that a client request names the client of
// its own connection, the audit line of a file event, the session-file id of a file handle and
// the session store of an entry. Stateless; any worker may call them.
#pragma once

#include <cstdint>
#include <string>

#include "common/net/message/NetMessage.h"

class EntryInfo;
class FileEvent;
class SessionStore;

namespace open_tk {

// A request that is not a mirror buddy's forwarded copy acts for the client it names: only a
// connection that declared itself that client may send it. A refusal is logged (WARN, naming the
// sender) and false returned.
bool IsOwnClient(NetMessage::RespCtx& ctx, uint32_t clientId, const char* what);

// The handle's session-file id: the hexadecimal text before the first "#"; 0 without a "#".
uint32_t SessionFileIdOf(const std::string& fh);

// "<sfid in upper-case hex>#<entry id>"
std::string FileHandle(uint32_t sfid, const std::string& entryId);

// The client sessions the entry's open files are kept in: the mirrored ones for a mirrored
// entry; null when the application has none.
SessionStore* SessionsFor(const EntryInfo& entry);

// One audit line for the event with text (a no-op without a logger).
void WriteAudit(const FileEvent& fe, const std::string& text);

// The text of the request's connection for the "from=" field of IOWARN lines.
std::string SockText(NetMessage::RespCtx& ctx);

}  // namespace open_tk
