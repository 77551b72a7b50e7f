// The operations context of the bucket-link code: everything one import, export or file
// operation works with (the file-system client, the local node, the S3 store and client pool,
// the object I/O, the worker control whose queue runs the chunk works, the cluster map through
// which requests find their targets, the tiering run a flush works for) and its two run flags.
//
// The context owns its shared members by reference count; s3_store and client_pool belong to the
// application. One context serves one import, export or file at a time; the run flags may be
// read and written from any thread (sequentially consistent atomics, no lock).
//
// The chunk operations send one request per chunk (codes 1, 2) or per target (codes 3 to 5) to
// the storage servers, as works on worker_control's queue, and block the calling thread until
// every work has ended: a stop (the application terminating, or the tiering run aborted) is seen
// within 100 ms, aborts a multipart upload in progress and still waits for the works in flight,
// since their reply slots belong to the call.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "common/toolkit/OrvuErr.h"
#include "mds/s3link/BucketLinkFileOp.h"
#include "mds/s3link/ClusterMap.h"

class AwsS3ClientPool;
class Node;
class S3Store;
struct TieringRecord;

namespace DFS {
class Client;
struct FileInfo;
}  // namespace DFS

namespace tiering {
class S3IO;
}

namespace s3link {

class BucketLink;
class WorkerControl;

class BucketLinkOps {
 public:
  // A context for one file or one flush starts running, without error.
  BucketLinkOps();
  ~BucketLinkOps();
  BucketLinkOps(const BucketLinkOps&) = delete;
  BucketLinkOps& operator=(const BucketLinkOps&) = delete;

  // Run flags. Reset before a link-level run; during a run only false is stored into running.
  void Reset();
  void SetStopRunning();
  void SetRuntimeErr(OrvuErr err);
  bool KeepRunning() const;

  // Runs op on the chunks (codes 1, 2: one batch from op.chunk_start) or targets (codes 3 to 5)
  // of the file; the outcome is in op (err, eof, eof_upload, in_scope, exported, parts). Reads
  // only the export bucket id of link.
  void OperateFileChunks(const BucketLink& link, DFS::FileInfo& info, BucketLinkFileOp& op);
  // Fills every chunk of the file from its object, in batches of the link's import strip count;
  // OK when all were filled, else the first error (the next attempt starts at chunk 0 again).
  OrvuErr ImportFile(BucketLink& link, DFS::FileInfo& info);

  // True when the operations must stop: no application or one that is terminating, or the
  // tiering run aborted.
  bool Stopping() const;

  std::atomic<bool> running{true};
  std::atomic<OrvuErr> runtime_err{OrvuErr::OK};
  std::shared_ptr<DFS::Client> dfs;
  std::shared_ptr<Node> local_node;
  S3Store* s3_store = nullptr;
  AwsS3ClientPool* client_pool = nullptr;
  std::shared_ptr<tiering::S3IO> s3io;
  std::shared_ptr<WorkerControl> worker_control;
  ClusterMap cluster_map;
  std::shared_ptr<TieringRecord> tiering_record;
};

}  // namespace s3link
