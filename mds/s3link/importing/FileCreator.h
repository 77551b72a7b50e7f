// A thread "s3link_io<i>" of an import: turns each object of the object queue into a file of the
// link directory through the DFS client, making the missing directories on its way, and queues
// the path of each new (or already existing) file for preload when the link preloads its data.
// It is a writer of the path queue; the Control registers it right after starting it, and the
// thread withdraws when it ends. Everything it points to outlives the thread.
#pragma once

#include <memory>
#include <string>

#include "common/threading/Thread.h"
#include "common/toolkit/OrvuErr.h"
#include "mds/s3link/importing/Pipeline.h"

namespace DFS {
class Client;
}
namespace tiering {
class S3IO;
}

namespace s3link {
class BucketLink;
class BucketLinkOps;
}  // namespace s3link

namespace s3link::importing {

class FileCreator : public Thread {
 public:
  FileCreator(unsigned index, BucketLinkOps* ops, std::shared_ptr<tiering::S3IO> io, std::shared_ptr<DFS::Client> dfs,
              BucketLink* link, ObjectQueue* objects, PathQueue* paths);

  void Run() override;

  // One object to one file: probes the object, then creates it with retries of transport errors.
  OrvuErr CreateOne(tiering::ObjectMeta& object);
  // The directory walk and the file creation, without probe or retries.
  OrvuErr CreateOneMeta(tiering::ObjectMeta& object, bool use_cache);
  // Counts one result of CreateOne in the link record.
  void FileCreateRecord(OrvuErr result);

 private:
  BucketLinkOps* ops_;
  std::shared_ptr<tiering::S3IO> io_;
  std::shared_ptr<DFS::Client> dfs_;
  BucketLink* link_;
  ObjectQueue* objects_;
  PathQueue* paths_;
  std::string link_text_;  // the record as the run started, for log lines
};

}  // namespace s3link::importing
