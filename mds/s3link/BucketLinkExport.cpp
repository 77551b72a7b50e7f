// Exporting one file to a bucket: the export scope test, the change check against the object in
// the bucket, and the write of the file as one object (empty, or a multipart upload whose parts
// the storage servers send from the chunk files). The metadata server never carries file data.
#include <algorithm>
#include <mutex>
#include <string>

#include "common/net/message/S3Cfg.h"
#include "common/net/message/StripePattern.h"
#include "common/net/message/s3link/BucketLink.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/StorageTk.h"
#include "mds/s3link/BucketLinkOps.h"
#include "mds/s3link/DFS.h"
#include "mds/storage/DfsFileInfo.h"
#include "mds/tiering/S3Store.h"
#include "mds/tiering/s3io/S3IO.h"

namespace s3link {

namespace {

// The S3 limit on the parts of one object; one part per chunk.
constexpr uint64_t kMaxParts = 10000;
// A recorded ETag of this value turns the change check off.
constexpr const char* kEtagInvalid = "ETAG_INVALID";

constexpr uint8_t kScopeNone = 1;
constexpr uint8_t kScopeAll = 2;
constexpr uint8_t kScopeDirtyOnly = 3;
constexpr uint8_t kScopePattern = 4;
constexpr uint8_t kScopePrefix = 5;
constexpr uint8_t kScopeDirtyWithPattern = 6;
constexpr uint8_t kScopeDirtyWithPrefix = 7;

constexpr uint8_t kNameSame = 1;
constexpr uint8_t kNameSuffix = 2;

// What the object's user metadata holds when this file system wrote it from this file.
std::string OldEtagEid(const DFS::FileInfo& file) { return file.s3_info.etag + file.entry.entry_id; }

bool Linked(const DFS::FileInfo& file) { return file.s3_info.link_id != 0; }

bool StartsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

}  // namespace

OrvuErr BucketLinkOps::ExportFile(BucketLink& link, const std::string& path, DFS::FileInfo& file,
                                  std::string& new_etag, std::string& new_key) {
  std::string key;
  if (!Linked(file)) {
    // A tiering rule's file: the tiering key, and no one else writes there.
    key = StorageTk::GenTieringS3Key(&file.path_info, file.entry.entry_id);
  } else {
    key = DFS::GenS3KeyFromPath(path, link.dir);
    if (link.export_cfg.name == kNameSuffix) {
      key += link.export_cfg.suffix;
    } else if (link.export_cfg.name != kNameSame) {
      key.clear();
    }
    // An empty key would address the bucket itself, not an object of the file.
    if (key.empty()) {
      ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to export file={} path={} name={} err={}", file.ToStr(), path,
               link.export_cfg.name, OrvuErrToStr(OrvuErr::InvalidArgument));
      return OrvuErr::InvalidArgument;
    }
    const OrvuErr err = CheckS3FileChanged(file, key, link.export_cfg.etag_scope);
    if (err == OrvuErr::InternalError) {
      // Putters run side by side and the reporter copies the record meanwhile.
      std::unique_lock lock(link.link_lock);
      link.export_progress.export_error = static_cast<uint32_t>(err);
    }
    if (err != OrvuErr::OK) return err;
  }
  if (file.size < 0) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to export file={} err={}", file.ToStr(),
             OrvuErrToStr(OrvuErr::InvalidArgument));
    return OrvuErr::InvalidArgument;
  }
  if (file.size == 0) return UploadZeroObjDirectly(link, file, key, new_etag, new_key);
  return UploadObjectByMultipart(link, file, key, new_etag, new_key);
}

OrvuErr BucketLinkOps::CheckS3FileChanged(DFS::FileInfo& file, const std::string& key, uint8_t etag_scope) {
  if (!s3io) return OrvuErr::InternalError;
  tiering::Context ctx;
  ctx.key = key;
  const tiering::Status st = s3io->HeadObject(ctx, false);
  if (st.code == tiering::kStatusS3NotFound) return OrvuErr::OK;
  if (!st.ok()) {
    ORVU_LOG(LogTopic::kS3, kLogErr, "Failed to HeadObject file={} err={}", file.ToStr(), st.ToStr());
    return OrvuErr::InternalError;
  }
  const std::string& recorded = file.s3_info.etag;
  if (recorded == kEtagInvalid || recorded == ctx.etag) return OrvuErr::OK;
  if (ctx.old_etag_eid == OldEtagEid(file)) return OrvuErr::OK;
  if (etag_scope == 0) return OrvuErr::OK;
  ORVU_LOG(LogTopic::kS3, kLogErr,
           "Failed to export file={} to s3, because remote s3 file changed, old_s3_etag={} new_s3_etag={}",
           file.ToStr(), recorded, ctx.etag);
  return OrvuErr::RemoteChanged;
}

OrvuErr BucketLinkOps::UploadZeroObjDirectly(BucketLink& link, DFS::FileInfo& file, const std::string& key,
                                             std::string& new_etag, std::string& new_key) {
  if (!s3io) return OrvuErr::InternalError;
  // No local path: the object is written from an empty body, so no file on disk is involved.
  tiering::Context ctx;
  ctx.key = key;
  ctx.size = 0;
  const tiering::Status st = s3io->PutObject(ctx);
  if (!st.ok()) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to export 0 byte file to s3, err={}", st.ToStr());
    return OrvuErr::InternalError;
  }
  if (Linked(file)) {
    const ExportType type = GetExportType(link, key, file);
    new_etag = type == ExportType::kOtherBucket ? std::string() : ctx.etag;
    new_key = type == ExportType::kSameBucketNewKey ? key : std::string();
    ORVU_LOG(LogTopic::kS3, kLogDbg, "new_s3_etag={} new_s3_key={}", new_etag, new_key);
  }
  return OrvuErr::OK;
}

OrvuErr BucketLinkOps::UploadObjectByMultipart(BucketLink& link, DFS::FileInfo& file, const std::string& key,
                                               std::string& new_etag, std::string& new_key) {
  const uint64_t chunk = file.pattern ? file.pattern->chunk_size() : 0;
  if (!s3io || chunk == 0) {
    ORVU_LOG(LogTopic::kS3, kLogErr, "Failed to export file={} err={}", file.ToStr(),
             OrvuErrToStr(OrvuErr::InternalError));
    return OrvuErr::InternalError;
  }
  const uint64_t size = file.size > 0 ? static_cast<uint64_t>(file.size) : 0;
  if ((size + chunk - 1) / chunk > kMaxParts) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Cant put file={} size={} larger than thresold={}", file.ToStr(), file.size,
             chunk * kMaxParts);
    return OrvuErr::ArgumentTooLarge;
  }
  const std::string meta = OldEtagEid(file);
  const S3BucketCfg& cfg = s3io->bucket_cfg();
  BucketLinkFileOp op;
  op.op = kChunkOpUploadPart;
  op.chunk_start = 0;
  op.chunk_count = std::max<int64_t>(link.export_cfg.strips, 1);
  op.key = key;
  op.upload_id = s3io->CreateMultipartUploadID(cfg, key, meta);
  if (op.upload_id.empty()) return OrvuErr::S3Error;

  // An upload given up after its create would keep its parts at the store.
  auto abort_upload = [&] {
    const tiering::Status st = s3io->AbortMultipartUpload(key, op.upload_id);
    ORVU_LOG(LogTopic::kS3, st.ok() ? kLogDbg : kLogWarn, "Abort upload key={} id={} err={}", key, op.upload_id,
             st.ToStr());
  };
  for (;;) {
    OperateFileChunks(link, file, op);
    if (op.err != OrvuErr::OK) {
      ORVU_LOG(LogTopic::kS3, kLogErr, "Failed to export file={} err={}", file.ToStr(), OrvuErrToStr(op.err));
      // A stop has been aborted by OperateFileChunks already.
      if (op.err != OrvuErr::Abort) abort_upload();
      return op.err;
    }
    if (op.eof_upload) break;
    op.chunk_start += op.chunk_count;
  }

  std::string etag;
  const tiering::Status done = s3io->CompleteMultipartUpload(cfg, key, op.upload_id, op.parts, etag, meta);
  if (done.ok()) {
    if (Linked(file)) {
      const ExportType type = GetExportType(link, key, file);
      new_etag = type == ExportType::kOtherBucket ? std::string() : etag;
      new_key = type == ExportType::kSameBucketNewKey ? key : std::string();
      ORVU_LOG(LogTopic::kS3, kLogDbg, "new_s3_etag={}, new_s3_key={}", new_etag, new_key);
    }
    return OrvuErr::OK;
  }
  abort_upload();

  // What became of the object the file was last written to tells a lost object from a foreign one.
  tiering::Context head;
  head.key = file.s3_info.key;
  const tiering::Status st = s3io->HeadObject(head, false);
  if (st.code == tiering::kStatusS3NotFound) {
    ORVU_LOG(LogTopic::kS3, kLogErr,
             "Failed to export file={} to s3, because it had been removed from remote s3. ignore it !", file.ToStr());
    return OrvuErr::DontExist;
  }
  if (!st.ok()) return OrvuErr::InternalError;
  const std::string& recorded = file.s3_info.etag;
  if (recorded == kEtagInvalid || recorded == head.etag) return OrvuErr::InternalError;
  ORVU_LOG(LogTopic::kS3, kLogErr,
           "Failed to export file={} to s3, because remote s3 file changed, old_s3_etag={}, new_s3_etag={}",
           file.ToStr(), recorded, head.etag);
  return OrvuErr::RemoteChanged;
}

ExportType BucketLinkOps::GetExportType(BucketLink& link, const std::string& key, DFS::FileInfo& file) {
  const uint32_t import_bid = link.import_cfg.bid;
  const uint32_t export_bid = link.export_cfg.bid;
  if (import_bid != export_bid) {
    const S3BucketCfg imp = s3_store ? s3_store->GetS3BucketCfg(import_bid) : S3BucketCfg();
    const S3BucketCfg exp = s3_store ? s3_store->GetS3BucketCfg(export_bid) : S3BucketCfg();
    if (imp.host != exp.host || imp.bucket_name != exp.bucket_name) {
      ORVU_LOG(LogTopic::kS3, kLogDbg, "Export different bucket, import=({},{},{}), export=({},{},{})", import_bid,
               imp.host, imp.bucket_name, export_bid, exp.host, exp.bucket_name);
      return ExportType::kOtherBucket;
    }
  }
  return key == file.s3_info.key ? ExportType::kSameBucketSameKey : ExportType::kSameBucketNewKey;
}

OrvuErr BucketLinkOps::IsInExportScope(const BucketLink& link, const std::string& path, DFS::FileInfo& file) {
  const ExportConfig& cfg = link.export_cfg;
  const uint8_t scope = cfg.scope;
  if (scope == kScopeNone) return OrvuErr::Ignore;
  if (scope == kScopeAll) return OrvuErr::OK;
  const std::string key = DFS::GenS3KeyFromPath(path, link.dir);
  if (scope == kScopePrefix) return StartsWith(key, cfg.prefix) ? OrvuErr::OK : OrvuErr::Ignore;
  if (scope == kScopePattern) return key == cfg.pattern ? OrvuErr::OK : OrvuErr::Ignore;
  if (scope == kScopeDirtyWithPrefix && !StartsWith(key, cfg.prefix)) return OrvuErr::Ignore;
  if (scope == kScopeDirtyWithPattern && key != cfg.pattern) return OrvuErr::Ignore;

  // Only a file whose data lies in the bucket under this key, without further names, can be
  // clean; the storage targets know whether it changed since.
  const FileS3Info& s3 = file.s3_info;
  if ((s3.key == key || s3.key.empty()) && s3.ons3 != 0 && file.nr_hardlinks < 2) {
    BucketLinkFileOp op;
    op.op = kChunkOpCheckScope;
    OperateFileChunks(link, file, op);
    if (op.err != OrvuErr::OK) return op.err;
    if (!op.in_scope) return OrvuErr::InternalError;
  }
  if (scope == kScopeDirtyOnly || scope == kScopeDirtyWithPattern || scope == kScopeDirtyWithPrefix) {
    return OrvuErr::OK;
  }
  ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed check file scope={} path={}", scope, path);
  return OrvuErr::InvalidArgument;
}

OrvuErr BucketLinkOps::NeedDoUpload(const BucketLink& link, const std::string& path, DFS::FileInfo& file) {
  return IsInExportScope(link, path, file);
}

std::pair<bool, bool> BucketLinkOps::CheckFileExported(BucketLink& link, const std::string& path,
                                                       DFS::FileInfo& file) {
  (void)path;
  BucketLinkFileOp op;
  op.op = kChunkOpCheckExported;
  OperateFileChunks(link, file, op);
  if (op.err != OrvuErr::OK) return {true, false};
  return {false, op.exported != 0};
}

OrvuErr BucketLinkOps::SetFileDontUpload(BucketLink& link, const std::string& path, DFS::FileInfo& file, bool flag) {
  // The mark has one meaning at the storage targets; the flag selects nothing there.
  (void)path;
  (void)flag;
  BucketLinkFileOp op;
  op.op = kChunkOpDontUpload;
  OperateFileChunks(link, file, op);
  return op.err;
}

}  // namespace s3link
