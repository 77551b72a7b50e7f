/*
 * Hands out shared S3 clients and counts their users, keyed by bucket configuration. Reference
 * finds or creates a client and raises its count, Release lowers the count, and Reclaim later
 * erases entries that are both unused and idle. The touch flag decides whether a call may create a
 * client and whether it restarts the idle clock. Clients of one bucket id share an ActiveMap,
 * which stays when they are erased.
 */
#include "mds/tiering/s3io/AwsS3ClientPool.h"

#include <fmt/format.h>

#include <vector>

#include "common/config/ICommonConfig.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/StringTk.h"

AwsS3ClientPool::Settings AwsS3ClientPool::FromConfig(const ICommonConfig& cfg) {
  Settings s;
  s.use_bucket_cfg = true;
  s.file_executor_nr = cfg.s3_aws_file_executor_nr.Val();
  s.sfile_size = cfg.s3_aws_sfile_size.Val();
  s.multi_buffer_size = cfg.s3_aws_multi_buffer_size.Val();
  s.multi_executor_nr = cfg.s3_aws_multi_executor_nr.Val();
  s.client_max_connections = cfg.s3_aws_client_max_connections.Val();
  s.client_request_timeout_ms = cfg.s3_aws_client_request_timeout_ms.Val();
  return s;
}

AwsS3ClientPool::AwsS3ClientPool(Settings settings) : settings_(std::move(settings)) {}

// Only a non-empty result has raised the count, so an empty one must not be followed by Release.
// Lookup and creation share one lock hold; otherwise two callers could each build a client for the
// same configuration.
std::shared_ptr<AwsS3Client> AwsS3ClientPool::Reference(const S3BucketCfg& cfg, bool touch) {
  std::lock_guard<std::mutex> guard(lock_);
  if (clients_.size() > kMaxClients) {
    ORVU_LOG(LogTopic::kS3, kLogInfo, "Pool size reach max size. size={}", clients_.size());
  }
  auto it = clients_.find(cfg);
  if (it != clients_.end()) {
    it->second.first++;
    if (touch) it->second.second->last_used.SetToNow();
    return it->second.second;
  }
  if (!touch) return nullptr;
  std::vector<std::string> endpoints;
  StringTk::explode(cfg.host, ',', &endpoints);
  // Tested before active_maps_ is touched, so a configuration without an endpoint leaves no entry
  // in either map.
  if (endpoints.empty()) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "No endpoint in bucket_cfg={}", cfg.ToStr());
    return nullptr;
  }
  // Keyed by bucket id alone: a client made after a configuration change gets the same map as its
  // predecessor.
  std::shared_ptr<ActiveMap>& map = active_maps_[cfg.bucket_id];
  if (!map) map = std::make_shared<ActiveMap>();
  auto client = std::make_shared<AwsS3Client>(cfg, settings_.file_executor_nr, settings_.multi_buffer_size,
                                              settings_.multi_executor_nr, settings_.client_max_connections,
                                              settings_.client_request_timeout_ms, settings_.use_bucket_cfg, map,
                                              settings_.extra);
  clients_.emplace(cfg, std::make_pair(uint64_t{1}, client));
  return client;
}

void AwsS3ClientPool::Release(const S3BucketCfg& cfg, bool touch) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = clients_.find(cfg);
  if (it == clients_.end() || it->second.first == 0) {
    // A count at 0 means a Release without its Reference: refused, the count stays sound.
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to find aws s3 client. bucket_cfg={}", cfg.ToStr());
    return;
  }
  // At 0 the entry stays, ready for the next Reference, until Reclaim erases it.
  it->second.first--;
  if (touch) it->second.second->last_used.SetToNow();
}

void AwsS3ClientPool::Reclaim() {
  std::lock_guard<std::mutex> guard(lock_);
  for (auto it = clients_.begin(); it != clients_.end();) {
    // An unused client idle for 299999 ms stays; at 300000 ms it goes.
    if (it->second.first != 0 || it->second.second->last_used.ElapsedMS() < kIdleMs) {
      ++it;
      continue;
    }
    const S3BucketCfg& cfg = it->first;
    ORVU_LOG(LogTopic::kS3, kLogDbg, "Release s3 client bucket={} cfg={}", cfg.ToStr(),
             fmt::format("(is_valid={},sfile_size={},file_executor_nr={}sfile_buffer_size={},multi_executor_nr={}, "
                         "client_max_connections={})",
                         cfg.is_valid, cfg.sfile_size, cfg.file_executor_nr, cfg.sfile_buffer_size,
                         cfg.multi_executor_nr, cfg.client_max_connections));
    // erase returns the next entry, as the erased iterator and cfg are no longer valid.
    it = clients_.erase(it);
  }
}

size_t AwsS3ClientPool::size() const {
  std::lock_guard<std::mutex> guard(lock_);
  return clients_.size();
}

bool AwsS3ClientPool::HasActiveMap(uint32_t bucket_id) const {
  std::lock_guard<std::mutex> guard(lock_);
  return active_maps_.count(bucket_id) != 0;
}
