// The operations context through which a flush exports whole files of a tiering rule to the
// rule's bucket (the bucket-link file export, run by the storage servers sending the chunks as
// parts). The application builds one per flush (TieringApp::NewFlushExport); the scan work owns
// it and its put works share it, each export on its own worker. It outlives every put work of
// its flush.
#pragma once

#include <cstdint>
#include <string>

#include "common/toolkit/OrvuErr.h"

namespace DFS {
struct FileInfo;
}

namespace s3link {
class BucketLink;
}

namespace tiering {

class S3IO;

class FlushExport {
 public:
  virtual ~FlushExport() = default;

  // Writes file as one object under its tiering key (file.s3_info.link_id is 0); link is a record
  // of the caller's making that names the bucket and the chunks per batch. The outputs stay as
  // they were for such a file.
  virtual OrvuErr ExportFile(s3link::BucketLink& link, DFS::FileInfo& file, std::string& new_etag,
                             std::string& new_key) = 0;
  // The object I/O bound to the flush's bucket; never null.
  virtual S3IO* s3io() = 0;
  // Chunks handed to the storage servers per batch (nr_parallel_strips_per_file).
  virtual uint32_t strips() = 0;
};

}  // namespace tiering
