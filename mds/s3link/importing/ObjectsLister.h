// The thread "s3link_list" of an import: lists the bucket (or the prefix, or probes the one
// named object) page by page into the object queue, and after a listing that reached its end
// moves the link's filter_time to the newest object seen. It is the object queue's only writer:
// the constructor registers it, and the thread withdraws when it ends. The operations, the
// link record and the queue outlive the thread.
#pragma once

#include <memory>

#include "common/threading/Thread.h"
#include "mds/s3link/importing/Pipeline.h"

namespace tiering {
class S3IO;
}

namespace s3link {
class BucketLink;
class BucketLinkOps;
}  // namespace s3link

namespace s3link::importing {

class ObjectsLister : public Thread {
 public:
  ObjectsLister(BucketLinkOps* ops, std::shared_ptr<tiering::S3IO> io, BucketLink* link, ObjectQueue* objects);

  void Run() override;

 private:
  void ProbeOne();
  void ListAll();
  void AddListed(uint64_t n);

  BucketLinkOps* ops_;
  std::shared_ptr<tiering::S3IO> io_;
  BucketLink* link_;
  ObjectQueue* objects_;
};

}  // namespace s3link::importing
