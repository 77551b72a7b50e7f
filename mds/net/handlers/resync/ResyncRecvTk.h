// What the secondary's resync stream receivers share: the sender check of a resync stream (the
// group master whose resync start was accepted last, at its registered addresses, while this
// node is that group's secondary), the bounded packet reads and the check of the rmdir records a
// master copies to its secondary. Callable from any worker.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/net/message/NetMessage.h"
#include "common/toolkit/OrvuErr.h"

class Socket;
struct RedoRmDirEntry;

namespace resync_rx {

// Every receive of a stream waits at most this long; a silent master loses the connection.
inline constexpr int kRecvTimeoutMs = 120000;

bool IsFromAcceptedMaster(NetMessage::RespCtx& ctx);

// Terminates the calling worker's stream when its thread was asked to terminate.
bool WorkerTerminating();

// One u32-framed packet of a stream: *len 0 is the end marker (body empty). A length over max
// gives InvalidArgument and an allocation failure OutOfMemory, both with the body unread; the
// socket's exceptions (time-out, disconnect) pass through.
OrvuErr RecvPacket(Socket& sock, uint32_t max, uint32_t* len, std::unique_ptr<char[]>* body);

// The one check of an rmdir redo record (key, val) a master copies here, live (1180) or in a
// resync (the redo column family, the operation log): a record of a mirrored parent (a plain
// directory here is this node's own, not the group's), its key the one its value makes, its ids
// and name of the forms that stay in their folders. The decoded record goes to *entry.
bool IsGroupRmDirRecord(const std::string& key, const std::string& val, RedoRmDirEntry* entry);

}  // namespace resync_rx

namespace resync_rx {

// When this node's mirror group owns the root and the root directory is not yet marked
// buddy-mirrored, marks it (the secondary of a resync gets a mirrored root); OK otherwise.
OrvuErr MirrorRootIfOwned();

}  // namespace resync_rx
