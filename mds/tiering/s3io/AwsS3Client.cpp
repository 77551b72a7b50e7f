/*
 * Builds an endpoint client and a transfer manager for each host in the bucket's comma-separated
 * list, then hands the endpoints out in rotation and tracks which are usable. The constructor
 * settles the effective settings first, because the executor and the transfer managers are sized
 * from them. Initial endpoint flags come from the shared ActiveMap; after that the client decides
 * by its own flags and only writes changes through to the map. Where both locks are needed, the
 * client's is taken before the map's.
 */
#include "mds/tiering/s3io/AwsS3Client.h"

#include <fmt/format.h>

#include <list>

#include "common/toolkit/Log.h"
#include "common/toolkit/StringTk.h"
#include "mds/tiering/s3io/AwsIO.h"
#include "mds/tiering/s3io/TransferManager.h"
#include "mds/tiering/s3io/http/S3Client.h"

namespace {

constexpr uint32_t kConnectTimeoutMs = 5000;

std::string ClientParamText(const S3BucketCfg& cfg) {
  return fmt::format(
      "(is_valid={},sfile_size={},file_executor_nr={}sfile_buffer_size={},multi_executor_nr={}, "
      "client_max_connections={})",
      cfg.is_valid, cfg.sfile_size, cfg.file_executor_nr, cfg.sfile_buffer_size, cfg.multi_executor_nr,
      cfg.client_max_connections);
}

// The upload abort check: asks the process-wide predicate about the I/O object named by the
// upload's caller context.
void CheckUploadAbort(tiering::TransferManager& tm, const std::shared_ptr<tiering::TransferHandle>& handle) {
  std::shared_ptr<const tiering::AwsAsyncContext> ctx = handle->GetContext();
  // An upload started without a caller context names no I/O object to ask about, so it runs on.
  if (!ctx) return;
  tiering::S3IO::AbortCheck should_abort = tiering::AwsIO::ShouldAbortAwsTask();
  // Without a predicate nobody can ask for an abort.
  if (!should_abort) return;
  if (should_abort(ctx->first(), ctx->second(), false)) tm.AbortMultipartUpload(handle);
}

}  // namespace

AwsS3Client::AwsS3Client(const S3BucketCfg& cfg, uint32_t file_executor_nr, uint64_t buffer_size,
                         uint32_t multi_executor_nr, uint32_t max_connections, uint32_t request_timeout_ms,
                         bool use_bucket_cfg, std::shared_ptr<ActiveMap> active_map, const Extra& extra)
    : file_executor_nr_(file_executor_nr),
      multi_buffer_size_(buffer_size),
      multi_executor_nr_(multi_executor_nr),
      max_connections_(max_connections),
      hosts_(cfg.host),
      active_map_(std::move(active_map)) {
  last_used.SetToNow();
  // The bucket's values replace the node's only if the caller allows it and the configuration is
  // marked valid; otherwise the initializer list's values stand.
  if (use_bucket_cfg && cfg.is_valid) {
    ORVU_LOG(LogTopic::kS3, kLogInfo, "S3 client use bucket config, bucket_id={}, cfg={}", cfg.bucket_id,
             ClientParamText(cfg));
    file_executor_nr_ = cfg.file_executor_nr;
    multi_buffer_size_ = cfg.sfile_buffer_size;
    multi_executor_nr_ = cfg.multi_executor_nr;
    max_connections_ = cfg.client_max_connections;
    // A bucket that names no part size or thread count keeps the node's.
    if (multi_buffer_size_ == 0) multi_buffer_size_ = buffer_size;
    if (multi_executor_nr_ == 0) multi_executor_nr_ = multi_executor_nr;
  }
  // Must follow the overrides above, which fix the thread count, and precede the loop below, which
  // hands the raw executor pointer to every transfer manager.
  multi_executor_ = std::make_unique<tiering::PooledThreadExecutor>(multi_executor_nr_);
  // 255 is a protocol nobody set: the safe default. Any other non-zero value asks for plain HTTP.
  bool https = cfg.protocol == 0 || cfg.protocol == S3BucketCfg::kUnset;
  if (!https) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "S3 bucket over plain HTTP bucket_id={} hosts={}", cfg.bucket_id, cfg.host);
  }

  s3http::S3ClientConfig base;
  base.https = https;
  base.virtual_hosted = cfg.uri == 0;
  base.region = cfg.region;
  base.creds.access = cfg.access.value();
  base.creds.secret = cfg.secret.value();
  // Temporary credentials are useless without their token.
  base.creds.token = cfg.token.value();
  // Each endpoint client gets its own copy of this limit: with 3 hosts and a value of 50, three
  // clients are each configured for 50.
  base.http.max_connections = max_connections_;
  base.http.connect_timeout_ms = kConnectTimeoutMs;
  base.http.request_timeout_ms = request_timeout_ms;
  base.http.ca_file = extra.ca_file;

  std::vector<std::string> endpoints;
  StringTk::explode(cfg.host, ',', &endpoints);
  size_t n = endpoints.size();
  {
    std::lock_guard<std::mutex> guard(active_map_->lock);
    // Flags are stored by position, so they carry over only if the list text is identical.
    // Changing "a,b" to "b,a" resets both to active, since index 0 now means another host.
    if (active_map_->hosts == cfg.host) {
      if (active_map_->active.size() != n) ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Unexpected condition {}", "");
    } else {
      active_map_->hosts = cfg.host;
      active_map_->active.assign(n, true);
    }
    managers_.reserve(n);
    for (size_t i = 0; i < n; i++) {
      s3http::S3ClientConfig c = base;
      c.endpoint = endpoints[i];
      ClientManager m;
      m.client = std::make_shared<s3http::S3Client>(std::move(c));
      m.transfer_manager = init_transfer_manager(m.client);
      m.index = static_cast<uint32_t>(i);
      // A flag the map lacks (the assertion above) counts as active.
      m.active = i < active_map_->active.size() ? static_cast<bool>(active_map_->active[i]) : true;
      if (m.active) active_nr_++;
      managers_.push_back(std::move(m));
    }
  }
  last_used.SetToNow();
}

// Defined here because the header only forward-declares the executor, and unique_ptr needs the
// complete type to delete it.
AwsS3Client::~AwsS3Client() = default;

std::shared_ptr<tiering::TransferManager> AwsS3Client::init_transfer_manager(
    const std::shared_ptr<s3http::S3Client>& client) {
  tiering::TransferManager::Config tc;
  tc.client = client;
  tc.executor = multi_executor_.get();
  tc.buffer_size = multi_buffer_size_;
  // Allows one part buffer per executor thread: 8 MiB parts and 4 threads give 32 MiB. A thread
  // count of 0 still leaves room for one buffer.
  tc.max_heap = multi_buffer_size_ * std::max<uint64_t>(multi_executor_nr_, 1);
  tc.compute_content_md5 = false;
  tc.upload_progress = CheckUploadAbort;
  return tiering::TransferManager::Create(std::move(tc));
}

uint32_t AwsS3Client::active_nr() const {
  std::lock_guard<std::mutex> guard(lock_);
  return active_nr_;
}

// The returned pointer stays valid for the client's lifetime, as the manager list never changes
// after construction. A false result may still carry an endpoint to try.
bool AwsS3Client::FetchNextActive(ClientManager** out) {
  std::lock_guard<std::mutex> guard(lock_);
  uint32_t n = static_cast<uint32_t>(managers_.size());
  if (n == 0) {
    *out = nullptr;
    return false;
  }
  // With everything down the cursor still advances, so successive last-resort attempts rotate over
  // the endpoints.
  if (active_nr_ == 0) {
    *out = &managers_[next_active_ % n];
    next_active_++;
    return false;
  }
  // With flags up, down, up and the cursor at 1, position 1 is skipped, 2 is returned and the
  // cursor becomes 3, which the modulo turns into 0 on the next call.
  for (uint32_t step = 0; step < n; step++) {
    uint32_t pos = (next_active_ + step) % n;
    if (managers_[pos].active) {
      *out = &managers_[pos];
      next_active_ = pos + 1;
      return true;
    }
  }
  // active_nr_ and the flags disagree; unreachable while the invariant holds.
  *out = &managers_[next_active_ % n];
  next_active_++;
  return false;
}

// Called with the client's lock held; takes the map's lock inside it.
void AwsS3Client::WriteShared(uint32_t index, bool active) {
  std::lock_guard<std::mutex> guard(active_map_->lock);
  // A newer client may have reset the map for another endpoint list: this index would name
  // another endpoint there, so the map is left alone.
  if (active_map_->hosts != hosts_ || index >= active_map_->active.size()) return;
  active_map_->active[index] = active;
}

void AwsS3Client::SetDown(ClientManager* m) {
  std::lock_guard<std::mutex> guard(lock_);
  // Several requests may fail on one endpoint at once; only the first may lower the count, or
  // active_nr_ would no longer match the flags.
  if (!m->active) return;
  ORVU_LOG(LogTopic::kS3, kLogInfo, "Bucket stat DOWN id={} uri={}", m->index, m->client->ServiceName());
  WriteShared(m->index, false);
  m->active = false;
  active_nr_--;
}

void AwsS3Client::SetActive(ClientManager* m) {
  std::lock_guard<std::mutex> guard(lock_);
  if (m->active) return;
  ORVU_LOG(LogTopic::kS3, kLogInfo, "Bucket stat UP id={} uri={}", m->index, m->client->ServiceName());
  // Publishing the recovery lets a client built later for the same list start with this endpoint
  // usable.
  WriteShared(m->index, true);
  m->active = true;
  active_nr_++;
}

// Uses a cursor of its own, so probing does not disturb the request rotation. The endpoint stays
// down until SetActive is called, and on false the output pointer is left untouched.
bool AwsS3Client::FetchNextDown(ClientManager** out) {
  std::lock_guard<std::mutex> guard(lock_);
  uint32_t n = static_cast<uint32_t>(managers_.size());
  // Also covers an empty endpoint list, where both numbers are 0.
  if (active_nr_ == n) return false;
  for (uint32_t step = 0; step < n; step++) {
    uint32_t pos = (next_down_ + step) % n;
    if (!managers_[pos].active) {
      *out = &managers_[pos];
      next_down_ = pos + 1;
      return true;
    }
  }
  return false;
}
