#include "common/net/message/FileEvent.h"

#include <fmt/format.h>

const char* FileEventTypeToStr(uint32_t type) {
  static constexpr const char* kNames[] = {"FLUSH",   "TRUNCATE", "SETATTR", "CLOSE_WRITE", "CREATE",   "MKDIR",
                                           "MKNOD",   "SYMLINK",  "RMDIR",   "UNLINK",      "HARDLINK", "RENAME"};
  if (type < sizeof(kNames) / sizeof(kNames[0])) return kNames[type];
  return "Unknown type";
}

std::string FileEvent::ToStr() const { return fmt::format("(path={} pid={} uid={} gid={})", path, pid, uid, gid); }
