// A file as the cluster-internal file-system client sees it: what the tiering export and the
// bucket-link work need to address the file's chunks and objects. The metadata store fills it
// from a referenced inode (MetaStore::FillDfsFileInfo); the bucket-link code reads it. A plain
// value that owns its copy of the stripe pattern; not copyable because of it.
#pragma once

#include <cstdint>
#include <memory>

#include "common/net/message/EntryInfo.h"
#include "common/net/message/FileS3Info.h"
#include "common/net/message/PathInfo.h"
#include "common/net/message/StripePattern.h"

namespace DFS {

struct FileInfo {
  EntryInfo entry;
  std::unique_ptr<StripePattern> pattern;
  PathInfo path_info;
  int64_t size = 0;
  FileS3Info s3_info;
  uint64_t proj = 0;
  uint32_t tiering = 0;
  uint64_t nr_hardlinks = 0;
};

}  // namespace DFS
