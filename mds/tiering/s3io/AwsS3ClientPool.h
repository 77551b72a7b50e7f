// The process-wide pool of S3 clients: one AwsS3Client per distinct bucket configuration (the
// configuration's own equality and hash: type and state take no part), created on first use
// and reclaimed once unreferenced and idle for 300000 ms. Per bucket id one ActiveMap outlives
// the clients. Every successful Reference is paired with one Release of the same configuration
// and the same touch flag. One mutex guards both maps; it is never taken while a client's lock
// is held. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "common/net/message/S3Cfg.h"
#include "mds/tiering/s3io/AwsS3Client.h"

class ICommonConfig;

class AwsS3ClientPool {
 public:
  static constexpr size_t kMaxClients = 256;     // beyond it the pool only says so
  static constexpr uint32_t kIdleMs = 300000;

  struct Settings {
    bool use_bucket_cfg = true;
    uint32_t file_executor_nr = 32;
    uint64_t sfile_size = uint64_t{50} << 20;
    uint64_t multi_buffer_size = uint64_t{8} << 20;
    uint32_t multi_executor_nr = 32;
    uint32_t client_max_connections = 256;
    uint32_t client_request_timeout_ms = 300000;
    AwsS3Client::Extra extra;
  };

  // The six "s3_aws_*" items; the bucket's own client parameters may replace them.
  static Settings FromConfig(const ICommonConfig& cfg);

  explicit AwsS3ClientPool(Settings settings);
  AwsS3ClientPool(const AwsS3ClientPool&) = delete;
  AwsS3ClientPool& operator=(const AwsS3ClientPool&) = delete;

  // The configuration's client; with touch it is created when missing and its last use stamped.
  // Empty when missing without touch, or when the configuration names no endpoint.
  std::shared_ptr<AwsS3Client> Reference(const S3BucketCfg& cfg, bool touch);
  void Release(const S3BucketCfg& cfg, bool touch);
  // Drops the unreferenced clients idle for kIdleMs or more.
  void Reclaim();

  const Settings& settings() const { return settings_; }
  size_t size() const;
  bool HasActiveMap(uint32_t bucket_id) const;

 private:
  const Settings settings_;
  mutable std::mutex lock_;
  std::unordered_map<S3BucketCfg, std::pair<uint64_t, std::shared_ptr<AwsS3Client>>> clients_;
  std::unordered_map<uint32_t, std::shared_ptr<ActiveMap>> active_maps_;
};
