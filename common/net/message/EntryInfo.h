// The address of one file-system entry, passed to nearly every metadata operation and carried in
// most namespace requests. A plain value: copies own their strings.
//
// Wire form (one field order for both directions):
//   u32 type (DirEntryType)   u32 flags   string peid (padded to 4)   string eid (padded to 4)
//   string name (padded to 4)   u32 owner   u16 padding (written 0, skipped unread)
// An entry with a 4-byte peid, a 4-byte eid and a 1-byte name takes 46 bytes, an empty one 38.
#pragma once

#include <cstdint>
#include <string>

#include "common/net/message/EncDec.h"

enum class DirEntryType : uint32_t {
  kInvalid = 0,
  kDirectory = 1,
  kRegularFile = 2,
  kSymlink = 3,
  kBlockDevice = 4,
  kCharDevice = 5,
  kFifo = 6,
  kSocket = 7,
};

class EntryInfo {
 public:
  static constexpr uint32_t kFlagInlined = 0x1;   // "i": inode inlined in the dentry
  static constexpr uint32_t kFlagMirrored = 0x2;  // "m"; owner is then the mirror-group id
  static constexpr uint32_t kFlagU = 0x4;         // "u"
  static constexpr uint32_t kPaddingLen = 2;

  EntryInfo() = default;
  EntryInfo(uint32_t owner, std::string peid, std::string eid, std::string name, DirEntryType type, uint32_t entryFlags)
      : owner_node_id(owner),
        parent_entry_id(std::move(peid)),
        entry_id(std::move(eid)),
        file_name(std::move(name)),
        entry_type(type),
        flags(entryFlags) {}

  bool IsInlined() const { return (flags & kFlagInlined) != 0; }
  bool IsMirrored() const { return (flags & kFlagMirrored) != 0; }

  // "(owner={} peid={} eid={} f={} type={}{})": f is the name, the last part the flag letters.
  std::string str() const;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->entry_type % obj->flags % encdec::Str(obj->parent_entry_id, 4) % encdec::Str(obj->entry_id, 4) %
        encdec::Str(obj->file_name, 4) % obj->owner_node_id % encdec::Pad{kPaddingLen};
  }

  bool operator==(const EntryInfo&) const = default;

  uint32_t owner_node_id = 0;
  std::string parent_entry_id;
  std::string entry_id;
  std::string file_name;
  DirEntryType entry_type = DirEntryType::kInvalid;
  uint32_t flags = 0;  // bits this server does not know travel unchanged
};
