// What the bucket-link engine and its preload works need of the application beyond the tiering
// side (tiering::TieringApp: master test, S3 store, database, mirror maps, resync flag). The
// application implements it; every call may come from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "mds/s3link/ClusterMap.h"

class AwsS3ClientPool;
class MetaStore;
class MultiWorkQueue;
class Node;

namespace s3link {

class BucketLinkEnv {
 public:
  virtual ~BucketLinkEnv() = default;

  // The link work queue ("linkw" workers): preload works and flush scans, as indirect works.
  virtual MultiWorkQueue* link_work_queue() = 0;
  // The chunk work queue ("s3getw" workers) shared by every preload work's chunk works.
  virtual std::shared_ptr<MultiWorkQueue> chunk_work_queue() = 0;
  virtual MetaStore* link_meta_store() = 0;
  virtual ClusterMap link_cluster_map() = 0;
  virtual std::shared_ptr<Node> link_local_node() = 0;
  virtual uint32_t link_local_node_id() = 0;
  virtual AwsS3ClientPool* link_client_pool() = 0;
  // The root directory belongs to a metadata mirror group.
  virtual bool link_root_mirrored() = 0;
  // The dynamic setting nr_parallel_strips_per_file.
  virtual uint32_t nr_parallel_strips_per_file() = 0;
  // Marks the local mirror pair as needing a resync (not a full one); the mark's result. Named
  // apart from kv::MirrorEnv's hook of the same shape, so one override never answers both.
  virtual bool MarkLinkPairNeedsResync(bool full, const std::string& reason) = 0;
};

}  // namespace s3link
