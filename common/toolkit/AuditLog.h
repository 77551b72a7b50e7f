// The audit log of file-system events. Its state (LogAuditInfo) lives inside the process Logger,
// guarded by the logger's audit lock; the Logger's audit calls (UpdateLogAuditVec, WriteAuditLine,
// GetLogAuditInfo, SetLogAuditNodeID) are the way in. The setting "log_audit" reads
// "<event names>:<absolute path of the audit file>"; an event is audited when its name occurs in
// the event list. Audit lines carry no level, topic or thread:
//   "[mds_id:<id>] [Mar07 14:03:59.000120034] event=CREATE, <text>[, uid=.., gid=.., comm=.., pid=..]"
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

class Logger;

// Kinds of file events; the numbers travel on the wire.
enum class FileEventType : uint16_t {
  kFlush = 0,
  kTruncate = 1,
  kSetAttr = 2,
  kCloseWrite = 3,
  kCreate = 4,
  kMkdir = 5,
  kMknod = 6,
  kSymlink = 7,
  kRmdir = 8,
  kUnlink = 9,
  kHardlink = 10,
  kRename = 11,
};

// "FLUSH" .. "RENAME"; "Unknown type" for any other value.
// Takes the full 32-bit type word a peer may send: only 0..11 have names.
const char* FileEventTypeToStr(uint32_t type);
inline const char* FileEventTypeToStr(FileEventType type) { return FileEventTypeToStr(static_cast<uint32_t>(type)); }

// What an audit line reads of a file event. The texts are only borrowed for the call.
struct AuditEvent {
  static constexpr uint16_t kFlagHasCaller = 1;  // uid, gid, comm and pid are set

  uint16_t type = 0;
  uint16_t flags = 0;
  std::string_view uid;
  std::string_view gid;
  std::string_view comm;
  int32_t pid = 0;
};

// Tells whether a directory lies inside a mounted instance of this file system, whose client
// answers a get-entry-information request there.
class MountedFsProbe {
 public:
  enum class Result { kOpenFailed, kInsideMount, kOutside };
  virtual ~MountedFsProbe() = default;
  virtual Result Probe(const std::string& dir) = 0;
};

// Opens the directory read-only and issues the client's entry-information ioctl on it.
class IoctlMountedFsProbe : public MountedFsProbe {
 public:
  static constexpr unsigned long kGetEntryInfoIoctl = 0x8044661f;
  Result Probe(const std::string& dir) override;
};

// Splits a "log_audit" value at ":" (empty pieces dropped): two pieces give events and path, one
// piece is a path with no events, none gives two empty texts. False (nothing to apply) for more.
bool SplitLogAuditSetting(const std::string& value, std::string* events, std::string* path);

// Control characters become "\xNN", so a client-supplied name cannot start a forged line.
std::string EscapeAuditText(std::string_view text);

class LogAuditInfo {
 public:
  // Path problems are reported to owner's process log (Logger::logger_ when null).
  explicit LogAuditInfo(Logger* owner = nullptr);
  ~LogAuditInfo();
  LogAuditInfo(const LogAuditInfo&) = delete;
  LogAuditInfo& operator=(const LogAuditInfo&) = delete;

  // Opens the audit file (standard output for an empty path) before taking holder, then installs
  // events, path and stream with holder locked. A refused or unopenable path is logged and leaves
  // everything unchanged with holder unlocked; the result tells which happened.
  bool Init(std::string events, const std::string& path, std::unique_lock<std::shared_mutex>& holder);
  // True when the path's directory exists and lies outside any mounted instance of the file system.
  bool CheckLogPath(const std::string& path) const;
  // Closes the audit file (unless standard output) and empties path and events. Needs the lock.
  void Uninit();

  const std::string& events() const { return events_; }
  const std::string& path() const { return path_; }
  FILE* stream() const { return stream_; }
  bool IsStdout() const { return stream_ == stdout; }
  uint16_t node_id() const { return nodeId_.load(std::memory_order_relaxed); }

  void SetProbe(std::shared_ptr<MountedFsProbe> probe) { probe_ = std::move(probe); }

 private:
  friend class Logger;

  void ReportError(const std::string& text) const;
  FILE* OpenAuditFile(const std::string& path) const;

  std::string events_;
  std::string path_;
  FILE* stream_ = stdout;
  std::atomic<uint16_t> nodeId_{0};
  Logger* owner_;
  std::shared_ptr<MountedFsProbe> probe_;
};
