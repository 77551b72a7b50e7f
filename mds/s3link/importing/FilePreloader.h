// A thread "s3link_preload<i>" of an import: brings the data of each file of the path queue from
// the bucket onto the storage servers (the chunk operations, run on the operations' dynamic
// workers) and records the file's new hot size at its metadata server. Everything it points to
// outlives the thread.
#pragma once

#include <memory>
#include <string>

#include "common/threading/Thread.h"
#include "common/toolkit/OrvuErr.h"
#include "mds/s3link/importing/Pipeline.h"

namespace DFS {
class Client;
}

namespace s3link {
class BucketLink;
class BucketLinkOps;
}  // namespace s3link

namespace s3link::importing {

class FilePreloader : public Thread {
 public:
  FilePreloader(unsigned index, BucketLinkOps* ops, BucketLink* link, std::shared_ptr<DFS::Client> dfs,
                PathQueue* paths);

  void Run() override;

  // Ignore for a file that is not on S3; else OK or the error of the last step tried.
  OrvuErr PreloadOne(std::string& path);
  // Counts one result of PreloadOne in the link record (Ignore counts nothing).
  void FilePreloadRecord(OrvuErr result);

 private:
  BucketLinkOps* ops_;
  BucketLink* link_;
  std::shared_ptr<DFS::Client> dfs_;
  PathQueue* paths_;
  std::string link_text_;  // the record as the run started, for log lines
};

}  // namespace s3link::importing
