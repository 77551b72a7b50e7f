// What the secondary's resync stream receivers share: the sender check of a resync stream (the
// group master whose resync start was accepted last, at its registered addresses, while this
// node is that group's secondary) and the bounded packet reads. Callable from any worker.
#pragma once

#include <cstdint>
#include <memory>

#include "common/net/message/NetMessage.h"
#include "common/toolkit/OrvuErr.h"

class Socket;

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

}  // namespace resync_rx

namespace resync_rx {

// When this node's mirror group owns the root and the root directory is not yet marked
// buddy-mirrored, marks it (the secondary of a resync gets a mirrored root); OK otherwise.
OrvuErr MirrorRootIfOwned();

}  // namespace resync_rx
