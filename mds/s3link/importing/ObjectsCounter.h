// The thread "s3link_cnt" of an import: counts the objects the run will import, for the
// progress shown for the link. It lists the bucket on its own, beside the lister, and gates
// nothing. The operations, the I/O object and the link record outlive the thread.
#pragma once

#include <memory>

#include "common/threading/Thread.h"

namespace tiering {
class S3IO;
}

namespace s3link {
class BucketLink;
class BucketLinkOps;
}  // namespace s3link

namespace s3link::importing {

class ObjectsCounter : public Thread {
 public:
  ObjectsCounter(BucketLinkOps* ops, std::shared_ptr<tiering::S3IO> io, BucketLink* link);

  void Run() override;

 private:
  BucketLinkOps* ops_;
  std::shared_ptr<tiering::S3IO> io_;
  BucketLink* link_;
};

}  // namespace s3link::importing
