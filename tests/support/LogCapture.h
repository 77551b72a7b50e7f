// Points the process log at a private temporary file for the lifetime of the object and reads it
// back. One at a time per process: it owns Logger::logger_ while it lives.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "common/toolkit/LogTopic.h"
#include "common/toolkit/Logger.h"
#include "common/toolkit/PeerLogLimiter.h"

class LogCapture {
 public:
  explicit LogCapture(int level = kLogCtx) {
    char name[] = "/tmp/orvu-test-log-XXXXXX";
    int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    path_ = name;
    Logger::logger_ = std::make_unique<Logger>(level, path_);
    // Each capture sees every line its own test causes, whatever earlier tests logged.
    PeerLogLimiter::Reset();
  }
  ~LogCapture() {
    Logger::logger_.reset();
    std::remove(path_.c_str());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Read() const {
    if (Logger::logger_) std::fflush(Logger::logger_->stream());
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool Contains(const std::string& text) const { return Read().find(text) != std::string::npos; }
  size_t Count(const std::string& text) const {
    std::string log = Read();
    size_t n = 0;
    for (size_t pos = log.find(text); pos != std::string::npos; pos = log.find(text, pos + 1)) n++;
    return n;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};
