// What the open and close handlers share: the check that a client request names the client of
// its own connection, the audit line of a file event, the session-file id of a file handle and
// the session store of an entry. Stateless; any worker may call them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/net/message/NetMessage.h"
#include "common/toolkit/OrvuErr.h"

class EntryInfo;
struct FileEvent;
class FileInode;
class MetaStore;
class SessionFile;
class SessionStore;
struct DynamicFileAttribs;
struct FileS3Info;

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

// The answer of a request that found no session of its client and may not create one:
// QuantityExceeded when the address's session cap refused it, else InternalError.
OrvuErr NoSessionResult();

// Takes a counted open back whole: its share access, then its count.
void TakeBack(MetaStore& store, std::shared_ptr<FileInode>& file, EntryInfo* entry, uint32_t flags, uint32_t share);

// The truncation an open asks for with flag 0x10: the chunk files cut to length 0 when they are
// not empty already. On success attrs holds what the targets report and truncated tells whether
// anything was cut; a failed cut takes the open back and returns its result.
OrvuErr TruncOnOpen(MetaStore& store, std::shared_ptr<FileInode>& file, EntryInfo* entry, uint32_t flags,
                    uint32_t share, bool sendOwner, uint32_t userId, FileS3Info& s3,
                    std::vector<DynamicFileAttribs>& attrs, bool* truncated);

// Keeps an opened file as a session file of client. The primary lets the store choose the id
// and writes it into sfid; the secondary adds it under sfid and, when that id is taken, takes the
// open back (the store freed the session file) and returns AlreadyExist so that the caller logs
// it; the open still counts as done. Without a session the open is taken back: QuantityExceeded
// when the address's session cap refused one (a race past AdmitOpen), else InternalError. The
// caps are the primary's to check before the open (SessionStore::AdmitOpen); the secondary
// follows what its master admitted.
OrvuErr AddSessionFile(SessionStore& sessions, MetaStore& store, uint32_t client, std::unique_ptr<SessionFile> sf,
                       bool isSecondary, uint32_t& sfid, std::shared_ptr<FileInode>& file, EntryInfo* entry,
                       uint32_t flags, uint32_t share);

}  // namespace open_tk
