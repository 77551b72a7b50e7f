/*
 * Appends gRPC's log messages to a file that the first message opens. The path, the handle and the
 * open_tried flag are shared by the logging, path and reset functions, each of which takes
 * log_mutex first.
 */
#include "common/etcd/GrpcLog.h"

#include <grpc/support/log.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "common/toolkit/Log.h"

namespace etcd {

namespace {
std::mutex log_mutex;
std::string log_path = kGrpcLogPath;
FILE* log_file = nullptr;
bool open_tried = false;
}  // namespace

void SetGrpcLog() {
  gpr_set_log_verbosity(GPR_LOG_SEVERITY_DEBUG);
  gpr_set_log_function(CustomLogFunction);
}

void CustomLogFunction(gpr_log_func_args* args) {
  std::lock_guard<std::mutex> lock(log_mutex);
  // A failed open counts as tried too: later messages are dropped without another attempt until
  // SetGrpcLogPath or ResetGrpcLog clears the flag.
  if (!open_tried) {
    open_tried = true;
    log_file = std::fopen(log_path.c_str(), "a");
    // Once: gRPC may log many lines, and one warning says all there is to say.
    if (!log_file) ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Unable to open log file: {}", log_path);
  }
  if (!log_file) return;
  std::fprintf(log_file, "%s:%d %d: %ld: %s\n", args->file ? args->file : "", args->line,
               static_cast<int>(args->severity), static_cast<long>(syscall(SYS_gettid)),
               args->message ? args->message : "");
  std::fflush(log_file);
}

void SetGrpcLogPath(const std::string& path) {
  std::lock_guard<std::mutex> lock(log_mutex);
  if (!log_file) {
    log_path = path;
    open_tried = false;
  }
}

void ResetGrpcLog() {
  std::lock_guard<std::mutex> lock(log_mutex);
  if (log_file) std::fclose(log_file);
  log_file = nullptr;
  open_tried = false;
}

}  // namespace etcd
