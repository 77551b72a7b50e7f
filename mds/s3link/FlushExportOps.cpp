/*
 * Assembles a bucket-link export context for a flush from the node's stores, its S3 client pool
 * and the caller's put queue, then exports single files through it. Make fills ops_ completely
 * before handing the object out, and ExportFile only forwards to that state.
 */
#include "mds/s3link/FlushExportOps.h"

#include <algorithm>

#include "common/net/message/S3Cfg.h"
#include "common/net/message/TieringRecord.h"
#include "mds/s3link/BucketLinkEnv.h"
#include "mds/s3link/DFS.h"
#include "mds/s3link/WorkerControl.h"
#include "mds/tiering/TieringApp.h"
#include "mds/tiering/s3io/AwsIO.h"
#include "mds/tiering/s3io/S3IO.h"

namespace s3link {

std::unique_ptr<FlushExportOps> FlushExportOps::Make(BucketLinkEnv& env, tiering::TieringApp& app,
                                                     const S3BucketCfg& cfg,
                                                     std::shared_ptr<MultiWorkQueue> put_queue,
                                                     std::shared_ptr<TieringRecord> record) {
  AwsS3ClientPool* pool = env.link_client_pool();
  // Checked before anything is built: without a client pool or put queue the result is null, which
  // callers must test for.
  if (pool == nullptr || !put_queue) return nullptr;
  std::unique_ptr<FlushExportOps> out(new FlushExportOps());
  BucketLinkOps& ops = out->ops_;
  ops.cluster_map = env.link_cluster_map();
  // Needs cluster_map set above. Each context gets its own client, so its directory cache starts
  // empty.
  ops.dfs = std::make_shared<DFS::Client>(ops.cluster_map);
  ops.local_node = env.link_local_node();
  ops.s3_store = app.tiering_s3_store();
  ops.client_pool = pool;
  ops.s3io = tiering::CreateS3IO(cfg.type, pool);
  // CreateS3IO was given only the type and pool; the full bucket settings arrive here.
  ops.s3io->bucket_cfg() = cfg;
  // The flush's put workers serve the chunk works; this context brings none of its own.
  ops.worker_control = std::make_shared<WorkerControl>(std::move(put_queue));
  ops.tiering_record = std::move(record);
  // A configured 0 becomes 1, while 8 stays 8.
  out->strips_ = std::max<uint32_t>(env.nr_parallel_strips_per_file(), 1);
  return out;
}

OrvuErr FlushExportOps::ExportFile(BucketLink& link, DFS::FileInfo& file, std::string& new_etag,
                                   std::string& new_key) {
  return ops_.ExportFile(link, std::string(), file, new_etag, new_key);
}

}  // namespace s3link
