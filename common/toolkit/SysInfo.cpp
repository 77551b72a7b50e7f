#include "common/toolkit/SysInfo.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <list>

#include "common/toolkit/LocalFS.h"
#include "common/toolkit/Log.h"

namespace {
bool PathExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

}  // namespace

bool SysInfo::EnableCoreDump() {
  struct rlimit limit;
  limit.rlim_cur = RLIM_INFINITY;
  limit.rlim_max = RLIM_INFINITY;
  if (setrlimit(RLIMIT_CORE, &limit) != 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to setrlimit(CORE) err={}", errno);
    return false;
  }
  return WriteCorePattern(kCorePatternFile);
}

bool SysInfo::WriteCorePattern(const std::string& file) {
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to open f={} err={}", file, errno);
    return false;
  }
  size_t len = strlen(kCorePattern);
  ssize_t written = write(fd, kCorePattern, len);
  if (written != static_cast<ssize_t>(len)) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to write pattern f={} err={}", file, errno);
    close(fd);
    return false;
  }
  if (close(fd) != 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to close f={} err={}", file, errno);
    return false;
  }
  return true;
}

int SysInfo::NrCoresOnNode(const std::string& node_root, int node, cpu_set_t* cpus) {
  std::string path = node_root + "/node" + std::to_string(node);
  if (!PathExists(path)) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "{} dont exist", path);
    return 0;
  }
  CPU_ZERO(cpus);
  std::list<std::string> names;
  LocalFS::ReadDir(path, names);
  int count = 0;
  for (const std::string& name : names) {
    if (name.compare(0, 3, "cpu") != 0) continue;
    ++count;
    if (name.size() > 3 && isdigit(static_cast<unsigned char>(name[3]))) {
      long cpu = strtol(name.c_str() + 3, nullptr, 10);
      if (cpu >= 1 && cpu <= 1023) CPU_SET(static_cast<int>(cpu), cpus);
    }
  }
  return count;
}

int SysInfo::NrNUMANode(const std::string& node_root) {
  if (!PathExists(node_root)) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "{} dont exist", node_root);
    return 1;
  }
  std::list<std::string> names;
  LocalFS::ReadDir(node_root, names);
  int count = 0;
  for (const std::string& name : names) {
    if (name.compare(0, 4, "node") == 0) ++count;
  }
  return count < 1 ? 1 : count;
}

long SysInfo::NrOnlineCPU() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  if (n <= 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "sysconf err={}", errno);
    return 4;
  }
  return n;
}
