// Extended attributes of a metadata entry given by its descriptor: finds the inode object that
// holds the entry's attributes (its directory for a directory, the parent's dentry file for an
// inlined file or any other entry, the separate inode file for a file whose inode left its
// dentry) and calls it. The store is the calling thread's application's (StoreApp::store_meta_store).
//
// No state and no locks of its own. The inlined flag of the caller's EntryInfo is changed during
// a call on a regular file, so that EntryInfo must not be shared with another thread meanwhile;
// it leaves the call cleared when the inode turned out not to be inlined.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/toolkit/OrvuErr.h"
#include "mds/storage/XattrTk.h"

class EntryInfo;

class MdsXattr {
 public:
  // Largest value a client may read through the metadata server.
  static constexpr size_t kMaxGetValueLen = 61440;

  MdsXattr() = delete;

  // name is the entry's attribute name, without the local prefix. flags as setxattr(2).
  static OrvuErr SetXattr(EntryInfo* entryInfo, const std::string& name, const std::vector<char>& value, int flags);
  static OrvuErr RemoveXattr(EntryInfo* entryInfo, const std::string& name);
  static xattr::ListResult ListXattr(EntryInfo* entryInfo);
  // A value longer than kMaxGetValueLen answers InternalError and no bytes, with length 0, or
  // with the value's length for a size query (size 0).
  static xattr::ValueResult GetXattr(EntryInfo* entryInfo, const std::string& name, size_t size);
};
