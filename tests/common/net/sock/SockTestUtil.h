// Helpers shared by the socket tests: a process log on a temporary file and loopback sockets.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "common/toolkit/Logger.h"

// Installs the process log on a temporary file for the lifetime of the object.
class ScopedTestLog {
 public:
  explicit ScopedTestLog(int level = kLogCtx) {
    static int seq = 0;
    path_ = "/tmp/sock_test_" + std::to_string(getpid()) + "_" + std::to_string(seq++) + ".log";
    std::remove(path_.c_str());
    Logger::logger_ = std::make_unique<Logger>(level, path_);
  }
  ~ScopedTestLog() {
    Logger::logger_.reset();
    std::remove(path_.c_str());
  }
  std::string Read() const {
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

 private:
  std::string path_;
};

// A loopback port that was free a moment ago (bound to port 0, then released).
inline uint16_t FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in sa {};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa));
  socklen_t len = sizeof(sa);
  getsockname(fd, reinterpret_cast<struct sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

inline struct sockaddr_in Loopback4(uint16_t port) {
  struct sockaddr_in sa {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}
