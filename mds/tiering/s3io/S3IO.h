// The S3 object interface: every S3 access of the server (ETag refresh, disposal of tiered
// files, tiering and bucket-link transfers) goes through one S3IO object bound to one bucket.
// Objects are always owned by a std::shared_ptr made together with the concrete object, so the
// destructor is protected and not virtual: no one deletes through this interface.
// One object is used by one caller at a time; the client pool behind all objects is shared.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <string>

#include "common/net/message/S3Cfg.h"
#include "mds/tiering/s3io/Context.h"
#include "mds/tiering/s3io/Status.h"

namespace tiering {

class S3IO {
 public:
  // Asked by a storage-server user whether a pending upload of the target pair is to be aborted.
  using AbortCheck = std::function<bool(uint16_t, uint16_t, bool)>;

  S3IO(const S3IO&) = delete;
  S3IO& operator=(const S3IO&) = delete;

  // Binds the object to a target pair and a bucket; the callback replaces the one held before.
  virtual void InitForOsd(uint16_t first, uint16_t second, S3BucketCfg& cfg, AbortCheck cb);
  virtual Status GetObject(Context& ctx) = 0;
  // The bool is not used by the implementation; the bucket-link code passes false.
  virtual Status HeadObject(Context& ctx, bool flag) = 0;
  virtual Status PutObject(Context& ctx) = 0;
  virtual Status DelObject(Context& ctx) = 0;
  virtual Status ListObjects(ListObjectsContext& ctx) = 0;
  // The upload id, empty on failure.
  virtual std::string CreateMultipartUploadID(const S3BucketCfg& cfg, const std::string& key,
                                              const std::string& meta) = 0;
  virtual Status CompleteMultipartUpload(const S3BucketCfg& cfg, const std::string& key,
                                         const std::string& upload_id, std::list<JointPutCompletedPart>& parts,
                                         std::string& etag, std::string meta) = 0;
  virtual Status PutJointObject(JointPutContext& ctx) = 0;
  // The interface's own versions do nothing and succeed.
  virtual Status PutJointObjectFromBuffer(JointPutContext& ctx, char* buf);
  virtual Status GetObjectToBuffer(Context& ctx, char** buf);
  virtual TestBucketResult TestBucket(const S3BucketCfg& cfg, bool stop) = 0;
  virtual Status AbortMultipartUpload(const std::string& key, const std::string& upload_id) = 0;

  // The bound bucket; callers of this server assign it right after creating the object.
  S3BucketCfg& bucket_cfg() { return bcfg_; }
  const S3BucketCfg& bucket_cfg() const { return bcfg_; }
  uint16_t first_id() const { return first_id_; }
  uint16_t second_id() const { return second_id_; }
  const AbortCheck& abort_check() const { return abort_check_; }

 protected:
  S3IO() = default;
  ~S3IO() = default;

 private:
  uint16_t first_id_ = 0;
  uint16_t second_id_ = 0;
  S3BucketCfg bcfg_;
  AbortCheck abort_check_;
};

}  // namespace tiering
