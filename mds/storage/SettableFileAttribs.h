// The attributes a set-attribute request may change; the request's mask selects them.
#pragma once

#include <cstdint>

#include "common/net/message/StatData.h"

struct SettableFileAttribs {
  static constexpr int kMode = 0x1;
  static constexpr int kUid = 0x2;
  static constexpr int kGid = 0x4;
  static constexpr int kMtime = 0x8;
  static constexpr int kAtime = 0x10;

  uint32_t mode = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  StatTime mtime;
  StatTime atime;
};
