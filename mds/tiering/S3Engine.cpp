#include "mds/tiering/S3Engine.h"

#include <mutex>

#include "common/toolkit/Log.h"

namespace tiering {

bool S3Engine::AddRunning(uint32_t id) {
  std::unique_lock lock(running_lock_);
  return running_.insert(id).second;
}

void S3Engine::RemoveRunning(uint32_t id) {
  std::unique_lock lock(running_lock_);
  if (running_.erase(id) == 0) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Cant find running job={}", id);
  }
}

bool S3Engine::IsRunning(uint32_t id) {
  std::shared_lock lock(running_lock_);
  return running_.count(id) != 0;
}

}  // namespace tiering
