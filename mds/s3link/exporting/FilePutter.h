// A putter of an export run: takes paths from the file queue and, for each, checks that the file
// is unused, writes its object to the link's bucket, cleans the file and records its new S3
// state (and, in removal mode, the run's record of it) at the file's owner. Every path ends in
// the link's progress counters, exported or failed (not in single-file mode, where only a
// failure is kept, as the link's export error). The operations, the link and the queue belong
// to the run's Control and outlive it.
#pragma once

#include <memory>
#include <string>

#include "common/threading/Thread.h"
#include "common/toolkit/OrvuErr.h"
#include "mds/resync/ManyWriteManyReadQueue.h"
#include "mds/s3link/BucketLinkOps.h"

namespace DFS {
class Client;
struct DirInfo;
struct FileInfo;
}  // namespace DFS

namespace s3link {

class BucketLink;

namespace exporting {

class FilePutter : public Thread {
 public:
  FilePutter(int index, BucketLinkOps* ops, BucketLink* link, const BucketLinkExportHint& hint,
             ManyWriteManyReadQueue<std::string>* queue, std::shared_ptr<DFS::Client> dfs);

  void Run() override;

  // Writes the object of path (nothing with skip_upload); info is filled on the way.
  OrvuErr ExportOne(std::string path, std::string& new_etag, std::string& new_key, DFS::FileInfo& info);
  // Single-file mode releases the file's local data; otherwise the file's upload mark is set
  // (mark) or cleared.
  OrvuErr CleanOne(std::string path, bool mark);
  void FileExportRecord(OrvuErr result);

 private:
  // The steps of one path after it was taken from the queue.
  void PutOne(const std::string& path);
  // SetFileS3InfoMsg for the located file at its owner.
  OrvuErr RecordS3State(const std::string& path, const DFS::DirInfo& located, const std::string& new_etag,
                        const std::string& new_key, const std::string& record_key);

  BucketLinkOps* ops_;
  BucketLink* link_;
  BucketLinkExportHint hint_;
  ManyWriteManyReadQueue<std::string>* queue_;
  std::shared_ptr<DFS::Client> dfs_;
};

}  // namespace exporting
}  // namespace s3link
