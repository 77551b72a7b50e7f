// The S3 object interface over our own S3 client (http/), bound to the process's client pool.
// Every operation takes its pooled client with AwsS3ClientPool::Reference and gives it back on
// every path, and sends single requests through the endpoint retry loop: a retryable failure
// marks the endpoint down and the request moves on at once to the next active endpoint; with no
// active endpoint left the request is tried once on the endpoint at the cursor.
// Transfers choose by size between one plain request and the pooled client's transfer manager
// (parts on its executor); a failed transfer restarts, one second later each time, first on its
// endpoint, then on every further active one. Downloads check that the object is still the one
// the caller expects: its ETag, or the previous ETag plus entry id that a multipart upload of the
// same file recorded in its metadata.
// Several threads may use one object while nobody rebinds it. The pool must outlive the object.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "mds/tiering/s3io/S3IO.h"

class AwsS3Client;
class AwsS3ClientPool;

namespace s3http {
struct S3ErrorInfo;
}

namespace tiering {

struct S3Error;
enum class TransferStatus : int;

// The S3 library kind of a bucket configuration (its type byte). Every value, the unset 255
// included, yields the one implementation.
using S3LibraryType = uint8_t;

class AwsIO final : public S3IO {
 public:
  explicit AwsIO(AwsS3ClientPool* pool);
  ~AwsIO() = default;

  // Binds the object to the ids and the configuration and installs cb as the process-wide
  // upload abort predicate; the object keeps no copy of it.
  void InitForOsd(uint16_t first, uint16_t second, S3BucketCfg& cfg, AbortCheck cb) override;
  Status GetObject(Context& ctx) override;
  Status HeadObject(Context& ctx, bool flag) override;
  Status PutObject(Context& ctx) override;
  Status DelObject(Context& ctx) override;
  Status ListObjects(ListObjectsContext& ctx) override;
  std::string CreateMultipartUploadID(const S3BucketCfg& cfg, const std::string& key,
                                      const std::string& meta) override;
  Status CompleteMultipartUpload(const S3BucketCfg& cfg, const std::string& key, const std::string& upload_id,
                                 std::list<JointPutCompletedPart>& parts, std::string& etag,
                                 std::string meta) override;
  Status PutJointObject(JointPutContext& ctx) override;
  Status PutJointObjectFromBuffer(JointPutContext& ctx, char* buf) override;
  // A buffer this call allocates (null slot, length not 0) is the caller's, released with std::free.
  Status GetObjectToBuffer(Context& ctx, char** buf) override;
  // Probes cfg's endpoints (at most 10) with its own short-lived client, not the pool's.
  TestBucketResult TestBucket(const S3BucketCfg& cfg, bool stop) override;
  Status AbortMultipartUpload(const std::string& key, const std::string& upload_id) override;

  // Whether a failed request is worth repeating on another endpoint.
  static bool ShouldRetry(const s3http::S3ErrorInfo& err);
  // The error record the status mapping reads.
  static S3Error ToS3Error(const s3http::S3ErrorInfo& err);
  // The process-wide upload abort predicate (empty until InitForOsd installs one).
  static AbortCheck ShouldAbortAwsTask();

  // The name of a transfer status in log lines.
  static const char* StatusToStr(TransferStatus status);

  // The workers behind the three transfers: one plain request, or a transfer manager's transfer.
  Status SinglePutObjectSync(std::shared_ptr<AwsS3Client> client, const std::string& local_path,
                             const std::string& bucket, const std::string& key,
                             std::map<std::string, std::string> meta, std::string& etag, int64_t size);
  Status MultiPutObjectSync(std::shared_ptr<AwsS3Client> client, const std::string& local_path,
                            const std::string& bucket, const std::string& key,
                            std::map<std::string, std::string> meta, std::string& etag);
  Status SingleGetObjectSync(std::shared_ptr<AwsS3Client> client, const std::string& local_path,
                             const std::string& bucket, const std::string& key,
                             std::map<std::string, std::string>& meta, uint64_t file_offset, uint64_t length,
                             uint64_t object_offset, const std::string& expect_etag, const std::string& expect_meta);
  Status MultiGetObjectSync(std::shared_ptr<AwsS3Client> client, const std::string& local_path,
                            const std::string& bucket, const std::string& key,
                            std::map<std::string, std::string>& meta, uint64_t file_offset, uint64_t length,
                            uint64_t object_offset, const std::string& expect_etag, const std::string& expect_meta);
  Status SingleGetObjectSyncToBuffer(std::shared_ptr<AwsS3Client> client, const std::string& bucket,
                                     const std::string& key, std::map<std::string, std::string>& meta,
                                     uint64_t file_offset, uint64_t length, uint64_t object_offset,
                                     const std::string& expect_etag, const std::string& expect_meta, char** buf);
  Status MultiGetObjectToBufferSync(std::shared_ptr<AwsS3Client> client, const std::string& bucket,
                                    const std::string& key, std::map<std::string, std::string>& meta,
                                    uint64_t file_offset, uint64_t length, uint64_t object_offset,
                                    const std::string& expect_etag, const std::string& expect_meta, char** buf);

  // The S3 library's process-wide start and stop: once each, on the main thread, before the
  // first and after the last S3 operation.
  static void InitParser();
  static void CleanupParser();
  // Whether InitParser ran and CleanupParser has not run since.
  static bool ParserStarted();

 private:
  // The size up to which a transfer is one plain request: the bound bucket's own when valid.
  uint64_t SingleTransferLimit() const;
  void Pause() const;

  AwsS3ClientPool* pool_;
};

// A new AwsIO bound to pool; a null pool is logged and the object built all the same (its
// operations then fail).
std::shared_ptr<S3IO> CreateS3IO(S3LibraryType type, AwsS3ClientPool* pool);

}  // namespace tiering
