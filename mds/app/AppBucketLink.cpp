// The application's side of the bucket-link engine and its preload works: the cluster stores
// they reach other nodes through, their settings and the engines' in-flight counts.
#include "common/config/Config.h"
#include "mds/app/App.h"
#include "mds/net/MirrorCommTk.h"
#include "mds/s3link/BucketLinkEngine.h"
#include "mds/s3link/FlushExportOps.h"
#include "mds/tiering/TieringEngine.h"

// Lends the App's cluster stores, settings and in-flight counts to the link and tiering code. The
// map built here carries plain pointers that the App still owns, so it must not outlive them, and
// a store not yet created shows up as null. The accessors further down also cope with a missing
// config or engine.
ClusterMap App::link_cluster_map() {
  ClusterMap map;
  map.app = this;
  map.mgr_nodes = mgr_nodes_.get();
  map.mds_mirror_mapper = mds_mirror_map_.get();
  map.mds_nodes = mds_nodes_.get();
  map.ec_mapper = ec_map_.get();
  map.oss_nodes = oss_nodes_.get();
  map.osd_mapper = osd_mapper_.get();
  map.osd_states = osd_states_.get();
  return map;
}

std::unique_ptr<tiering::FlushExport> App::NewFlushExport(const S3BucketCfg& cfg,
                                                          std::shared_ptr<MultiWorkQueue> put_queue,
                                                          std::shared_ptr<TieringRecord> record) {
  return s3link::FlushExportOps::Make(*this, *this, cfg, std::move(put_queue), std::move(record));
}

// Falls back to 16 while there is no config.
uint32_t App::nr_parallel_strips_per_file() { return config_ ? config_->nr_parallel_strips_per_file.Val() : 16; }

bool App::MarkLinkPairNeedsResync(bool full, const std::string& reason) {
  return MirrorCommTk::SetMirrorNeedsResync(full, reason);
}

// Without an engine the count is 0; otherwise it is a momentary reading that may change at once.
int64_t App::tiering_works_in_flight() { return tiering_engine_ ? tiering_engine_->nr_inflight().load() : 0; }

int64_t App::bucketlink_works_in_flight() {
  return bucket_link_engine_ ? bucket_link_engine_->nr_inflight().load() : 0;
}

// Null when there is no engine, so callers must check. Ownership stays with the App.
s3link::LinkWaker* App::link_engine_waker() { return bucket_link_engine_.get(); }
