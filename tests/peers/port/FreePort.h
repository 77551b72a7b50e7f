#pragma once

#include <cstdint>
#include <string>

namespace testpeers {

// A port of addr (IPv4 text) that is free now for the socket type (SOCK_STREAM or SOCK_DGRAM);
// 0 when none could be had. It lies below the kernel's ephemeral range: a port probed and closed
// there can be handed to an outgoing connection before the process it was meant for binds it.
uint16_t FreePort(const std::string& addr, int type);
// A TCP port of 127.0.0.1 free now, as FreePort; throws std::runtime_error when none could be had.
uint16_t FreeLoopbackPort();
// A port free now on every address for the socket type, as FreePort: for a listener that binds
// them all. Throws std::runtime_error when none could be had.
uint16_t FreeAnyPort(int type);

}  // namespace testpeers
