// The exceptions of the socket layer. Every connection failure is thrown as one of these; a
// handler for SocketException catches all of them. The text names the operation, the other end
// and, where there is one, the system error.
#pragma once

#include <string>

#include "common/toolkit/NamedException.h"

class SocketException : public NamedException {
 public:
  explicit SocketException(const std::string& message) : NamedException("SocketException", message) {}

 protected:
  SocketException(const char* name, const std::string& message) : NamedException(name, message) {}
};

// A connect, a name resolution or a connection set-up failed.
class SocketConnectException : public SocketException {
 public:
  explicit SocketConnectException(const std::string& message)
      : SocketException("SocketConnectException", message) {}

 protected:
  SocketConnectException(const char* name, const std::string& message) : SocketException(name, message) {}
};

// The RDMA peer refused the connection.
class SocketConnectRejectException : public SocketConnectException {
 public:
  explicit SocketConnectRejectException(const std::string& message)
      : SocketConnectException("SocketConnectRejectException", message) {}
};

// A timed receive ran out of time; the connection stays usable.
class SocketTimeoutException : public SocketException {
 public:
  explicit SocketTimeoutException(const std::string& message)
      : SocketException("SocketTimeoutException", message) {}
};

// The peer closed the connection, or a send or receive failed hard.
class SocketDisconnectException : public SocketException {
 public:
  explicit SocketDisconnectException(const std::string& message)
      : SocketException("SocketDisconnectException", message) {}
};

// A wait for incoming data was interrupted by a signal.
class SocketInterruptedPollException : public SocketException {
 public:
  explicit SocketInterruptedPollException(const std::string& message)
      : SocketException("SocketInterruptedPollException", message) {}
};

// A wait for a reply ended by the waiting thread's own stop: says nothing about the peer or the
// route, so neither is marked as failed.
class SocketWaitCutException : public SocketException {
 public:
  explicit SocketWaitCutException(const std::string& message)
      : SocketException("SocketWaitCutException", message) {}
};
