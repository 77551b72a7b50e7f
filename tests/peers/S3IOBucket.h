// The test storage server's bucket behind a real object store: the server's own S3 object I/O
// (tiering::S3IO) reads the object ranges of code 1 (GetObjectToBuffer, ETag check off) and
// uploads the parts of code 2 (PutJointObjectFromBuffer, one part per chunk). Header-only: a test
// that uses it links the tiering library. The I/O object must be bound to its bucket and is used
// by one connection thread at a time (the calls are serialised here).
#pragma once

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mds/tiering/s3io/S3IO.h"
#include "tests/peers/TestOss.h"

namespace testpeers {

class S3IOBucket : public OssBucket {
 public:
  explicit S3IOBucket(std::shared_ptr<tiering::S3IO> io) : io_(std::move(io)) {}

  bool Read(const std::string& key, uint64_t offset, uint64_t len, std::vector<char>* out) override {
    tiering::Context ctx;
    ctx.key = key;
    ctx.object_offset = offset;
    ctx.length = len;
    ctx.etag = "ETAG_INVALID";
    char* buf = nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    const tiering::Status st = io_->GetObjectToBuffer(ctx, &buf);
    if (st.ok() && buf != nullptr) out->assign(buf, buf + len);
    std::free(buf);
    return st.ok();
  }
  bool UploadPart(const std::string& key, const std::string& upload, int32_t part_no, const std::vector<char>& bytes,
                  std::string* etag) override {
    tiering::JointPutContext ctx;
    ctx.bucket_cfg = io_->bucket_cfg();
    ctx.key = key;
    ctx.upload_id = upload;
    ctx.part_base = static_cast<uint32_t>(part_no - 1);
    ctx.part_size = static_cast<uint32_t>(bytes.size());
    ctx.part_step = 1;
    ctx.end_offset = bytes.size();
    std::vector<char> copy = bytes;
    std::lock_guard<std::mutex> lock(mutex_);
    const tiering::Status st = io_->PutJointObjectFromBuffer(ctx, copy.data());
    if (!st.ok() || ctx.completed_parts.empty()) return false;
    *etag = ctx.completed_parts.back().etag;
    return true;
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<tiering::S3IO> io_;
};

}  // namespace testpeers
