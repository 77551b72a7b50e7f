/*
 * Writes file events as one-line audit records to stdout or to a log file, and switches between
 * the two at run time. UpdateLogAuditVec, serialised by auditUpdateMutex_, has Init check and open
 * the new file first and take auditLock_ exclusively just for the swap, so a slow open does not
 * hold up the writers. WriteAuditLine holds auditLock_ shared while it filters, escapes and
 * prints, which keeps the stream from being closed beneath it.
 */
#include "common/toolkit/AuditLog.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "common/toolkit/Logger.h"
#include "common/toolkit/StorageTk.h"
#include "common/toolkit/StringTk.h"

namespace {
// Indexed by the numeric event type, so the order matters: 0 gives FLUSH, 11 gives RENAME, and 12
// or more falls to "Unknown type" in FileEventTypeToStr. No name is contained in another, which
// the plain text search in WriteAuditLine relies on.
const char* const kFileEventNames[] = {"FLUSH", "TRUNCATE", "SETATTR", "CLOSE_WRITE", "CREATE",  "MKDIR",
                                       "MKNOD", "SYMLINK",  "RMDIR",   "UNLINK",      "HARDLINK", "RENAME"};
constexpr size_t kNumFileEventNames = sizeof(kFileEventNames) / sizeof(kFileEventNames[0]);
// The answer of the entry-information request is not read; the buffer only has its size.
constexpr size_t kEntryInfoIoctlSize = (IoctlMountedFsProbe::kGetEntryInfoIoctl >> 16) & 0x3fff;
constexpr mode_t kAuditFileMode = 0640;

}  // namespace

const char* FileEventTypeToStr(uint32_t type) {
  return type < kNumFileEventNames ? kFileEventNames[type] : "Unknown type";
}

// A single part is a path alone and leaves the events empty; "CREATE:/a" gives both. A third part
// is refused before the outputs are cleared, so the caller's strings survive that failure.
bool SplitLogAuditSetting(const std::string& value, std::string* events, std::string* path) {
  std::vector<std::string> parts;
  StringTk::explode(value, ':', &parts);
  if (parts.size() > 2) return false;
  events->clear();
  path->clear();
  if (parts.size() == 2) {
    *events = parts[0];
    *path = parts[1];
  } else if (parts.size() == 1) {
    *path = parts[0];
  }
  return true;
}

std::string EscapeAuditText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // As unsigned values, bytes from 0x80 up stay above the limit and UTF-8 text passes unchanged.
    // A newline becomes the four characters \x0a, so one event cannot spread over two lines.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += c;
    }
  }
  return out;
}

MountedFsProbe::Result IoctlMountedFsProbe::Probe(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Result::kOpenFailed;
  alignas(8) unsigned char answer[kEntryInfoIoctlSize] = {};
  // Only success counts: a filesystem that does not know the request fails it, and that failure is
  // what yields kOutside.
  int rc = ioctl(fd, kGetEntryInfoIoctl, answer);
  close(fd);
  return rc == 0 ? Result::kInsideMount : Result::kOutside;
}

// ---------------------------------------------------------------------------------------------

LogAuditInfo::LogAuditInfo(Logger* owner) : owner_(owner), probe_(std::make_shared<IoctlMountedFsProbe>()) {}

LogAuditInfo::~LogAuditInfo() {
  if (stream_ && stream_ != stdout) fclose(stream_);
}

void LogAuditInfo::ReportError(const std::string& text) const {
  Logger* log = owner_ ? owner_ : Logger::logger_.get();
  if (log) log->Log(LogTopic::kGeneral, kLogErr, "", -1, text.c_str());
}

bool LogAuditInfo::CheckLogPath(const std::string& path) const {
  std::string dir = StorageTk::GetPathDirname(path);
  MountedFsProbe::Result r = probe_ ? probe_->Probe(dir) : MountedFsProbe::Result::kOutside;
  if (r == MountedFsProbe::Result::kOpenFailed) {
    ReportError(fmt::format("Failed to create audit log file as {} does not exist", dir));
    return false;
  }
  if (r == MountedFsProbe::Result::kInsideMount) {
    ReportError(fmt::format("Failed to create audit log file as {} is in orvu cluster", dir));
    return false;
  }
  return true;
}

FILE* LogAuditInfo::OpenAuditFile(const std::string& path) const {
  // The path comes from the cluster's settings: refuse a symbolic link as the last element and
  // anything that is not a regular file (O_NONBLOCK keeps a FIFO from stalling the open).
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC,
                kAuditFileMode);
  if (fd < 0) {
    int err = errno;
    ReportError(fmt::format("Failed to open {} err={}", path, strerror(err)));
    return nullptr;
  }
  // Asked of the open descriptor, not of the path, so the file checked is the file written even if
  // the name is replaced meanwhile.
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    ReportError(fmt::format("Failed to open {} err=not a regular file", path));
    return nullptr;
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  FILE* f = fdopen(fd, "a");
  if (!f) {
    // Saved first, since close may change errno.
    int err = errno;
    close(fd);
    ReportError(fmt::format("Failed to open {} err={}", path, strerror(err)));
    return nullptr;
  }
  // Line buffering hands each finished record to the kernel at its newline, which is why
  // WriteAuditLine flushes stdout alone.
  setvbuf(f, nullptr, _IOLBF, 0);
  return f;
}

bool LogAuditInfo::Init(std::string events, const std::string& path, std::unique_lock<std::shared_mutex>& holder) {
  FILE* stream = stdout;
  if (!path.empty()) {
    if (path[0] != '/') {
      ReportError(fmt::format("Failed to create audit log file as {} is not an absolute path", path));
      return false;
    }
    if (!CheckLogPath(path)) return false;
    stream = OpenAuditFile(path);
    if (!stream) return false;
  }
  // The caller passes the lock unheld and still owns it after the return. Every failure above
  // leaves the old stream, path and events in force.
  holder.lock();
  FILE* old = stream_;
  stream_ = stream;
  path_ = path;
  events_ = std::move(events);
  if (old && old != stdout && old != stream) fclose(old);
  return true;
}

// Needs auditLock_ held exclusively, since it closes the stream that writers print to.
void LogAuditInfo::Uninit() {
  if (stream_ && stream_ != stdout) {
    fflush(stream_);
    fclose(stream_);
  }
  stream_ = stdout;
  path_.clear();
  events_.clear();
}

// ---------------------------------------------------------------------------------------------
// The Logger's audit calls.

bool Logger::UpdateLogAuditVec(std::string events, const std::string& path) {
  // The configuration queue has two workers; only one of them may replace the stream at a time.
  std::lock_guard<std::mutex> serial(auditUpdateMutex_);
  if (auditInfo_->IsStdout()) {
    std::unique_lock<std::shared_mutex> holder(auditLock_, std::defer_lock);
    return auditInfo_->Init(std::move(events), path, holder);
  }
  std::unique_lock<std::shared_mutex> holder(auditLock_);
  // The path argument is not used here: to move from /a to /b, one call empties the events, which
  // closes /a, and a second one brings the events together with /b.
  auditInfo_->events_ = std::move(events);
  // While a file is open a new path waits until the event list has been emptied once.
  if (auditInfo_->events_.empty()) auditInfo_->Uninit();
  return true;
}

void Logger::WriteAuditLine(const AuditEvent& event, const char* text) {
  std::shared_lock<std::shared_mutex> lock(auditLock_);
  const char* name = FileEventTypeToStr(event.type);
  if (auditInfo_->events_.find(name) == std::string::npos) return;

  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  char timeBuf[32];
  TimeToBuf(static_cast<uint64_t>(now.tv_sec), timeBuf, sizeof(timeBuf));
  unsigned nodeId = auditInfo_->node_id();
  std::string body = EscapeAuditText(text ? text : "");
  FILE* out = auditInfo_->stream_;
  if (event.flags & AuditEvent::kFlagHasCaller) {
    // The nanoseconds are padded to nine digits: 5 ms prints as .005000000, not as .5000000.
    fprintf(out, "[mds_id:%u] [%s.%09ld] event=%s, %s, uid=%s, gid=%s, comm=%s, pid=%d\n", nodeId, timeBuf,
            now.tv_nsec, name, body.c_str(), EscapeAuditText(event.uid).c_str(), EscapeAuditText(event.gid).c_str(),
            EscapeAuditText(event.comm).c_str(), event.pid);
  } else {
    fprintf(out, "[mds_id:%u] [%s.%09ld] event=%s, %s\n", nodeId, timeBuf, now.tv_nsec, name, body.c_str());
  }
  if (out == stdout) fflush(out);
}

void Logger::GetLogAuditInfo(LogAuditInfo& out) {
  std::shared_lock<std::shared_mutex> lock(auditLock_);
  out.events_ = auditInfo_->events_;
  out.path_ = auditInfo_->path_;
}

void Logger::SetLogAuditNodeID(uint16_t nodeId) { auditInfo_->nodeId_.store(nodeId, std::memory_order_relaxed); }

void Logger::SetAuditMountProbe(std::shared_ptr<MountedFsProbe> probe) {
  // The probe is read while UpdateLogAuditVec holds this same mutex, so it cannot be replaced in
  // the middle of a path check.
  std::lock_guard<std::mutex> serial(auditUpdateMutex_);
  auditInfo_->SetProbe(std::move(probe));
}
