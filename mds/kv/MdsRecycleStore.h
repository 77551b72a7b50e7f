// The recycle-bin configurations this server knows, by recycle id, as the management node
// last sent them. One per process, owned by the application; any thread may call it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "common/net/message/RecycleRespMsgs.h"

namespace recycle {

class MdsRecycleStore {
 public:
  MdsRecycleStore() = default;
  MdsRecycleStore(const MdsRecycleStore&) = delete;
  MdsRecycleStore& operator=(const MdsRecycleStore&) = delete;

  // Replaces every configuration.
  void SyncRecycleInfo(std::map<uint32_t, Recycle> bins);
  // Copies the configuration of a bin; false, leaving `out` as it was, when the bin is unknown.
  bool GetRecycleCfg(unsigned int recycleId, Recycle& out);
  // The active bin whose directory (with a "/" appended unless it ends in one) is the longest
  // proper prefix of `path`; 0 when none is, or for an empty path.
  uint32_t GetRecycleIDByPath(const std::string& path);

 private:
  std::mutex mutex_;
  std::map<uint32_t, Recycle> bins_;
};

}  // namespace recycle
