// Logging macro: tests the logger and the topic level before any formatting, then logs with the
// calling function and line. Usage: ORVU_LOG(LogTopic::kGeneral, kLogErr, "err={}", e.what());
#pragma once

#include <fmt/format.h>

#include "common/toolkit/Logger.h"

#define ORVU_LOG_ENABLED(topic, level) \
  (Logger::logger_ && Logger::logger_->GetLogLevel(topic) >= (level))

#define ORVU_LOG(topic, level, ...)                                                          \
  do {                                                                                       \
    if (ORVU_LOG_ENABLED(topic, level)) {                                                    \
      Logger::logger_->Log((topic), (level), __func__, __LINE__, fmt::format(__VA_ARGS__).c_str()); \
    }                                                                                        \
  } while (0)
