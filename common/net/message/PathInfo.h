// Where a file's chunk files live: a numeric id (the first level of a chunk path) and the entry
// id of the directory the file was created in. Saved as the u32, then the string padded to 4.
#pragma once

#include <cstdint>
#include <string>

#include "common/net/message/EncDec.h"

struct PathInfo {
  uint32_t orig_parent_uid = 0;
  std::string orig_parent_eid;

  bool operator==(const PathInfo&) const = default;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->orig_parent_uid % encdec::Str(obj->orig_parent_eid, 4);
  }
};
