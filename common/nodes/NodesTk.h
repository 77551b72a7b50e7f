// Node helpers without state: the peer version gates that decide whether a message, or one of
// its features, may go to a peer of a given version. Versions are dot-separated decimal
// components followed by two build components ("7.3.0.1.B.R"). Pure; any thread.
#pragma once

#include <string>

#include "common/toolkit/NodeType.h"

class NetMessage;

namespace NodesTk {

// Whether peer_version is at least required. A component that is not a decimal number counts as
// older, so an unreadable version never passes a gate.
bool VerionSupport(const std::string& peer_version, const std::string& required);
// Whether msg may go to a peer of that version and kind; messages without a gate always may.
bool NodeSupport(const NetMessage* msg, const std::string& peer_version, NodeType peer_type);
// Adds the heartbeat feature bits a peer of at least "7.2.0" understands; never clears bits.
void NodeMsgPreProcess(NetMessage* msg, const std::string& peer_version);

}  // namespace NodesTk
