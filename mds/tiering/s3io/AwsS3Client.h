// One pooled S3 client: everything needed to send requests for one bucket configuration, with
// one endpoint client per endpoint host of the bucket, handed out in turn. An endpoint whose
// request failed with a retryable error is marked down until a probe brings it back; the states
// are shared per bucket id through an ActiveMap, so a client built anew for the same endpoint
// list starts with what its predecessors learned.
//
// Built only by AwsS3ClientPool::Reference and shared: the pool holds one reference and every
// running operation another. The client's own lock guards the endpoint states and cursors and
// is held only for a few flag and counter operations; requests are sent outside it.
// The transfer executor, shared by the endpoints' transfer managers, starts its threads with the
// client's first transfer; the upload abort check of every manager asks the process-wide abort
// predicate about the I/O object that started the upload.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/net/message/S3Cfg.h"
#include "common/toolkit/Time.h"

namespace s3http {
class S3Client;
}

namespace tiering {
class PooledThreadExecutor;
class TransferManager;
}  // namespace tiering

// Which endpoints of one bucket id are usable, shared by every client of that bucket id.
// Its own small lock orders the writes of clients that share it; it is taken inside a client's
// lock or the pool's lock and never holds either.
struct ActiveMap {
  std::mutex lock;
  std::vector<bool> active;  // by endpoint index; set = usable
  std::string hosts;         // the endpoint list text the flags belong to
};

// One endpoint of a client.
struct ClientManager {
  std::shared_ptr<s3http::S3Client> client;
  std::shared_ptr<tiering::TransferManager> transfer_manager;  // parts on the client's transfer executor
  bool active = true;  // as this client sees the endpoint; guarded by the client's lock
  uint32_t index = 0;  // position in the endpoint list
};

class AwsS3Client {
 public:
  // Settings the pool passes down besides the six client values; only tests change them.
  struct Extra {
    std::string ca_file;  // empty: the system CA store
    // The pause before a transfer restarts; empty: the calling thread sleeps.
    std::function<void(std::chrono::milliseconds)> pause;
    // Opens a downloaded file again to sync it, as open(2); empty: open(2) itself.
    std::function<int(const char* path, int flags)> reopen;
  };

  AwsS3Client(const S3BucketCfg& cfg, uint32_t file_executor_nr, uint64_t buffer_size, uint32_t multi_executor_nr,
              uint32_t max_connections, uint32_t request_timeout_ms, bool use_bucket_cfg,
              std::shared_ptr<ActiveMap> active_map, const Extra& extra = {});
  ~AwsS3Client();
  AwsS3Client(const AwsS3Client&) = delete;
  AwsS3Client& operator=(const AwsS3Client&) = delete;

  // The endpoint to use next (always one while the client has endpoints); whether it is active.
  bool FetchNextActive(ClientManager** out);
  // Marks an active endpoint down (logged); nothing for one already down.
  void SetDown(ClientManager* m);
  // Marks a down endpoint active again (logged); nothing for one already active.
  void SetActive(ClientManager* m);
  // The next down endpoint after the probe cursor; false when every endpoint is active.
  bool FetchNextDown(ClientManager** out);

  size_t endpoint_count() const { return managers_.size(); }
  uint32_t active_nr() const;
  // Effective values after the bucket's own client parameters were applied.
  uint32_t max_connections() const { return max_connections_; }
  uint32_t file_executor_nr() const { return file_executor_nr_; }
  uint64_t multi_buffer_size() const { return multi_buffer_size_; }
  uint32_t multi_executor_nr() const { return multi_executor_nr_; }
  const tiering::PooledThreadExecutor& transfer_executor() const { return *multi_executor_; }
  ClientManager* manager(size_t i) { return i < managers_.size() ? &managers_[i] : nullptr; }

  // Coarse monotonic time of the last use; stamped by the pool under its lock.
  Time last_used;

 private:
  std::shared_ptr<tiering::TransferManager> init_transfer_manager(const std::shared_ptr<s3http::S3Client>& client);
  // Writes flag `index` of the shared map when it still describes this client's endpoints.
  void WriteShared(uint32_t index, bool active);

  uint32_t file_executor_nr_ = 0;
  uint64_t multi_buffer_size_ = 0;
  uint32_t multi_executor_nr_ = 0;
  uint32_t max_connections_ = 0;
  std::string hosts_;
  std::vector<ClientManager> managers_;  // fixed after construction
  // Declared after the managers so that it ends first: its queued tasks still reach them.
  std::unique_ptr<tiering::PooledThreadExecutor> multi_executor_;
  mutable std::mutex lock_;
  uint32_t next_active_ = 0;
  uint32_t next_down_ = 0;
  uint32_t active_nr_ = 0;
  std::shared_ptr<ActiveMap> active_map_;
};
