// The storage-server side of a file migration: copying the chunk files of every stripe position
// whose source and destination ids differ (one MigrateFileWork per moved position on the
// comm-slave queue, while the caller watches the file's interrupt mark), and removing the chunk
// files of the moved positions on one side afterwards. Static operations; no inode lock may be
// held by the caller. Both return only after every work they queued has counted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/net/message/PathInfo.h"
#include "common/net/message/StripePattern.h"
#include "common/toolkit/OrvuErr.h"

struct FileRefOut;

class MsgHelperMigrate {
 public:
  // How often a waiting migration looks at the file's interrupt mark.
  static constexpr int kInterruptPollMs = 100;

  // Copies the chunk files of every moved position. The first failure in position order is
  // returned (DontExist from a storage server is none). When the file's interrupt mark is set
  // during the copy, the migration marks are reset (migrating clear, interrupt set), both
  // references of file are released (it is empty afterwards), the running works are waited for
  // and InUse is returned. A destination list shorter than the source list is refused with
  // InvalidArgument before anything is sent.
  static OrvuErr MigrateFile(FileRefOut& file, std::vector<uint16_t>* source, std::vector<uint16_t>* destination);

  // Removes the chunk files on lose[i] at every position i where lose[i] differs from other[i].
  // UnknownOsd, with nothing sent, for a missing list or lists of different lengths. A target the
  // cluster map does not know counts as done; otherwise the value of the last failing position.
  static OrvuErr UnlinkChunkFiles(const std::string& entryId, PathInfo& pathInfo, StripePatternType type,
                                  unsigned msgUserId, std::vector<uint16_t>* lose, std::vector<uint16_t>* other);
};
