// Points the process log at a temporary file for one test and reads it back.
#pragma once

#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/toolkit/Logger.h"

class LogCapture {
 public:
  explicit LogCapture(int level = 5) {
    path_ = ::testing::TempDir() + "message_test_" + std::to_string(getpid()) + ".log";
    std::remove(path_.c_str());
    Logger::logger_ = std::make_unique<Logger>(level, path_);
  }
  ~LogCapture() {
    Logger::logger_.reset();
    std::remove(path_.c_str());
  }
  std::string Text() const {
    std::fflush(Logger::logger_->stream());
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::string path_;
};
