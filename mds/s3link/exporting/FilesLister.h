// The walk of an export run: lists the link directory's tree through the file-system client,
// checks every file and queues the paths to export. It registers as the one writer of the file
// queue when built and ends its writing when its Run ends, so the putters see the end of the
// walk. The operations, the link and the queue belong to the run's Control and outlive it.
#pragma once

#include <memory>
#include <string>

#include "common/threading/Thread.h"
#include "common/toolkit/OrvuErr.h"
#include "mds/resync/ManyWriteManyReadQueue.h"

namespace DFS {
class Client;
}

namespace s3link {

class BucketLink;
class BucketLinkOps;

namespace exporting {

class FilesLister : public Thread {
 public:
  FilesLister(BucketLinkOps* ops, std::shared_ptr<DFS::Client> dfs, BucketLink* link,
              ManyWriteManyReadQueue<std::string>* queue, bool located);

  void Run() override;

  // The walk's verdict on one file: OK to export it, InternalError to count it only, Ignore to
  // pass over it. Updates the link's history counters.
  OrvuErr CheckFile(std::string& path);

 private:
  BucketLinkOps* ops_;
  std::shared_ptr<DFS::Client> dfs_;
  BucketLink* link_;
  ManyWriteManyReadQueue<std::string>* queue_;
  bool located_;
};

}  // namespace exporting
}  // namespace s3link
