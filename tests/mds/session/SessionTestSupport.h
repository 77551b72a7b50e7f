// Test doubles for the session tests: a recording metadata-store side, token inodes and entries
// (never dereferenced), and a capture of the process log.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/toolkit/Logger.h"
#include "mds/session/SessionFileOps.h"

namespace session_test {

// Opaque inodes and entries for identity checks only: the pointer is borrowed from a token.
template <typename T>
std::shared_ptr<T> Token() {
  auto owner = std::make_shared<int>(0);
  return std::shared_ptr<T>(owner, reinterpret_cast<T*>(owner.get()));
}

struct CloseCall {
  FileInode* inode;
  EntryInfo* entry;
  unsigned accessFlags;
  unsigned shareAccess;
  bool flag;
  bool skipS3Log;
};

class RecordingFileOps : public SessionFileOps {
 public:
  OrvuErr CloseFile(std::shared_ptr<FileInode>& inode, EntryInfo* entry, unsigned accessFlags, unsigned shareAccess,
                    bool flag, bool skipS3Log) override {
    std::lock_guard<std::mutex> guard(mutex);
    calls.push_back(CloseCall{inode.get(), entry, accessFlags, shareAccess, flag, skipS3Log});
    return result;
  }

  std::vector<CloseCall> Calls() {
    std::lock_guard<std::mutex> guard(mutex);
    return calls;
  }

  std::mutex mutex;
  std::vector<CloseCall> calls;
  OrvuErr result = OrvuErr::OK;
};

// Installs a process log on a temporary file for the lifetime of the object.
class LogCapture {
 public:
  explicit LogCapture(int level = kLogDbg) {
    char name[] = "/tmp/orvu-session-log-XXXXXX";
    int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    path_ = name;
    Logger::logger_ = std::make_unique<Logger>(level, path_);
  }
  ~LogCapture() {
    Logger::logger_.reset();
    std::remove(path_.c_str());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const {
    std::fflush(Logger::logger_ ? Logger::logger_->stream() : nullptr);
    std::ifstream in(path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::string path_;
};

}  // namespace session_test
