// Extended attributes of entries, kept as user attributes of the entry's local metadata file under
// one fixed prefix so that nothing else on those files is taken for an entry attribute.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/toolkit/OrvuErr.h"

namespace xattr {

inline constexpr char kUserXattrPrefix[] = "user.zoXA.";
inline constexpr size_t kUserXattrPrefixLen = sizeof(kUserXattrPrefix) - 1;

struct ListResult {
  OrvuErr err = OrvuErr::OK;
  std::vector<std::string> names;
};

struct ValueResult {
  int64_t length = 0;  // as the file system reported it
  std::vector<char> value;  // at most the requested size
  OrvuErr err = OrvuErr::OK;
};

// flags as setxattr(2): 0, XATTR_CREATE or XATTR_REPLACE.
OrvuErr SetUserXattr(const std::string& path, const std::string& name, const void* value, size_t size, int flags);
OrvuErr RemoveUserXattr(const std::string& path, const std::string& name);
// Every attribute name of the file.
ListResult ListXattrs(const std::string& path);
// The entry's attribute names, prefix removed.
ListResult ListUserXattrs(const std::string& path);
// Reads the attribute named exactly localName (the caller adds the prefix); size 0 asks for the
// length only.
ValueResult GetXattr(const std::string& path, const std::string& localName, size_t size);

}  // namespace xattr
