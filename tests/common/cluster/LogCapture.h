// Points the process log at a temporary file for one test and reads it back.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/toolkit/Logger.h"

// Replaces the process-wide Logger::logger_ while it lives, so two captures must not overlap: the
// second would take over the first one's logger, and whichever ends first resets the shared
// pointer.
class LogCapture {
 public:
  explicit LogCapture(int level) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? info->name() : "log";
    // Parameterized test names contain '/', which would be read as a directory.
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    // The process id keeps test processes running in parallel off each other's file.
    path_ = ::testing::TempDir() + "cluster_" + std::to_string(getpid()) + "_" + name + ".log";
    std::remove(path_.c_str());
    Logger::logger_ = std::make_unique<Logger>(level, path_);
  }
  ~LogCapture() {
    Logger::logger_.reset();
    std::remove(path_.c_str());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Read() const {
    // Without the flush, buffered log lines could be missing from the file. With no logger,
    // fflush(nullptr) flushes every open output stream.
    std::fflush(Logger::logger_ ? Logger::logger_->stream() : nullptr);
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool Contains(const std::string& text) const { return Read().find(text) != std::string::npos; }

 private:
  std::string path_;
};
