// The operations context of one tiering flush (tiering::FlushExport): a bucket-link operations
// context bound to the rule's bucket, with an internal file-system client, the S3 store and
// client pool of the application, and the flush's put queue (whose workers the flush owns) for
// its chunk works. The flush owns the object; the application's stores and the put queue's
// workers outlive it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "mds/s3link/BucketLinkOps.h"
#include "mds/tiering/FlushExport.h"

class MultiWorkQueue;
struct S3BucketCfg;
struct TieringRecord;

namespace tiering {
class TieringApp;
}

namespace s3link {

class BucketLinkEnv;

class FlushExportOps : public tiering::FlushExport {
 public:
  // Null when the application has no S3 client pool or no put queue is given.
  static std::unique_ptr<FlushExportOps> Make(BucketLinkEnv& env, tiering::TieringApp& app, const S3BucketCfg& cfg,
                                              std::shared_ptr<MultiWorkQueue> put_queue,
                                              std::shared_ptr<TieringRecord> record);

  OrvuErr ExportFile(BucketLink& link, DFS::FileInfo& file, std::string& new_etag, std::string& new_key) override;
  tiering::S3IO* s3io() override { return ops_.s3io.get(); }
  uint32_t strips() override { return strips_; }

  BucketLinkOps& ops() { return ops_; }

 private:
  FlushExportOps() = default;

  BucketLinkOps ops_;
  uint32_t strips_ = 16;
};

}  // namespace s3link
