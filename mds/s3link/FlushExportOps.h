// The operations context of one tiering flush (tiering::FlushExport): the members of a bucket-link
// operations context for the rule's bucket (an internal file-system client, the S3 store and
// client pool of the application, the flush's put queue, whose workers the flush owns, for the
// chunk works, and the run record). Each call runs on a context and an object I/O of its own,
// since an I/O object serves one caller at a time. The flush owns the object; the application's
// stores and the put queue's workers outlive it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/net/message/S3Cfg.h"
#include "mds/s3link/BucketLinkOps.h"
#include "mds/tiering/FlushExport.h"

class MultiWorkQueue;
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
  tiering::Status HeadObject(tiering::Context& ctx) override;
  uint32_t strips() override { return strips_; }

 private:
  FlushExportOps() = default;
  // A context of this call's own over the shared members.
  void Fill(BucketLinkOps& ops) const;
  std::shared_ptr<tiering::S3IO> NewIO() const;

  ClusterMap cluster_map_;
  std::shared_ptr<DFS::Client> dfs_;
  std::shared_ptr<Node> local_node_;
  S3Store* s3_store_ = nullptr;
  AwsS3ClientPool* client_pool_ = nullptr;
  S3BucketCfg cfg_;
  std::shared_ptr<WorkerControl> worker_control_;
  std::shared_ptr<TieringRecord> record_;
  uint32_t strips_ = 16;
};

}  // namespace s3link
