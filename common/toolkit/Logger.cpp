#include "common/toolkit/Logger.h"

#include <cxxabi.h>
#include <time.h>

#include <cstdlib>
#include <cstring>

#include "common/toolkit/AuditLog.h"
#include "common/toolkit/NamedException.h"
#include "common/toolkit/ThreadName.h"

const char* const LogLevelStr[6] = {"FATAL", "ERR", "WARN", "INFO", "DBG", "CTX"};

const LogTopicName Logger::LogTopics[kNumNamedTopics] = {
    {"general", 0},       {"states", 1},   {"mirroring", 2}, {"workqueues", 3}, {"pool", 4},
    {"capacity", 5},      {"communication", 6}, {"sessions", 7}, {"event-logger", 8}, {"kv", 9},
    {"standby", 10},      {"s3", 11},      {"quota", 12},    {"database", 13},  {"qos", 14},
    {"etcd", 15},         {"migrate", 16}, {"disk", 17},     {"recycle", 18},   {"ec", 21},
    {"unknown", 23},
};

std::unique_ptr<Logger> Logger::logger_;

namespace {
const char* LevelName(int level) {
  if (level < 0 || level > 5) return "UNKNOWN";
  return LogLevelStr[level];
}
const char* CurrentName() {
  const char* n = thread_name::Current();
  return n ? n : "Unknown";
}
}  // namespace

Logger::Logger(int initialLevel, const std::string& path) : auditInfo_(std::make_unique<LogAuditInfo>(this)) {
  for (auto& l : levels_) l.store(initialLevel, std::memory_order_relaxed);
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_READER_NP);
  pthread_rwlock_init(&logLock_, &attr);
  pthread_rwlockattr_destroy(&attr);
  if (!path.empty()) {
    FILE* f = fopen(path.c_str(), "a+");
    if (!f) {
      pthread_rwlock_destroy(&logLock_);
      throw InvalidConfigException("Failed to open " + path);
    }
    stream_ = f;
  }
  setvbuf(stream_, nullptr, _IOLBF, 0);
}

Logger::~Logger() {
  if (stream_ && stream_ != stdout) fclose(stream_);
  pthread_rwlock_destroy(&logLock_);
}

void Logger::SetLogLevel(int level) {
  for (auto& l : levels_) l.store(level, std::memory_order_relaxed);
}

size_t Logger::TimeToBuf(uint64_t secs, char* buf, size_t bufSize) {
  time_t t = static_cast<time_t>(secs);
  struct tm tmv;
  localtime_r(&t, &tmv);
  size_t n = strftime(buf, bufSize, "%b%d %X", &tmv);
  if (n == 0 && bufSize > 0) buf[0] = '\0';
  return n;
}

void Logger::Log(LogTopic topic, int level, const char* function, int line, const char* text) {
  if (GetLogLevel(topic) < level) return;
  // Texts carry names, ids and message dumps that peers chose: a control character in one would
  // start a line of its own. The common case, a clean text, is written as it is.
  const char* p = text != nullptr ? text : "";
  while (*p != '\0' && static_cast<unsigned char>(*p) >= 0x20 && static_cast<unsigned char>(*p) != 0x7f) ++p;
  if (*p == '\0') {
    WriteLine(level, CurrentName(), function, line, text);
    return;
  }
  const std::string escaped = EscapeAuditText(text);
  WriteLine(level, CurrentName(), function, line, escaped.c_str());
}

void Logger::WriteLine(int level, const char* threadName, const char* function, int line, const char* text) {
  pthread_rwlock_rdlock(&logLock_);
  WriteLineUnlocked(level, threadName, function, line, text);
  pthread_rwlock_unlock(&logLock_);
}

void Logger::WriteLineUnlocked(int level, const char* threadName, const char* function, int line,
                               const char* text) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  char timeBuf[32];
  TimeToBuf(static_cast<uint64_t>(now.tv_sec), timeBuf, sizeof(timeBuf));
  fprintf(stream_, "[%s] [%s.%09ld %s %s:%i] %s\n", LevelName(level), timeBuf, now.tv_nsec, threadName,
          function ? function : "", line < 0 ? 0 : line, text ? text : "");
}

void Logger::LogBacktrace(int count, char** symbols) {
  if (!symbols) {
    WriteLine(kLogErr, CurrentName(), "", -1, "Note: No symbols for backtrace available");
    return;
  }
  WriteBacktrace(count, symbols);
}

std::string Logger::FormatBacktraceFrame(const char* symbol) {
  const char* open = nullptr;
  const char* plus = nullptr;
  const char* close = nullptr;
  for (const char* p = symbol; *p; ++p) {
    if (*p == '(') {
      open = p;
    } else if (*p == '+' && open) {
      plus = p;
    } else if (*p == ')' && plus) {
      close = p;
      break;
    }
  }
  if (!close) return std::string(symbol) + "\n";
  std::string module(symbol, open);
  std::string mangled(open + 1, plus);
  std::string offset(plus + 1, close);
  int status = -1;
  char* demangled = mangled.empty() ? nullptr : abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  std::string out;
  if (demangled && status == 0) {
    out = module + ":" + demangled + "+" + offset + "\n";
  } else {
    out = module + ":" + mangled + "()+" + offset + "\n";
  }
  free(demangled);
  return out;
}

void Logger::WriteBacktrace(int count, char** symbols) {
  const char* name = CurrentName();
  pthread_rwlock_rdlock(&logLock_);
  WriteLineUnlocked(kLogErr, name, "", 0, "Backtrace:");
  for (int i = 0; i < count; ++i) {
    std::string frame = FormatBacktraceFrame(symbols[i]);
    fputs(frame.c_str(), stream_);
  }
  pthread_rwlock_unlock(&logLock_);
}
