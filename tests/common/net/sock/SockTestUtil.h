// Helpers shared by the socket tests: a process log on a temporary file and loopback sockets.
#pragma once

#include "tests/support/LogCapture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "common/toolkit/Logger.h"
#include "tests/peers/port/FreePort.h"

using ScopedTestLog = LogCapture;

// A loopback port free a moment ago, below the kernel's ephemeral range: a port the kernel
// picked (bind to 0) can still be the local port of a closed connection, which a listener on
// every address is refused.
using testpeers::FreeLoopbackPort;

inline struct sockaddr_in Loopback4(uint16_t port) {
  struct sockaddr_in sa {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}
