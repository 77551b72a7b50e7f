// Pages through the link-export records that one metadata mirror group keeps for this run and
// queues their paths for the deleters. It registers as a writer of the deletion queue when built
// and ends its writing when its Run ends. A batch that fails (a listing cut short answers
// TryAgain) is asked for again from the same key: only a full answer with fewer values than the
// batch size ends the listing, or a full one whose last key does not move on (logged). The operations, the link and the queue belong to the run's
// Control and outlive it.
#pragma once

#include <cstdint>
#include <string>

#include "common/threading/Thread.h"
#include "mds/resync/ManyWriteManyReadQueue.h"

namespace s3link {

class BucketLink;
class BucketLinkOps;

namespace exporting {

class DbScaner : public Thread {
 public:
  static constexpr uint32_t kBatchSize = 1000;

  DbScaner(BucketLinkOps* ops, BucketLink* link, ManyWriteManyReadQueue<std::string>* queue, uint32_t group_id);

  void Run() override;

 private:
  BucketLinkOps* ops_;
  BucketLink* link_;
  ManyWriteManyReadQueue<std::string>* queue_;
  uint32_t batch_size_ = kBatchSize;
  uint32_t group_id_;
};

}  // namespace exporting
}  // namespace s3link
