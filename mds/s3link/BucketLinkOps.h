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
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/toolkit/OrvuErr.h"
#include "common/net/message/s3link/BucketLinkOpMsg.h"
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
struct LinkHistory;
class WorkerControl;

// What an export run is asked to do.
struct BucketLinkExportHint {
  bool single_file = false;   // export only path; its local data is released after the put
  bool skip_upload = false;   // write no object, only clean the file and record its S3 state
  bool change_state = false;  // drive the link through Exporting to Exported with its history
  std::string path;
};

// An admin request on a link: kind 8, sub-kind 1 lists files, 2 exports one file.
struct BucketLinkAdminOp {
  BucketLinkOp op;
  uint64_t offset = 0;
  int32_t limit = -1;
  uint32_t max_files = 0;
  std::vector<int64_t> scan_list_a;
  std::vector<int64_t> scan_list_b;
  std::vector<std::string> files;
};

// What a written object changes in the file's recorded S3 state.
enum class ExportType : uint8_t {
  kSameBucketSameKey = 0,  // new ETag, key unchanged
  kSameBucketNewKey = 1,   // new ETag and key
  kOtherBucket = 2,        // nothing recorded
};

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

  // Exporting one file (the tiering flush and the export pipeline).
  OrvuErr ExportFile(BucketLink& link, const std::string& path, DFS::FileInfo& file, std::string& new_etag,
                     std::string& new_key);
  OrvuErr CheckS3FileChanged(DFS::FileInfo& file, const std::string& key, uint8_t etag_scope);
  OrvuErr UploadZeroObjDirectly(BucketLink& link, DFS::FileInfo& file, const std::string& key, std::string& new_etag,
                                std::string& new_key);
  OrvuErr UploadObjectByMultipart(BucketLink& link, DFS::FileInfo& file, const std::string& key,
                                  std::string& new_etag, std::string& new_key);
  ExportType GetExportType(BucketLink& link, const std::string& key, DFS::FileInfo& file);
  OrvuErr IsInExportScope(const BucketLink& link, const std::string& path, DFS::FileInfo& file);
  OrvuErr NeedDoUpload(const BucketLink& link, const std::string& path, DFS::FileInfo& file);
  // first: the query failed; second: every chunk is exported.
  std::pair<bool, bool> CheckFileExported(BucketLink& link, const std::string& path, DFS::FileInfo& file);
  OrvuErr SetFileDontUpload(BucketLink& link, const std::string& path, DFS::FileInfo& file, bool flag);

  // Link-level operations: exchanges with the master management node and the marks on the link
  // directory's dentry and inode.
  OrvuErr UpdateLink(BucketLink& link, BucketLinkOp op, bool force);
  OrvuErr UpdateStateToFailed(BucketLink& link);
  OrvuErr StatLink(BucketLink& link);
  OrvuErr CleanLink(BucketLink& link);
  OrvuErr SubscribeLink(BucketLink& link, bool flag);
  OrvuErr UnSubscribeLink(BucketLink& link);
  OrvuErr ListLinks(std::map<uint32_t, BucketLink>& links, uint32_t link_id);
  OrvuErr ListPartLinks(std::map<uint32_t, BucketLink>& links, uint32_t& total, uint32_t page, uint32_t page_size,
                        std::string marker);
  OrvuErr HistoryLink(BucketLink& link, std::deque<LinkHistory>& history_list, bool all);
  // The result and, on OK, the new link id (0 otherwise).
  std::pair<OrvuErr, uint32_t> CreateLink(BucketLink& link);
  OrvuErr SetStripSize(BucketLink& link);
  OrvuErr DeleteLink(BucketLink& link, bool force);

  // Runs of a whole link; the caller calls Reset before ImportLink and ExportLink.
  OrvuErr ImportLink(BucketLink& link, bool force);
  OrvuErr ExportLink(BucketLink& link, const BucketLinkExportHint& hint, bool force);
  OrvuErr AdminLink(BucketLink& link, BucketLinkAdminOp& op);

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
