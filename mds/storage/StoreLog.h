// Log helpers of the metadata tree: names and paths reach the log only escaped (they are client
// input), and shared steps log under the name of the operation they serve.
#pragma once

#include <execinfo.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/toolkit/AuditLog.h"
#include "common/toolkit/Log.h"

namespace storelog {

inline std::string Esc(std::string_view text) { return EscapeAuditText(text); }

// An internal condition that does not hold: logged, and the operation goes on.
inline void Assert(std::string_view what) {
  if (ORVU_LOG_ENABLED(LogTopic::kGeneral, kLogInfo)) {
    Logger::logger_->Log(LogTopic::kGeneral, kLogInfo, "Assert", __LINE__,
                         fmt::format("Unexpected condition {}", what).c_str());
  }
}

// The calling thread's stack (up to 32 frames) at ERR, for a state that must never be reached.
inline void LogBacktrace() {
  void* frames[32];
  int count = backtrace(frames, 32);
  char** symbols = backtrace_symbols(frames, count);
  if (Logger::logger_) Logger::logger_->LogBacktrace(count, symbols);
  free(symbols);
}

}  // namespace storelog

// ORVU_LOG on topic "general" with the function name given.
#define STORE_LOG(fn, level, ...)                                                            \
  do {                                                                                       \
    if (ORVU_LOG_ENABLED(LogTopic::kGeneral, level)) {                                       \
      Logger::logger_->Log(LogTopic::kGeneral, (level), (fn), __LINE__, fmt::format(__VA_ARGS__).c_str()); \
    }                                                                                        \
  } while (0)

// The same on a topic of the caller's choice ("s3" lines of the store).
#define STORE_TOPIC_LOG(topic, fn, level, ...)                                                     \
  do {                                                                                             \
    if (ORVU_LOG_ENABLED(topic, level)) {                                                          \
      Logger::logger_->Log(topic, (level), (fn), __LINE__, fmt::format(__VA_ARGS__).c_str());      \
    }                                                                                              \
  } while (0)
