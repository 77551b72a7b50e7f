// A file as the cluster-internal file-system client sees it: what the tiering export and the
// bucket-link work need to address the file's chunks and objects. The metadata store fills it
// from a referenced inode (MetaStore::FillDfsFileInfo), the file-system client from an
// entry-information reply (DFS::Client::FillFileInfo); the bucket-link code reads it. A plain value that owns its copy of the stripe pattern; not copyable because of it.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <string>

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
  uint64_t hot_size = 0;
  uint64_t proj = 0;
  uint32_t tiering = 0;
  // The metadata server (or mirror group) owning the file's parent directory.
  uint32_t owner_mds = 0;
  uint64_t nr_hardlinks = 0;
  uint64_t s3_size = 0;

  // "(s3i={} eid={} peid={} pattern={} size={} hot_size={} proj={} tiering={} s3_size={} owner_mds={})"
  std::string ToStr() const {
    return fmt::format("(s3i={} eid={} peid={} pattern={} size={} hot_size={} proj={} tiering={} s3_size={} owner_mds={})",
                       s3_info.ToStr(), entry.entry_id, path_info.orig_parent_eid,
                       pattern ? pattern->TypeToStr() : std::string("none"), size, hot_size, proj, tiering, s3_size,
                       owner_mds);
  }
};

}  // namespace DFS
