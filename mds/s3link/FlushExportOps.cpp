#include "mds/s3link/FlushExportOps.h"

#include <algorithm>

#include "common/net/message/TieringRecord.h"
#include "mds/s3link/BucketLinkEnv.h"
#include "mds/s3link/DFS.h"
#include "mds/s3link/WorkerControl.h"
#include "mds/tiering/TieringApp.h"
#include "mds/tiering/s3io/AwsIO.h"
#include "mds/tiering/s3io/Context.h"
#include "mds/tiering/s3io/S3IO.h"

namespace s3link {

std::unique_ptr<FlushExportOps> FlushExportOps::Make(BucketLinkEnv& env, tiering::TieringApp& app,
                                                     const S3BucketCfg& cfg,
                                                     std::shared_ptr<MultiWorkQueue> put_queue,
                                                     std::shared_ptr<TieringRecord> record) {
  AwsS3ClientPool* pool = env.link_client_pool();
  if (pool == nullptr || !put_queue) return nullptr;
  std::unique_ptr<FlushExportOps> out(new FlushExportOps());
  out->cluster_map_ = env.link_cluster_map();
  out->dfs_ = std::make_shared<DFS::Client>(out->cluster_map_);
  out->local_node_ = env.link_local_node();
  out->s3_store_ = app.tiering_s3_store();
  out->client_pool_ = pool;
  out->cfg_ = cfg;
  // The flush's put workers serve the chunk works; this context brings none of its own.
  out->worker_control_ = std::make_shared<WorkerControl>(std::move(put_queue));
  out->record_ = std::move(record);
  out->strips_ = std::max<uint32_t>(env.nr_parallel_strips_per_file(), 1);
  return out;
}

std::shared_ptr<tiering::S3IO> FlushExportOps::NewIO() const {
  std::shared_ptr<tiering::S3IO> io = tiering::CreateS3IO(cfg_.type, client_pool_);
  io->bucket_cfg() = cfg_;
  return io;
}

void FlushExportOps::Fill(BucketLinkOps& ops) const {
  ops.cluster_map = cluster_map_;
  ops.dfs = dfs_;
  ops.local_node = local_node_;
  ops.s3_store = s3_store_;
  ops.client_pool = client_pool_;
  ops.s3io = NewIO();
  ops.worker_control = worker_control_;
  ops.tiering_record = record_;
}

OrvuErr FlushExportOps::ExportFile(BucketLink& link, DFS::FileInfo& file, std::string& new_etag,
                                   std::string& new_key) {
  BucketLinkOps ops;
  Fill(ops);
  return ops.ExportFile(link, std::string(), file, new_etag, new_key);
}

tiering::Status FlushExportOps::HeadObject(tiering::Context& ctx) { return NewIO()->HeadObject(ctx, false); }

}  // namespace s3link
