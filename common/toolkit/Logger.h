// The one process log. Logger::logger_ owns it from start-up to teardown; code that logs tests
// it for null and tests the topic's level before formatting (see Log.h for the macro that does both).
// A line reads "[LEVEL] [Mon07 14:03:59.000120034 thread function:line] text".
// The logger also holds the audit state and writes audit lines (see AuditLog.h); the audit lock
// is separate from the log lock and never nests with it.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "common/toolkit/LogTopic.h"

class LogAuditInfo;
class MountedFsProbe;
struct AuditEvent;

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

  // ---- audit log (AuditLog.cpp) ----

  // Applies a "log_audit" value. With no audit file open, the path is checked and opened and the
  // events and path installed; with a file open, only the events change, and an empty event list
  // closes the file. A refused or unopenable path is logged and changes nothing (false).
  // Overlapping calls are serialised.
  bool UpdateLogAuditVec(std::string events, const std::string& path);
  // Writes one audit line when the event's name occurs in the event list.
  void WriteAuditLine(const AuditEvent& event, const char* text);
  // Copies the event list and the path.
  void GetLogAuditInfo(LogAuditInfo& out);
  void SetLogAuditNodeID(uint16_t nodeId);
  // Replaces the check that refuses audit files inside a mounted instance of the file system.
  void SetAuditMountProbe(std::shared_ptr<MountedFsProbe> probe);

 private:
  std::atomic<int> levels_[kNumTopicLevels];
  FILE* stream_ = stdout;
  pthread_rwlock_t logLock_;
  std::shared_mutex auditLock_;
  std::mutex auditUpdateMutex_;
  std::unique_ptr<LogAuditInfo> auditInfo_;
};
