// Transfers of whole files or byte ranges between local storage and one S3 object, in parts of
// the buffer size, on a shared executor: an upload larger than one buffer becomes a multipart
// upload whose parts run in parallel, a download a run of ranged reads written into the caller's
// stream. A failed transfer keeps what succeeded: RetryUpload and RetryDownload send only the
// parts that failed, in the same upload, possibly through another endpoint's manager.
//
// One manager per endpoint (its S3 client); every manager of a pooled client shares the client's
// executor. Part buffers are taken from a per-manager pool capped at max_heap bytes, so memory
// stays bounded however many transfers run. A manager and its executor must outlive the
// transfers they run: callers wait for every handle they start (WaitUntilFinished).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mds/tiering/s3io/http/S3Client.h"

namespace tiering {

// A fixed number of threads over one task queue; the threads start with the first task. The
// destructor runs the tasks still queued, then joins.
class PooledThreadExecutor {
 public:
  explicit PooledThreadExecutor(uint32_t threads);
  ~PooledThreadExecutor();
  PooledThreadExecutor(const PooledThreadExecutor&) = delete;
  PooledThreadExecutor& operator=(const PooledThreadExecutor&) = delete;

  void Submit(std::function<void()> task);
  bool started() const;
  uint32_t thread_count() const { return threads_; }

 private:
  void Loop();

  const uint32_t threads_;
  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> workers_;
  bool start_tried_ = false;
  bool stop_ = false;
};

enum class TransferStatus : int {
  kExactObjectAlreadyExists = 0,
  kNotStarted = 1,
  kInProgress = 2,
  kCanceled = 3,
  kFailed = 4,
  kCompleted = 5,
  kAborted = 6,
};

// The caller context of an upload: the identity of the I/O object that started it, its first id
// in the low half and its second id in the high half.
struct AwsAsyncContext {
  explicit AwsAsyncContext(uint16_t first, uint16_t second) : ids(uint32_t{second} << 16 | first) {}
  uint16_t first() const { return static_cast<uint16_t>(ids & 0xffff); }
  uint16_t second() const { return static_cast<uint16_t>(ids >> 16); }
  uint32_t ids;
};

struct DownloadConfiguration {
  std::string version_id;  // empty: the current version
};

// Where a download writes: the stream's put position when the factory returns it is where the
// first byte of the range goes. A stream that cannot be written fails the parts.
using StreamFactory = std::function<std::shared_ptr<std::iostream>()>;

class TransferHandle {
 public:
  void WaitUntilFinished();
  TransferStatus GetStatus() const;
  s3http::S3ErrorInfo GetLastError() const;
  std::map<std::string, std::string> GetMetadata() const;
  uint64_t GetBytesTransferred() const;
  uint64_t GetBytesTotalSize() const;
  std::shared_ptr<const AwsAsyncContext> GetContext() const;
  std::string GetMultipartUploadId() const;
  bool IsMultipart() const;

 private:
  friend class TransferManager;

  struct Part {
    uint64_t offset = 0;  // in the local file (upload) or from the range start (download)
    uint64_t length = 0;
    int32_t number = 0;
    bool done = false;
    uint64_t moved = 0;  // bytes of this part counted in bytes_
    std::string etag;
  };

  mutable std::mutex lock_;
  std::condition_variable done_cv_;
  TransferStatus status_ = TransferStatus::kNotStarted;
  bool running_ = false;
  s3http::S3ErrorInfo error_;
  bool failed_ = false;
  std::map<std::string, std::string> meta_;
  uint64_t bytes_ = 0;
  uint64_t total_ = 0;
  std::shared_ptr<const AwsAsyncContext> context_;
  bool upload_ = true;
  std::string bucket_;
  std::string key_;
  std::string path_;
  std::string content_type_;
  std::map<std::string, std::string> user_meta_;
  std::string upload_id_;
  bool planned_ = false;
  bool multipart_ = false;
  std::vector<Part> parts_;
  size_t pending_ = 0;
  bool abort_ = false;
  bool abort_sent_ = false;
  // downloads
  uint64_t object_offset_ = 0;
  uint64_t count_ = 0;
  // The object's ETag when the download was planned: every ranged read is conditional on it, so
  // a rewrite between two parts fails the transfer instead of mixing two versions.
  std::string start_etag_;
  StreamFactory factory_;
  std::shared_ptr<std::iostream> stream_;
  int64_t stream_base_ = -1;
};

class TransferManager {
 public:
  // Asked after every part an upload sent; may abort the upload through the manager.
  using UploadProgress = std::function<void(TransferManager&, const std::shared_ptr<TransferHandle>&)>;

  struct Config {
    std::shared_ptr<s3http::S3Client> client;
    PooledThreadExecutor* executor = nullptr;  // shared, owned by the pooled client
    uint64_t buffer_size = uint64_t{8} << 20;  // part size; 0 counts as 1
    uint64_t max_heap = uint64_t{256} << 20;   // bytes of part buffers at most
    bool compute_content_md5 = false;
    UploadProgress upload_progress;
  };

  static std::shared_ptr<TransferManager> Create(Config config);
  explicit TransferManager(Config config);
  TransferManager(const TransferManager&) = delete;
  TransferManager& operator=(const TransferManager&) = delete;

  std::shared_ptr<TransferHandle> UploadFile(const std::string& path, const std::string& bucket,
                                             const std::string& key, const std::string& content_type,
                                             const std::map<std::string, std::string>& metadata,
                                             std::shared_ptr<const AwsAsyncContext> context);
  // Restarts a failed upload: only the parts that did not succeed are sent again.
  std::shared_ptr<TransferHandle> RetryUpload(const std::string& path, const std::shared_ptr<TransferHandle>& handle);
  // count 0 reads from offset to the end of the object.
  std::shared_ptr<TransferHandle> DownloadFile(const std::string& bucket, const std::string& key, uint64_t offset,
                                               uint64_t count, StreamFactory factory,
                                               const DownloadConfiguration& config, const std::string& target,
                                               std::shared_ptr<const AwsAsyncContext> context);
  std::shared_ptr<TransferHandle> RetryDownload(const std::shared_ptr<TransferHandle>& handle);
  // Stops the upload's remaining parts and abandons its multipart upload at the store; the
  // transfer ends aborted.
  void AbortMultipartUpload(const std::shared_ptr<TransferHandle>& handle);

  uint64_t buffer_size() const { return buffer_size_; }
  size_t max_buffers() const { return max_buffers_; }
  const std::shared_ptr<s3http::S3Client>& client() const { return client_; }

 private:
  void Start(const std::shared_ptr<TransferHandle>& h);
  void PlanUpload(const std::shared_ptr<TransferHandle>& h);
  void PlanDownload(const std::shared_ptr<TransferHandle>& h);
  void SubmitParts(const std::shared_ptr<TransferHandle>& h);
  // The transfer's error when a part buffer cannot be allocated.
  s3http::S3ErrorInfo NoBufferError() const;
  void UploadPartTask(const std::shared_ptr<TransferHandle>& h, size_t index);
  void DownloadPartTask(const std::shared_ptr<TransferHandle>& h, size_t index);
  void PartEnded(const std::shared_ptr<TransferHandle>& h);
  void Finish(const std::shared_ptr<TransferHandle>& h, TransferStatus status);
  void Fail(const std::shared_ptr<TransferHandle>& h, const s3http::S3ErrorInfo& err);
  void SendAbort(const std::shared_ptr<TransferHandle>& h);

  std::unique_ptr<char[]> TakeBuffer();
  void GiveBuffer(std::unique_ptr<char[]> buf);

  std::shared_ptr<s3http::S3Client> client_;
  PooledThreadExecutor* executor_;
  const uint64_t buffer_size_;
  const size_t max_buffers_;
  const bool content_md5_;
  UploadProgress upload_progress_;
  std::mutex buffer_lock_;
  std::condition_variable buffer_free_;
  std::vector<std::unique_ptr<char[]>> free_buffers_;
  size_t buffers_made_ = 0;
};

}  // namespace tiering
