// A POSIX access control list as clients store it in "system.posix_acl_access" and
// "system.posix_acl_default". The server keeps those values opaque, except when an entry is
// created in a directory with a default ACL: the creating code decodes the parent's default ACL
// here and folds it into the new entry's mode. Entries keep the order of the stored value.
//
// Value (little-endian), version 2 of the Linux ACL attribute format:
//   u32 version (2), then per entry: u16 tag, u16 perm, u32 id   (4 + 8 * N bytes)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/toolkit/OrvuErr.h"

struct ACLEntry {
  static constexpr uint16_t kUserObj = 0x01;
  static constexpr uint16_t kUser = 0x02;
  static constexpr uint16_t kGroupObj = 0x04;
  static constexpr uint16_t kGroup = 0x08;
  static constexpr uint16_t kMask = 0x10;
  static constexpr uint16_t kOther = 0x20;

  uint16_t tag = 0;
  uint16_t perm = 0;  // read 4, write 2, execute 1; higher bits are carried along
  uint32_t id = 0;    // of a named user or group

  bool operator==(const ACLEntry&) const = default;
};

class PosixACL {
 public:
  static constexpr const char* accessACLXAttrName = "system.posix_acl_access";
  static constexpr const char* defaultACLXAttrName = "system.posix_acl_default";
  static constexpr uint32_t kVersion = 2;
  static constexpr size_t kHeaderLen = 4;
  static constexpr size_t kEntryLen = 8;

  // False for a value shorter than the header or of another version (entries kept), and for a
  // value whose last entry is cut short (the complete fields of that entry are kept, the rest 0).
  bool decodeXAttr(const std::vector<char>& value);
  void encodeXAttr(std::vector<char>& value) const;
  // Narrows the owner, group-class (mask, else owning group) and other entries to the requested
  // mode and the mode to them; only the nine permission bits of mode change. needsACL: the ACL
  // names users or groups, which the mode cannot express. InternalError for an empty ACL, an
  // unknown tag, or neither mask nor owning group; mode is then unchanged.
  OrvuErr modifyModeBits(int& mode, bool& needsACL);
  std::string ToStr();

  std::vector<ACLEntry>& entries() { return entries_; }
  const std::vector<ACLEntry>& entries() const { return entries_; }

 private:
  std::vector<ACLEntry> entries_;
};
