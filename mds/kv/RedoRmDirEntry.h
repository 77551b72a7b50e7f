// The value of an rmdir redo-log record in cf_redo_log: the directory whose removal is in
// progress, so that an interrupted rmdir can be finished or undone later. Stored on disk.
//
// Layout, little-endian (strings: u32 length, the bytes, a NUL, then zeros until the string
// field's own size is a multiple of 4):
//   string peid, string eid, string dir, u8 mirrored, i64 insert_time (unaligned),
//   string dir_path (its padding counts from its own start).
// Bytes after dir_path are ignored. Readers never fail by themselves: the caller checks the
// decoder once at the end (Good()).
#pragma once

#include <cstdint>
#include <string>

#include "common/net/message/EncDec.h"

struct RedoRmDirEntry {
  static constexpr uint32_t kStrAlign = 4;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % encdec::Str(obj->peid, kStrAlign) % encdec::Str(obj->eid, kStrAlign) % encdec::Str(obj->dir, kStrAlign) %
        obj->mirrored % obj->insert_time % encdec::Str(obj->dir_path, kStrAlign);
  }

  // "(peid={} eid={} dir={} mirrored={} insert_time={})"
  std::string ToStr() const;

  bool operator==(const RedoRmDirEntry&) const = default;

  std::string peid;      // the parent directory's entry id
  std::string eid;       // the removed directory's entry id
  std::string dir;       // its name in the parent
  bool mirrored = false; // the parent is buddy-mirrored
  int64_t insert_time = 0;  // wall-clock seconds when the record was made
  std::string dir_path;  // from the request's change-log event; empty without one
};
