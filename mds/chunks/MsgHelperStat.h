// Stat of an entry from the metadata store, and the refresh of a file's dynamic attributes from
// its storage targets while its stored values may be stale (writers present, or the last merge
// was incomplete). A one-target file asks its target in the calling thread, any other in
// parallel on the comm-slave workers. Static operations; no inode lock may be held by the caller.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/net/message/StatData.h"
#include "common/toolkit/OrvuErr.h"

class EntryInfo;
class FileInode;

class MsgHelperStat {
 public:
  // parentMds and parentEid (may be null) are filled for a directory; for any other entry
  // parentMds is set to 0. rof: look the file up in the global inode area first.
  static OrvuErr Stat(EntryInfo* entry, unsigned int userId, StatData& out, unsigned int* parentMds,
                      std::string* parentEid, bool rof);
  // persist: save the inode after a fully successful refresh. outStat (may be null) is filled
  // from the merged values also when the refresh failed.
  static OrvuErr refreshDynAttribs(EntryInfo* entry, bool persist, unsigned int userId, StatData* outStat, bool rof);
  static OrvuErr refreshDynAttribsSequential(std::shared_ptr<FileInode>& inode, const std::string& entryId,
                                             unsigned int userId);
  static OrvuErr refreshDynAttribsParallel(std::shared_ptr<FileInode>& inode, const std::string& entryId,
                                           unsigned int userId);
};
