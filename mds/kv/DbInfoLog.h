// RocksDB's informational log, written into the server's own log. Included only by the
// database units: it carries RocksDB's headers.
#pragma once

#include <rocksdb/env.h>

#include <cstdarg>
#include <memory>

namespace kv {

// RocksDB's own LOG file is a writer like any other: once a write to it fails with ENOSPC, its
// next line trips an assertion in builds that keep them (at close, at the next open). Its lines
// go to the server's log instead, under the kv topic: debug and info as debug (an open alone
// writes hundreds of option lines), warnings as warnings, errors and fatal errors as errors.
class DbInfoLog final : public rocksdb::Logger {
 public:
  DbInfoLog();
  using rocksdb::Logger::Logv;
  void Logv(const char* format, va_list ap) override;
  void Logv(const rocksdb::InfoLogLevel level, const char* format, va_list ap) override;
  // The server's log level a RocksDB level maps to.
  static int LevelOf(rocksdb::InfoLogLevel level);
};

// The logger every database of the server shares.
std::shared_ptr<rocksdb::Logger> SharedDbInfoLog();

}  // namespace kv
