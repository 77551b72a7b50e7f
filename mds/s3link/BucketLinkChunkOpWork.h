// The work that sends one chunk operation of a bucket-linked file to the storage server of the
// chunk's target and hands the outcome to the thread that queued it. The work owns its request
// and the PathInfo the request points at; the reply slot and the counter are the caller's and
// must stay alive until the work has counted (its very last step, whatever the outcome).
//
// The reply is awaited with the given time-out (the request client's own by default), so a
// storage server that never answers costs a worker that long and no longer. The request client
// repeats a send that failed in transport once; the work itself never repeats.
#pragma once

#include <memory>

#include "common/net/message/PathInfo.h"
#include "common/net/message/s3link/BucketLinkChunkOpMsg.h"
#include "common/nodes/MsgLib.h"
#include "common/threading/Work.h"
#include "mds/s3link/ClusterMap.h"

class SynchronizedCounter;

namespace s3link {

class BucketLinkChunkOpWork : public Work {
 public:
  // msg must be non-null; its path_info is pointed at the work's copy of path.
  BucketLinkChunkOpWork(SynchronizedCounter* counter, std::unique_ptr<BucketLinkChunkOpMsg> msg, PathInfo path,
                        BucketLinkChunkOpRespMsg* resp, const ClusterMap& cluster_map,
                        RpcTimeoutCfg timeout = RpcTimeoutCfg::Min(0));
  ~BucketLinkChunkOpWork() override;

  // Sends the request, fills the reply slot (the whole reply, or only err on a failed send) and
  // counts. The buffers are not used.
  void Process(char* in, unsigned in_len, char* out, unsigned out_len) override;

 private:
  void Run();

  SynchronizedCounter* counter_;
  std::unique_ptr<BucketLinkChunkOpMsg> msg_;
  PathInfo path_info_;
  BucketLinkChunkOpRespMsg* resp_;
  ClusterMap cluster_map_;
  RpcTimeoutCfg timeout_;
};

}  // namespace s3link
