// Routing of gRPC's own log messages into a file of their own ("/var/log/grpc_default.log"):
// one line per message, "<file>:<line> <severity>: <thread id>: <message>", flushed. The file is
// opened for appending at the first message and stays open; whole lines are written under a
// mutex, since gRPC logs from several threads. Nothing in the server calls SetGrpcLog, so gRPC
// keeps its default logging unless a caller asks.
#pragma once

#include <string>

struct gpr_log_func_args;

namespace etcd {

constexpr const char* kGrpcLogPath = "/var/log/grpc_default.log";

// Lowers gRPC's threshold to debug and installs CustomLogFunction.
void SetGrpcLog();
void CustomLogFunction(gpr_log_func_args* args);
// Another file for the messages (tests); takes effect when no file is open yet.
void SetGrpcLogPath(const std::string& path);
// Closes the file, so that the next message opens it again (tests).
void ResetGrpcLog();

}  // namespace etcd
