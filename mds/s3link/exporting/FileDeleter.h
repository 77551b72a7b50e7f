// A deleter of a removal run: takes paths from the deletion queue, unlinks the file and then
// the directories it emptied, up to but never including the link directory. Only paths strictly
// inside the link directory whose file still carries the link's id are removed: the paths come
// from records that other servers keep. The operations, the link and the queue belong to the
// run's Control and outlive it.
#pragma once

#include <memory>
#include <string>

#include "common/threading/Thread.h"
#include "common/toolkit/OrvuErr.h"
#include "mds/resync/ManyWriteManyReadQueue.h"
#include "mds/s3link/BucketLinkOps.h"

namespace DFS {
class Client;
}

namespace s3link {

class BucketLink;

namespace exporting {

class FileDeleter : public Thread {
 public:
  FileDeleter(int index, BucketLinkOps* ops, BucketLink* link, const BucketLinkExportHint& hint,
              ManyWriteManyReadQueue<std::string>* queue, std::shared_ptr<DFS::Client> dfs);

  void Run() override;

  // OK or DontExist when nothing of the link's is left at path; else the failure, to be retried.
  OrvuErr DeleteFile(std::string path);
  // Removes the emptied directories from path's parent up to the link directory; OK, DontExist
  // or NotEmpty when nothing more is to be removed.
  OrvuErr DeleteDir(std::string path);

 private:
  BucketLinkOps* ops_;
  BucketLink* link_;
  BucketLinkExportHint hint_;
  ManyWriteManyReadQueue<std::string>* queue_;
  std::shared_ptr<DFS::Client> dfs_;
};

}  // namespace exporting
}  // namespace s3link
