// One audit event of a change, carried by the namespace requests that asked for auditing.
//
// Wire form:
//   u32 type word (low 16 bits the event type; bit 0x10000: the caller fields follow)
//   string path (unpadded)   u8 has second path (non-zero reads as true)
//   [string second path (unpadded), when set]
//   [string uid, string gid, string comm (unpadded), u32 pid, when bit 0x10000 is set]
#pragma once

#include <cstdint>
#include <string>

#include "common/net/message/EncDec.h"
#include "common/toolkit/AuditLog.h"

// FileEventType and FileEventTypeToStr come from the audit log, which names the same events.

struct FileEvent {
  static constexpr uint32_t kTypeMask = 0xFFFF;
  static constexpr uint32_t kCallerFields = 0x10000;

  // Bits above the caller bit are kept as received.
  uint32_t type_word = 0;
  std::string path;
  bool has_second_path = false;
  std::string second_path;
  std::string uid;
  std::string gid;
  std::string comm;
  uint32_t pid = 0;

  uint32_t EventType() const { return type_word & kTypeMask; }
  bool HasCallerFields() const { return (type_word & kCallerFields) != 0; }
  void SetType(FileEventType type, bool withCaller) {
    type_word = static_cast<uint32_t>(type) | (withCaller ? kCallerFields : 0);
  }

  bool operator==(const FileEvent&) const = default;

  // "(path={} pid={} uid={} gid={})", as request log texts show an event.
  std::string ToStr() const;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->type_word % encdec::Str(obj->path, 1) % obj->has_second_path;
    if (obj->has_second_path) ctx % encdec::Str(obj->second_path, 1);
    if (obj->type_word & kCallerFields) {
      ctx % encdec::Str(obj->uid, 1) % encdec::Str(obj->gid, 1) % encdec::Str(obj->comm, 1) % obj->pid;
    }
  }
};
