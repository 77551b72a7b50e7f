/*
 * Stateless helpers: the two checks look only at their argument, without lock or lookup, so a
 * handler can run them before it builds a path.
 */
#include "mds/net/handlers/removal/RemovalTk.h"

#include <time.h>

#include "common/net/message/MsgSink.h"
#include "common/toolkit/AuditLog.h"
#include "common/toolkit/Log.h"

namespace removal_tk {

// The wall clock can be set back, so a later call may return a smaller value.
uint64_t NowMs() {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

std::string SockText(NetMessage::RespCtx& ctx) { return ctx.sock() ? ctx.sock()->ToStr() : std::string(); }

bool IsPlainId(const std::string& id) {
  if (id.empty() || id.size() > kMaxIdLen) return false;
  for (char c : id) {
    // Dots and slashes fall outside these ranges, so an id such as ".." is refused.
    const bool word = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '_';
    if (!word) return false;
  }
  return true;
}

OrvuErr CheckName(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return OrvuErr::InvalidArgument;
  }
  // Counted in bytes, and tested last: an overlong name with a slash gets InvalidArgument.
  if (name.size() > kMaxNameLen) return OrvuErr::NameTooLong;
  return OrvuErr::OK;
}

void WriteAudit(const FileEvent& fe, const std::string& text) {
  if (!Logger::logger_) return;
  AuditEvent event;
  event.type = static_cast<uint16_t>(fe.EventType());
  // Without caller fields the flag stays unset and the event keeps its default user and process
  // values.
  if (fe.HasCallerFields()) {
    event.flags = AuditEvent::kFlagHasCaller;
    event.uid = fe.uid;
    event.gid = fe.gid;
    event.comm = fe.comm;
    event.pid = static_cast<int32_t>(fe.pid);
  }
  Logger::logger_->WriteAuditLine(event, text.c_str());
}

}  // namespace removal_tk
