/*
 * Passes RocksDB's log lines to the server's log. Both Logv overloads end in WriteDbInfoLine,
 * which drops disabled levels, formats the text and strips trailing line ends; SharedDbInfoLog
 * hands out one instance.
 */
#include "mds/kv/DbInfoLog.h"

#include <cstdio>
#include <string>

#include "common/toolkit/Log.h"

namespace {

// Outside the logger class: there, Logger names RocksDB's base class, not the server's log.
void WriteDbInfoLine(int level, const char* format, va_list ap) {
  // Formatting is skipped for the lines the level leaves out, most of them.
  if (!ORVU_LOG_ENABLED(LogTopic::kKv, level)) return;
  char small[512];
  va_list copy;
  // Formatting uses up a va_list, so the first try works on a copy and ap stays usable for the
  // second.
  va_copy(copy, ap);
  const int n = std::vsnprintf(small, sizeof(small), format, copy);
  va_end(copy);
  if (n < 0) return;
  std::string text;
  if (static_cast<size_t>(n) < sizeof(small)) {
    text.assign(small, static_cast<size_t>(n));
  } else {
    // The NUL needs room too: 511 characters fit the small buffer, while 512 come here, get 513
    // bytes and are cut back to 512.
    text.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(text.data(), text.size(), format, ap);
    text.resize(static_cast<size_t>(n));
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  Logger::logger_->Log(LogTopic::kKv, level, "rocksdb", 0, text.c_str());
}

}  // namespace

namespace kv {

// The lowest level lets RocksDB pass everything on, leaving the choice to the server's log level.
DbInfoLog::DbInfoLog() : rocksdb::Logger(rocksdb::InfoLogLevel::DEBUG_LEVEL) {}

int DbInfoLog::LevelOf(rocksdb::InfoLogLevel level) {
  switch (level) {
    case rocksdb::InfoLogLevel::DEBUG_LEVEL:
    case rocksdb::InfoLogLevel::INFO_LEVEL:
    case rocksdb::InfoLogLevel::HEADER_LEVEL: return kLogDbg;
    case rocksdb::InfoLogLevel::WARN_LEVEL: return kLogWarn;
    default: return kLogErr;
  }
}

void DbInfoLog::Logv(const char* format, va_list ap) { Logv(rocksdb::InfoLogLevel::INFO_LEVEL, format, ap); }

void DbInfoLog::Logv(const rocksdb::InfoLogLevel level, const char* format, va_list ap) {
  WriteDbInfoLine(LevelOf(level), format, ap);
}

std::shared_ptr<rocksdb::Logger> SharedDbInfoLog() {
  static const std::shared_ptr<rocksdb::Logger> log = std::make_shared<DbInfoLog>();
  return log;
}

}  // namespace kv
