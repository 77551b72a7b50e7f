// The one process log. Logger::logger_ owns it from start-up to teardown; code that logs tests
// it for null and tests the topic's level before formatting (see Log.h for the macro that does both).
// A line reads "[LEVEL] [Mon07 14:03:59.000120034 thread function:line] text".
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "common/toolkit/LogTopic.h"

class Logger {
 public:
  static constexpr int kNumTopicLevels = 23;  // ids 0..22
  static constexpr int kNumNamedTopics = 21;
  static const LogTopicName LogTopics[kNumNamedTopics];

  // Opens path for appending (stdout when empty); throws InvalidConfigException
  // "Failed to open <path>" when it cannot be opened.
  Logger(int initialLevel, const std::string& path);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  static std::unique_ptr<Logger> logger_;

  void SetLogLevel(int level);
  int GetLogLevel(LogTopic topic) const {
    int id = static_cast<int>(topic);
    if (id < 0 || id >= kNumTopicLevels) return -1;
    return levels_[id].load(std::memory_order_relaxed);
  }

  void Log(LogTopic topic, int level, const char* function, int line, const char* text);
  void WriteLine(int level, const char* threadName, const char* function, int line, const char* text);
  // For a caller that already holds the log lock.
  void WriteLineUnlocked(int level, const char* threadName, const char* function, int line, const char* text);

  static size_t TimeToBuf(uint64_t secs, char* buf, size_t bufSize);

  // symbols may be null (then one "Note: No symbols for backtrace available" line).
  void LogBacktrace(int count, char** symbols);
  void WriteBacktrace(int count, char** symbols);

  // Formats one backtrace frame line as WriteBacktrace prints it (newline included).
  static std::string FormatBacktraceFrame(const char* symbol);

  FILE* stream() const { return stream_; }

 private:
  std::atomic<int> levels_[kNumTopicLevels];
  FILE* stream_ = stdout;
  pthread_rwlock_t logLock_;
};
