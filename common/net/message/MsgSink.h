// The narrow view of a connection that the reply writer needs. The transport's socket classes
// implement it (their Sendto and ToStr match these signatures); tests use a recording double.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

class MsgSink {
 public:
  virtual ~MsgSink() = default;
  // Sends len bytes; `to` is null on a connected stream. Failures are thrown as the transport's
  // socket exceptions.
  virtual ssize_t Sendto(const void* buf, size_t len, int flags, const struct sockaddr* to, socklen_t toLen) = 0;
  // Printable name of the connection for log lines.
  virtual std::string ToStr() = 0;
};
